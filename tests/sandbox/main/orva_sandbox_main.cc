// orva-sandbox: runs commands, normally the real updater, in a simulated appliance.
//
//   orva-sandbox run [--installed|--install-env] [--timeout S] [--kernel NAME=VALUE]...
//                    [--copy HOST_PATH=PATH]... [--volume PATH=MIB]... -- CMD ARGS...
//   orva-sandbox demo --updater PATH
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace {

// The files through which the program reports a run.
constexpr const char *kReportFiles[] = {"/tmp/update.progress", "/tmp/update.message",
                                        "/var/log/orvaupdate.log"};
// Where the demo puts the program: a patch directory on the data volume, as the appliance's
// update machinery unpacks it.
constexpr const char *kPatchDir = "/volume1/@autoupdate";

int Usage() {
    std::cerr << "usage: orva-sandbox run [--installed|--install-env] [--timeout S]\n"
                 "                        [--kernel NAME=VALUE]... [--copy HOST_PATH=PATH]...\n"
                 "                        [--volume PATH=MIB]... -- CMD ARGS...\n"
                 "       orva-sandbox demo --updater PATH\n";
    return 2;
}

// A plain appliance: two boot partitions, a data volume, a serial number.
sandbox::Options DefaultAppliance(bool installed) {
    sandbox::Options o;
    o.installed_system = installed;
    o.partitions = {{"/dev/orvaboot1", "ext2", 16, {}}, {"/dev/orvaboot2", "ext2", 32, {}}};
    o.volumes = {{"/volume1", 512}};
    return o;
}

void Section(const std::string &title, const std::string &body) {
    std::cout << "-- " << title << "\n" << body;
    if (!body.empty() && body.back() != '\n') std::cout << "\n";
}

// Prints a run: its output and status, the report files and the new system-log messages.
void Report(sandbox::Appliance &a, const std::string &title, const sandbox::RunResult &r,
            size_t *syslog_seen) {
    std::cout << "== " << title << "\n";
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
    for (size_t i = *syslog_seen; i < log.size(); ++i)
        lines +=
            "<" + std::to_string(log[i].priority) + "> " + log[i].tag + ": " + log[i].text + "\n";
    *syslog_seen = log.size();
    Section("syslog", lines.empty() ? "(none)\n" : lines);
    std::cout << "\n";
}

// "A=B" split at the first "=" (false without one or with an empty side).
bool SplitPair(const std::string &arg, std::string *a, std::string *b) {
    size_t eq = arg.find('=');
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
    int i = 2;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        std::string a, b;
        if ((arg == "--kernel" || arg == "--copy" || arg == "--volume") && i + 1 < argc) {
            if (!SplitPair(argv[++i], &a, &b)) return Usage();
            if (arg == "--kernel") kernel.emplace_back(a, b);
            if (arg == "--copy") copies.emplace_back(a, b);
            if (arg == "--volume") {
                unsigned long mib = std::strtoul(b.c_str(), nullptr, 10);
                if (mib == 0 || mib > 1u << 20) return Usage();
                volumes[a] = static_cast<unsigned>(mib);
            }
        } else if (arg == "--installed") {
            installed = true;
        } else if (arg == "--install-env") {
            installed = false;
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::atoi(argv[++i]);
            if (timeout <= 0) return Usage();
        } else if (arg == "--") {
            ++i;
            break;
        } else {
            return Usage();
        }
    }
    if (i >= argc) return Usage();
    std::vector<std::string> cmd(argv + i, argv + argc);
    sandbox::Options options = DefaultAppliance(installed);
    for (const auto &[path, mib] : volumes) options.volumes[path] = mib;
    sandbox::Appliance a(options);
    for (const auto &[name, value] : kernel) a.SetKernelEntry(name, value);
    for (const auto &[host, path] : copies) a.CopyIn(host, path);
    size_t seen = 0;
    sandbox::RunResult r = a.Run(cmd, std::chrono::seconds(timeout));
    std::string title;
    for (const auto &c : cmd) title += (title.empty() ? "" : " ") + c;
    Report(a, title, r, &seen);
    return r.exit_status < 0 ? 1 : r.exit_status;
}

// The main job: the real program in a simulated appliance. Each step is a command line run in
// the same appliance, reported in turn.
int Demo(int argc, char **argv) {
    std::string updater;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--updater") == 0 && i + 1 < argc)
            updater = argv[++i];
        else
            return Usage();
    }
    if (updater.empty()) return Usage();
    if (access(updater.c_str(), X_OK) != 0) {
        std::cerr << "orva-sandbox: no program at " << updater << "\n";
        return 1;
    }
    sandbox::Appliance a(DefaultAppliance(true));
    const std::string program = std::string(kPatchDir) + "/updater";
    a.CopyIn(updater, program);
    std::cout << "appliance: installed system, /dev/orvaboot1, /dev/orvaboot2, /volume1\n"
              << "program: " << updater << " copied to " << program << "\n\n";
    struct Step {
        const char *title;
        std::vector<std::string> args;
    };
    const Step steps[] = {
        {"usage (updater -h)", {"-h"}},
        {"a rejected option (updater -q)", {"-q"}},
    };
    size_t seen = 0;
    for (const Step &step : steps) {
        std::vector<std::string> cmd = {program};
        cmd.insert(cmd.end(), step.args.begin(), step.args.end());
        Report(a, step.title, a.Run(cmd, std::chrono::seconds(60), kPatchDir), &seen);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    try {
        if (cmd == "run") return Run(argc, argv);
        if (cmd == "demo") return Demo(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "orva-sandbox: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}
