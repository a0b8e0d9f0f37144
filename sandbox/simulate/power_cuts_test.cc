// The child program calls --power-cuts finds in a trace of the clean run: which calls count,
// how each program's calls are numbered (as the cut's wrapper numbers them), and the trace's
// own forms (padded pids, interrupted calls put back together, escaped strings).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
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
