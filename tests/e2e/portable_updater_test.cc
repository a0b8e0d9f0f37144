// The updater a patch carries runs on the installed system, not on the machine that built it.
// The static build needs nothing but the kernel: it must perform a normal update on an
// appliance whose root has no shared object at all (every "*.so*" hidden, the C library and its
// loader included), where the tools the update runs are static programs too (busybox bound over
// the tools it provides, a static cksum). The normal build cannot even start there, which shows
// that the appliance really lacks the libraries.
//
// Needs a static busybox on the host (Debian's busybox-static, installed by scripts/setup.sh).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox.h"

namespace {

namespace fs = std::filesystem;
using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kBusybox[] = "/usr/bin/busybox";

bool HostIsStaticElf(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string head(4, '\0');
    f.read(head.data(), 4);
    return f && head ==
                    "\x7f"
                    "ELF";
}

// The applets of the host's busybox; empty when it is missing or not static.
std::vector<std::string> BusyboxApplets() {
    std::vector<std::string> applets;
    if (!HostIsStaticElf(kBusybox)) return applets;
    FILE *p = popen("/usr/bin/busybox --list 2>/dev/null; file -b /usr/bin/busybox", "r");
    if (p == nullptr) return applets;
    char line[512];
    bool is_static = false;
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.find("ELF") != std::string::npos) {
            is_static = s.find("statically linked") != std::string::npos;
        } else if (!s.empty() && s.find('/') == std::string::npos) {
            applets.push_back(s);
        }
    }
    pclose(p);
    if (!is_static) applets.clear();
    return applets;
}

// An appliance with a system the generated patch is meant for, the patch written with
// `updater` as its program, every shared object of its root hidden and its tools static.
struct NoSharedObjects {
    explicit NoSharedObjects(const std::string &updater) {
        system.orvainfo["supportraid"] = "yes";
        system.volume_mib = 192;  // room for a static program of some 35 MB
        box = std::make_unique<Appliance>(patch::SystemOptions(system));
        patch::WriteSystem(*box, system);
        patch::PatchSpec spec;
        spec.updater = false;
        spec.images = images = patch::DefaultImages("patch", false);
        patch::WritePatch(*box, spec);
        box->CopyIn(updater, patch::SandboxPatchPath("updater"));
        StaticTools();
        HideSharedObjects();
    }

    // Every "*.so*" on the root's own filesystem (not the volumes, /proc, /tmp...), links too.
    // The root's lower layer is the host's whole root: find(1) walks it in a fraction of the
    // time a walk by this process takes (a sanitizer build's most of all).
    void HideSharedObjects() {
        const std::string root = box->HostPath("/");
        // find's complaints (a file that vanished during the walk) stay out of its list.
        const std::string out =
            sandbox::Shell("{ find " + sandbox::ShellWord(root) +
                           " -xdev ! -type d -name '*.so*' -print0 2>/dev/null; }")
                .out;
        std::vector<std::string> found;
        for (size_t pos = 0, end; (end = out.find('\0', pos)) != std::string::npos; pos = end + 1) {
            std::string inside = "/";
            inside += fs::path(out.substr(pos, end - pos)).lexically_relative(root).string();
            found.push_back(inside);
        }
        for (const auto &path : found) box->Remove(path);
        hidden = found.size();
    }

    // busybox over every tool it provides (the stand-ins the sandbox installs stay: they are
    // scripts for its shell), a static cksum behind the appliance's cksum stand-in.
    void StaticTools() {
        for (const std::string &applet : BusyboxApplets()) {
            for (const char *dir : {"/usr/bin/", "/usr/sbin/"}) {
                const std::string path = dir + applet;
                if (path == kBusybox || !box->Exists(path)) continue;
                struct stat st {};
                const std::string host = box->HostPath(path);
                if (lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    std::ifstream f(host, std::ios::binary);
                    char head[2] = {};
                    f.read(head, 2);
                    if (head[0] == '#' && head[1] == '!') continue;  // a stand-in
                }
                box->Remove(path);
                box->Symlink(kBusybox, path);
                ++static_tools;
            }
        }
#ifdef ORVA_STATIC_CKSUM
        box->CopyIn(ORVA_STATIC_CKSUM, "/usr/lib/orva-test/cksum");
        // The appliance's cksum: "-o 3" (the POSIX CRC) is what a plain cksum prints.
        box->SetTool("/usr/bin/cksum", "", 0,
                     "if [ \"$1\" = -o ] && [ \"$2\" = 3 ]; then shift 2; "
                     "elif [ \"$1\" = -o3 ]; then shift; fi\n"
                     "exec /usr/lib/orva-test/cksum \"$@\"");
#endif
    }

    RunResult Update() {
        return box->Run({patch::SandboxPatchPath("updater"), "-v", "/volume1"},
                        std::chrono::seconds(120), "/volume1");
    }
    patch::SystemSpec system;
    std::map<std::string, std::string> images;
    std::unique_ptr<Appliance> box;
    size_t hidden = 0;
    size_t static_tools = 0;
};

TEST(PortableUpdater, UpdatesAnApplianceWithoutAnySharedObject) {
#if !defined(ORVA_PORTABLE_UPDATER) || !defined(ORVA_STATIC_CKSUM)
    GTEST_SKIP() << "this build has no static updater (sanitizer builds cannot link one)";
#else
    ASSERT_FALSE(BusyboxApplets().empty())
        << "needs a static busybox at " << kBusybox << " (busybox-static; scripts/setup.sh)";
    NoSharedObjects a(ORVA_PORTABLE_UPDATER);
    ASSERT_GT(a.hidden, 100u) << "the root's shared objects were not found";
    ASSERT_FALSE(a.box->Exists("/usr/lib64/ld-linux-x86-64.so.2"));
    ASSERT_FALSE(a.box->Exists("/usr/lib/x86_64-linux-gnu/libc.so.6"));
    // The appliance's own tools run there: the shell and the tools are static.
    RunResult sh = a.box->Run({"/bin/sh", "-c", "echo static | cat"}, std::chrono::seconds(10));
    ASSERT_EQ(sh.exit_status, 0) << sh;
    RunResult r = a.Update();
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(a.box->ReadFile("/tmp/update.progress"), "R:0:        ");
    for (const auto &[name, content] : a.images) {
        SCOPED_TRACE(name);
        EXPECT_EQ(a.box->PartitionFile("/dev/orvaboot2", "/" + name), content);
    }
#endif
}

TEST(PortableUpdater, TheNormalBuildCannotStartThere) {
#ifdef ORVA_UPDATER_IS_PORTABLE
    GTEST_SKIP() << "this tree's updater is itself the static build";
#else
    ASSERT_FALSE(BusyboxApplets().empty())
        << "needs a static busybox at " << kBusybox << " (busybox-static; scripts/setup.sh)";
    NoSharedObjects a(Appliance::UpdaterPath());
    RunResult r = a.Update();
    // Its program interpreter, the C library's loader, is gone: it cannot be executed at all.
    EXPECT_EQ(r.exit_status, 127) << r;
    EXPECT_NE(r.err.find("cannot execute " + patch::SandboxPatchPath("updater")), std::string::npos)
        << r;
    EXPECT_FALSE(a.box->Exists("/tmp/update.progress"));
#endif
}

}  // namespace
