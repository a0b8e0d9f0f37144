// The standard error of the programs an update starts, copied for the report: each watched
// program of the appliance replaced by a shell wrapper that runs the original and keeps a record
// of the call (Simulation::WatchChildren), and the records collected after a run.
#include "sandbox/simulate/children.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "sandbox/vm/vm_appliance.h"

namespace simulate {

const char *const kWatchedPrograms[] = {
    "/bin/cp",    "/bin/mv",   "/bin/rm",   "/bin/mkdir",     "/bin/mount",
    "/bin/umount", "/bin/grep", "/bin/sed", "/bin/sync",      "/usr/bin/xz",
    "/usr/bin/cksum", "/usr/bin/rsync", "/sbin/sfdisk", nullptr,
};

namespace {

namespace fs = std::filesystem;

constexpr char kWatchedDir[] = "/.orva-sandbox/watched";

// The wrapper put in place of a watched program: it runs the original with the same standard
// input and output, and under the program's base name as argv[0] (as the updater's shell
// commands name it, and so in its messages), and copies what the original writes to standard
// error, line by line, both to the wrapper's own standard error and to a record of the call
// (argv, status, text, named by the wrapper's process id). Only the shell's built-ins: the
// wrapped tools may be any of the watched ones. A shell with "exec -a": bash, or on an
// appliance's root (which has no bash) its busybox shell; in the virtual appliance, whose /bin/sh
// is the host's (which may lack it), busybox's named as such.
std::string WrapperScript(const std::string &shell, const std::string &program,
                          const std::string &original) {
    const std::string name = fs::path(program).filename().string();
    return "#!" + shell + "\n"
           "# " + program + " as the appliance has it; the patch simulator keeps a copy of its\n"
           "# standard error.\n"
           "n=" + std::string(kChildrenDir) + "/$$\n"
           "printf '%s\\0' '" + program + "' \"$@\" > \"$n.argv\"\n"
           "exec 3>&1\n"
           "{ (exec -a '" + name + "' '" + original + "' \"$@\") 2>&1 1>&3 3>&-; echo $? > \"$n.status\"; } | {\n"
           "    while IFS= read -r line || [ -n \"$line\" ]; do\n"
           "        printf '%s\\n' \"$line\" >&2\n"
           "        printf '%s\\n' \"$line\" >> \"$n.err\"\n"
           "    done\n"
           "} 3>&-\n"
           "exec 3>&-\n"
           "read -r status < \"$n.status\"\n"
           "exit \"$status\"\n";
}

}  // namespace

void WrapWatchedPrograms(sandbox::Appliance &a, bool vm) {
    a.Mkdir(kChildrenDir, 0777);
    a.Mkdir(kWatchedDir);
    const std::string shell = vm ? "/bin/busybox sh" : a.Exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
    for (int i = 0; kWatchedPrograms[i] != nullptr; ++i) {
        const std::string program = kWatchedPrograms[i];
        if (!a.Exists(program)) continue;
        const std::string original = std::string(kWatchedDir) + "/" + std::to_string(i);
        const bool host = vm && std::find(std::begin(sandbox::vm::kHostPrograms), std::end(sandbox::vm::kHostPrograms),
                                          program) != std::end(sandbox::vm::kHostPrograms);
        if (host && access(program.c_str(), X_OK) == 0) {
            a.CopyIn(program, original);
        } else {
            a.WriteFile(original, a.ReadFile(program), 0755);
        }
        a.Remove(program);
        a.WriteFile(program, WrapperScript(shell, program, original), 0755);
    }
}

std::vector<ChildStderr> CollectChildren(sandbox::Appliance &a) {
    std::map<long, ChildStderr> calls;
    const std::string dir = a.HostPath(kChildrenDir);
    std::error_code ec;
    std::vector<fs::path> records;
    for (const auto &e : fs::directory_iterator(dir, ec)) records.push_back(e.path());
    for (const fs::path &path : records) {
        const std::string name = path.filename().string();
        const size_t dot = name.find('.');
        if (dot == std::string::npos) continue;
        const long pid = std::atol(name.substr(0, dot).c_str());
        const std::string kind = name.substr(dot + 1);
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        ChildStderr &c = calls[pid];
        if (kind == "argv") {
            size_t start = 0;
            while (start < content.size()) {
                size_t nul = content.find('\0', start);
                if (nul == std::string::npos) nul = content.size();
                c.argv.push_back(content.substr(start, nul - start));
                start = nul + 1;
            }
            if (!c.argv.empty()) c.program = c.argv[0];
        } else if (kind == "status") {
            c.exit_status = std::atoi(content.c_str());
        } else if (kind == "err") {
            c.text = content;
        }
        fs::remove(path, ec);
    }
    std::vector<ChildStderr> out;
    for (auto &[pid, c] : calls) {
        if (!c.text.empty()) out.push_back(std::move(c));
    }
    return out;
}


}  // namespace simulate
