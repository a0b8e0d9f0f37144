// The removal of staged files (VolumePath pointed at a temporary directory). The boot partition
// and a failing removal run in the appliance sandbox (tests/e2e/bootlock_cmd_test.cc).
#include "updater/cleanup.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"

namespace {

class StagedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // A volume path with a blank and a quote: the removals take no shell.
        char tmpl[] = "/tmp/bootlock staged'.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_LT(dir_.size(), sizeof VolumePath);
        snprintf(VolumePath, sizeof VolumePath, "%s", dir_.c_str());
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        snprintf(VolumePath, sizeof VolumePath, "%s", "/volume1");
    }
    std::string Path(const std::string &rel) const { return dir_ + "/" + rel; }
    std::string dir_;
};

TEST_F(StagedFiles, EveryStagedItemIsRemovedAndNothingElse) {
    for (const char *file : {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz", "OrvaUpgradeIndexdb.txz",
                             "OrvaUpgradeOrvahdpackImg.txz", "keep.txt"}) {
        std::ofstream(Path(file)) << "x";
    }
    for (const char *d : {"OrvaUpgradePackages", "sas_fw_upgrade_tool"}) {
        ASSERT_EQ(mkdir(Path(d).c_str(), 0755), 0);
        std::ofstream(Path(d) + "/inner") << "x";
    }
    UPDTRemoveStagedFiles();
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir_)) {
        left.push_back(e.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
}

TEST_F(StagedFiles, NothingStagedChangesNothing) {
    UPDTRemoveStagedFiles();
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
