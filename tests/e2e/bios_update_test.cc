// The BIOS update (updater -b DIR) of the real program in the appliance sandbox: the flash
// tool, insmod and rmmod are stand-ins that record their arguments, the device nodes are made
// for real in the sandbox's /dev.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/utsname.h>
#include <syslog.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;
using Calls = std::vector<std::vector<std::string>>;

const std::string kUpdater = patch::SandboxPatchPath("updater");
const std::string kFlashTool = patch::SandboxPatchPath("H2OFFT-Lx64");
constexpr char kModule[] = "/lib/modules/phy_alloc_0803_x64.ko";
constexpr char kInsmod[] = "/sbin/insmod";
constexpr char kRmmod[] = "/sbin/rmmod";
// The program logs this text with the flash tool's exit status appended (see the errors built in
// FlashExitCodesZeroAndFourSucceed), so exit 1 reads "... -N failed! 1".
constexpr char kFlashFailed[] = "'./H2OFFT-Lx64' 'bios.ROM' -BIOS -ALL -N failed! ";

// How one run's appliance and patch look.
struct Patch {
    // The defaults describe a run with every piece present and both tools succeeding; each test
    // row overrides only the fields it cares about, as in {.image = false}.
    std::string hw_version = "NX9S";
    // With std::nullopt, Start removes the DMI entry after the appliance is built, so the program
    // finds no version file.
    std::optional<std::string> bios_version = "BIO12";  // /sys/class/dmi/id/bios_version, or none
    bool image = true;                                  // bios.ROM
    bool config = true;                                 // platform.ini
    bool tool = true;                                   // the flash tool
    bool module = true;                                 // the installed module
    // The exit status the flash tool gives; the table test shows that 0 and 4 let the run succeed
    // and every other tried value gives exit 21.
    int flash_status = 0;
    int insmod_status = 0;
};

// Each inner vector is one recorded call, the program's path first and its arguments after; rmmod
// gets the bare module name, without the directory or ".ko".
const Calls kFlashed = {{kFlashTool, "bios.ROM", "-BIOS", "-ALL", "-N"}};
const Calls kModuleLoaded = {{kInsmod, kModule}};
const Calls kModuleRemoved = {{kRmmod, "phy_alloc"}};

class BiosUpdate : public ::testing::Test {
  protected:
    // Builds a fresh appliance on every call, so each row of the table tests runs in its own box;
    // assigning box_ destroys the previous one.
    void Start(const Patch &p) {
        sandbox::Options options;
        // Without a version the entry is made and then taken away again, so that the host's own
        // DMI entry does not show through.
        options.bios_version = p.bios_version.value_or("");
        box_ = std::make_unique<Appliance>(std::move(options));
        if (!p.bios_version) box_->Remove("/sys/class/dmi/id/bios_version");
        // The updater goes into the same patch directory that Run passes after -b.
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
        box_->SetKernelEntry("orva_hw_version", p.hw_version);
        std::string dir = patch::kSandboxPatchDir;
        if (p.image) box_->WriteFile(dir + "/bios.ROM", std::string(64, '\xff'));
        if (p.config) box_->WriteFile(dir + "/platform.ini", "[Platform]\n");
        // When p.tool is false the flash tool is never created, which is why Flashes checks that
        // it exists before asking for its calls.
        if (p.tool) box_->SetTool(kFlashTool, "flashed\n", p.flash_status);
        if (p.module) box_->WriteFile(kModule, "module");
        // insmod and rmmod are installed in every case, so their call lists can be read even when
        // the run never called them.
        box_->SetTool(kInsmod, "", p.insmod_status);
        box_->SetTool(kRmmod, "", 0);
    }
    RunResult Run() {
        return box_->Run({kUpdater, "-b", patch::kSandboxPatchDir}, std::chrono::seconds(30), "/");
    }
    // The program's texts at priority 3 after "file:line ", but for the start message.
    std::vector<std::string> Errors() const {
        std::vector<std::string> out;
        for (const auto &e : box_->Syslog()) {
            size_t space = e.text.find(' ');
            if (e.priority != LOG_ERR || space == std::string::npos) continue;
            std::string text = e.text.substr(space + 1);
            if (text != "Start of the updater...") out.push_back(text);
        }
        return out;
    }
    Calls Flashes() const {
        return box_->Exists(kFlashTool) ? box_->ToolCalls(kFlashTool) : Calls{};
    }
    // "character special file <major>:<minor> <mode>" (major and minor in hex), or "<none>".
    std::string Node(const std::string &path) {
        RunResult r =
            box_->Run({"/bin/sh", "-c", "stat --printf '%F %t:%T %a' " + path + " 2>/dev/null"});
        return r.exit_status == 0 ? r.out : "<none>";
    }
    std::unique_ptr<Appliance> box_;
};

TEST_F(BiosUpdate, NoImageSkipsAndStillRemovesTheModule) {
    // Without an image the run succeeds and loads nothing, yet still calls rmmod, and /dev/mem is
    // never made.
    Start({.image = false});
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "No image provided, skip BIOS updating. System updating sequence "
                            "continue...\n"}));
    EXPECT_EQ(box_->ToolCalls(kRmmod), kModuleRemoved);
    EXPECT_TRUE(box_->ToolCalls(kInsmod).empty());
    EXPECT_TRUE(Flashes().empty());
    EXPECT_EQ(Node("/dev/mem"), "<none>");
}

TEST_F(BiosUpdate, FlashExitCodesZeroAndFourSucceed) {
    struct Row {
        int flash_status;
        int exit_status;
    } rows[] = {{0, 0}, {4, 0}, {1, 21}, {2, 21}, {8, 21}, {5, 21}, {255, 21}};
    for (const Row &row : rows) {
        SCOPED_TRACE("flash tool exit " + std::to_string(row.flash_status));
        Start({.flash_status = row.flash_status});
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.exit_status) << r.err;
        std::vector<std::string> errors;
        if (row.exit_status != 0) {
            errors = {kFlashFailed + std::to_string(row.flash_status), "fail to upgrade BIOS"};
        }
        EXPECT_EQ(Errors(), errors);
        EXPECT_EQ(Flashes(), kFlashed);
        EXPECT_EQ(box_->ToolCalls(kInsmod), kModuleLoaded);
        EXPECT_EQ(box_->ToolCalls(kRmmod), kModuleRemoved);
        EXPECT_EQ(Node("/dev/mem"), "character special file 1:1 640");
        EXPECT_EQ(Node("/dev/phy_alloc"), "character special file e7:0 640");
    }
}

TEST_F(BiosUpdate, ExistingDeviceNodesAreAccepted) {
    Start({});
    // The nodes are made with mode 600 before the run; the run must not fail on them or change
    // their mode.
    RunResult made = box_->Run(
        {"/bin/sh", "-c", "mknod -m 600 /dev/mem c 1 1 && mknod -m 600 /dev/phy_alloc c 231 0"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(Errors(), std::vector<std::string>{});
    EXPECT_EQ(Flashes(), kFlashed);
    // Nodes that were there stay as they were.
    EXPECT_EQ(Node("/dev/mem"), "character special file 1:1 600");
    EXPECT_EQ(Node("/dev/phy_alloc"), "character special file e7:0 600");
}

TEST_F(BiosUpdate, CurrentBiosOfNX2SPlusIsNotFlashed) {
    struct Row {
        const char *name;
        Patch patch;
        bool flashed;
        std::vector<std::string> errors;
    } rows[] = {
        {"version 15",
         {.hw_version = "NX2S+", .bios_version = "BIO15"},
         false,
         {"bios upgrade not require\n"}},
        {"version 15, entry with its line end",
         {.hw_version = "NX2S+\n", .bios_version = "BIO15"},
         false,
         {"bios upgrade not require\n"}},
        {"version 1",
         {.hw_version = "NX2S+", .bios_version = "BIO01"},
         false,
         {"bios upgrade not require\n"}},
        {"version 16", {.hw_version = "NX2S+", .bios_version = "BIO16"}, true, {}},
        {"version 0", {.hw_version = "NX2S+", .bios_version = "BIO0"}, true, {}},
        {"version 101",
         {.hw_version = "NX2S+", .bios_version = "BIO101"},
         true,
         {"BIOS version wrong\n"}},
        {"unreadable version",
         {.hw_version = "NX2S+", .bios_version = std::nullopt},
         true,
         {"no BIOS version file\n"}},
        {"another model with version 15",
         {.hw_version = "NX2S", .bios_version = "BIO15"},
         true,
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.patch);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(Errors(), row.errors);
        EXPECT_EQ(Flashes(), row.flashed ? kFlashed : Calls{});
        EXPECT_EQ(box_->ToolCalls(kInsmod), row.flashed ? kModuleLoaded : Calls{});
        // rmmod is expected in every row, whether or not the module was ever loaded.
        EXPECT_EQ(box_->ToolCalls(kRmmod), kModuleRemoved);
    }
}

TEST_F(BiosUpdate, MissingPiecesFailBeforeTheModuleIsLoaded) {
    struct utsname kernel;
    ASSERT_EQ(uname(&kernel), 0);
    // On such a kernel an NX7S+ gets the patch's prebuilt module instead of failing.
    ASSERT_EQ(strstr(kernel.release, "3.10.35"), nullptr) << kernel.release;
    const std::string missing = "Bios upgrade needed file not exist, skip BIOS updating";
    struct Row {
        const char *name;
        Patch patch;
        std::vector<std::string> errors;
    } rows[] = {
        {"no platform.ini", {.config = false}, {missing, "fail to upgrade BIOS"}},
        {"no flash tool", {.tool = false}, {missing, "fail to upgrade BIOS"}},
        {"no module", {.module = false}, {missing, "fail to upgrade BIOS"}},
        // The prebuilt module is only for the 3.10.35 kernel.
        {"no module on an NX7S+",
         {.hw_version = "NX7S+", .module = false},
         {missing, "fail to upgrade BIOS"}},
        {"insmod fails", {.insmod_status = 1}, {"insert module failed!", "fail to upgrade BIOS"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.patch);
        // The prebuilt module is written whenever the installed one is missing, so the NX7S+ row
        // shows that it is ignored on a kernel other than 3.10.35.
        if (!row.patch.module) {
            box_->WriteFile(patch::SandboxPatchPath("phy_alloc_0803_x64_3_10_35.ko"), "prebuilt");
        }
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, 21) << r.err;
        EXPECT_EQ(Errors(), row.errors);
        EXPECT_TRUE(Flashes().empty());
        // Only the insmod row reaches the load; the rows with a missing file fail before insmod is
        // called.
        EXPECT_EQ(box_->ToolCalls(kInsmod), row.patch.insmod_status ? kModuleLoaded : Calls{});
        EXPECT_EQ(box_->ToolCalls(kRmmod), kModuleRemoved);
        if (!row.patch.module) {
            // A row without a module also checks that the prebuilt file was not put in the
            // module's place.
            EXPECT_FALSE(box_->Exists(kModule));
        }
    }
}

TEST_F(BiosUpdate, UnknownModelFails) {
    Start({});
    // With the model entry gone the run fails with 21 before flashing anything, and still calls
    // rmmod.
    box_->RemoveKernelEntry("orva_hw_version");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 21) << r.err;
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Failed to get model", "fail to upgrade BIOS"}));
    EXPECT_TRUE(Flashes().empty());
    EXPECT_EQ(box_->ToolCalls(kRmmod), kModuleRemoved);
}

}  // namespace
