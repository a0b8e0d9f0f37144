// The child program calls --power-cuts finds in a trace of the clean run: which calls count,
// how each program's calls are numbered (as the cut's wrapper numbers them), and the trace's
// own forms (padded pids, interrupted calls put back together, escaped strings).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sandbox/simulate/simulate.h"

namespace {

// A run as "strace -f" records it: the updater makes a directory, copies an image onto the
// boot partition through a shell (its fork reported after the child's exec), runs a stand-in
// that starts a program of its own, runs that program itself, and copies through another path
// to the same cp.
constexpr char kTrace[] =
    R"(5     execve("/volume1/upd@te/updater", ["/volume1/upd@te/updater", "-v", "/volume1"], ["PATH=/bin"]) = 0
5     vfork( <unfinished ...>
6     execve("/bin/mkdir", ["/bin/mkdir", "-p", "/tmp/bootmnt"], ["PATH=/bin"] <unfinished ...>
5     <... vfork resumed>)              = 6
6     <... execve resumed>)             = 0
5     clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD, stack_size=0x9000}, 88 <unfinished ...>
7     execve("/bin/sh", ["sh", "-c", "cp -f 'zImage' '/tmp/bootmnt/.orva-new.zImage'"], []) = 0
5     <... clone3 resumed>)             = 7
7     vfork()                           = 8
8     execve("/usr/local/bin/cp", ["cp", "-f"], []) = -1 ENOENT (No such file or directory)
8     execve("/usr/bin/cp", ["cp", "-f", "zImage", "/tmp/bootmnt/.orva-new.zImage"], []) = 0
5     vfork()                           = 9
9     execve("/usr/bin/cksum", ["/usr/bin/cksum", "-o", "3", "a\"b\303\251\n\x41"], []) = 0
9     clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD) = 10
10    execve("/bin/cat", ["cat", "/x.out"], []) = 0
5     vfork()                           = 11
11    execve("/bin/cat", ["/bin/cat", "/etc/x"], []) = 0
5     vfork()                           = 12
12    execve("/bin/cp", ["/bin/cp", "-f", "/tmp/bootmnt/zImage", "/volume1/orvab@ckup"], []) = 0
)";

// /bin is a link to usr/bin.
std::map<std::string, std::string> Resolve(const std::set<std::string> &paths) {
    std::map<std::string, std::string> out;
    for (const std::string &p : paths) out[p] = p.rfind("/bin/", 0) == 0 ? "/usr" + p : p;
    return out;
}

TEST(PowerCutTrace, ChildCallsAreNumberedAsTheWrapperCountsThem) {
    const std::vector<simulate::ChildCall> calls = simulate::ChildCallsOfTrace(kTrace, Resolve);
    struct Want {
        const char *program;
        int occurrence, of;
        bool boot_copy, can_cut;
        std::vector<std::string> argv;
    };
    const std::vector<Want> want = {
        {"/usr/bin/mkdir", 1, 1, false, true, {"/bin/mkdir", "-p", "/tmp/bootmnt"}},
        {"/usr/bin/cp", 1, 2, true, true, {"cp", "-f", "zImage", "/tmp/bootmnt/.orva-new.zImage"}},
        {"/usr/bin/cksum", 1, 1, false, true, {"/usr/bin/cksum", "-o", "3", "a\"b\303\251\nA"}},
        // The stand-in's own cat is no child of the updater, but the wrapper counts it.
        {"/usr/bin/cat", 2, 2, false, false, {"/bin/cat", "/etc/x"}},
        {"/usr/bin/cp",
         2,
         2,
         false,
         true,
         {"/bin/cp", "-f", "/tmp/bootmnt/zImage", "/volume1/orvab@ckup"}},
    };
    ASSERT_EQ(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].program, want[i].program);
        EXPECT_EQ(calls[i].occurrence, want[i].occurrence);
        EXPECT_EQ(calls[i].of, want[i].of);
        EXPECT_EQ(calls[i].boot_copy, want[i].boot_copy);
        EXPECT_EQ(calls[i].can_cut, want[i].can_cut);
        EXPECT_EQ(calls[i].argv, want[i].argv);
    }
}

TEST(PowerCutTrace, ATraceWithoutProgramsIsASetupError) {
    EXPECT_THROW(simulate::ChildCallsOfTrace("", Resolve), simulate::SetupError);
    EXPECT_THROW(
        simulate::ChildCallsOfTrace("3 execve(\"/x\", [\"/x\"], []) = -1 ENOENT\n", Resolve),
        simulate::SetupError);
}

}  // namespace

namespace {

using simulate::PowerCutPoint;

// The system-call points of a run, before and after each call, as RunSyscallCuts makes them.
std::vector<PowerCutPoint> Points(
    const std::vector<std::tuple<const char *, const char *, const char *, int>> &calls) {
    std::vector<PowerCutPoint> points;
    for (const auto &[program, call, path, occurrence] : calls) {
        for (const char *when : {"before", "after"}) {
            PowerCutPoint p;
            p.when = when;
            p.syscall = call;
            p.path = path;
            p.call.program = program;
            p.call.occurrence = occurrence;
            p.call.of = 2;
            points.push_back(p);
        }
    }
    return points;
}

// The boot set's commit: three renames into /tmp/bootmnt, a rename elsewhere between other
// calls, the same cp write twice. The window is after each rename but the last of the commit
// and before each but the first; the lone rename is none.
TEST(RenameWindow, LiesBetweenTheRenamesOfOneSet) {
    std::vector<PowerCutPoint> points = Points({
        {"/usr/bin/cp", "write", "/tmp/bootmnt/.orva-new.zImage", 1},
        {"/usr/bin/cp", "write", "/tmp/bootmnt/.orva-new.zImage", 2},
        {"/usr/bin/mv", "renameat2", "/tmp/bootmnt/.orva-new.zImage -> /tmp/bootmnt/zImage", 1},
        {"/usr/bin/mv", "renameat2", "/tmp/bootmnt/.orva-new.rd.gz -> /tmp/bootmnt/rd.gz", 1},
        {"/usr/bin/mv", "renameat2",
         "/tmp/bootmnt/.orva-new.checksum.orva -> /tmp/bootmnt/checksum.orva", 1},
        {"/volume1/upd@te/updater", "fsync", "/volume1/OrvaUpgrade.tar", 1},
        {"/volume1/upd@te/updater", "rename", "/volume1/a.tmp -> /volume1/a", 1},
        {"/volume1/upd@te/updater", "unlinkat", "/volume1/b", 1},
    });
    simulate::MarkRenameWindows(points);
    const std::vector<bool> want = {false, false, false, false,                // the writes
                                    false, true,  true,  true,  true,  false,  // the commit
                                    false, false, false, false, false, false};
    ASSERT_EQ(points.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(simulate::CaseName(points[i]));
        EXPECT_EQ(points[i].window, want[i]);
    }
}

// Every case name of a run differs from every other, and says program, call, path, occurrence
// and when; a program cut keeps its old name.
TEST(RenameWindow, CaseNamesAreUniqueAndSayWhereTheCutIs) {
    std::vector<PowerCutPoint> points = Points({
        {"/usr/bin/cp", "copy_file_range", "/tmp/bootmnt/.orva-new.zImage", 1},
        {"/usr/bin/cp", "copy_file_range", "/tmp/bootmnt/.orva-new.rd.gz", 1},
        {"/usr/bin/cp", "copy_file_range", "/tmp/bootmnt/.orva-new.zImage", 2},
    });
    std::set<std::string> names;
    for (const PowerCutPoint &p : points) names.insert(simulate::CaseName(p));
    EXPECT_EQ(names.size(), points.size());
    EXPECT_EQ(simulate::CaseName(points[5]),
              "power cut after copy_file_range /tmp/bootmnt/.orva-new.zImage (cp) #2");
    PowerCutPoint program;
    program.when = "halfway";
    program.call.program = "/usr/bin/cp";
    program.call.occurrence = 3;
    program.call.of = 9;
    EXPECT_EQ(simulate::CaseName(program), "power cut halfway cp 3/9");
}

// A window point the re-run recovered passes unless --strict; any other unsound point fails;
// the table names the class and the files that were new, and counts the window.
TEST(RenameWindow, PassesUnlessStrictAndIsShownAsItsOwnClass) {
    simulate::PowerCutReport report;
    report.coverage = "test";
    report.points = Points({{"/usr/bin/mv", "renameat2", "/b/.n.x -> /b/x", 1},
                            {"/usr/bin/mv", "renameat2", "/b/.n.y -> /b/y", 1}});
    simulate::MarkRenameWindows(report.points);
    for (PowerCutPoint &p : report.points) {
        p.struck = true;
        p.rerun_status = 0;
        p.stage = "P:60:";
        simulate::PartitionView v;
        v.device = "/dev/orvaboot2";
        v.holds = p.window ? "mixed" : "new";
        if (p.window) v.fresh = {"x"};
        v.has_list = v.list_expected = true;
        v.verifies = !p.window;
        v.sound = !p.window;
        p.views = {v};
        p.recoverable = v.sound;
        p.window_recovers = p.window;
    }
    ASSERT_TRUE(report.points[1].window);
    EXPECT_EQ(simulate::PointClass(report.points[1]), "rename window");
    EXPECT_EQ(simulate::PointClass(report.points[0]), "ok");
    EXPECT_EQ(report.WindowPoints(), 2u);
    EXPECT_TRUE(report.Passes(false));
    EXPECT_FALSE(report.Passes(true));
    const std::string table = simulate::PowerCutText(report);
    EXPECT_NE(table.find("mixed (new: x), does not verify"), std::string::npos) << table;
    EXPECT_NE(table.find("rename window"), std::string::npos) << table;
    EXPECT_NE(table.find("2 of 4 points recoverable; 2 in a rename window (between two renames of "
                         "one file set), 2 of them holding whole files of both sets and recovered "
                         "by the re-run"),
              std::string::npos)
        << table;
    // A window point whose re-run failed is not recoverable, strict or not.
    report.points[1].window_recovers = false;
    report.points[1].rerun_status = 21;
    EXPECT_EQ(simulate::PointClass(report.points[1]), "NOT RECOVERABLE");
    EXPECT_FALSE(report.Passes(false));
}

// What a program needs of the appliance, from its headers: this test program is a dynamic one
// (its interpreter first, the C library among its shared objects); busybox is static; a
// script needs nothing the headers could tell; a text file is no program.
TEST(ProgramNeeds, InterpreterAndSharedObjectsOfADynamicProgramOnly) {
    const std::vector<std::string> self = simulate::ProgramNeeds("/proc/self/exe");
    ASSERT_GE(self.size(), 2u);
    EXPECT_EQ(self.front().rfind("/", 0), 0u) << self.front();
    EXPECT_NE(std::find(self.begin(), self.end(), "libc.so.6"), self.end());
    EXPECT_NE(simulate::CannotStartText(self).find("the program cannot start: it needs " +
                                                   self.front() + ", "),
              std::string::npos);
    EXPECT_TRUE(simulate::ProgramNeeds("/usr/bin/busybox").empty())
        << "needs a static busybox (busybox-static)";
    EXPECT_EQ(simulate::CannotStartText({}), "");
    char script[] = "/tmp/orva-program-needs.XXXXXX";
    const int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\nexit 0\n", 17), 17);
    close(fd);
    EXPECT_TRUE(simulate::ProgramNeeds(script).empty());
    ASSERT_EQ(truncate(script, 0), 0);
    EXPECT_THROW(simulate::ProgramNeeds(script), simulate::SetupError);
    unlink(script);
}

}  // namespace
