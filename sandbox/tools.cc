// Stand-in tools: scripts at the appliance's tool paths that record their calls and answer as
// told, the sandbox's own (module tools, cksum) included.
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

// The script a stand-in the sandbox installs itself starts with, or null for any other path.
const char *OwnToolScript(const std::string &path) {
    if (path == kCksumTool) return kCksumScript;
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
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < raw.size()) {
        size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        fields.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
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
