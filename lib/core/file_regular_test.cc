/*
 * Tests OLIBCFileRegularWithin against a scratch tree under /tmp: a patch directory holding a file
 * and a subdirectory, a file beside it, and a sibling directory patch2 whose name starts with
 * "patch". Each row names an entry under the patch directory with its expected answer. Links that
 * resolve out of the tree, into the sibling sharing the prefix, to the directory itself or to
 * anything not regular must give 0.
 */
#include "lib/core/file_regular.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class FileRegularWithin : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/regularXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        dir_ = top_ / "patch";
        fs::create_directories(dir_ / "sub");
        std::ofstream(dir_ / "image") << "image";
        std::ofstream(dir_ / "sub" / "deep") << "deep";
        std::ofstream(top_ / "outside") << "outside";
        // patch2 shares the "patch" prefix, which exercises the component-boundary check.
        fs::create_directories(top_ / "patch2");
        std::ofstream(top_ / "patch2" / "sibling") << "sibling";
    }
    void TearDown() override { fs::remove_all(top_); }
    int Within(const std::string &name) const {
        return OLIBCFileRegularWithin((dir_ / name).c_str(), dir_.c_str());
    }
    fs::path top_, dir_;
};

TEST_F(FileRegularWithin, OnlyRegularFilesAndLinksToThemInsideTheDirectory) {
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "socket").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(sock);
    fs::create_symlink("image", dir_ / "link-in");
    fs::create_symlink("sub/deep", dir_ / "link-deep");
    fs::create_symlink("link-in", dir_ / "link-chain");
    fs::create_symlink(top_ / "outside", dir_ / "link-absolute-out");
    fs::create_symlink("../outside", dir_ / "link-climbing-out");
    fs::create_symlink("../patch2/sibling", dir_ / "link-sibling-prefix");
    fs::create_symlink("fifo", dir_ / "link-to-fifo");
    fs::create_symlink("sub", dir_ / "link-to-dir");
    // "." resolves to the directory itself, which is not one of its files.
    fs::create_symlink(".", dir_ / "link-to-self-dir");
    fs::create_symlink("missing", dir_ / "link-dangling");
    fs::create_symlink("/dev/null", dir_ / "link-to-device");
    struct Row {
        const char *name;
        int expected;
    } rows[] = {
        {"image", 1},
        {"sub/deep", 1},
        {"link-in", 1},
        {"link-deep", 1},
        {"link-chain", 1},
        {"fifo", 0},
        {"socket", 0},
        {"sub", 0},
        {"missing", 0},
        {"link-absolute-out", 0},
        {"link-climbing-out", 0},
        {"link-sibling-prefix", 0},
        {"link-to-fifo", 0},
        {"link-to-dir", 0},
        {"link-to-self-dir", 0},
        {"link-dangling", 0},
        {"link-to-device", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Within(row.name), row.expected);
    }
    EXPECT_EQ(OLIBCFileRegularWithin(nullptr, dir_.c_str()), 0);
    EXPECT_EQ(OLIBCFileRegularWithin((dir_ / "image").c_str(), nullptr), 0);
    // A relative directory, as the program passes "." for its working directory.
    fs::path saved = fs::current_path();
    fs::current_path(dir_);
    EXPECT_EQ(OLIBCFileRegularWithin("link-in", "."), 1);
    EXPECT_EQ(OLIBCFileRegularWithin("link-climbing-out", "."), 0);
    fs::current_path(saved);
}

}  // namespace
