// What e2fsck would mend in a crash state, by kind: its questions read from its report, and the
// report of a real check of a partition left with an unattached inode. Needs e2fsprogs
// (mke2fs, debugfs, e2fsck), not root.
#include "sandbox/vm/ext2_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"

namespace sandbox::vm {
namespace {

TEST(FsckRepairKinds, EachQuestionOnceWithItsNumbersMadeN) {
    const struct {
        const char *output;
        std::vector<std::string> kinds;
    } rows[] = {
        {"Pass 1: Checking inodes, blocks, and sizes\nPass 4: Checking reference counts\n"
         "Unattached inode 12\nConnect to /lost+found? no\n\n",
         {"Unattached inode N"}},
        {"Inode 12 ref count is 2, should be 1.  Fix? no\n", {"Inode N ref count is N, should be N"}},
        {"Free blocks count wrong for group #0 (7000, counted=7012).\nFix? no\n\n"
         "Free blocks count wrong for group #1 (10, counted=11).\nFix? no\n",
         {"Free blocks count wrong for group #N (N, counted=N)"}},
        {"Block bitmap differences:  -(120--130) +200\nFix? no\n", {"Block bitmap differences"}},
        // A name stays whole, its digits included.
        {"Entry 'rd2.gz' in / (2) has deleted/unused inode 14.  Clear? no\n"
         "Entry 'zImage' in / (2) has deleted/unused inode 15.  Clear? no\n",
         {"Entry 'rd2.gz' in / (N) has deleted/unused inode N", "Entry 'zImage' in / (N) has deleted/unused inode N"}},
        // Nothing asked: a clean check; a question with nothing before it says nothing.
        {"Pass 5: Checking group summary information\nt.img: 11/256 files (0.0% non-contiguous)\n", {}},
        {"Fix? no\n", {}},
    };
    for (const auto &row : rows) EXPECT_EQ(FsckRepairKinds(row.output), row.kinds) << row.output;
}

TEST(FsckRepairKinds, ARemovedNameLeavesAnUnattachedInodeInTheStatesRead) {
    char tmpl[] = "/tmp/orva-ext2-state-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, image = dir + "/part.img", file = dir + "/file";
    ShellRun made = Shell("printf data > " + ShellWord(file) + " && truncate -s 2M " + ShellWord(image) +
                          " && mke2fs -q -F -t ext2 -b 1024 " + ShellWord(image) + " && debugfs -w -R " +
                          ShellWord("write " + file + " zImage") + " " + ShellWord(image) +
                          " && debugfs -w -R 'unlink /zImage' " + ShellWord(image) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const Ext2State state = ReadExt2State(image, {"/zImage"}, dir);
    EXPECT_NE(state.fsck_status, 0);
    EXPECT_EQ(state.repairs, std::vector<std::string>{"Unattached inode N"});
    EXPECT_FALSE(state.unrepaired.at("/zImage").has_value());
    (void)Shell("rm -rf " + ShellWord(dir));
}

}  // namespace
}  // namespace sandbox::vm
