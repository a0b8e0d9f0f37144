// The crash states of a virtual appliance's run, checked and tabulated (crash_table.h).
#include "sandbox/simulate/crash_table.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sandbox/blocklog/crash_states.h"
#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/simulate/promised_files.h"
#include "sandbox/vm/boot_check.h"
#include "sandbox/vm/ext2_state.h"

namespace simulate {
namespace {

namespace bl = sandbox::blocklog;
namespace vm = sandbox::vm;

// The commit's second names on the boot partition (lib/core/file_replace).
constexpr const char *kCommitPrefixes[] = {".orva-new.", ".orva-old."};

// True when name begins with one of the commit prefixes. rfind from position 0 matches only at the
// start, so ".orva-new.zImage" matches and "zImage.orva-new." does not.
bool CommitName(const std::string &name) {
    for (const char *p : kCommitPrefixes) {
        if (name.rfind(p, 0) == 0) return true;
    }
    return false;
}

// Adds one state to a boot partition's row: always to total, then to the bucket named by the
// repaired set. A name outside the five counts only in total. needs_repair is tallied separately,
// so it overlaps the buckets.
void Count(CrashTableRow *row, const std::string &repaired, bool needs_repair) {
    ++row->total;
    if (repaired == "old") ++row->old_set;
    if (repaired == "new") ++row->new_set;
    if (repaired == "mixed") ++row->mixed;
    if (repaired == "torn") ++row->torn;
    if (repaired == "unreadable") ++row->unreadable;
    if (needs_repair) ++row->needs_repair;
}

// The states of a journalled disk against what the update promises there: those a cut after
// the promise can leave are read, the others counted.
void CheckPromise(const bl::BlockLog &log, const std::vector<bl::CrashState> &states,
                  const FilePromise &promise, const std::string &before, const std::string &work,
                  std::map<std::string, CrashTableRow> *rows, std::vector<CrashStateVerdict> *verdicts) {
    // The state images are built lazily, only once a promised state appears, so a disk whose
    // states all fall before the promise never builds them.
    std::optional<bl::CrashStateImages> images;
    // A single image path is overwritten for each state read and removed after the loop.
    const std::string image = work + "/state.img";
    for (const bl::CrashState &s : states) {
        CrashTableRow &row = (*rows)[bl::StateClassName(s.kind)];
        ++row.total;
        // States before the promise are counted as before_promise and not read, and no verdict is
        // recorded for them.
        if (!promise.Promised(s)) {
            ++row.before_promise;
            continue;
        }
        if (!images) images.emplace(log, before, work);
        std::string error;
        if (!images->Write(s, image, &error)) throw std::runtime_error(promise.device + ": " + error);
        const PromiseVerdict p = CheckPromisedFiles(image, promise, work);
        CrashStateVerdict v;
        v.device = promise.device;
        v.promise = promise.what;
        // row.kind was set when CheckCrashStates prefilled a row for every class, which is why the
        // verdict can take it from the row.
        v.kind = row.kind;
        v.state = s.Describe(log);
        v.read = p.read;
        v.needs_repair = p.needs_repair;
        v.torn = p.torn;
        if (p.read == "whole") ++row.whole;
        if (p.read == "torn") ++row.torn;
        if (p.read == "unreadable") ++row.unreadable;
        if (p.needs_repair) ++row.needs_repair;
        // Anything but a whole read of the promised files fails, with the torn detail appended
        // when there is one.
        if (p.read != "whole") {
            v.failure = "after " + std::string(kPromiseRecord) + ", the " + promise.what + " " + p.read +
                        (p.torn.empty() ? "" : " (" + p.torn + ")");
        }
        verdicts->push_back(std::move(v));
    }
    (void)unlink(image.c_str());
}

}  // namespace

// Sound when no verdict carries a failure text; a report with no verdicts is sound.
bool CrashStateReport::Sound() const {
    for (const CrashStateVerdict &v : verdicts) {
        if (!v.failure.empty()) return false;
    }
    return true;
}

// Walks each disk that has a block log. The boot partitions (kBoot, kFactory) have every state
// rebuilt and their root files classified as the old or new set, both unrepaired and after repair.
// Other disks are checked against the update's promise when PromiseOf finds one, and are otherwise
// only counted. Readable flush states of the boot partitions are kept on disk; after all disks,
// the guest kernel reads them in one go and their digests are compared with the host's.
CrashStateReport CheckCrashStates(const vm::VmRunResult &run, size_t subsets, uint64_t seed,
                                  const std::string &system_device, const vm::Kernel &guest_kernel,
                                  const std::string &work) {
    CrashStateReport report;
    report.subsets = subsets;
    report.seed = seed;
    const auto start = std::chrono::steady_clock::now();
    bl::CrashStateOptions options;
    options.subsets_per_epoch = subsets;
    options.seed = seed;
    // The boot partitions' flush states the guest reads once the host has read them all: each
    // state's image, the host's digests of its root files, its verdict.
    struct GuestState {
        std::string image;
        std::map<std::string, std::string> host;
        size_t verdict;
    };
    std::vector<GuestState> guest_states;
    // The destructor removes every kept guest image on any exit, throws included. It holds a
    // pointer, so it also sees images pushed after its creation.
    struct Cleanup {
        std::vector<GuestState> *states;
        ~Cleanup() {
            for (const GuestState &g : *states) (void)unlink(g.image.c_str());
        }
    } cleanup{&guest_states};
    for (const vm::VmRunDisk &disk : run.disks) {
        // A disk without a log contributes neither states nor rows.
        if (disk.log.empty()) continue;
        std::string error;
        std::optional<bl::BlockLog> log = bl::BlockLog::Read(disk.log, &error);
        if (!log) throw std::runtime_error(disk.device + ": " + error);
        const std::vector<bl::CrashState> states = bl::CrashStates(*log, options);
        report.states += states.size();
        const bool boot = disk.device == kBoot || disk.device == kFactory;
        // Boot partitions get no promise. PromiseOf may also find none for another disk, which is
        // then only counted.
        const std::optional<FilePromise> promise =
            boot ? std::nullopt : PromiseOf(run, disk, *log, kVolumeDevice, system_device, work);
        std::map<std::string, CrashTableRow> rows;
        // Every class gets a row up front, so each logged disk yields one row per class even for
        // an empty class. These rows are also where CheckPromise copies row.kind into its verdicts
        // from.
        for (bl::StateClass c : bl::kStateClasses) {
            CrashTableRow &row = rows[bl::StateClassName(c)];
            row.device = disk.device;
            row.kind = bl::StateClassName(c);
            row.checked = boot || promise;
            // The label "boot set" is what CrashStateText uses to tell boot rows from promised
            // ones.
            row.promise = boot ? "boot set" : promise ? promise->what : "";
        }
        if (promise) {
            report.promises.push_back(disk.device + ": " + PromiseText(*promise));
            CheckPromise(*log, states, *promise, disk.before, work, &rows, &report.verdicts);
        } else if (!boot) {
            for (const bl::CrashState &s : states) ++rows[bl::StateClassName(s.kind)].total;
        } else {
            // The set: every file the partition held before or after the run.
            std::set<std::string> names = vm::Ext2RootFiles(disk.before);
            for (const std::string &n : vm::Ext2RootFiles(disk.after)) names.insert(n);
            std::vector<std::string> paths;
            for (const std::string &n : names) {
                if (!CommitName(n)) paths.push_back("/" + n);
            }
            // The old and new sets are the same paths read from the partition before and after the
            // run, and each state is classified against both.
            const vm::FileContents old_set = vm::ReadExt2Files(disk.before, paths, work);
            const vm::FileContents new_set = vm::ReadExt2Files(disk.after, paths, work);
            bl::CrashStateImages images(*log, disk.before, work);
            const std::string image = work + "/state.img";
            for (const bl::CrashState &s : states) {
                if (!images.Write(s, image, &error)) throw std::runtime_error(disk.device + ": " + error);
                CrashStateVerdict v;
                v.device = disk.device;
                v.kind = bl::StateClassName(s.kind);
                v.state = s.Describe(*log);
                // root stays empty when the read throws.
                std::set<std::string> root;  // the regular files of its root, as read unrepaired
                try {
                    const vm::Ext2State e = vm::ReadExt2State(image, paths, work);
                    std::string torn_read;
                    // The unrepaired read keeps only its class. The torn detail kept is the one
                    // after repair, in v.torn.
                    const vm::SetState read = vm::ClassifySet(e.unrepaired, old_set, new_set, &torn_read);
                    const vm::SetState repaired = vm::ClassifySet(e.repaired, old_set, new_set, &v.torn);
                    v.read = vm::SetStateName(read);
                    v.repaired = vm::SetStateName(repaired);
                    // Any nonzero e2fsck status marks the state as needing repair.
                    v.needs_repair = e.fsck_status != 0;
                    v.repairs = e.repairs;
                    root = vm::Ext2RootFiles(image);
                    for (const std::string &n : root) v.in_commit = v.in_commit || CommitName(n);
                } catch (const std::runtime_error &) {
                    v.read = v.repaired = "unreadable";
                    v.needs_repair = true;
                }
                // At a flush, the unrepaired read must already be old or new, or mixed only while
                // commit names are present. For example, a flush state that is mixed with a
                // ".orva-old." file in its root passes this rule.
                if (s.kind == bl::StateClass::kFlush) {
                    if (v.read == "torn" || v.read == "unreadable") {
                        v.failure = "at a flush, " + v.read + " as read";
                    } else if (v.read == "mixed" && !v.in_commit) {
                        v.failure = "at a flush, mixed outside the commit's renames";
                    }
                }
                // Every class must repair to old or new; a state that already failed at the flush
                // keeps its first failure text.
                if (v.failure.empty() && v.repaired != "old" && v.repaired != "new") {
                    v.failure = v.repaired + " after repair" + (v.torn.empty() ? "" : " (" + v.torn + ")");
                }
                Count(&rows[v.kind], v.repaired, v.needs_repair);
                // Readable flush states are kept for the guest, with the host's digests of every
                // root file and the index the verdict will take when it is pushed just below. E.g.
                // with 5 verdicts already recorded, the first kept state is guest-0.img with
                // verdict 5.
                if (s.kind == bl::StateClass::kFlush && v.read != "unreadable") {
                    // Every regular file of the root, as the host reads it unrepaired.
                    GuestState g{work + "/guest-" + std::to_string(guest_states.size()) + ".img", {},
                                 report.verdicts.size()};
                    std::vector<std::string> names_in_root;
                    for (const std::string &n : root) names_in_root.push_back("/" + n);
                    g.host = vm::Digests(vm::ReadExt2Files(image, names_in_root, work));
                    // Renaming moves the image away from state.img, so the next Write starts a
                    // fresh file and the unlink after the loop cannot remove a kept image.
                    if (rename(image.c_str(), g.image.c_str()) != 0)
                        throw std::runtime_error("cannot keep " + image + " for the guest: " + strerror(errno));
                    guest_states.push_back(std::move(g));
                    v.guest_read = true;
                }
                report.verdicts.push_back(std::move(v));
            }
            (void)unlink(image.c_str());
        }
        // Rows go into the report in kStateClasses order, with each disk's rows together.
        for (bl::StateClass c : bl::kStateClasses) report.rows.push_back(rows[bl::StateClassName(c)]);
    }
    if (!guest_states.empty()) {
        std::vector<std::string> images;
        for (const GuestState &g : guest_states) images.push_back(g.image);
        // All kept images are read in one call, which also reports how many machines it used.
        const std::vector<vm::GuestRead> reads =
            vm::GuestReadStates(guest_kernel, images, work, &report.guest_machines);
        // reads[i] is paired with guest_states[i] by index, which relies on the reads coming back
        // in the order of the images.
        for (size_t i = 0; i < reads.size(); ++i) {
            CrashStateVerdict &v = report.verdicts[guest_states[i].verdict];
            // An empty comparison means the guest read the state as the host did. Any difference
            // is counted, and it becomes the failure only when the state had none.
            v.guest = vm::CompareReads(reads[i], guest_states[i].host);
            if (v.guest.empty()) continue;
            ++report.guest_differ;
            if (v.failure.empty()) v.failure = "at a flush, the guest kernel reads it otherwise: " + v.guest;
        }
        report.guest_states = reads.size();
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

// Writes three parts: the boot partitions' table with their repair kinds, then the promised disks'
// table with their promises, then the guest read and every failure, ending with a throughput line.
std::string CrashStateText(const CrashStateReport &r) {
    std::ostringstream o;
    o << "-- crash states: every disk through a block-write log; " << r.subsets
      << " sampled subsets per epoch (--crash-subsets), seed " << r.seed << " (--crash-seed)\n";
    char line[200];
    snprintf(line, sizeof line, "  %-16s %-8s %6s %6s %6s %6s %6s %10s %12s\n", "disk", "class", "total",
             "old", "new", "mixed", "torn", "unreadable", "needs repair");
    o << line;
    for (const CrashTableRow &row : r.rows) {
        // Promised rows are held back for the second table; unchecked rows print only their total.
        if (row.checked && row.promise != "boot set") continue;
        if (row.checked) {
            snprintf(line, sizeof line, "  %-16s %-8s %6zu %6zu %6zu %6zu %6zu %10zu %12zu\n",
                     row.device.c_str(), row.kind.c_str(), row.total, row.old_set, row.new_set,
                     row.mixed, row.torn, row.unreadable, row.needs_repair);
        } else {
            snprintf(line, sizeof line, "  %-16s %-8s %6zu  (counted, not checked: nothing promised)\n",
                     row.device.c_str(), row.kind.c_str(), row.total);
        }
        o << line;
    }
    o << "  (old, new, mixed, torn, unreadable: the boot set after the repair a boot's check makes)\n";
    // What the boot partitions' states need repaired: ext2 has no journal, so a cut can leave
    // what only the next check mends; the sets above are judged after it.
    std::map<std::string, std::map<std::string, size_t>> kinds;  // device -> kind -> states
    std::map<std::string, size_t> repaired;
    // Tallies only the states of the boot partitions (those without a promise) that need repair.
    // Counts are kept per device and once per repair kind, so a state with two kinds counts under
    // both.
    for (const CrashStateVerdict &v : r.verdicts) {
        if (!v.promise.empty() || !v.needs_repair) continue;
        ++repaired[v.device];
        for (const std::string &k : v.repairs) ++kinds[v.device][k];
    }
    // Devices come out in the map's alphabetical order.
    for (const auto &[device, count] : repaired) {
        o << "  " << device << ": " << count
          << " states need repair (ext2 has no journal); what e2fsck -fn finds, in how many:\n";
        std::vector<std::pair<size_t, std::string>> by_count;
        for (const auto &[kind, n] : kinds[device]) by_count.emplace_back(n, kind);
        // Sorts by descending count; stable_sort keeps the map's alphabetical order among equal
        // counts.
        std::stable_sort(by_count.begin(), by_count.end(),
                         [](const auto &a, const auto &b) { return a.first > b.first; });
        for (const auto &[n, kind] : by_count) {
            snprintf(line, sizeof line, "    %5zu  ", n);
            o << line << kind << "\n";
        }
    }
    // The journalled disks: what the update promises there, from where.
    bool header = false;
    // The header is printed once, before the first promised row, and only if there is one.
    for (const CrashTableRow &row : r.rows) {
        if (!row.checked || row.promise == "boot set") continue;
        if (!header) {
            snprintf(line, sizeof line, "  %-16s %-8s %6s %6s %13s %6s %10s %12s  %s\n", "disk", "class", "total",
                     "whole", "before C:100", "torn", "unreadable", "needs repair", "files");
            o << line;
            header = true;
        }
        snprintf(line, sizeof line, "  %-16s %-8s %6zu %6zu %13zu %6zu %10zu %12zu  %s\n", row.device.c_str(),
                 row.kind.c_str(), row.total, row.whole, row.before_promise, row.torn, row.unreadable,
                 row.needs_repair, row.promise.c_str());
        o << line;
    }
    for (const std::string &p : r.promises) o << "  " << p << "\n";
    // The legend follows only a printed table, though the promises above are printed regardless.
    if (header) {
        o << "  (whole, torn, unreadable: the promised files after the journal's replay, as a mount reads "
             "them; before C:100 nothing is promised and the state is not read)\n";
    }
    if (r.guest_states > 0) {
        snprintf(line, sizeof line,
                 "  guest read (the guest kernel's ext2 driver): %zu flush states of the boot partitions in "
                 "%zu machine(s), %zu read otherwise than on the host\n",
                 r.guest_states, r.guest_machines, r.guest_differ);
        o << line;
    }
    size_t failures = 0;
    for (const CrashStateVerdict &v : r.verdicts) {
        if (v.failure.empty()) continue;
        ++failures;
        o << "  NOT SOUND: " << v.device << " " << v.state << ": " << v.failure << "\n";
    }
    // The rate is guarded so that a zero duration prints 0.0 rather than dividing by zero.
    snprintf(line, sizeof line, "  %zu states, %zu checked in %.1f s (%.1f states/s), %zu not sound\n",
             r.states, r.verdicts.size(), r.seconds,
             r.seconds > 0 ? static_cast<double>(r.verdicts.size()) / r.seconds : 0.0, failures);
    o << line;
    return o.str();
}

}  // namespace simulate
