// Booting what a virtual appliance's run left on its boot partition, and its crash states
// (boot_states.h).
#include "sandbox/simulate/boot_states.h"

#include <json-c/json.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sandbox/blocklog/crash_states.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/vm/ext2_state.h"

namespace simulate {
namespace {

namespace bl = sandbox::blocklog;
namespace vm = sandbox::vm;

// Outside the flush states, the states of each class booted, spread over the class (each state
// is rebuilt and read first, most of the check's time).
constexpr size_t kSampledPerClass = 3;

// Reads the whole file as bytes. A file that cannot be opened gives nullopt rather than an
// exception, while an empty file gives an empty string, so Boot receives the two cases apart.
std::optional<std::string> FileOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a json-c string from the contents of s.
json_object *Str(const std::string &s) { return json_object_new_string(s.c_str()); }
// Counts go in as int64_t, json-c's signed 64-bit integer.
json_object *Size(size_t n) { return json_object_new_int64(static_cast<int64_t>(n)); }

}  // namespace

// The marker is "installed-" followed by the build in decimal, e.g. build 42 gives "installed-42".
std::string InstalledBootToken(int build) { return "installed-" + std::to_string(build); }

// Only the first 1024 bytes are judged. gcount trims the buffer to what was actually read, so a
// shorter file is judged on its real length. A missing file, whose stream fails and reads nothing,
// is judged on an empty string.
bool BootablePatch(const std::string &patch_dir) {
    std::ifstream in(patch_dir + "/zImage", std::ios::binary);
    std::string head(1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return vm::LooksLikeKernel(head);
}

// Boots three things in order with one BootChecker: the boot partition before the run, the patch's
// own zImage and rd.gz, and the partition after the run. The first two give the markers that
// classify the third and every crash state. Failures collect in report.failures, so Sound() is
// false when any check went wrong. A missing boot disk, an unreadable block log or a state image
// that cannot be written throws instead.
BootStateReport CheckBootStates(const vm::VmRunResult &run, const vm::Kernel &kernel,
                                const std::string &patch_dir, int run_status, bool crash_states,
                                size_t subsets, uint64_t seed, const std::string &work) {
    const auto start = std::chrono::steady_clock::now();
    BootStateReport report;
    report.run_status = run_status;
    const vm::VmRunDisk *disk = nullptr;
    // Takes the disk whose device is kBoot; if several match, the last one in run.disks wins.
    for (const vm::VmRunDisk &d : run.disks) {
        if (d.device == kBoot) disk = &d;
    }
    if (disk == nullptr) throw std::runtime_error(std::string("the virtual appliance had no ") + kBoot);
    vm::BootChecker checker(kernel, work);

    // The installed system is booted from the partition's image as it was before the run, and the
    // patch from its directory's files. A patch lacking either file therefore reaches Boot as
    // nullopt.
    const vm::BootOutcome installed = checker.BootPartition(disk->before);
    const vm::BootOutcome patched = checker.Boot(FileOf(patch_dir + "/zImage"), FileOf(patch_dir + "/rd.gz"));
    // A token stays empty when that system did not boot, which is how BootStateText and
    // BootStateJson tell a booted system from a failed one.
    if (installed.booted) report.old_token = installed.token;
    if (patched.booted) report.new_token = patched.token;
    report.installed_why = installed.why;
    report.patch_why = patched.why;
    if (!installed.booted) report.failures.push_back("the installed system does not boot: " + installed.why);
    if (!patched.booted) report.failures.push_back("the patch's zImage and rd.gz do not boot: " + patched.why);
    // With equal markers, old and new could not be told apart, so no later verdict could name
    // which system booted.
    if (installed.booted && patched.booted && installed.token == patched.token) {
        report.failures.push_back("the installed system and the patch print the same marker");
    }
    const vm::BootOutcome after = checker.BootPartition(disk->after);
    report.after = vm::BootVerdict(after, report.old_token, report.new_token);
    report.after_why = after.why;
    // A run that exited 0 must leave the new system; a failed run may leave either system, but not
    // neither. E.g. status 1 with "old" adds nothing, while status 0 with "old" is a failure.
    if (run_status == 0 && report.after != "new") {
        report.failures.push_back("after the update the boot partition boots " + report.after);
    } else if (report.after == "neither") {
        report.failures.push_back("after the run the boot partition boots neither system");
    }

    // Crash states are booted only when asked for and when the disk carried a block log. Otherwise
    // states stays false and both reports leave out the table.
    if (crash_states && !disk->log.empty()) {
        report.states = true;
        std::string error;
        std::optional<bl::BlockLog> log = bl::BlockLog::Read(disk->log, &error);
        if (!log) throw std::runtime_error(disk->device + ": " + error);
        bl::CrashStateOptions options;
        options.subsets_per_epoch = subsets;
        options.seed = seed;
        const std::vector<bl::CrashState> states = bl::CrashStates(*log, options);
        std::map<std::string, BootClassRow> rows;
        bl::CrashStateImages images(*log, disk->before, work);
        std::map<std::string, size_t> in_class, seen_in_class;
        // A first pass counts each class, so the stride is known before any of its states is seen.
        for (const bl::CrashState &s : states) ++in_class[bl::StateClassName(s.kind)];
        for (const bl::CrashState &s : states) {
            const bool flush = s.kind == bl::StateClass::kFlush;
            const std::string kind = bl::StateClassName(s.kind);
            // The stride is the class size divided by kSampledPerClass, rounded up, and is at
            // least 1 since each class counted here has a state. 10 states give stride 4 and boot
            // positions 0, 4 and 8; 2 states give stride 1 and boot both.
            const size_t stride = (in_class[kind] + kSampledPerClass - 1) / kSampledPerClass;
            // Flush states always boot. The || short-circuits for them, so they never advance
            // seen_in_class, which counts positions only for the other classes.
            const bool sampled = flush || seen_in_class[kind]++ % stride == 0;
            BootClassRow &row = rows[kind];
            row.kind = kind;
            ++row.total;
            // Sampled-out states are counted as unbooted and leave no verdict, so verdicts holds
            // only booted states.
            if (!sampled) {
                ++row.unbooted;
                continue;
            }
            // The verdict count numbers the image file, giving each booted state its own name in
            // work; the file is removed once the state is booted.
            const std::string image = work + "/boot-state-" + std::to_string(report.verdicts.size()) + ".img";
            if (!images.Write(s, image, &error)) throw std::runtime_error(disk->device + ": " + error);
            BootStateVerdict v;
            v.kind = bl::StateClassName(s.kind);
            v.state = s.Describe(*log);
            // The two files a boot loader reads, unrepaired.
            std::optional<vm::FileContents> files;
            // An ext2 read that throws is recorded as "neither" with the boot loader's reason, and
            // no machine is started for that state.
            try {
                files = vm::ReadExt2Files(image, {"/zImage", "/rd.gz"}, work);
            } catch (const std::runtime_error &) {
                v.boots = "neither";
                v.why = "the boot loader cannot read the partition";
            }
            if (files) {
                const vm::BootOutcome o = checker.Boot((*files)["/zImage"], (*files)["/rd.gz"]);
                v.boots = vm::BootVerdict(o, report.old_token, report.new_token);
                v.why = o.why;
            }
            // Only a flush state that boots neither is a failure. Other classes that boot neither
            // are listed by BootStateText but leave the report sound.
            v.failure = flush && v.boots == "neither";
            if (v.boots == "old") ++row.old_set;
            if (v.boots == "new") ++row.new_set;
            if (v.boots == "neither") ++row.neither;
            (void)unlink(image.c_str());
            report.verdicts.push_back(std::move(v));
        }
        // Rows come out in kStateClasses order rather than the map's alphabetical one; a class
        // with no states has no row.
        for (bl::StateClass c : bl::kStateClasses) {
            auto it = rows.find(bl::StateClassName(c));
            if (it != rows.end()) report.rows.push_back(it->second);
        }
        // Flush failures are appended after the installed, patch and after-run failures already
        // gathered.
        for (const BootStateVerdict &v : report.verdicts) {
            if (v.failure) {
                report.failures.push_back(kBoot + std::string(" ") + v.state + ": boots neither (" + v.why + ")");
            }
        }
    }
    report.machines = checker.machines();
    // Wall-clock time of the whole call, crash states included.
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

// Renders the report as indented lines. The crash-state table and its notes appear only when
// states were booted, and each failure ends up as a NOT SOUND line.
std::string BootStateText(const BootStateReport &r) {
    std::string o = "-- boot check: the boot partition's own zImage and rd.gz booted as a boot loader "
                    "reads them (unrepaired)\n";
    // An empty token means the system did not boot, so its reason is shown instead of a marker.
    auto token = [](const std::string &t, const std::string &why) {
        return t.empty() ? "does not boot (" + why + ")" : "boots, marker \"" + t + "\"";
    };
    o += "  installed system: " + token(r.old_token, r.installed_why) + "\n";
    o += "  the patch's images: " + token(r.new_token, r.patch_why) + "\n";
    // The reason for the after-run boot is printed only when the partition booted neither.
    o += "  after the run: boots " + r.after + (r.after == "neither" ? " (" + r.after_why + ")" : "") + "\n";
    // Fixed 200-byte buffer: snprintf truncates a row that would be longer rather than overflowing
    // it.
    char line[200];
    if (r.states) {
        snprintf(line, sizeof line, "  %-16s %-8s %6s %6s %6s %8s %9s\n", "disk", "class", "total", "old",
                 "new", "neither", "unbooted");
        o += line;
        for (const BootClassRow &row : r.rows) {
            snprintf(line, sizeof line, "  %-16s %-8s %6zu %6zu %6zu %8zu %9zu\n", kBoot, row.kind.c_str(),
                     row.total, row.old_set, row.new_set, row.neither, row.unbooted);
            o += line;
        }
        o += "  (every flush state booted; of each other class " + std::to_string(kSampledPerClass) +
             " spread over it, the rest unbooted; a kernel and RAM disk are booted once)\n";
        for (const BootStateVerdict &v : r.verdicts) {
            // Flush states that boot neither already appear as NOT SOUND lines below, so this
            // lists only the other classes' states, which are not failures.
            if (v.boots == "neither" && !v.failure) {
                o += "  boots neither, outside a flush: " + v.state + " (" + v.why + ")\n";
            }
        }
    }
    for (const std::string &f : r.failures) o += "  NOT SOUND: " + f + "\n";
    snprintf(line, sizeof line, "  %zu machines, %.1f s\n", r.machines, r.seconds);
    o += line;
    return o;
}

// Builds a new json-c object that the caller owns. Each add hands its child over to the parent, so
// one json_object_put on the result frees the whole tree.
json_object *BootStateJson(const BootStateReport &r) {
    json_object *c = json_object_new_object();
    // Empty strings become JSON null, since json-c stores null when a null pointer is added.
    auto opt = [](const std::string &s) { return s.empty() ? nullptr : Str(s); };
    json_object_object_add(c, "installed_marker", opt(r.old_token));
    json_object_object_add(c, "patch_marker", opt(r.new_token));
    json_object_object_add(c, "after", Str(r.after));
    json_object_object_add(c, "after_why", opt(r.after_why));
    json_object_object_add(c, "sound", json_object_new_boolean(r.Sound()));
    json_object_object_add(c, "machines", Size(r.machines));
    json_object_object_add(c, "seconds", json_object_new_double(r.seconds));
    json_object *failures = json_object_new_array();
    for (const std::string &f : r.failures) json_object_array_add(failures, Str(f));
    json_object_object_add(c, "failures", failures);
    // The table and states arrays appear only when crash states were booted, as in the text
    // report.
    if (r.states) {
        json_object *rows = json_object_new_array();
        for (const BootClassRow &row : r.rows) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "device", Str(kBoot));
            json_object_object_add(o, "class", Str(row.kind));
            json_object_object_add(o, "total", Size(row.total));
            json_object_object_add(o, "old", Size(row.old_set));
            json_object_object_add(o, "new", Size(row.new_set));
            json_object_object_add(o, "neither", Size(row.neither));
            json_object_object_add(o, "unbooted", Size(row.unbooted));
            json_object_array_add(rows, o);
        }
        json_object_object_add(c, "table", rows);
        json_object *states = json_object_new_array();
        for (const BootStateVerdict &v : r.verdicts) {
            json_object *o = json_object_new_object();
            json_object_object_add(o, "class", Str(v.kind));
            json_object_object_add(o, "state", Str(v.state));
            json_object_object_add(o, "boots", opt(v.boots));
            json_object_object_add(o, "why", opt(v.why));
            json_object_array_add(states, o);
        }
        json_object_object_add(c, "states", states);
    }
    return c;
}

}  // namespace simulate
