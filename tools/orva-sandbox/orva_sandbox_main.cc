// orva-sandbox: runs commands, normally the real updater, in a simulated appliance.
//
//   orva-sandbox run [--updater PATH] [--installed|--install-env] [--timeout S] [--kernel
//   NAME=VALUE]...
//                    [--copy HOST_PATH=PATH]... [--volume PATH=MIB]... -- CMD ARGS...
//   orva-sandbox demo [--updater PATH]
//   orva-sandbox simulate PATCH_DIR [--system-version FILE] [--orvainfo FILE] [--system raid|disk]
//                [--volume-mib N] [--updater-args "ARGS"] [--timeout S] [--syslog-priority N]
//                [--json FILE] [--junit FILE] [--keep DIR] [--power-cuts[=syscalls]]
//                [--cut-points TEXT] [--cut-sample N] [--strict] [--host-root] [--fast-clock]
//                [--machine namespace|vm] [--crash-states [--crash-subsets N] [--crash-seed N]]
//   orva-sandbox simulate PATCH_DIR --matrix FILE [--jobs N] [--shard K/N] [...]
//   orva-sandbox merge [--json FILE] [--junit FILE] SHARD_JSON...
//   orva-sandbox --help | --version
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "sandbox/simulate/matrix.h"
#include "sandbox/simulate/simulate.h"

namespace {

// The files through which the program reports a run.
constexpr const char *kReportFiles[] = {"/tmp/update.progress", "/tmp/update.message",
                                        "/var/log/orvaupdate.log"};
// Printed on stdout for --help (exit 0) and on stderr before every command-line error (exit 2).
constexpr char kUsage[] =
    "usage: orva-sandbox run [--updater PATH] [--installed|--install-env] [--timeout S]\n"
    "                        [--kernel NAME=VALUE]... [--copy HOST_PATH=PATH]...\n"
    "                        [--volume PATH=MIB]... -- CMD ARGS...\n"
    "       orva-sandbox demo [--updater PATH]\n"
    "       orva-sandbox simulate PATCH_DIR [--system-version FILE] [--orvainfo FILE]\n"
    "                        [--system raid|disk] [--volume-mib N] [--updater-args \"ARGS\"]\n"
    "                        [--timeout S] [--syslog-priority N] [--json FILE] [--junit FILE]\n"
    "                        [--keep DIR] [--power-cuts[=syscalls]] [--cut-points TEXT]\n"
    "                        [--cut-sample N]\n"
    "                        [--strict] [--host-root] [--fast-clock]\n"
    "                        [--machine namespace|vm]\n"
    "                        [--crash-states [--crash-subsets N] [--crash-seed N]]\n"
    "       orva-sandbox simulate PATCH_DIR --matrix FILE [--jobs N] [--shard K/N]\n"
    "                        [--json FILE] [--junit FILE] [other simulate options]\n"
    "       orva-sandbox merge [--json FILE] [--junit FILE] SHARD_JSON...\n"
    "       orva-sandbox --help | --version\n"
    "The updater the demo installs: --updater PATH, else $ORVA_UPDATER, else the updater\n"
    "installed or built beside orva-sandbox.\n";

// 2 is the status of every command-line error in this program.
int Usage() {
    std::cerr << kUsage;
    return 2;
}

// A bad command line: what is wrong, then the usage.
int Bad(const std::string &what) {
    std::cerr << "orva-sandbox: " << what << "\n";
    return Usage();
}

// An argument beginning with "-" is named as an unknown option, anything else as an unexpected
// argument: "-x" gives "unknown option '-x'", "foo" gives "unexpected argument 'foo'".
int Unknown(const std::string &arg) {
    return Bad(arg.rfind("-", 0) == 0 ? "unknown option '" + arg + "'"
                                      : "unexpected argument '" + arg + "'");
}

int BadValue(const std::string &option, const std::string &value, const char *want) {
    return Bad("bad value '" + value + "' for " + option + " (" + want + ")");
}

int NeedsValue(const std::string &option) { return Bad("option " + option + " needs a value"); }

// A host path an option names must exist (exit 2 before anything is built).
bool Exists(const std::string &path) {
    struct stat st {};
    // Only a definite ENOENT counts as absent: a path that stat cannot reach for another reason,
    // such as EACCES, is taken as existing, and its use fails later instead.
    return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int Missing(const std::string &option, const std::string &path) {
    std::cerr << "orva-sandbox: " << option << " " << path << ": does not exist\n";
    return 2;
}

// An empty path is never executable, so "" stands for "no updater" throughout.
bool Executable(const std::string &path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// The updater beside this program: installed ("bin/orva-sandbox", "sbin/updater") or in a
// build tree ("sandbox/orva-sandbox", "updater/updater"); "" when there is none.
std::string UpdaterBesideMe() {
    char self[4096];
    // readlink does not write a terminating NUL, so one byte is kept free for it; n <= 0 covers a
    // failed call, and a path that fills the buffer is cut short.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    // Drops the program's own name, leaving the directory it lives in.
    dir.erase(dir.rfind('/'));
    // The candidates are tried in this order and the first executable one wins.
    for (const char *rel : {"/updater", "/../sbin/updater", "/../../updater/updater"}) {
        std::string candidate = dir + rel;
        if (Executable(candidate)) return candidate;
    }
    return "";
}

// Chooses the updater the appliance gets: the option, the environment, or the one beside us.
bool ChooseUpdater(const std::string &option) {
    std::string path = option;
    // An unset ORVA_UPDATER and an empty one both fall through to the updater beside this program.
    if (path.empty()) {
        const char *env = getenv("ORVA_UPDATER");
        path = env != nullptr ? env : "";
    }
    if (path.empty()) path = UpdaterBesideMe();
    // No path at all is not an error here: SetUpdaterPath("") records that there is none, run then
    // copies nothing in and demo refuses to start. A path found beside this program was already
    // checked, so this check matters for the option and the environment.
    if (!path.empty() && !Executable(path)) {
        std::cerr << "orva-sandbox: " << path << ": not an executable updater\n";
        return false;
    }
    sandbox::Appliance::SetUpdaterPath(path);
    return true;
}

// A plain appliance: two boot partitions, a data volume, a serial number.
sandbox::Options DefaultAppliance(bool installed) {
    sandbox::Options o;
    o.installed_system = installed;
    // Two boot partitions and one data volume; the volumes are keyed by path, so run's --volume
    // /volume1=N resizes this one instead of adding another.
    o.partitions = {{"/dev/orvaboot1", "ext2", 16, {}}, {"/dev/orvaboot2", "ext2", 32, {}}};
    o.volumes = {{"/volume1", 512}};
    return o;
}

// A newline is added when the body lacks one, so the next "--" or "==" header always starts on its
// own line.
void Section(const std::string &title, const std::string &body) {
    std::cout << "-- " << title << "\n" << body;
    if (!body.empty() && body.back() != '\n') std::cout << "\n";
}

// Prints a run: its output and status, the report files and the new system-log messages.
void Report(sandbox::Appliance &a, const std::string &title, const sandbox::RunResult &r,
            size_t *syslog_seen) {
    std::cout << "== " << title << "\n";
    // The time limit is reported first, then a signal, and only otherwise the exit status.
    if (r.timed_out)
        std::cout << "exit status: killed at the time limit\n";
    else if (r.signal != 0)
        std::cout << "exit status: killed by signal " << r.signal << "\n";
    else
        std::cout << "exit status: " << r.exit_status << "\n";
    if (!r.out.empty()) Section("stdout", r.out);
    if (!r.err.empty()) Section("stderr", r.err);
    for (const char *f : kReportFiles)
        Section(f, a.Exists(f) ? a.ReadFile(f) : std::string("(absent)\n"));
    std::vector<sandbox::SyslogEntry> log = a.Syslog();
    std::string lines;
    // Only entries after *syslog_seen are printed, and the count is moved to the end of the log,
    // so a second report on the same appliance shows only messages logged since the first.
    for (size_t i = *syslog_seen; i < log.size(); ++i) {
        lines += '<';
        lines += std::to_string(log[i].priority);
        lines += "> ";
        lines += log[i].tag;
        lines += ": ";
        lines += log[i].text;
        lines += '\n';
    }
    *syslog_seen = log.size();
    Section("syslog", lines.empty() ? "(none)\n" : lines);
    std::cout << "\n";
}

// A positive whole number no larger than max, or 0 (signs, blanks and trailing text refused).
unsigned long Positive(const char *text, unsigned long max) {
    // The first character must be a digit because strtoul itself accepts leading blanks, "+" and
    // "-" (and turns "-1" into a huge value). "12x" stops end at 'x' and gives 0, as does an
    // out-of-range value (ERANGE) or anything above max. A real 0 is indistinguishable from
    // failure, so callers that accept 0 test for the text "0" themselves.
    if (*text < '0' || *text > '9') return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || n > max) return 0;
    return n;
}

// "A=B" split at the first "=" (false without one or with an empty side).
bool SplitPair(const std::string &arg, std::string *a, std::string *b) {
    size_t eq = arg.find('=');
    // "a=b=c" gives "a" and "b=c"; "=x", "x=" and "x" give false.
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) return false;
    *a = arg.substr(0, eq);
    *b = arg.substr(eq + 1);
    return true;
}

int Run(int argc, char **argv) {
    bool installed = true;
    int timeout = 60;
    std::vector<std::pair<std::string, std::string>> kernel, copies;
    std::map<std::string, unsigned> volumes;
    // argv[1] is the command name, so options start at index 2.
    int i = 2;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        std::string a, b;
        // These four options take the next argument as their value; --kernel, --copy and --volume
        // may each be given more than once.
        if (arg == "--kernel" || arg == "--copy" || arg == "--volume" || arg == "--timeout") {
            if (i + 1 >= argc) return NeedsValue(arg);
            const std::string value = argv[++i];
            if (arg == "--timeout") {
                // Positive caps the value at 86400, which also keeps it inside int.
                timeout = static_cast<int>(Positive(value.c_str(), 86400));
                if (timeout <= 0) return BadValue(arg, value, "whole seconds, 1 to 86400");
                continue;
            }
            if (!SplitPair(value, &a, &b)) {
                return BadValue(arg, value, arg == "--kernel" ? "NAME=VALUE"
                                            : arg == "--copy" ? "HOST_PATH=PATH"
                                                              : "PATH=MIB");
            }
            if (arg == "--kernel") kernel.emplace_back(a, b);
            if (arg == "--copy") {
                if (!Exists(a)) return Missing(arg, a);
                copies.emplace_back(a, b);
            }
            if (arg == "--volume") {
                // 1u << 20 is 1048576 MiB; a later --volume for the same path replaces an earlier
                // one in the map.
                unsigned long mib = Positive(b.c_str(), 1u << 20);
                if (mib == 0) return BadValue(arg, value, "PATH=MIB, MIB from 1 to 1048576");
                volumes[a] = static_cast<unsigned>(mib);
            }
        } else if (arg == "--installed") {
            installed = true;
        } else if (arg == "--install-env") {
            installed = false;
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            return Unknown(arg);
        }
    }
    // Every argument before "--" must be an option, so reaching the end without "--", or with
    // nothing after it, means there is no command.
    if (i >= argc) return Bad("no command to run (it follows \"--\")");
    std::vector<std::string> cmd(argv + i, argv + argc);
    sandbox::Options options = DefaultAppliance(installed);
    // Run's --volume sizes override or add to the default appliance's volumes before the appliance
    // is built from them.
    for (const auto &[path, mib] : volumes) options.volumes[path] = mib;
    sandbox::Appliance a(options);
    // Kernel entries are set before any file is copied in or any command runs.
    for (const auto &[name, value] : kernel) a.SetKernelEntry(name, value);
    // The chosen updater is the appliance's installed one; --copy may still replace it.
    if (!sandbox::Appliance::UpdaterPath().empty())
        a.CopyIn(sandbox::Appliance::UpdaterPath(), "/usr/sbin/updater");
    for (const auto &[host, path] : copies) a.CopyIn(host, path);
    size_t seen = 0;
    sandbox::RunResult r = a.Run(cmd, std::chrono::seconds(timeout));
    std::string title;
    for (const auto &c : cmd) title += (title.empty() ? "" : " ") + c;
    Report(a, title, r, &seen);
    // A negative status is mapped to 1, so the shell always sees a failure for it.
    return r.exit_status < 0 ? 1 : r.exit_status;
}

// Names and sizes of the files directly below a directory, one per line.
std::string Listing(const std::vector<std::string> &names,
                    const std::function<std::string(const std::string &)> &read) {
    // Any exception from read is reported as "directory"; an empty name list gives "  (empty)".
    std::string out;
    for (const std::string &name : names) {
        std::string size;
        try {
            size = std::to_string(read(name).size()) + " bytes";
        } catch (const std::exception &) {
            size = "directory";
        }
        out += "  " + name + " (" + size + ")\n";
    }
    return out.empty() ? "  (empty)\n" : out;
}

// Prints every new progress record while the program runs, as the user interface sees them.
class ProgressWatch {
public:
    explicit ProgressWatch(std::string host_path)
        : path_(std::move(host_path)), thread_([this] { Watch(); }) {}
    ~ProgressWatch() {
        // Setting stop_ and joining means the watcher has printed its last line and stopped when
        // the destructor returns; the loop sees stop_ within one poll interval.
        stop_ = true;
        thread_.join();
    }

private:
    void Watch() {
        std::string last;
        auto start = std::chrono::steady_clock::now();
        while (!stop_) {
            // The file is opened again on each poll, so a replaced file is seen; a missing or
            // unreadable file reads as empty and prints nothing.
            std::ifstream in(path_);
            std::string record((std::istreambuf_iterator<char>(in)), {});
            if (!record.empty() && record != last) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
                // Elapsed time in seconds with one decimal, truncated: 1234 ms prints "1.2 s".
                std::cout << "  " << ms / 1000 << "." << (ms % 1000) / 100 << " s  \"" << record
                          << "\"\n"
                          << std::flush;
                last = record;
            }
            // Polling every 20 ms: a record replaced twice within one interval shows only the
            // second.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The main job: a full update of a simulated appliance with a generated patch, run the way
// the appliance's update machinery runs it.
int Demo(int argc, char **argv) {
    // argc counts the program and "demo", so any further argument is argv[2] and is rejected.
    if (argc != 2) return Unknown(argv[2]);
    patch::SystemSpec system;
    system.orvainfo["supportraid"] = "yes";
    system.volume_mib = 256;
    // The appliance is built from the same system description that WriteSystem then installs onto
    // it.
    sandbox::Appliance a(patch::SystemOptions(system));
    patch::WriteSystem(a, system);
    a.SetKernelEntry("orva_hw_version", "NX4S");
    patch::PatchSpec spec;
    spec.archive_bytes = 8 * 1024 * 1024;
    spec.packages = {{"base.spk", "package data"}};
    spec.indexdb = "index database";
    patch::BuiltPatch built = patch::WritePatch(a, spec);
    // The updater the patch builder put into the patch directory is the program run below.
    const std::string program = spec.dir + "/updater";

    std::cout << "appliance: installed KOR " << system.version.product_version << " build "
              << system.version.build << "; boot device /dev/orvaboot1 (factory) and "
              << "/dev/orvaboot2 (boot), system partition " << system.system_device
              << ", data volume " << system.volume << "\n"
              << "patch: " << spec.dir << " (build " << spec.version.build << ", "
              << built.files.size() << " files, hda1.tgz of " << built.archive_bytes
              << " bytes uncompressed)\n\n";
    Section("boot partition before", Listing(a.PartitionList("/dev/orvaboot2"), [&](auto &n) {
                return a.PartitionFile("/dev/orvaboot2", "/" + n);
            }));

    std::cout << "\n== " << program << " -v /volume1 (progress records as they change)\n";
    sandbox::RunResult r;
    {
        ProgressWatch watch(a.HostPath("/tmp/update.progress"));
        r = a.Run({program, "-v", "/volume1"}, std::chrono::seconds(300), "/volume1");
    }
    size_t seen = 0;
    Report(a, "result", r, &seen);
    Section("boot partition after", Listing(a.PartitionList("/dev/orvaboot2"), [&](auto &n) {
                return a.PartitionFile("/dev/orvaboot2", "/" + n);
            }));
    Section("boot partition checksum.orva", a.PartitionFile("/dev/orvaboot2", "/checksum.orva"));
    std::vector<std::string> staged;
    // Each of these paths on the data volume is listed, marked "(absent)" when the run did not
    // leave it there.
    for (const char *name : {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz", "checksum.orva",
                             "OrvaUpgradePackages", "OrvaUpgradeIndexdb.txz", "orvab@ckup"}) {
        std::string path = "/volume1/" + std::string(name);
        staged.push_back("  " + path + (a.Exists(path) ? "" : " (absent)"));
    }
    std::string volume;
    for (const auto &line : staged) volume += line + "\n";
    Section("staged on the data volume", volume);
    Section("recover patch on the system partition",
            Listing(a.PartitionList(system.system_device, "/.orva/patch"), [&](auto &n) {
                return a.PartitionFile(system.system_device, "/.orva/patch/" + n);
            }));
    // Same mapping as run: a negative status becomes 1.
    return r.exit_status < 0 ? 1 : r.exit_status;
}

// The path of this program, for the matrix's row runs.
std::string Self() {
    char self[4096];
    // readlink's result is not NUL-terminated, so the string is built from the returned length; ""
    // on failure.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    return std::string(self, static_cast<size_t>(n));
}

// Any patch directory through a full update on an appliance built for it (or on each installed
// system of a matrix).
int Simulate(int argc, char **argv) {
    simulate::Options o;
    std::string matrix;
    int jobs = 1;
    simulate::Shard shard;
    bool sharded = false;
    int i = 2;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Anything not starting with "-", or exactly "-", is the patch directory; a second one is
        // rejected.
        if (arg.rfind("-", 0) != 0 || arg == "-") {
            if (!o.patch_dir.empty()) return Unknown(arg);
            o.patch_dir = arg;
            continue;
        }
        // A bare --power-cuts and --power-cuts=programs mean the same; =syscalls also sets
        // syscall_cuts.
        if (arg == "--power-cuts" || arg == "--power-cuts=programs") {
            o.power_cuts = true;
            continue;
        }
        if (arg == "--power-cuts=syscalls") {
            o.power_cuts = o.syscall_cuts = true;
            continue;
        }
        if (arg == "--host-root" || arg == "--fast-clock" || arg == "--strict") {
            (arg == "--host-root"    ? o.host_root
             : arg == "--fast-clock" ? o.fast_clock
                                     : o.strict) = true;
            continue;
        }
        if (arg == "--crash-states") {
            o.crash_states = true;
            continue;
        }
        static const char *const kWithValue[] = {
            "--system-version", "--orvainfo",    "--system",     "--volume-mib",
            "--updater-args",   "--timeout",     "--syslog-priority", "--json",
            "--junit",          "--keep",        "--matrix",     "--jobs",
            "--shard",          "--cut-points",  "--cut-sample", "--machine",
            "--crash-subsets",  "--crash-seed"};
        // Anything else must be one of the options that take a value; it is then read from the
        // next argument.
        if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue)) {
            return Unknown(arg);
        }
        if (i + 1 >= argc) return NeedsValue(arg);
        const std::string value = argv[++i];
        if (arg == "--system-version") {
            if (!Exists(value)) return Missing(arg, value);
            o.system_version = value;
        } else if (arg == "--orvainfo") {
            if (!Exists(value)) return Missing(arg, value);
            o.orvainfo = value;
        } else if (arg == "--system") {
            o.system = value;
            if (o.system != "raid" && o.system != "disk") return BadValue(arg, value, "raid or disk");
        } else if (arg == "--volume-mib") {
            o.volume_mib = static_cast<unsigned>(Positive(value.c_str(), 1u << 20));
            if (o.volume_mib == 0) return BadValue(arg, value, "whole MiB, 1 to 1048576");
        } else if (arg == "--updater-args") {
            std::istringstream words(value);
            // The text is split on whitespace into separate arguments, with no quoting; an empty
            // value adds none.
            for (std::string w; words >> w;) o.updater_args.push_back(w);
        } else if (arg == "--timeout") {
            unsigned long s = Positive(value.c_str(), 86400);
            if (s == 0) return BadValue(arg, value, "whole seconds, 1 to 86400");
            o.timeout = std::chrono::seconds(s);
        } else if (arg == "--syslog-priority") {
            // Exactly one digit from 0 to 7; "07" or "8" is refused.
            if (value.size() != 1 || value[0] < '0' || value[0] > '7') {
                return BadValue(arg, value, "0 to 7");
            }
            o.syslog_priority = value[0] - '0';
        } else if (arg == "--machine") {
            if (value != "namespace" && value != "vm") return BadValue(arg, value, "namespace or vm");
            o.machine = value;
        } else if (arg == "--crash-subsets") {
            // 0 is allowed: no sampled subsets, the other classes complete.
            const unsigned long n = value == "0" ? 0 : Positive(value.c_str(), 100000);
            if (n == 0 && value != "0") return BadValue(arg, value, "0 to 100000");
            o.crash_subsets = n;
        } else if (arg == "--crash-seed") {
            // The largest seed is 0xffffffff, 4294967295; 0 is admitted the same way as for
            // --crash-subsets.
            const unsigned long n = value == "0" ? 0 : Positive(value.c_str(), 0xffffffffUL);
            if (n == 0 && value != "0") return BadValue(arg, value, "0 to 4294967295");
            o.crash_seed = n;
        } else if (arg == "--json") {
            o.json_path = value;
        } else if (arg == "--junit") {
            o.junit_path = value;
        } else if (arg == "--cut-points") {
            if (value.empty()) return BadValue(arg, value, "a part of the points' names");
            o.cut_points = value;
        } else if (arg == "--cut-sample") {
            const unsigned long n = Positive(value.c_str(), 1000000);
            if (n == 0) return BadValue(arg, value, "1 to 1000000");
            o.cut_sample = n;
        } else if (arg == "--keep") {
            o.keep_dir = value;
        } else if (arg == "--matrix") {
            if (!Exists(value)) return Missing(arg, value);
            matrix = value;
        } else if (arg == "--jobs") {
            jobs = static_cast<int>(Positive(value.c_str(), 64));
            if (jobs == 0) return BadValue(arg, value, "1 to 64");
        } else if (arg == "--shard") {
            // "2/5" gives index 2 of 5. Without a slash the count text is empty, which Positive
            // turns into 0 and refuses, as it does "0/5" or "6/5".
            const size_t slash = value.find('/');
            const std::string k = value.substr(0, slash);
            const std::string n = slash == std::string::npos ? "" : value.substr(slash + 1);
            shard.index = static_cast<int>(Positive(k.c_str(), 1000000));
            shard.count = static_cast<int>(Positive(n.c_str(), 1000000));
            if (shard.index == 0 || shard.count == 0 || shard.index > shard.count) {
                return BadValue(arg, value, "K/N with 1 <= K <= N");
            }
            sharded = true;
        }
    }
    // Combinations are checked only after the whole line is read, so the order of options does not
    // matter.
    if (o.patch_dir.empty()) return Bad("no patch directory");
    if (o.machine == "vm" && o.power_cuts) {
        return Bad("--power-cuts needs the namespace machine (with --machine vm: --crash-states)");
    }
    if (o.machine == "vm" && !matrix.empty()) return Bad("--matrix needs the namespace machine");
    if (o.crash_states && o.machine != "vm") return Bad("--crash-states needs --machine vm");
    // A matrix run returns here, so the checks below apply only to a single patch run.
    if (!matrix.empty()) {
        if (o.power_cuts) return Bad("--matrix and --power-cuts cannot be combined");
        // A matrix expects refusals, which the pre-flight finds: --strict would stop those rows.
        if (o.strict) return Bad("--matrix and --strict cannot be combined");
        if (!o.system_version.empty() || !o.orvainfo.empty() || !o.system.empty()) {
            return Bad("with --matrix the installed systems come from the matrix file");
        }
        return simulate::RunMatrix(o, Self(), matrix, jobs, shard);
    }
    // jobs is 1 unless --jobs was given, so any --jobs other than 1, or any --shard, is refused
    // without --matrix.
    if (sharded || jobs != 1) return Bad("--jobs and --shard need --matrix");
    if (!o.cut_points.empty() && !o.power_cuts) return Bad("--cut-points needs --power-cuts");
    if (o.cut_sample > 1 && !o.power_cuts) return Bad("--cut-sample needs --power-cuts");
    // --fast-clock is refused unless --host-root is also given.
    if (o.fast_clock && !o.host_root)
        return Bad(
            "--fast-clock needs --host-root (a static program on an appliance's root "
            "cannot take the clock's library)");
    return simulate::Simulate(o);
}

// The JSON reports of a matrix's shards joined into one table.
int Merge(int argc, char **argv) {
    std::string json, junit;
    std::vector<std::string> shards;
    // Options and shard report paths may come in any order; every argument not starting with "-"
    // is a shard report.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json" || arg == "--junit") {
            if (i + 1 >= argc) return NeedsValue(arg);
            (arg == "--json" ? json : junit) = argv[++i];
        } else if (arg.rfind("-", 0) == 0) {
            return Unknown(arg);
        } else {
            shards.push_back(arg);
        }
    }
    if (shards.empty()) return Bad("no shard reports to merge");
    return simulate::Merge(shards, json, junit);
}

}  // namespace

int main(int argc, char **argv) {
    // --help and --version are honoured only as the sole argument; with more, they reach the
    // command dispatch below and are reported as unknown.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "orva-sandbox " << ORVA_VERSION << "\n";
        return 0;
    }
    // "--updater PATH" may stand anywhere before "--"; the commands never see it.
    std::string updater;
    // The arguments are rebuilt without "--updater PATH", so the commands' own parsers never see
    // it.
    std::vector<char *> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            // "--" and everything after it are copied untouched, so a command's own "--updater"
            // after "--" reaches it.
            args.insert(args.end(), argv + i, argv + argc);
            break;
        }
        if (std::strcmp(argv[i], "--updater") == 0) {
            if (i + 1 >= argc) return NeedsValue("--updater");
            updater = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    if (args.size() < 2) return Bad("no command");
    // A null ends the rebuilt list as one ends argv; nargs leaves it out.
    args.push_back(nullptr);
    const int nargs = static_cast<int>(args.size()) - 1;
    const std::string cmd = args[1];
    try {
        // An absent --updater path exits 2 as a command-line error; an existing path that is not
        // executable fails in ChooseUpdater with 1.
        if (!updater.empty() && !Exists(updater)) return Missing("--updater", updater);
        // The updater is chosen for every command, merge included, so a bad ORVA_UPDATER fails any
        // of them.
        if (!ChooseUpdater(updater)) return 1;
        if (cmd == "run") return Run(nargs, args.data());
        if (cmd == "simulate") return Simulate(nargs, args.data());
        if (cmd == "merge") return Merge(nargs, args.data());
        if (cmd == "demo") {
            if (sandbox::Appliance::UpdaterPath().empty()) {
                std::cerr << "orva-sandbox: no updater: give --updater PATH or set ORVA_UPDATER\n";
                return 1;
            }
            return Demo(nargs, args.data());
        }
    } catch (const std::exception &e) {
        std::cerr << "orva-sandbox: " << e.what() << "\n";
        return 1;
    }
    // A first argument beginning with "-" is reported as an unknown option, anything else as an
    // unknown command.
    return cmd.rfind("-", 0) == 0 ? Unknown(cmd) : Bad("unknown command '" + cmd + "'");
}
