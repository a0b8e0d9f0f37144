/*
 * Tests the owners of descriptors, stdio streams, scope-exit actions and malloc memory. Close
 * returns the failure of the underlying close and errno, and always leaves the owner empty.
 * Release hands the handle to the caller unclosed, and moves transfer it. Destructors keep errno.
 * Pipes give descriptors whose open or closed state IsOpen can check after each step.
 */
#include "lib/core/owned.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD fails on a descriptor that is not open, so a non-negative result means open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Both ends of a fresh pipe, for descriptors whose fate the test can observe.
std::pair<int, int> Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    return {fds[0], fds[1]};
}

TEST(UniqueFd, CloseReportsFailureAndEmptiesTheOwner) {
    auto [r, w] = Pipe();
    orva::UniqueFd fd(r);
    // Closed behind the owner's back: the owner's close is the double close it would hide.
    ASSERT_EQ(close(r), 0);
    // Cleared so the EBADF checked next can only have come from Close.
    errno = 0;
    EXPECT_EQ(fd.Close(), -1);
    EXPECT_EQ(errno, EBADF);
    // Even a failed close leaves the owner empty, so the destructor will not try again.
    EXPECT_EQ(fd.Get(), -1);
    EXPECT_EQ(fd.Close(), 0) << "an empty owner has nothing to close";

    orva::UniqueFd good(w);
    EXPECT_EQ(good.Close(), 0);
    EXPECT_FALSE(IsOpen(w));
}

TEST(UniqueFd, ReleaseHandsOverAndMoveTransfers) {
    auto [r, w] = Pipe();
    {
        orva::UniqueFd fd(r);
        // Release empties the owner, so leaving this scope must not close r.
        EXPECT_EQ(fd.Release(), r);
        EXPECT_FALSE(fd);
    }
    EXPECT_TRUE(IsOpen(r)) << "a released descriptor belongs to the caller";

    orva::UniqueFd target(w);
    {
        orva::UniqueFd source(r);
        // Move assignment closes the held w before taking r, and leaves source at -1, so source's
        // destructor closes nothing.
        target = std::move(source);
        EXPECT_FALSE(IsOpen(w)) << "the assigned-over descriptor is closed";
        EXPECT_EQ(source.Get(), -1);
    }
    EXPECT_TRUE(IsOpen(r)) << "the moved-from owner closed what it gave away";
    orva::UniqueFd moved(std::move(target));
    EXPECT_EQ(moved.Get(), r);
    // Reset with no argument closes the held descriptor and empties the owner.
    moved.Reset();
    EXPECT_FALSE(IsOpen(r));
}

TEST(UniqueFd, DestructorKeepsErrno) {
    auto [r, w] = Pipe();
    ASSERT_EQ(close(w), 0);
    {
        // errno is set only after construction, so the check below sees whether the destructor's
        // failing close put it back.
        orva::UniqueFd fd(w);  // its close fails with EBADF
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    // Owns the read end so the test leaves no descriptor open.
    orva::UniqueFd keep(r);
}

TEST(UniqueFile, CloseReportsAFailedFlush) {
    // /dev/full takes the open and refuses every write: the buffered text is lost at fclose.
    orva::UniqueFile file(fopen("/dev/full", "we"));
    ASSERT_TRUE(file) << "needs /dev/full";
    ASSERT_GE(fputs("lost", file.Get()), 0);
    errno = 0;
    // fputs only buffered the text, so the write failure first shows here, as the EOF that fclose
    // returns.
    EXPECT_EQ(file.Close(), EOF);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(file.Get(), nullptr);
    EXPECT_EQ(file.Close(), 0);

    orva::UniqueFile ok(fopen("/dev/null", "we"));
    ASSERT_TRUE(ok);
    ASSERT_GE(fputs("kept", ok.Get()), 0);
    EXPECT_EQ(ok.Close(), 0);
}

TEST(UniqueFile, ReleaseHandsOverAndMoveTransfers) {
    FILE *raw = fopen("/dev/null", "re");
    ASSERT_NE(raw, nullptr);
    orva::UniqueFile a(raw);
    orva::UniqueFile b(std::move(a));
    EXPECT_EQ(a.Get(), nullptr);
    EXPECT_EQ(b.Release(), raw);
    EXPECT_FALSE(b);
    // Release did not close the stream, so this fclose is its only close and succeeds.
    EXPECT_EQ(fclose(raw), 0) << "the released stream is still open";
}

TEST(ScopeGuard, RunsAtScopeExitUnlessDismissed) {
    int runs = 0;
    {
        orva::ScopeGuard guard([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    {
        orva::ScopeGuard guard([&] { ++runs; });
        // Dismissed before the scope ends, so runs stays 1.
        guard.Dismiss();
    }
    EXPECT_EQ(runs, 1);
}

TEST(MallocPtr, FreesWithoutTouchingErrno) {
    // Set before the owner frees, so a free that touched errno would show below.
    errno = EIO;
    {
        orva::MallocPtr<char> text(strdup("owned"));
        ASSERT_NE(text, nullptr);
    }
    EXPECT_EQ(errno, EIO);
}

}  // namespace
