// The recover-patch check (-a root) of the real program: the copy of the patch kept under
// "<root>/.orva/patch" verifies against its own checksum list, or the program says where it
// failed and exits 255.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/messages.h"

namespace {

// The program's path inside the sandbox patch directory.
const std::string kUpdater = patch::SandboxPatchPath("updater");
constexpr char kRoot[] = "/tmpRoot";
// The recover patch copy is kept under kRoot.
constexpr char kRecover[] = "/tmpRoot/.orva/patch";

class RecoverCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            box_ = std::make_unique<sandbox::Appliance>(patch::SystemOptions(system_));
        } catch (const std::exception &e) {
            // A fatal failure in SetUp skips the test body.
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        patch::WriteSystem(*box_, system_);
        box_->CopyIn(sandbox::Appliance::UpdaterPath(), kUpdater);
    }

    std::vector<std::string> Errors() const { return e2e::ErrorTexts(*box_); }
    // Counts exact matches among the error messages.
    int Count(const std::string &text) const {
        auto errors = Errors();
        return static_cast<int>(std::count(errors.begin(), errors.end(), text));
    }

    patch::SystemSpec system_;
    std::unique_ptr<sandbox::Appliance> box_;
};

TEST_F(RecoverCheck, GoodPatchExitsZeroAndATamperedOneExits255WithItsPlace) {
    const std::string failed = std::string("fail to verify recover patch at ") + kRecover;
    struct Row {
        const char *trace;
        patch::ListOptions list;
        bool write_list;
        const char *tamper;  // a listed file changed after the list was written
        int exit_status;
    } rows[] = {
        {"good", {}, true, nullptr, 0},
        {"good, with trailer", {true, {}}, true, nullptr, 0},
        {"wrong CRC for zImage", {false, {"zImage", patch::Corrupt::kCrc}}, true, nullptr, 255},
        {"entry taken out of a list with trailer",
         {true, {"rd.gz", patch::Corrupt::kDrop}},
         true,
         nullptr,
         255},
        {"archive changed", {}, true, "hda1.tgz", 255},
        {"no list", {}, false, nullptr, 255},
    };
    // The syslog keeps all rows' messages, so each failing row should add exactly one more failure
    // message.
    int failures = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        // Removing the root gives each row a fresh patch copy.
        if (box_->Exists(kRoot)) box_->Remove(kRoot);
        patch::PatchSpec spec;
        spec.dir = kRecover;
        spec.updater = false;
        spec.archive_bytes = 8192;
        spec.list = row.list;
        spec.write_list = row.write_list;
        patch::WritePatch(*box_, spec);
        if (row.tamper != nullptr) {
            std::string path = std::string(kRecover) + "/" + row.tamper;
            std::string data = box_->ReadFile(path);
            // Flipping one bit in the middle byte after the list was written makes the file's
            // checksum disagree with the list.
            data[data.size() / 2] ^= 0x20;
            box_->WriteFile(path, data);
        }
        sandbox::RunResult r = box_->Run({kUpdater, "-a", kRoot}, std::chrono::seconds(30));
        EXPECT_EQ(r.exit_status, row.exit_status) << r.err;
        if (row.exit_status != 0) ++failures;
        EXPECT_EQ(Count(failed), failures);
    }
}

}  // namespace
