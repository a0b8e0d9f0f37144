// Stand-in tools: scripts at the appliance's tool paths that record their calls and answer as
// told, the sandbox's own (module tools, cksum) included.
#include "sandbox/nul_fields.h"
#include "sandbox/sandbox_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sandbox {

namespace {

// The appliance's cksum (the script of its stand-in): "-o 3" selects the POSIX CRC, which GNU
// cksum prints without options.
const char kCksumScript[] = R"(# cksum as the appliance has it: "-o 3" (the POSIX CRC) is what GNU cksum does by default.
if [ "$1" = "-o" ] && [ "$2" = "3" ]; then
    shift 2
elif [ "$1" = "-o3" ]; then
    shift
fi
exec /.orva-sandbox/gnu-cksum "$@"
)";

// The appliance's sync: what sync(2) would do on an appliance, its own filesystems (syncfs of
// each one mounted from a device) and its own devices (fsync of each, their buffers). A sync(2)
// here would reach every filesystem of the host, other appliances' among them, and write back
// what a power cut of theirs, struck at that moment, must lose.
const char kSyncScript[] = R"(# sync as the appliance's own: its filesystems and devices, nothing of the host's.
set --
while read -r source dir rest; do
    case $source in /dev/*) set -- "$@" "$dir" ;; esac
done < /proc/self/mounts
if [ $# -gt 0 ]; then /.orva-sandbox/busybox sync -f "$@" || exit 1; fi
for device in /dev/*; do
    if [ -b "$device" ]; then /.orva-sandbox/busybox sync "$device" || exit 1; fi
done
)";

// The script a stand-in the sandbox installs itself starts with, or null for any other path.
const char *OwnToolScript(const std::string &path) {
    if (path == kCksumTool) return kCksumScript;
    if (path == kSyncTool) return kSyncScript;
    for (const char *tool : kModuleTools)
        if (path == tool) return "";
    return nullptr;
}

}  // namespace

// ---- Stand-in tools.

void Appliance::SetTool(const std::string &path, const std::string &out, int status,
                        const std::string &extra_script) {
    if (status < 0 || status > 255)
        Throw("tool exit status out of range: " + std::to_string(status));
    if (path.empty() || path[0] != '/' || path.find('\'') != std::string::npos)
        Throw("tool path must be absolute and free of quotes: " + path);
    auto [it, fresh] = s_->tools.emplace(path, static_cast<int>(s_->tools.size()));
    std::string base = std::string(kPrivateDir) + "/tools/" + std::to_string(it->second);
    // A symbolic link at the path (/sbin/insmod -> /bin/kmod) is replaced, not written through.
    {
        std::string dir, name;
        SplitParent(path, &dir, &name);
        Fd parent(OpenIn(s_->root_fd.Get(), dir, O_PATH | O_DIRECTORY));
        struct stat st {};
        if (parent && fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode) && unlinkat(parent.Get(), name.c_str(), 0) != 0)
            ThrowErrno("replace " + path);
    }
    WriteFile(base + ".out", out);
    if (fresh) WriteFile(base + ".calls", "");
    std::string script = "#!/bin/sh\n# Stand-in for " + path +
                         " written by the appliance sandbox.\n"
                         "printf '%s\\0' \"$#\" '" +
                         path + "' \"$@\" >> " + base + ".calls\n" + extra_script + "\ncat " +
                         base + ".out\nexit " + std::to_string(status) + "\n";
    WriteFile(path, script, 0755);
}

void Appliance::ResetTool(const std::string &path) {
    const char *script = OwnToolScript(path);
    if (!script) Throw("not a stand-in of the sandbox's own: " + path);
    SetTool(path, "", 0, script);
    WriteFile(std::string(kPrivateDir) + "/tools/" + std::to_string(s_->tools.at(path)) + ".calls",
              "");
}

void Appliance::ClearToolCalls(const std::string &path) {
    auto it = s_->tools.find(path);
    if (it == s_->tools.end()) return;
    WriteFile(std::string(kPrivateDir) + "/tools/" + std::to_string(it->second) + ".calls", "");
}

std::vector<std::vector<std::string>> Appliance::ToolCalls(const std::string &path) const {
    auto it = s_->tools.find(path);
    if (it == s_->tools.end()) Throw("no stand-in tool at " + path);
    std::string raw =
        ReadFile(std::string(kPrivateDir) + "/tools/" + std::to_string(it->second) + ".calls");
    const std::vector<std::string> fields = NulFields(raw);
    std::vector<std::vector<std::string>> calls;
    for (size_t i = 0; i < fields.size();) {
        size_t n = std::stoul(fields[i]);
        if (i + 2 + n > fields.size()) Throw("truncated call record of " + path);
        calls.emplace_back(fields.begin() + static_cast<long>(i + 1),
                           fields.begin() + static_cast<long>(i + 2 + n));
        i += 2 + n;
    }
    return calls;
}

}  // namespace sandbox
