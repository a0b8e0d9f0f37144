// The checksum-list routines on the appliance sandbox: its own "/usr/bin/cksum", /tmp and
// system log. Each action runs inside the sandbox as a run of its own (RunInside) and prints
// its result.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lib/cksum/cksum.h"
#include "sandbox/sandbox.h"

namespace {

// "write": cksum_entry_write of the path, printing 0 or -1; "check": cksum_check_dir of it,
// printing the result code. Returns the exit status of the run.
int Perform(const char *action, const char *path) {
    int result = -2;
    if (strcmp(action, "write") == 0) result = cksum_entry_write(path);
    if (strcmp(action, "check") == 0) result = cksum_check_dir(path);
    printf("%d\n", result);
    return result == -2 ? 2 : 0;
}

class CksumSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            box_ = std::make_unique<sandbox::Appliance>();
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
    }

    // The printed result of one action in the sandbox.
    std::string Act(const char *action, const std::string &path) {
        sandbox::RunResult r = box_->RunInside(
            [action, &path] { return Perform(action, path.c_str()); }, std::chrono::seconds(30));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r.out;
    }

    std::unique_ptr<sandbox::Appliance> box_;
};

TEST_F(CksumSandbox, WrittenListVerifiesAndAChangedByteIsFound) {
    std::string archive(100000, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 13 + i / 7);
    box_->WriteFile("/volume1/hda1.tgz", archive);
    ASSERT_EQ(Act("write", "/volume1/hda1.tgz"), "0\n");
    std::string list = box_->ReadFile("/volume1/checksum.orva");
    EXPECT_NE(list.find(" 100000 hda1.tgz "), std::string::npos) << list;
    bool logged = false;
    for (const auto &e : box_->Syslog()) {
        if (e.priority == LOG_ERR && e.text.rfind("lib/cksum/cksum_entry_write.cc:", 0) == 0 &&
            e.text.find(" checksum of /volume1/hda1.tgz is written") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(Act("check", "/volume1"), "0\n");
    EXPECT_TRUE(box_->Exists("/tmp/cksum.tmp"));

    archive[54321] ^= 1;
    box_->WriteFile("/volume1/hda1.tgz", archive);
    EXPECT_EQ(Act("check", "/volume1"), std::to_string(CKSUM_ERR_INVALID) + "\n");
}

}  // namespace
