/*
 * Tests UPDTStatusFileWrite against a real file in a fresh temporary directory: creating a missing
 * file, overwriting in place without truncation, failing on a path that cannot be created, and
 * refusing to write while another process holds the lock. The fixture gives each test its own
 * directory and path_, and Content reads the whole file back for comparison.
 */
#include "base/progress.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class StatusFileWrite : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX of dir_ in place, which is why dir_ is a writable array
        // rather than a string literal.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/update.progress";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_);
    }
    std::string Content() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    char dir_[32] = "/tmp/progressXXXXXX";
    std::string path_;
};

// Nothing exists at path_, so the first round's unlink sees ENOENT and the exclusive create makes
// the file.
TEST_F(StatusFileWrite, CreatesAMissingFile) {
    EXPECT_EQ(UPDTStatusFileWrite(path_.c_str(), "A:10:      ", 1), 0);
    EXPECT_EQ(Content(), "A:10:      ");
}

TEST_F(StatusFileWrite, ShorterRecordKeepsTheFileLength) {
    // "P:100:" + 6 spaces is 12 bytes; "C:0:" + 6 spaces is 10 and leaves two old spaces.
    ASSERT_EQ(UPDTStatusFileWrite(path_.c_str(), "P:100:      ", 1), 0);
    ASSERT_EQ(UPDTStatusFileWrite(path_.c_str(), "C:0:      ", 1), 0);
    EXPECT_EQ(Content(), "C:0:        ");
    EXPECT_EQ(Content().size(), 12u);
}

// The parent directories do not exist, so the exclusive create fails with ENOENT rather than
// EEXIST and the write gives -1.
TEST_F(StatusFileWrite, UnopenablePathFails) {
    std::string missing = std::string(dir_) + "/no/such/file";
    EXPECT_EQ(UPDTStatusFileWrite(missing.c_str(), "x", 1), -1);
}

// The child opens its own descriptor and takes an exclusive flock on it, which refuses the
// writer's non-blocking flock on a separate open of the same file.
TEST_F(StatusFileWrite, LockHeldByAnotherProcessKeepsTheRecord) {
    ASSERT_EQ(UPDTStatusFileWrite(path_.c_str(), "P:40:      ", 1), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    // Blocks until the child reports that it holds the lock, so the writes below cannot run before
    // the lock is taken.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    // Without wait the refused lock gives -2 at once, with no retries.
    EXPECT_EQ(UPDTStatusFileWrite(path_.c_str(), "C:0:      ", 0), -2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTStatusFileWrite(path_.c_str(), "C:0:      ", 1), -2);
    auto waited = std::chrono::steady_clock::now() - start;
    // Twenty refused retries with a 337 us pause after each.
    EXPECT_GE(waited, std::chrono::microseconds(20 * 337));
    // Neither refused write touched the file, so the earlier record is intact.
    EXPECT_EQ(Content(), "P:40:      ");

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Killing the holder releases its lock, so the next write succeeds.
    EXPECT_EQ(UPDTStatusFileWrite(path_.c_str(), "C:0:      ", 1), 0);
    // The 10-byte record over the 11-byte "P:40:      " leaves one old space, giving 11 bytes.
    EXPECT_EQ(Content(), "C:0:       ");
}

}  // namespace
