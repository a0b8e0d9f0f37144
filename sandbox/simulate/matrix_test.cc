// The matrix file, the outcome the version gate intends and what an exit status says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sandbox/simulate/matrix.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh temporary directory, removed afterwards, so that files written by
// Write sit beside the matrix file and its relative paths resolve against them.
class Matrix : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/orva-matrix-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Write overwrites any earlier file of the same name and returns its full path, so a test can
    // rewrite "m" between cases and read the same path again.
    std::string Write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }
    std::string dir_;
};

TEST_F(Matrix, RowsResolveAgainstTheFileAndBadRowsNameTheirLine) {
    Write("v", "buildnumber=\"1\"\n");
    Write("o", "unique=\"m\"\n");
    const std::string file =
        Write("m", "# label version orvainfo\n\nold v o\nnew  v\to  disk  refuse\nraid v " + dir_ +
                       "/o - install\n");
    std::vector<simulate::MatrixRow> rows = simulate::ReadMatrix(file);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].row, 1);
    EXPECT_EQ(rows[0].label, "old");
    EXPECT_EQ(rows[0].system_version, dir_ + "/v");
    // An absent field and a "-" field, as the third row shows, both read as the empty string.
    EXPECT_EQ(rows[0].system, "");
    EXPECT_EQ(rows[0].expect, "");
    EXPECT_EQ(rows[1].system, "disk");
    EXPECT_EQ(rows[1].expect, "refuse");
    EXPECT_EQ(rows[2].orvainfo, dir_ + "/o");
    EXPECT_EQ(rows[2].system, "");
    EXPECT_EQ(rows[2].expect, "install");

    // Every case rewrites the same file "m"; the line number in each message counts comment lines
    // too, as "m:2:" after "# c" shows.
    struct Case {
        const char *text, *message;
    } bad[] = {
        {"a v\n", "m:1: a row is LABEL"},
        {"a v o raid install extra\n", "m:1: a row is LABEL"},
        {"# c\na v missing\n", "m:2: " },
        {"a v o lvm\n", "m:1: the system is raid, disk or -, not lvm"},
        {"a v o - maybe\n", "m:1: the expected outcome is install, refuse or -, not maybe"},
        {"a v o\na v o\n", "m:2: label a repeats"},
        {"# nothing\n", "m: no rows"},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.text);
        Write("m", c.text);
        try {
            simulate::ReadMatrix(file);
            ADD_FAILURE() << "accepted";
        } catch (const simulate::SetupError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A row whose file does not exist is read again to check that the message names that path.
    Write("m", "# c\na v missing\n");
    try {
        simulate::ReadMatrix(file);
    } catch (const simulate::SetupError &e) {
        EXPECT_NE(std::string(e.what()).find("missing: does not exist"), std::string::npos);
    }
}

// The patch is model m, major 7, build 100: only build 99 of model m installs; an equal or higher
// build, another model, or major 1 refuses.
TEST_F(Matrix, TheGateInstallsANewerBuildOfTheSameModelOnly) {
    const std::string patch = Write("patch", "unique=\"m\"\nmajorversion=\"7\"\nbuildnumber=\"100\"\n");
    const std::string same = Write("same", "unique=\"m\"\n");
    const std::string other = Write("other", "unique=\"n\"\n");
    struct Case {
        const char *system;
        const std::string *orvainfo;
        const char *expect;
    } cases[] = {
        {"majorversion=\"7\"\nbuildnumber=\"99\"\n", &same, "install"},
        {"majorversion=\"7\"\nbuildnumber=\"100\"\n", &same, "refuse"},
        {"majorversion=\"7\"\nbuildnumber=\"101\"\n", &same, "refuse"},
        {"majorversion=\"7\"\nbuildnumber=\"99\"\n", &other, "refuse"},
        {"majorversion=\"1\"\nbuildnumber=\"99\"\n", &same, "refuse"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.system);
        EXPECT_EQ(simulate::Expectation(patch, Write("system", c.system), *c.orvainfo), c.expect);
    }
    // A patch file without model or major version, against an empty orvainfo, refuses even though
    // build 1 is below 100.
    EXPECT_EQ(simulate::Expectation(Write("nomodel", "buildnumber=\"100\"\n"),
                                    Write("system", "majorversion=\"7\"\nbuildnumber=\"1\"\n"),
                                    Write("empty", "")),
              "refuse");
}

// The gate's refusals are 10, 12, 13 and 20; 16, 26 and the time limit's 124 count as failed, and
// 125 as not run.
TEST(MatrixOutcome, ExitStatuses) {
    struct Case {
        int status;
        const char *outcome;
    } cases[] = {{0, "installed"}, {10, "refused"}, {12, "refused"}, {13, "refused"},
                 {20, "refused"},  {16, "failed"},  {26, "failed"},  {124, "failed"},
                 {125, "not run"}};
    for (const Case &c : cases) EXPECT_EQ(simulate::Outcome(c.status), c.outcome) << c.status;
}

}  // namespace
