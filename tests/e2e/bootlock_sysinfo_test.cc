// Model flags, markers, hardware version and serial numbers, read from the appliance's
// settings files, marker files and kernel entries inside the sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/helpers/bootlock_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The settings file that the defaults flag and the raid, usbdock, alikor and dualhead readers are
// given here; the disaster-recovery test writes /etc/orvainfo.conf instead.
constexpr const char *kDefaults = "/etc.defaults/orvainfo.conf";

class SysInfo : public bootlock::Sandbox {
  protected:
    // Every test needs a running sandbox, so a fatal failure in Start ends the test before its
    // body runs.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
};

// "yes" counts whether quoted or bare and in any letter case, while "yess", "yesss" and
// "yes-please" do not. The usbdock-only row shows that each reader answers for its own key:
// supportraid 0, raid 0, usbdock 1. An empty file gives 0 everywhere.
TEST_F(SysInfo, DefaultsFlagIsYesInAnyCaseThatFitsFourCharacters) {
    struct Row {
        const char *conf;
        const char *out;  // conf_defaults_flag_get, then the cached readers of a fresh process
    } rows[] = {
        {"supportraid=\"yes\"\nusbdock=\"yes\"\n", "ret=1\nret=1\nret=1\n"},
        {"supportraid=Yes\nusbdock=YES\n", "ret=1\nret=1\nret=1\n"},
        {"supportraid=\"yess\"\nusbdock=\"no\"\n", "ret=0\nret=0\nret=0\n"},
        {"supportraid=\"yesss\"\nusbdock=\"yes-please\"\n", "ret=0\nret=0\nret=0\n"},
        {"usbdock=\"yes\"\n", "ret=0\nret=0\nret=1\n"},
        {"", "ret=0\nret=0\nret=0\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.conf);
        // Each row overwrites the whole file, and each Probe is a new process, so no cached answer
        // carries over from the row before.
        app().WriteFile(kDefaults, row.conf);
        EXPECT_EQ(
            Probe({"defaults-flag", "supportraid", ",", "flag", "raid", ",", "flag", "usbdock"}),
            row.out);
    }
}

// Within one process, raid, usbdock and alikor give 1 both before and after the shell empties the
// file, but defaults-flag then gives 0. So defaults-flag reads the file on every call, while the
// other three keep their first answer.
TEST_F(SysInfo, CachedFlagsKeepTheirFirstAnswer) {
    app().WriteFile(kDefaults, "supportraid=\"yes\"\nusbdock=\"yes\"\nali_kor=\"yes\"\n");
    EXPECT_EQ(Probe({"flag",
                     "raid",
                     ",",
                     "flag",
                     "usbdock",
                     ",",
                     "flag",
                     "alikor",
                     ",",
                     "sh",
                     std::string("echo > ") + kDefaults,
                     ",",
                     "flag",
                     "raid",
                     ",",
                     "flag",
                     "usbdock",
                     ",",
                     "flag",
                     "alikor",
                     ",",
                     "defaults-flag",
                     "supportraid"}),
              "ret=1\nret=1\nret=1\nret=1\nret=1\nret=1\nret=0\n");
}

// Only the exact text yes counts, with or without quotes. "Yes", a trailing space, an empty value
// and a missing key all give 0.
TEST_F(SysInfo, AliKorIsExactlyLowerCaseYes) {
    struct Row {
        const char *conf;
        const char *out;
    } rows[] = {
        {"ali_kor=\"yes\"\n", "ret=1\n"}, {"ali_kor=yes\n", "ret=1\n"},
        {"ali_kor=\"Yes\"\n", "ret=0\n"}, {"ali_kor=\"yes \"\n", "ret=0\n"},
        {"ali_kor=\n", "ret=0\n"},        {"", "ret=0\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.conf);
        app().WriteFile(kDefaults, row.conf);
        EXPECT_EQ(Probe({"flag", "alikor"}), row.out);
    }
}

TEST_F(SysInfo, DualHeadFollowsMarkersThenSettingsAndLeavesAMarker) {
    struct Row {
        const char *conf;
        const char *marker;  // present before, or ""
        const char *out;
        bool yes_marker_after;
        bool no_marker_after;
    } rows[] = {
        {"support_dual_head=\"no\"\n", "/tmp/.dualhead", "ret=1\n", true, false},
        {"support_dual_head=\"yes\"\n", "/tmp/.not.dualhead", "ret=0\n", false, true},
        {"support_dual_head=\"YES\"\n", "", "ret=1\n", true, false},
        {"support_dual_head=\"no\"\n", "", "ret=0\n", false, true},
        {"", "", "ret=0\n", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.conf) + row.marker);
        // Each run leaves a marker, so both are cleared first or the previous row's marker would
        // decide this one.
        Sh("rm -f /tmp/.dualhead /tmp/.not.dualhead");
        app().WriteFile(kDefaults, row.conf);
        if (*row.marker) app().WriteFile(row.marker, "");
        EXPECT_EQ(Probe({"flag", "dualhead"}), row.out);
        EXPECT_EQ(app().Exists("/tmp/.dualhead"), row.yes_marker_after);
        EXPECT_EQ(app().Exists("/tmp/.not.dualhead"), row.no_marker_after);
    }
    // With an empty prefix every logged error is taken, so none of the five runs reports a
    // problem.
    EXPECT_THAT(Errors(""), IsEmpty());
}

TEST_F(SysInfo, DualHeadIsCachedPerProcess) {
    app().WriteFile("/tmp/.dualhead", "");
    // Inside one process the markers are swapped between the two checks, yet the second check
    // still answers 1 from its first result.
    EXPECT_EQ(Probe({"flag", "dualhead", ",", "sh", "rm /tmp/.dualhead && touch /tmp/.not.dualhead",
                     ",", "flag", "dualhead"}),
              "ret=1\nret=1\n");
    // A new process sees only .not.dualhead and answers 0.
    EXPECT_EQ(Probe({"flag", "dualhead"}), "ret=0\n");
}

TEST_F(SysInfo, MarkerThatCannotBeCreatedIsLoggedAndKeepsTheAnswer) {
    app().WriteFile(kDefaults, "support_dual_head=\"yes\"\n");
    app().Mkdir("/tmp/.dualhead");  // a directory is no marker and blocks creating one
    // The setting still gives 1 even though no marker can be written; the failed touch is only
    // logged.
    EXPECT_EQ(Probe({"flag", "dualhead"}), "ret=1\n");
    EXPECT_THAT(Errors("lib/storage/"),
                ElementsAre("lib/storage/conf_flags.cc:N Failed to touch '/tmp/.dualhead'"));
}

TEST_F(SysInfo, DisasterRecoveryFollowsMarkersAndIsNotCached) {
    app().WriteFile("/etc/orvainfo.conf", "runsystemdr=\"Yes\"\n");
    // The first check must leave /tmp/.systemdr.running, because the shell's touch runs only if
    // its rm succeeds. The second check then follows the new marker and answers 0 while
    // runsystemdr is still "Yes", so nothing is cached.
    EXPECT_EQ(Probe({"flag", "systemdr", ",", "sh",
                     "rm /tmp/.systemdr.running && touch /tmp/.systemdr.not.running", ",", "flag",
                     "systemdr"}),
              "ret=1\nret=0\n");
    // Without any marker, the setting "no" decides, and the check leaves the not-running marker
    // and no running marker.
    app().Remove("/tmp/.systemdr.not.running");
    app().WriteFile("/etc/orvainfo.conf", "runsystemdr=\"no\"\n");
    EXPECT_EQ(Probe({"flag", "systemdr"}), "ret=0\n");
    EXPECT_TRUE(app().Exists("/tmp/.systemdr.not.running"));
    EXPECT_FALSE(app().Exists("/tmp/.systemdr.running"));
}

// The entry is cut before "-j" and its line end is dropped. The size counts the terminator: with
// size 4, "NX7S+" keeps 3 characters, "NX7". An empty or missing entry gives -1 and empty text.
TEST_F(SysInfo, HardwareVersionIsCutAtTheBuildSuffix) {
    struct Row {
        const char *entry;  // nullptr: missing
        const char *size;
        const char *out;
    } rows[] = {
        {"NX7S+-j", "64", "ret=0\ntext=[NX7S+]\n"},
        {"NX7S+-j1234\n", "64", "ret=0\ntext=[NX7S+]\n"},
        {"NX7S+\n", "64", "ret=0\ntext=[NX7S+]\n"},  // the line end is not the model's
        {"NX7S+\n", "4", "ret=0\ntext=[NX7]\n"},
        {"", "64", "ret=-1\ntext=[]\n"},
        {nullptr, "64", "ret=-1\ntext=[]\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.entry ? row.entry : "(missing)");
        if (row.entry) {
            app().SetKernelEntry("orva_hw_version", row.entry);
        } else {
            app().RemoveKernelEntry("orva_hw_version");
        }
        EXPECT_EQ(Probe({"hwversion", row.size}), row.out);
    }
}

// Selector 0 reads orva_serial and selector 1 reads orva_custom_serial. Size 11 is just enough for
// the 10 characters plus the terminator. An unknown selector gives -1 without clearing the buffer
// or setting an error.
TEST_F(SysInfo, SerialNumberWithoutItsNewline) {
    app().SetKernelEntry("orva_serial", "ABCDE12345\n");
    app().SetKernelEntry("orva_custom_serial", "CUSTOM-77");
    struct Row {
        const char *size;
        const char *selector;
        const char *out;
    } rows[] = {
        {"36", "0", "ret=0\ntext=[ABCDE12345]\nerr=0x0000\ncleared=0\n"},
        {"11", "0", "ret=0\ntext=[ABCDE12345]\nerr=0x0000\ncleared=0\n"},
        {"36", "1", "ret=0\ntext=[CUSTOM-77]\nerr=0x0000\ncleared=0\n"},
        // Does not fit: cleared, OERR_PARAM, -1.
        {"10", "0", "ret=-1\ntext=[]\nerr=0x0D00\ncleared=1\n"},
        {"36", "2", "ret=-1\ntext=[XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX]\nerr=0x0000\ncleared=0\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.size) + "/" + row.selector);
        EXPECT_EQ(Probe({"serial", row.size, row.selector}), row.out);
    }
    app().RemoveKernelEntry("orva_custom_serial");
    // Once its entry is gone, selector 1 fails the same way an unknown selector does.
    EXPECT_EQ(Probe({"serial", "36", "1"}),
              "ret=-1\ntext=[XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX]\nerr=0x0000\ncleared=0\n");
}

// A size-36 buffer holds 35 of the 40 characters before the terminator, and the read still
// succeeds.
TEST_F(SysInfo, OverlongSerialEntryIsReadUpTo35Bytes) {
    app().SetKernelEntry("orva_serial", std::string(40, 'S') + "\n");
    EXPECT_EQ(Probe({"serial", "36", "0"}),
              "ret=0\ntext=[" + std::string(35, 'S') + "]\nerr=0x0000\ncleared=0\n");
}

}  // namespace
