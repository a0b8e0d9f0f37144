// The updater a patch carries runs on the installed system, not on the machine that built it.
// A portable build (json-c, libsodium, ICU, the C++ runtime linked in) must perform a normal
// update on an appliance that has none of the build machine's libraries besides the C library;
// the normal build cannot even start there, which shows that the appliance really lacks them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/patch/patch_builder.h"
#include "tests/sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kLibDir[] = "/usr/lib/x86_64-linux-gnu";
constexpr char kPatchDir[] = "/volume1/upd@te";

// The shared objects a portable updater must not need, as the host has them.
std::vector<std::string> HostLibraries() {
    std::vector<std::string> found;
    DIR *dir = opendir(kLibDir);
    if (dir == nullptr) return found;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        for (const char *prefix : {"libjson-c.so", "libsodium.so", "libicu", "libstdc++.so"}) {
            if (name.rfind(prefix, 0) == 0 && name.find(".so") != std::string::npos)
                found.push_back(std::string(kLibDir) + "/" + name);
        }
    }
    closedir(dir);
    return found;
}

// An appliance with a system the generated patch is meant for, the libraries above removed
// from its root, and the patch written with `updater` as its program.
struct HiddenLibraries {
    explicit HiddenLibraries(const std::string &updater) {
        system.orvainfo["supportraid"] = "yes";
        system.volume_mib = 192;  // room for a portable program of some 35 MB
        box = std::make_unique<Appliance>(patch::SystemOptions(system));
        patch::WriteSystem(*box, system);
        patch::PatchSpec spec;
        spec.updater = false;
        spec.images = images = patch::DefaultImages("patch", false);
        patch::WritePatch(*box, spec);
        box->CopyIn(updater, std::string(kPatchDir) + "/updater");
        removed = HostLibraries();
        for (const auto &lib : removed) box->Remove(lib);
    }
    RunResult Update() {
        return box->Run({std::string(kPatchDir) + "/updater", "-v", "/volume1"},
                        std::chrono::seconds(120), "/volume1");
    }
    patch::SystemSpec system;
    std::map<std::string, std::string> images;
    std::unique_ptr<Appliance> box;
    std::vector<std::string> removed;
};

TEST(PortableUpdater, UpdatesAnApplianceWithoutTheBuildMachinesLibraries) {
#ifndef ORVA_PORTABLE_UPDATER
    GTEST_SKIP() << "this build has no portable updater (sanitizer builds cannot link one)";
#else
    HiddenLibraries a(ORVA_PORTABLE_UPDATER);
    ASSERT_FALSE(a.removed.empty()) << "no json-c, ICU, libsodium or libstdc++ under " << kLibDir;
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
    GTEST_SKIP() << "this tree's updater is itself the portable build";
#else
    HiddenLibraries a(Appliance::UpdaterPath());
    RunResult r = a.Update();
    EXPECT_EQ(r.exit_status, 127) << r;
    EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << r;
    EXPECT_FALSE(a.box->Exists("/tmp/update.progress"));
#endif
}

}  // namespace
