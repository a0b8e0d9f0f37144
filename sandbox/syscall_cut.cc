// System-call power cuts: the tracer (cut_tracer/cut_tracer.cc) as the command of a run.
#include "sandbox/syscall_cut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "sandbox/sandbox_internal.h"

#ifndef ORVA_SANDBOX_CUT_TRACER
// Empty when the build names no built tracer; HostTracer then finds none there.
#define ORVA_SANDBOX_CUT_TRACER ""
#endif
#ifndef ORVA_SANDBOX_CUT_TRACER_INSTALLED
// Empty when the build names no installed tracer; HostTracer then skips that place.
#define ORVA_SANDBOX_CUT_TRACER_INSTALLED ""
#endif

namespace sandbox {
namespace {

// Inside the sandbox: the tracer's copy and the list of points. The cut's images and mark go to
// kCutDir, where Appliance::PowerCutStruck and PowerCutImage look.
constexpr char kTracer[] = "/.orva-sandbox/cut-tracer";
// ListCommand deletes this file before each listing run, so ListedPoints never reads a list left
// by an earlier run.
constexpr char kPoints[] = "/.orva-sandbox/cut-points";

// The tracer on the host: installed beside the program a patch carries (found from the running
// program, wherever the package put it), else the one of the build tree this was built in.
std::string HostTracer() {
    // First looks for the installed tracer, a path relative to the running program's directory
    // (from /proc/self/exe), taken only if it is a regular, executable file. Otherwise it takes
    // the built tracer if that can be run. Otherwise it throws, naming both places.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string installed = ORVA_SANDBOX_CUT_TRACER_INSTALLED;
    if (!error && !installed.empty()) {
        const std::string path = (self.parent_path() / installed).lexically_normal();
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            return path;
    }
    const std::string built = ORVA_SANDBOX_CUT_TRACER;
    if (built.empty() || access(built.c_str(), X_OK) != 0)
        throw std::runtime_error("sandbox: no cut tracer: neither " +
                                 (installed.empty() ? std::string("an installed one")
                                                    : (self.parent_path() / installed).string()) +
                                 " nor " + (built.empty() ? "a built one" : built) +
                                 " can be run");
    return built;
}

// Produces the tracer path, a "--device d" pair per device, the mode's arguments, "--", then argv.
// For example, devices {"/dev/orvaboot1"} with mode {"--list", kPoints} give: tracer --device
// /dev/orvaboot1 --list /.orva-sandbox/cut-points --.
std::vector<std::string> Traced(Appliance &box, const std::vector<std::string> &devices,
                                const std::vector<std::string> &mode,
                                const std::vector<std::string> &argv) {
    // The host's tracer where the sandbox sees it (the root is a copy of the host's), or a copy.
    const std::string host = HostTracer();
    // Uses the host path when the sandbox's root shows it; otherwise uses kTracer, copied in only
    // when no copy is there yet.
    const bool seen = box.Exists(host);
    if (!seen && !box.Exists(kTracer)) box.CopyIn(host, kTracer);
    std::vector<std::string> out = {seen ? host : kTracer};
    for (const std::string &d : devices) out.insert(out.end(), {"--device", d});
    out.insert(out.end(), mode.begin(), mode.end());
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

std::vector<std::string> ListCommand(Appliance &box, const std::vector<std::string> &devices) {
    if (box.Exists(kPoints)) box.Remove(kPoints);
    return Traced(box, devices, {"--list", kPoints}, {});
}

// The file holds NUL-terminated fields, four per point: program, call, path and occurrence. A tail
// without a NUL throws. std::stoi throws on an occurrence that is not a number.
std::vector<CutPoint> ListedPoints(const Appliance &box) {
    if (!box.Exists(kPoints)) throw std::runtime_error("sandbox: the traced run listed no points");
    const std::string raw = box.ReadFile(kPoints);
    std::vector<std::string> fields;
    for (size_t start = 0; start < raw.size();) {
        size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) throw std::runtime_error("sandbox: the list of points is torn");
        fields.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
    std::vector<CutPoint> points;
    // Fields past the last full group of four are dropped: ten fields yield two points.
    for (size_t i = 0; i + 4 <= fields.size(); i += 4)
        points.push_back({fields[i], fields[i + 1], fields[i + 2], std::stoi(fields[i + 3])});
    return points;
}

std::vector<std::string> QuickCommand(Appliance &box) { return Traced(box, {}, {}, {}); }

// Disarms any armed cut and makes kCutDir empty again, so whatever PowerCutStruck and
// PowerCutImage find there afterwards comes from this cut alone.
std::vector<std::string> CutCommand(Appliance &box, const SyscallCut &cut) {
    box.DisarmPowerCut();
    if (box.Exists(kCutDir)) box.Remove(kCutDir);
    box.Mkdir(kCutDir);
    const CutPoint &p = cut.point;
    // --cut takes program, call, path and occurrence in CutPoint's order; --when chooses the side
    // of the call, and --images is where the cut writes.
    return Traced(box, cut.devices,
                  {"--cut", p.program, p.call, p.path, std::to_string(p.occurrence), "--when",
                   cut.after ? "after" : "before", "--images", kCutDir},
                  {});
}

RunResult TracedRun(Appliance &box, const std::vector<std::string> &argv,
                    const std::vector<std::string> &devices, std::vector<CutPoint> *points,
                    std::chrono::milliseconds limit, const std::string &cwd) {
    // argv goes after the tracer's "--", so the tracer reads none of it as its own options.
    std::vector<std::string> command = ListCommand(box, devices);
    command.insert(command.end(), argv.begin(), argv.end());
    RunResult r = box.Run(command, limit, cwd);
    // The list is read only when the caller asked for it; if the run left no list, ListedPoints
    // throws even though the run itself returned.
    if (points != nullptr) *points = ListedPoints(box);
    return r;
}

RunResult QuickRun(Appliance &box, const std::vector<std::string> &argv,
                   std::chrono::milliseconds limit, const std::string &cwd) {
    std::vector<std::string> command = QuickCommand(box);
    command.insert(command.end(), argv.begin(), argv.end());
    return box.Run(command, limit, cwd);
}

RunResult CutRun(Appliance &box, const std::vector<std::string> &argv, const SyscallCut &cut,
                 std::chrono::milliseconds limit, const std::string &cwd) {
    std::vector<std::string> command = CutCommand(box, cut);
    command.insert(command.end(), argv.begin(), argv.end());
    return box.Run(command, limit, cwd);
}

// Keeps only the program's last path component. When there is no '/', find_last_of gives npos, and
// npos + 1 is 0, so the whole name stays. An empty path, as for sync, adds no path segment.
std::string CutName(const CutPoint &point, bool after) {
    std::string program = point.program.substr(point.program.find_last_of('/') + 1);
    return std::string(after ? "after " : "before ") + point.call +
           (point.path.empty() ? "" : " " + point.path) + " (" + program + ") #" +
           std::to_string(point.occurrence);
}

}  // namespace sandbox
