// Power cuts at every step boundary of an update: the child programs of a clean run, found by
// tracing it, each become a point where the power goes (before the call, and halfway through
// each copy onto a boot partition); every point runs on a fresh appliance, which is then
// rebooted and updated again.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "boot/boot_lock.h"
#include "lib/cksum/cksum.h"
#include "patch/patch_list.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/simulate/power_cut_view.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

// The tracer of the clean run (a host program, seen inside the appliance's copy of the host).
constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kTraceFile[] = "/.orva-simulate/trace";

// ---- The trace.

// A C string as strace prints it, from the opening quote at text[*pos]; *pos ends after it.
std::string Unquote(const std::string &text, size_t *pos) {
    static const std::map<char, char> kEscapes = {
        {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'v', '\v'}, {'f', '\f'}};
    std::string out;
    size_t i = *pos + 1;
    while (i < text.size() && text[i] != '"') {
        char c = text[i++];
        if (c != '\\' || i >= text.size()) {
            out += c;
            continue;
        }
        char e = text[i++];
        if (auto it = kEscapes.find(e); it != kEscapes.end()) {
            out += it->second;
        } else if (e == 'x' || (e >= '0' && e <= '7')) {
            // \xHH, or up to three octal digits
            const int base = e == 'x' ? 16 : 8;
            const size_t digits = e == 'x' ? 2 : 3;
            const size_t from = e == 'x' ? i : i - 1;
            size_t n = 0;
            while (n < digits && from + n < text.size() &&
                   (base == 16 ? isxdigit(static_cast<unsigned char>(text[from + n]))
                               : text[from + n] >= '0' && text[from + n] <= '7')) {
                ++n;
            }
            if (n == 0) {
                out += e;
                continue;
            }
            out += static_cast<char>(std::stoi(text.substr(from, n), nullptr, base));
            i = from + n;
        } else {
            out += e;  // \" and \\ stand for themselves
        }
    }
    *pos = i + 1;
    return out;
}

struct Call {
    int pid = 0;
    std::string name;  // the system call
    std::string text;  // everything after "name("
    long result = -1;
};

// The completed system calls of a trace made with "strace -f", calls that another process
// interrupted put back together.
std::vector<Call> ParseTrace(const std::string &trace) {
    std::vector<Call> calls;
    std::map<int, std::string> pending;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        char *end = nullptr;
        long pid = strtol(line.c_str(), &end, 10);
        if (end == line.c_str() || *end != ' ') continue;
        while (*end == ' ') ++end;
        std::string rest(end);
        static const std::string kUnfinished = " <unfinished ...>";
        if (rest.size() >= kUnfinished.size() &&
            rest.compare(rest.size() - kUnfinished.size(), std::string::npos, kUnfinished) == 0) {
            pending[static_cast<int>(pid)] = rest.substr(0, rest.size() - kUnfinished.size());
            continue;
        }
        if (rest.rfind("<... ", 0) == 0) {
            size_t resumed = rest.find(" resumed>");
            if (resumed == std::string::npos) continue;
            rest = pending[static_cast<int>(pid)] + rest.substr(resumed + strlen(" resumed>"));
            pending.erase(static_cast<int>(pid));
        }
        // name(arguments) = result, the result column padded after a resumed call.
        size_t paren = rest.find('(');
        size_t eq = rest.rfind(" = ");
        if (paren == std::string::npos || eq == std::string::npos || eq < paren) continue;
        size_t close = rest.find_last_not_of(' ', eq);
        if (close == std::string::npos || close <= paren || rest[close] != ')') continue;
        Call c;
        c.pid = static_cast<int>(pid);
        c.name = rest.substr(0, paren);
        c.text = rest.substr(paren + 1, close - paren - 1);
        c.result = strtol(rest.c_str() + eq + 3, nullptr, 10);
        calls.push_back(c);
    }
    return calls;
}

bool IsShell(const std::string &program) {
    const std::string base = fs::path(program).filename().string();
    return base == "sh" || base == "dash" || base == "bash";
}

// Paths inside the appliance with every link resolved, one Run for all.
std::map<std::string, std::string> Resolve(sandbox::Appliance &a,
                                           const std::set<std::string> &paths) {
    std::vector<std::string> argv = {"/usr/bin/readlink", "-m", "--"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    sandbox::RunResult r = a.Run(argv);
    std::map<std::string, std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    for (const std::string &p : paths) {
        out[p] = (r.exit_status == 0 && std::getline(lines, line)) ? line : p;
    }
    return out;
}

// ---- The power-cut view of a partition.

// The files of an ext2 image, after the check a boot runs on a filesystem that was not
// cleanly unmounted; false when the image cannot be read.
bool Extract(const std::string &image, const fs::path &work, fs::path *files) {
    *files = work / "files";
    return sandbox::ExtractImage(image, work, *files).empty();
}

}  // namespace

PartitionView View(const std::string &device, const std::string &image,
                   const PartitionState &old_set, const PartitionState &new_set) {
    PartitionView v;
    v.device = device;
    v.list_expected = old_set.has_list || new_set.has_list;
    sandbox::HostTempDir work;
    fs::path dir;
    if (!Extract(image, work.path(), &dir)) {
        v.holds = "unreadable";
        return v;
    }
    std::map<std::string, FileState> now;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).string();
        if (rel == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::string content = sandbox::HostFileText(it->path().string());
        now[rel] = {rel, content.size(), patch::PosixCrc(content)};
    }
    v.has_list = now.count(CKSUM_LIST_NAME) != 0;
    if (v.has_list) v.verifies = patch::CheckList(dir.string()).verifies;

    auto index = [](const PartitionState &p) {
        std::map<std::string, FileState> m;
        for (const auto &f : p.files) m[f.name] = f;
        return m;
    };
    const auto old_files = index(old_set), new_files = index(new_set);
    auto same = [](const std::map<std::string, FileState> &set, const std::string &name,
                   const FileState *f) {
        auto it = set.find(name);
        if (it == set.end()) return f == nullptr;
        return f != nullptr && f->size == it->second.size && f->crc == it->second.crc;
    };
    // The list is judged by whether it verifies, not by its bytes: each list written for the
    // old set samples at its own random positions.
    std::set<std::string> names;
    for (const auto &[name, f] : old_files) names.insert(name);
    for (const auto &[name, f] : new_files) names.insert(name);
    names.erase(CKSUM_LIST_NAME);
    bool all_old = true, all_new = true;
    for (const std::string &name : names) {
        auto it = now.find(name);
        const FileState *f = it == now.end() ? nullptr : &it->second;
        bool is_old = same(old_files, name, f), is_new = same(new_files, name, f);
        all_old = all_old && is_old;
        all_new = all_new && is_new;
        if (!is_old && !is_new) v.torn.push_back(name);
        if (is_new && !is_old) v.fresh.push_back(name);
    }
    for (const auto &[name, f] : now) {
        if (!names.count(name) && name != CKSUM_LIST_NAME) v.extra.push_back(name);
    }
    v.holds = all_old && all_new ? "old=new"
              : all_old          ? "old"
              : all_new          ? "new"
              : v.torn.empty()   ? "mixed"
                                 : "torn";
    if (all_old || all_new) v.fresh.clear();  // named only for a mix of the two sets
    const bool whole = all_old || all_new;
    v.sound = whole && (!v.list_expected || (v.has_list && v.verifies));
    return v;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

namespace {

std::string CommandLine(const std::vector<std::string> &argv) {
    std::string t;
    for (const auto &a : argv) {
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        t += (t.empty() ? "" : " ") + (plain ? a : sandbox::ShellWord(a));
    }
    return t;
}

}  // namespace

RunHooks TraceHooks() {
    RunHooks hooks;
    hooks.before_run = [](sandbox::Appliance &a) {
        if (!a.Exists(kStrace)) {
            throw SetupError(std::string("--power-cuts needs ") + kStrace +
                             " on the host, Debian package strace (it finds the programs a run "
                             "starts)");
        }
        a.Mkdir(fs::path(kTraceFile).parent_path().string());
        if (a.Exists(kTraceFile)) a.Remove(kTraceFile);
    };
    // Every fork and exec of the run and its descendants, each argument whole. A program built
    // with LeakSanitizer cannot run its leak check under a tracer: it is told not to.
    // The sandbox's fast clock needs the allocator option it sets as well: this replaces the
    // whole variable.
    const std::string asan =
        std::string("ASAN_OPTIONS=detect_leaks=0:") + sandbox::kFastClockAsanOption;
    hooks.under = {kStrace, "-f",          "-qq", "-v",
                   "-s",    "65536",       "-e",  "trace=execve,fork,vfork,clone,clone3",
                   "-e",    "signal=none", "-E",  asan,
                   "-o",    kTraceFile,    "--"};
    return hooks;
}

std::vector<ChildCall> TracedCalls(sandbox::Appliance &a) {
    if (!a.Exists(kTraceFile)) throw SetupError("the trace of the clean run is missing");
    return ChildCallsOfTrace(a.ReadFile(kTraceFile), [&a](const std::set<std::string> &paths) {
        return Resolve(a, paths);
    });
}

std::vector<ChildCall> ChildCallsOfTrace(
    const std::string &trace,
    const std::function<std::map<std::string, std::string>(const std::set<std::string> &)>
        &resolve) {
    const std::vector<Call> calls = ParseTrace(trace);

    // Who made whom: a process is known by its parent and the program it runs.
    std::map<int, int> parent;
    for (const Call &c : calls) {
        if ((c.name == "clone" || c.name == "clone3" || c.name == "fork" || c.name == "vfork") &&
            c.result > 0) {
            parent[static_cast<int>(c.result)] = c.pid;
        }
    }
    struct Exec {
        int pid;
        std::string path;
        std::vector<std::string> argv;
    };
    std::vector<Exec> execs;
    std::set<std::string> paths;
    for (const Call &c : calls) {
        if (c.name != "execve" || c.result != 0 || c.text.empty() || c.text[0] != '"') continue;
        Exec e;
        e.pid = c.pid;
        size_t pos = 0;
        e.path = Unquote(c.text, &pos);
        size_t open = c.text.find('[', pos);
        if (open != std::string::npos) {
            pos = open + 1;
            while (pos < c.text.size() && c.text[pos] != ']') {
                if (c.text[pos] == '"') {
                    e.argv.push_back(Unquote(c.text, &pos));
                } else {
                    ++pos;
                }
            }
        }
        paths.insert(e.path);
        execs.push_back(std::move(e));
    }
    if (execs.empty()) throw SetupError("the trace of the clean run holds no program");
    const std::map<std::string, std::string> real = resolve(paths);

    // The first program is the updater; a call counts as one of its child programs when every
    // process between it and the updater is a shell (system() and its command lines), not
    // when a child program starts programs of its own.
    const int root = execs.front().pid;
    const std::string updater = real.at(execs.front().path);
    std::map<int, std::string> program;  // what each process runs
    std::map<std::string, int> runs;     // runs of each file so far, by every caller
    std::vector<ChildCall> out;
    const std::string mount = ORVA_BOOT_MOUNT_POINT;
    for (size_t i = 0; i < execs.size(); ++i) {
        const Exec &e = execs[i];
        const std::string &file = real.at(e.path);
        const int n = ++runs[file];
        if (i == 0) {
            program[e.pid] = file;
            continue;
        }
        bool child = true;
        for (int p = e.pid; p != root;) {
            auto up = parent.find(p);
            if (up == parent.end()) {
                child = false;
                break;
            }
            p = up->second;
            auto prog = program.find(p);
            const std::string &what = prog != program.end() ? prog->second : updater;
            if (what != updater && !IsShell(what)) {
                child = false;
                break;
            }
        }
        // A process that ran a non-shell program before (and now runs another) is no shell's.
        auto before = program.find(e.pid);
        if (before != program.end() && before->second != updater && !IsShell(before->second)) {
            child = false;
        }
        program[e.pid] = file;
        if (!child || IsShell(file)) continue;
        ChildCall call;
        call.program = file;
        call.argv = e.argv;
        call.occurrence = n;
        const std::string base = fs::path(file).filename().string();
        // The cut's own wrapper runs these; a cut in them would strike itself.
        call.can_cut =
            base != "cat" && base != "dd" && base != "head" && base != "stat" && base != "readlink";
        std::string dest = e.argv.empty() ? "" : e.argv.back();
        call.boot_copy = base == "cp" && e.argv.size() >= 3 &&
                         (dest == mount || dest.rfind(mount + "/", 0) == 0);
        out.push_back(std::move(call));
    }
    for (ChildCall &c : out) c.of = runs[c.program];
    return out;
}

bool PowerCutReport::AllRecoverable() const {
    return std::all_of(points.begin(), points.end(),
                       [](const PowerCutPoint &p) { return p.recoverable; });
}

bool PowerCutReport::Passes(bool strict) const {
    return std::all_of(points.begin(), points.end(), [strict](const PowerCutPoint &p) {
        return p.recoverable || (!strict && p.window && p.window_recovers);
    });
}

size_t PowerCutReport::WindowPoints() const {
    return static_cast<size_t>(std::count_if(points.begin(), points.end(),
                                             [](const PowerCutPoint &p) { return p.window; }));
}

namespace {

bool IsRename(const PowerCutPoint &p) { return p.syscall.rfind("rename", 0) == 0; }

// The directory a rename's new name is in ("a/.new.x -> a/x": "a").
std::string RenameTarget(const PowerCutPoint &p) {
    const size_t arrow = p.path.find(" -> ");
    const std::string to = arrow == std::string::npos ? p.path : p.path.substr(arrow + 4);
    return fs::path(to).parent_path().string();
}

}  // namespace

void MarkRenameWindows(std::vector<PowerCutPoint> &points) {
    // The calls in order, each with its points (before and after).
    std::vector<std::vector<size_t>> calls;
    auto same_call = [&](size_t a, size_t b) {
        return points[a].call.program == points[b].call.program &&
               points[a].syscall == points[b].syscall && points[a].path == points[b].path &&
               points[a].call.occurrence == points[b].call.occurrence;
    };
    for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].syscall.empty()) continue;
        if (calls.empty() || !same_call(calls.back().front(), i)) calls.emplace_back();
        calls.back().push_back(i);
    }
    auto joined = [&](size_t a, size_t b) {
        const PowerCutPoint &x = points[calls[a].front()], &y = points[calls[b].front()];
        return IsRename(x) && IsRename(y) && RenameTarget(x) == RenameTarget(y);
    };
    for (size_t c = 0; c < calls.size(); ++c) {
        const bool prev = c > 0 && joined(c - 1, c);
        const bool next = c + 1 < calls.size() && joined(c, c + 1);
        for (size_t i : calls[c]) points[i].window = points[i].when == "before" ? prev : next;
    }
}

void SelectPoints(PowerCutReport &report, std::vector<PowerCutPoint> &points,
                  const std::string &text, size_t sample) {
    const size_t all = points.size();
    if (!text.empty()) {
        std::erase_if(points, [&](const PowerCutPoint &p) {
            return CaseName(p).find(text) == std::string::npos;
        });
        report.coverage += "; only the " + std::to_string(points.size()) + " of its " +
                           std::to_string(all) + " points whose name holds \"" + text + "\"";
    }
    if (sample > 1) {
        const size_t kept = points.size();
        std::vector<PowerCutPoint> sampled;
        for (size_t i = 0; i < points.size(); i += sample) sampled.push_back(std::move(points[i]));
        points = std::move(sampled);
        report.coverage += "; a sample of one point in " + std::to_string(sample) + ": " +
                           std::to_string(points.size()) + " of " + std::to_string(kept);
    }
}

std::string PointClass(const PowerCutPoint &p) {
    return p.recoverable                   ? "ok"
           : !p.struck                     ? "CUT NOT REACHED"
           : p.window && p.window_recovers ? "rename window"
                                           : "NOT RECOVERABLE";
}

std::string CaseName(const PowerCutPoint &p) {
    if (p.syscall.empty()) return "power cut " + PointName(p);
    return "power cut " + sandbox::CutName({p.call.program, p.syscall, p.path, p.call.occurrence},
                                           p.when == "after");
}

PowerCutReport RunPowerCuts(
    const Options &options, const Snapshot &before, const Result &clean,
    const std::vector<ChildCall> &calls,
    const std::function<void(const PowerCutPoint &, size_t, size_t)> &done) {
    PowerCutReport report;
    report.calls = calls.size();

    // The points: each program at its first and its last call (a point at every call would
    // take several minutes more, each run lasting seconds), and halfway through every copy
    // onto a boot partition.
    std::map<std::string, std::pair<size_t, size_t>> ends;  // first and last index
    for (size_t i = 0; i < calls.size(); ++i) {
        auto [it, fresh] = ends.emplace(calls[i].program, std::pair{i, i});
        if (!fresh) it->second.second = i;
    }
    report.programs = ends.size();
    std::vector<PowerCutPoint> points;
    for (size_t i = 0; i < calls.size(); ++i) {
        const ChildCall &c = calls[i];
        const auto &[first, last] = ends.at(c.program);
        if (c.can_cut && (i == first || i == last)) {
            PowerCutPoint p;
            p.when = "before";
            p.call = c;
            points.push_back(p);
        }
        if (c.boot_copy) {
            ++report.boot_copies;
            PowerCutPoint p;
            p.when = "halfway";
            p.call = c;
            points.push_back(p);
        }
    }
    report.coverage = "before the first and the last call of each of the " +
                      std::to_string(report.programs) + " programs the run starts (" +
                      std::to_string(report.calls) + " calls), and halfway through each of the " +
                      std::to_string(report.boot_copies) + " copies onto a boot partition";
    SelectPoints(report, points, options.cut_points, options.cut_sample);

    Options o = options;
    o.power_cuts = true;  // the volume on a device, as in the clean run
    StrikeEach(
        report, std::move(points), o, before, clean,
        [](const PowerCutPoint &p, Simulation &sim) {
            sandbox::PowerCut cut;
            cut.program = p.call.program;
            cut.occurrence = p.call.occurrence;
            cut.when = p.when == "halfway" ? sandbox::PowerCut::When::kHalfway
                                           : sandbox::PowerCut::When::kBefore;
            cut.devices = CutDevices(sim.system_device());
            RunHooks arm = QuickHooks(sim.appliance());
            arm.before_run = [cut](sandbox::Appliance &a) { a.ArmPowerCut(cut); };
            return arm;
        },
        QuickHooks, done);
    return report;
}

namespace {

std::string ViewCell(const PartitionView &v) {
    std::string t = v.holds;
    if (!v.torn.empty()) {
        t += " (";
        for (size_t i = 0; i < v.torn.size(); ++i) t += (i ? " " : "") + v.torn[i];
        t += ")";
    }
    if (!v.fresh.empty()) {
        t += " (new:";
        for (const auto &n : v.fresh) t += " " + n;
        t += ")";
    }
    if (v.holds != "unreadable") {
        if (v.has_list)
            t += v.verifies ? ", verifies" : ", does not verify";
        else if (v.list_expected)
            t += ", no list";
    }
    if (!v.extra.empty()) t += ", +" + std::to_string(v.extra.size()) + " temporary";
    return t;
}

}  // namespace

std::vector<std::string> ReportedArgv(const ChildCall &call) {
    std::vector<std::string> argv = call.argv;
    if (!argv.empty()) argv[0] = call.program;
    return argv;
}

std::string PointName(const PowerCutPoint &p) {
    return p.when + " " + (p.syscall.empty() ? "" : p.syscall + " of ") +
           fs::path(p.call.program).filename().string() + " " +
           std::to_string(p.call.occurrence) + "/" + std::to_string(p.call.of);
}

std::string PowerCutText(const PowerCutReport &r) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", "point", "stage", kFactory, kBoot, "staged", "recover copy", "re-run",
                    "result", "command"});
    size_t recoverable = 0;
    for (size_t i = 0; i < r.points.size(); ++i) {
        const PowerCutPoint &p = r.points[i];
        std::vector<std::string> row = {std::to_string(i + 1), PointName(p), p.stage};
        if (p.struck) {
            for (const auto &v : p.views) row.push_back(ViewCell(v));
            row.push_back(p.staged.empty() ? "-" : p.staged);
            row.push_back(p.recover.empty() ? "-" : p.recover);
            row.push_back(std::to_string(p.rerun_status));
        } else {
            row.insert(row.end(), {"-", "-", "-", "-", "-"});
        }
        row.push_back(PointClass(p));
        // A system call: its path; a program: its command line (argv[0] the program's file).
        row.push_back(p.syscall.empty() ? CommandLine(ReportedArgv(p.call)) : p.path);
        if (p.recoverable) ++recoverable;
        rows.push_back(row);
    }
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::string t = "-- power cuts: " + r.coverage + "\n";
    for (const auto &row : rows) {
        std::string line = " ";
        for (size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            if (c + 1 < row.size()) cell.resize(width[c], ' ');
            line += " " + cell;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        t += line + "\n";
    }
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.0f", r.seconds);
    t += "  " + std::to_string(recoverable) + " of " + std::to_string(r.points.size()) +
         " points recoverable";
    if (const size_t window = r.WindowPoints(); window != 0) {
        const size_t recovered = static_cast<size_t>(
            std::count_if(r.points.begin(), r.points.end(), [](const PowerCutPoint &p) {
                return p.window && !p.recoverable && p.window_recovers;
            }));
        t += "; " + std::to_string(window) + " in a rename window (between two renames of one " +
             "file set), " + std::to_string(recovered) + " of them holding whole files of both " +
             "sets and recovered by the re-run";
    }
    t += " (" + std::string(seconds) + " s)\n";
    return t;
}

}  // namespace simulate
