// The hook runner: child isolation, exit-status handling, the selection rule and the tables.
#include "updater/hooks/updater_hook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

// Actions run in children, so they report through a file: each appends its letter.
std::string g_record;

// A child that cannot open the record ends at once with status 99, which no test expects, so the
// failure shows as a mismatch; _exit also skips exit handlers.
void Mark(char c) {
    FILE *f = fopen(g_record.c_str(), "a");
    if (f == nullptr) _exit(99);
    fputc(c, f);
    fclose(f);
}

// Each action appends its letter and returns its status through the comma operator: lower case for
// success, upper case for failure, with 7 and 9 telling the two failures apart in a table's
// result.
int RunA() { return Mark('a'), 0; }
int RunB() { return Mark('b'), 0; }
int RunC() { return Mark('c'), 0; }
int FailB7() { return Mark('B'), 7; }
int FailC9() { return Mark('C'), 9; }

class HookRunner : public ::testing::Test {
  protected:
    // The actions take no arguments, so each test's fresh record path reaches them through the
    // global.
    void SetUp() override {
        char tmpl[] = "/tmp/hook_runner.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_record = dir_ + "/record";
    }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
    // When there is no record file, no action ran, and that reads as an empty string.
    std::string Record() const {
        FILE *f = fopen(g_record.c_str(), "r");
        if (f == nullptr) return "";
        std::string s;
        for (int c; (c = fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
        fclose(f);
        return s;
    }
    std::string dir_;
};

// The parent sees only the low eight bits of the result: 256 becomes 0, 258 becomes 2, and -1 and
// 511 both become 255.
TEST_F(HookRunner, ChildExitStatusIsTheLowByteOfTheResult) {
    struct Row {
        HookAction action;
        int seen;
    };
    const Row rows[] = {
        {[] { return 0; }, 0},     {[] { return 1; }, 1},   {[] { return 56; }, 56},
        {[] { return 255; }, 255}, {[] { return 256; }, 0}, {[] { return -1; }, 255},
        {[] { return 511; }, 255}, {[] { return 258; }, 2},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(RunActionInChild(rows[i].action), rows[i].seen);
    }
}

// A child ended by a signal has no exit status and is reported as -1, outside the 0 to 255 range
// of normal results.
TEST_F(HookRunner, ChildKilledBySignalIsAFailure) {
    EXPECT_EQ(RunActionInChild([] { return raise(SIGKILL), 0; }), -1);
    EXPECT_EQ(RunActionInChild([] { return abort(), 0; }), -1);
}

TEST_F(HookRunner, ChildRunsWithNullStreamsAndWithoutExitHandlers) {
    // 0 when all three standard streams are /dev/null.
    EXPECT_EQ(RunActionInChild([] {
                  // Returns 10 when /dev/null cannot be inspected, else 20 plus the first standard
                  // descriptor whose device differs from it.
                  struct stat null_st, st;
                  if (stat("/dev/null", &null_st) != 0) return 10;
                  for (int fd = 0; fd < 3; ++fd) {
                      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) return 20 + fd;
                  }
                  return 0;
              }),
              0);
    // The child ends at once: an exit handler it registers never runs.
    EXPECT_EQ(RunActionInChild([] {
                  // Had exit handlers run, 'x' would be recorded; the empty record below shows
                  // they did not, while 3 still comes back as the status.
                  atexit([] { Mark('x'); });
                  return 3;
              }),
              3);
    EXPECT_EQ(Record(), "");
}

TEST_F(HookRunner, NullEntryIsABadParameter) { EXPECT_EQ(RunHookAction(nullptr, 0), -1); }

// An entry runs when the build is at or below its threshold, or when the threshold is 0, which
// matches every build. A skipped entry returns 0 and records nothing, while an entry that runs
// passes FailB7's 7 back.
TEST_F(HookRunner, SelectionRuleRunsUpToAndIncludingTheThreshold) {
    struct Row {
        uint32_t threshold;
        uint32_t build;
        bool runs;
    };
    const Row rows[] = {
        {0, 0, true},
        {0, 0xFFFFFFFFu, true},
        {100, 99, true},
        {100, 100, true},
        {100, 101, false},
        {100, 0, true},
        {0xFFFFFFFFu, 0xFFFFFFFFu, true},
        {23722, 23723, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.threshold) + " vs build " + std::to_string(row.build));
        (void)unlink(g_record.c_str());
        const HookEntry entry = {row.threshold, FailB7, HOOK_TYPE_HARD};
        EXPECT_EQ(RunHookAction(&entry, row.build), row.runs ? 7 : 0);
        EXPECT_EQ(Record(), row.runs ? "B" : "");
    }
}

// A table ends at its first null action, so the row after the leading terminator never runs. Kind
// 1 is pre-update: a hard failure stops the table and returns its status, 9 here, while a soft
// failure is passed over. Any other kind runs every row and returns 0. At build 101 the
// threshold-100 row is skipped, and at 201 only the threshold-0 row remains.
TEST_F(HookRunner, TablesRunInOrderWithHardAndSoftFailures) {
    const HookEntry empty[] = {{0, nullptr, 0}, {0, RunA, HOOK_TYPE_HARD}};
    const HookEntry soft_fail[] = {{0, RunA, HOOK_TYPE_HARD},
                                   {100, FailB7, HOOK_TYPE_SOFT},
                                   {200, RunC, HOOK_TYPE_HARD},
                                   {0, nullptr, 0}};
    const HookEntry hard_fail[] = {{0, RunA, HOOK_TYPE_HARD},
                                   {0, FailC9, HOOK_TYPE_HARD},
                                   {0, RunB, HOOK_TYPE_HARD},
                                   {0, nullptr, 0}};
    struct Row {
        const char *name;
        const HookEntry *table;
        int kind;
        uint32_t build;
        int result;
        const char *ran;
    };
    const Row rows[] = {
        {"empty pre", empty, 1, 0, 0, ""},
        {"empty post", empty, 0, 0, 0, ""},
        {"soft failure goes on", soft_fail, 1, 100, 0, "aBc"},
        {"soft row skipped", soft_fail, 1, 101, 0, "ac"},
        {"build above every threshold", soft_fail, 1, 201, 0, "a"},
        {"hard failure stops", hard_fail, 1, 0, 9, "aC"},
        {"post-update failures only log", hard_fail, 0, 0, 0, "aCb"},
        {"any kind but 1 is post-update", hard_fail, 2, 0, 0, "aCb"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(g_record.c_str());
        EXPECT_EQ(orva_hooks::RunHookTable(row.table, row.kind, row.build), row.result);
        EXPECT_EQ(Record(), row.ran);
    }
}

// The number is the run of digits at the start of buildnumber's value, quoted or not. An empty or
// non-digit start, a missing key or a missing file gives 0, and 4294967297, one more than 2^32,
// wraps to 1.
TEST_F(HookRunner, BuildNumberIsTheLeadingDigitsOfTheVersionFile) {
    struct Row {
        const char *content;  // null: no file
        uint32_t build;
    };
    const Row rows[] = {
        {"buildnumber=\"23722\"\n", 23722},
        {"majorversion=\"6\"\nbuildnumber=25000\n", 25000},
        {"buildnumber=\"24000-rc1\"\n", 24000},
        {"buildnumber=\"\"\n", 0},
        {"buildnumber=\"x1\"\n", 0},
        {"productversion=\"6.2\"\n", 0},
        {"buildnumber=\"4294967297\"\n", 1},           // kept as an unsigned 32-bit number
        {"buildnumber=\"1234567890123456789\"\n", 0},  // too long for the 16-byte buffer
        {nullptr, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.content ? row.content : "no file");
        const std::string path = dir_ + "/VERSION";
        (void)unlink(path.c_str());
        if (row.content != nullptr) {
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(row.content, f);
            fclose(f);
        }
        EXPECT_EQ(orva_hooks::ReadBuildNumber(path.c_str()), row.build);
    }
}

// The pre-update table has six rows and a terminator. The first four rows run for every build, the
// vault re-key runs as a soft step only up to 23722, and the mitigation sync runs as a hard step
// up to 25000. The post-update table has one row that runs for every build, then its terminator.
TEST(HookTables, RowsThresholdsAndTypes) {
    struct Row {
        uint32_t threshold;
        HookAction action;
        uint32_t type;
    };
    const Row pre[] = {
        {0, PrepareVirtualizationClusterUpgrade, HOOK_TYPE_HARD},
        {0, NotifyPeerUpdatePrepare, HOOK_TYPE_HARD},
        {0, InstallPeerPatchCheckHandler, HOOK_TYPE_HARD},
        {0, KeepRemoteDiskInfo, HOOK_TYPE_HARD},
        {23722, UpdateOrvaPKIVaultKey, HOOK_TYPE_SOFT},
        {25000, SyncMitigationSetting, HOOK_TYPE_HARD},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_PreUpdateHooks[i].threshold, pre[i].threshold);
        EXPECT_EQ(g_PreUpdateHooks[i].action, pre[i].action);
        EXPECT_EQ(g_PreUpdateHooks[i].type, pre[i].type);
    }
    EXPECT_EQ(g_PreUpdateHooks[6].action, nullptr);
    EXPECT_EQ(g_PostUpdateHooks[0].threshold, 0u);
    EXPECT_EQ(g_PostUpdateHooks[0].action, RollbackVirtualizationUpgradePrepare);
    EXPECT_EQ(g_PostUpdateHooks[0].type, static_cast<uint32_t>(HOOK_TYPE_HARD));
    EXPECT_EQ(g_PostUpdateHooks[1].action, nullptr);
}

}  // namespace
