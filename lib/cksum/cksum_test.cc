/*
 * Tests the checksum-list routines: the field cutter, the verifier cksum_check_dir, the sampler
 * cksum_sample_get and the entry writer cksum_entry_write. The CksumTest fixture enters the
 * appliance sandbox in SetUp and builds a directory holding one file of each kind, plus paths that
 * lead out of it. WriteList then writes checksum.orva there, expanding "@name" lines through
 * EntryLine into the entry the appliance would write, and Check verifies that list. The sandbox's
 * checksum program records each run, so tests can reset it, change its output or exit status, and
 * inspect its calls. LogCapture redirects standard error so that what the routines send to the
 * system log can be read back.
 */
#include "lib/cksum/cksum.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/cksum/cksum_internal.h"
#include "lib/core/error.h"
#include "sandbox/sandbox.h"

namespace {

constexpr char kCksum[] = "/usr/bin/cksum";

// Truncates or creates path. The result is false when opening, writing or closing failed, since
// each of these sets the stream's failbit.
bool WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every test runs on the test thread inside the appliance sandbox: its own /tmp (so that
// "/tmp/cksum.tmp" is not shared with other test processes) and its stand-in for the
// appliance's "/usr/bin/cksum", which records its calls. The sandbox needs root and
// namespaces; without them the tests fail and say so.
class CksumTest : public ::testing::Test {
  protected:
    // A sandbox that cannot be built fails the test here. FAIL returns from SetUp, so none of the
    // files below is made.
    void SetUp() override {
        try {
            box_ = std::make_unique<sandbox::Appliance>();
            // inside_ keeps the test thread in the sandbox for the whole test. It is declared
            // after box_, so it is destroyed first and the thread leaves before the sandbox goes.
            inside_ = std::make_unique<sandbox::Appliance::Inside>(*box_);
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        // Created in the sandbox's private /tmp, so each test starts from a fresh tree.
        char root[] = "/tmp/cksumtest.XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        dir_ = root_ + "/d";
        // The directory being verified.
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        std::string data;
        // Byte i is (7i + 3) mod 256 once cast to char, the values DataSum below recomputes.
        for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 7 + 3);
        ASSERT_TRUE(WriteFile(Path("data"), data));
        ASSERT_TRUE(WriteFile(Path("empty"), ""));
        ASSERT_TRUE(WriteFile(Path("small"), "ab"));
        ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
        ASSERT_EQ(mknod(Path("null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        ASSERT_EQ(mknod(Path("blk").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
        // The link's own lstat size is 4, the length of its target text "data". The link entries
        // below depend on it.
        ASSERT_EQ(symlink("data", Path("link").c_str()), 0);
        ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(Path("sub/inner"), "inner\n"));
        // Outside it: a directory beside it, and one whose name only begins with its name.
        for (const char *outside : {"/outside", "/dx"}) {
            ASSERT_EQ(mkdir((root_ + outside).c_str(), 0755), 0);
            // Each outside directory gets a FIFO and a regular file. A FIFO entry carries fixed
            // sample values, so an entry resolving there would match by its sample alone; only the
            // containment check can reject it.
            ASSERT_EQ(mkfifo((root_ + outside + "/pipe").c_str(), 0644), 0);
            ASSERT_TRUE(WriteFile(root_ + outside + "/secret", "secret\n"));
        }
        // The target text "../outside/secret" is 17 characters, which the "symbolic link leaving"
        // case uses as both its size and its key.
        ASSERT_EQ(symlink("../outside/secret", Path("out").c_str()), 0);
        ASSERT_EQ(symlink("../outside", Path("outdir").c_str()), 0);
    }

    // Back to the appliance's answer, with no calls recorded.
    void ResetCksum() { box_->ResetTool(kCksum); }
    std::vector<std::vector<std::string>> CksumCalls() const { return box_->ToolCalls(kCksum); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // The entry line the appliance would list for name.
    std::string EntryLine(const std::string &name) {
        std::string path = Path(name);
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        // FIFOs and devices list "0 0". A link lists CRC 0 and its lstat size. Only regular files
        // go through the checksum program.
        std::string words = "0 0";
        if (S_ISLNK(st.st_mode)) words = "0 " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode)) words = ProgramWords(path);
        // A key of -1 makes cksum_sample_get choose the position. The line carries position plus
        // size, which the verifier turns back into that same position.
        long key = -1;
        long sum = 0;
        long size = 0;
        EXPECT_EQ(cksum_sample_get(path.c_str(), &key, &sum, &size), CKSUM_OK) << path;
        return words + " " + name + " " + std::to_string(key + size) + " " + std::to_string(sum) +
               "\n";
    }

    // The first two words the checksum program prints for path.
    static std::string ProgramWords(const std::string &path) {
        // The path is wrapped in single quotes for the shell. %31s keeps each word within its
        // 32-byte buffer.
        FILE *p = popen(("/usr/bin/cksum -o 3 '" + path + "'").c_str(), "r");
        char crc[32] = "";
        char size[32] = "";
        EXPECT_EQ(fscanf(p, "%31s %31s", crc, size), 2);
        pclose(p);
        return std::string(crc) + " " + size;
    }

    // Writes the list: a line "@name" stands for the correct entry of name.
    void WriteList(const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &line : lines) {
            // Only lines longer than one character that start with '@' are expanded. A bare "@"
            // and every other line are written verbatim, and no newline is added to them.
            text += line.size() > 1 && line[0] == '@' ? EntryLine(line.substr(1)) : line;
        }
        ASSERT_TRUE(WriteFile(Path("checksum.orva"), text));
    }

    int Check() { return cksum_check_dir(dir_.c_str()); }

    std::unique_ptr<sandbox::Appliance> box_;
    std::unique_ptr<sandbox::Appliance::Inside> inside_;
    std::string root_;
    std::string dir_;
};

// Captures what the routines log: syslog also writes each message to standard error.
class LogCapture {
  public:
    LogCapture() {
        // stderr is flushed before fd 2 is swapped, so output buffered earlier does not land in
        // the capture file.
        fflush(stderr);
        saved_ = dup(2);
        char path[] = "/tmp/cksumlog.XXXXXX";
        int fd = mkstemp(path);
        path_ = path;
        dup2(fd, 2);
        close(fd);
        // LOG_PERROR copies each syslog message to standard error, which now points at the
        // temporary file.
        openlog("cksum_test", LOG_PERROR, LOG_USER);
    }
    ~LogCapture() { Restore(); }
    std::string Text() {
        Restore();
        return text_;
    }

  private:
    void Restore() {
        if (saved_ < 0) return;
        // Reopening with no options drops LOG_PERROR before the log is closed. Setting saved_ to
        // -1 afterwards makes every later call a no-op, so Text and the destructor can both run.
        openlog(nullptr, 0, LOG_USER);
        closelog();
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        text_ = ReadFile(path_);
        unlink(path_.c_str());
    }
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// Each row is cut repeatedly until NextField reports no field. "abc\ndef" yields only "abc": the
// cursor stops at the newline, which ends a field but is never skipped. With max 2, "abcdef" comes
// back as three two-character fields.
TEST(CksumFields, CutAtTheirMaximumAndEndOnlyAtSpaceTabOrNewline) {
    struct Row {
        const char *line;
        size_t max;
        std::vector<std::string> fields;
    };
    const Row rows[] = {
        {"  a\tb  c\n", 15, {"a", "b", "c"}},
        {"1234567890123456789 x", 15, {"123456789012345", "6789", "x"}},
        {"a\rb c\r\n", 15, {"a\rb", "c\r"}},
        {"a\vb\fc", 15, {"a\vb\fc"}},
        {"abc\ndef", 15, {"abc"}},
        {"", 15, {}},
        {" \t \n", 15, {}},
        {"abcdef", 2, {"ab", "cd", "ef"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const char *p = row.line;
        std::vector<std::string> got;
        // Sized for the longest field, so any max up to kNameMax fits.
        char field[cksum_internal::kNameMax + 1];
        while (cksum_internal::NextField(&p, row.max, field)) got.push_back(field);
        EXPECT_EQ(got, row.fields);
    }
}

struct ListCase {
    const char *what;
    std::vector<std::string> lines;
    int result;
};

TEST_F(CksumTest, ListsGiveTheirResultCodes) {
    const std::string long_blanks(600, ' ');
    // "0 0 fifo 51 1824" is 16 characters. With 400 blanks and the newline it is 417 characters
    // and fits one 511-character read. With 600 blanks the remaining 105 blanks and the newline
    // come back as a line of blanks, which is invalid.
    const std::string fitting_blanks(400, ' ');
    // "0 0 fifo 51 1824" carries the fixed position and sum that cksum_sample_get records for
    // FIFOs, so it verifies without the program. In "0 4 link 6 2", key 6 minus size 4 gives
    // position 2, and a link's sum is its position, 2.
    const ListCase cases[] = {
        {"a single FIFO entry", {"0 0 fifo 51 1824\n"}, CKSUM_OK},
        {"every kind of file",
         {"@data", "@empty", "@small", "@fifo", "@null", "@blk", "@link", "@sub/inner"},
         CKSUM_OK},
        {"no newline after the last entry", {"@data", "0 0 fifo 51 1824"}, CKSUM_OK},
        {"blanks and tabs around fields", {" \t0\t0  fifo 51\t1824 \n"}, CKSUM_OK},
        {"text after the fifth field", {"0 0 fifo 51 1824 and more words\n"}, CKSUM_OK},
        {"carriage return ending a number", {"0 0 fifo 51 1824\r\n"}, CKSUM_OK},
        {"carriage return inside a name", {"0 0 fifo\r 51 1824\n"}, CKSUM_ERR_INVALID},
        {"size compared as text too", {"0 00 fifo 51 1824\n"}, CKSUM_ERR_INVALID},
        {"wrong FIFO sample sum", {"0 0 fifo 51 1825\n"}, CKSUM_ERR_INVALID},
        {"wrong CRC of a link", {"1 4 link 6 2\n"}, CKSUM_ERR_INVALID},
        {"empty list", {}, CKSUM_ERR_INVALID},
        {"only a trailer", {"#Orvacksum 0 0 0\n"}, CKSUM_ERR_INVALID},
        {"blank line after verified entries",
         {"@data", "@small", "\n", "@link"},
         CKSUM_ERR_INVALID},
        {"line of blanks", {"@data", " \t \n"}, CKSUM_ERR_INVALID},
        {"NUL byte at the start of a line",
         {"@data", std::string("\0 0 fifo 51 1824\n", 17)},
         CKSUM_ERR_INVALID},
        {"foreign comment first", {"# made by hand\n", "@data"}, CKSUM_ERR_INVALID},
        {"foreign comment last", {"@data", "#Orvacksums 0 0 0\n"}, CKSUM_ERR_INVALID},
        {"four fields", {"0 0 fifo 51\n"}, CKSUM_ERR_INVALID},
        {"missing file", {"0 0 nosuch 51 1824\n"}, CKSUM_ERR_INVALID},
        {"link key smaller than its size", {"0 4 link 3 0\n"}, CKSUM_ERR_KEY},
        {"link sum is its position", {"0 4 link 6 2\n"}, CKSUM_OK},
        {"wrong link sum", {"0 4 link 6 3\n"}, CKSUM_ERR_INVALID},
        {"wrong link size", {"0 5 link 6 2\n"}, CKSUM_ERR_INVALID},
        {"empty file with any key", {"4294967295 0 empty 12345 2767\n"}, CKSUM_OK},
        {"absolute name read inside", {"0 0 /fifo 51 1824\n"}, CKSUM_OK},
        {"parent component back inside", {"0 0 sub/../fifo 51 1824\n"}, CKSUM_OK},
        {"parent component leaving", {"0 0 ../outside/pipe 51 1824\n"}, CKSUM_ERR_INVALID},
        {"sibling whose name begins alike", {"0 0 ../dx/pipe 51 1824\n"}, CKSUM_ERR_INVALID},
        {"symbolic link leaving", {"0 17 out 17 0\n"}, CKSUM_ERR_INVALID},
        {"directory link leaving", {"0 0 outdir/pipe 51 1824\n"}, CKSUM_ERR_INVALID},
        {"over-long name cut into the next field",
         {"0 0 " + std::string(300, 'n') + " 51 1824\n"},
         CKSUM_ERR_INVALID},
        {"line that fits one read", {"0 0 fifo 51 1824" + fitting_blanks + "\n"}, CKSUM_OK},
        {"rest of a long line read as a line",
         {"0 0 fifo 51 1824" + long_blanks + "\n"},
         CKSUM_ERR_INVALID},
    };
    // "/fifo" joins to "<dir>//fifo" and resolves inside. "../dx/pipe" resolves to a path whose
    // text begins with the directory's text but not with the directory plus a slash. For "out",
    // key 17 minus size 17 gives position 0 and sum 0, so only the resolution check rejects it. A
    // 300-character name is cut at 255, and the other 45 characters become the key.
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(c.lines);
        EXPECT_EQ(Check(), c.result);
    }
}

TEST_F(CksumTest, TrailerMustHoldTheTotalsOfTheEntriesAboveIt) {
    // fifo: size 0, key 51, sum 1824; link: size 4, key 6, sum 2; empty: size 0, key 99, sum
    // 2767. Totals: size 4, key 156, sum 4593.
    const std::string entries = "0 0 fifo 51 1824\n0 4 link 6 2\n4294967295 0 empty 99 2767\n";
    // strtol rules turn "+4" into 4, "0156x" into 156 (base 10, despite the leading zero) and
    // "4593\r" into 4593. With the empty entry taken out, the fifo and link total key 57 and sum
    // 1826, so the trailer no longer matches. The expected OK for the extra lines shows that
    // nothing after a matching trailer is verified.
    const ListCase cases[] = {
        {"matching totals", {entries, "#Orvacksum 4 156 4593\n"}, CKSUM_OK},
        {"blanks after the hash", {entries, "# \tOrvacksum\t4 156 4593\n"}, CKSUM_OK},
        {"numbers by strtol rules", {entries, "#Orvacksum +4 0156x 4593\r\n"}, CKSUM_OK},
        {"everything after it ignored",
         {entries, "#Orvacksum 4 156 4593 more\n", "\n", "0 0 nosuch 1 1\n"},
         CKSUM_OK},
        {"size total off by one", {entries, "#Orvacksum 5 156 4593\n"}, CKSUM_ERR_INVALID},
        {"key total off by one", {entries, "#Orvacksum 4 155 4593\n"}, CKSUM_ERR_INVALID},
        {"sum total off by one", {entries, "#Orvacksum 4 156 4594\n"}, CKSUM_ERR_INVALID},
        {"a number missing", {entries, "#Orvacksum 4 156\n"}, CKSUM_ERR_INVALID},
        {"another word", {entries, "#orvacksum 4 156 4593\n"}, CKSUM_ERR_INVALID},
        {"an entry taken out",
         {"0 0 fifo 51 1824\n0 4 link 6 2\n#Orvacksum 4 156 4593\n"},
         CKSUM_ERR_INVALID},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.what);
        WriteList(c.lines);
        EXPECT_EQ(Check(), c.result);
    }
}

TEST_F(CksumTest, RegularFilesVerifyThroughTheChecksumProgram) {
    WriteList({"@data", "@small", "@sub/inner"});
    ResetCksum();
    ASSERT_EQ(Check(), CKSUM_OK);
    // One run per regular file, with the appliance's options and the unresolved entry path.
    auto calls = CksumCalls();
    // One run for each of the three regular-file entries, in list order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/cksum", "-o", "3", Path("data")}));
    EXPECT_EQ(calls[2][3], Path("sub/inner"));
    // The temporary file is left with the last program output.
    EXPECT_EQ(ReadFile("/tmp/cksum.tmp").rfind(ProgramWords(Path("sub/inner")) + " ", 0), 0u);
}

TEST_F(CksumTest, ChangedByteFailsVerification) {
    WriteList({"@fifo", "@data"});
    ASSERT_EQ(Check(), CKSUM_OK);
    for (long offset : {0L, 42L, 99L}) {
        SCOPED_TRACE(offset);
        std::string data = ReadFile(Path("data"));
        // Flipping bit 0x20 changes the program's CRC of the whole file, so verification fails
        // whichever four bytes the sample covers. Flipping it back must restore success, showing
        // the check itself changed nothing.
        data[offset] ^= 0x20;
        ASSERT_TRUE(WriteFile(Path("data"), data));
        EXPECT_EQ(Check(), CKSUM_ERR_INVALID);
        data[offset] ^= 0x20;
        ASSERT_TRUE(WriteFile(Path("data"), data));
        EXPECT_EQ(Check(), CKSUM_OK);
    }
}

TEST_F(CksumTest, ShortFileIsSampledFromItsStart) {
    // "ab": position 0 whatever the key asks for, both bytes summed.
    WriteList({ProgramWords(Path("small")) + " small 2 195\n"});
    EXPECT_EQ(Check(), CKSUM_OK);
    WriteList({ProgramWords(Path("small")) + " small 5 195\n"});
    EXPECT_EQ(Check(), CKSUM_OK);
    WriteList({ProgramWords(Path("small")) + " small 2 194\n"});
    EXPECT_EQ(Check(), CKSUM_ERR_INVALID);
}

TEST_F(CksumTest, ProgramFailuresAreResultCodes) {
    struct Row {
        const char *what;
        const char *output;  // null: the program's normal output
        const char *status;  // null: exit status 0
        int result;
    };
    // A non-zero exit makes Finish fail and is a system-call error. Output with fewer than two
    // words, or with a CRC other than the listed one, fails verification.
    const Row rows[] = {
        {"non-zero exit status", nullptr, "1", CKSUM_ERR_SYSCALL},
        {"no output", "", nullptr, CKSUM_ERR_INVALID},
        {"one word", "2056468106\n", nullptr, CKSUM_ERR_INVALID},
        {"another CRC", "1 100 data\n", nullptr, CKSUM_ERR_INVALID},
    };
    WriteList({"@data"});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ResetCksum();
        // SetTool runs only for rows that change something. ResetCksum above has already restored
        // the normal answer.
        if (row.output != nullptr || row.status != nullptr) {
            box_->SetTool(kCksum, row.output != nullptr ? row.output : "",
                          row.status != nullptr ? atoi(row.status) : 0);
        }
        EXPECT_EQ(Check(), row.result);
    }
    ResetCksum();
    // Without execute permission the program cannot be started, giving CKSUM_ERR_SYSCALL.
    // Restoring 0755 must bring success back.
    ASSERT_EQ(chmod(kCksum, 0644), 0);
    EXPECT_EQ(Check(), CKSUM_ERR_SYSCALL) << "program that cannot be started";
    ASSERT_EQ(chmod(kCksum, 0755), 0);
    EXPECT_EQ(Check(), CKSUM_OK);
}

TEST_F(CksumTest, FullTemporaryDirectoryIsAWriteFailure) {
    WriteList({"@data"});
    const std::string fifo_dir = root_ + "/f";
    ASSERT_EQ(mkdir(fifo_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((fifo_dir + "/fifo").c_str(), 0644), 0);
    // A second directory whose list holds only a FIFO entry. It is verified once before /tmp is
    // shrunk.
    ASSERT_TRUE(WriteFile(fifo_dir + "/checksum.orva", "0 0 fifo 51 1824\n"));
    ASSERT_EQ(Check(), CKSUM_OK);
    // Emptied before measuring, so that writing output there afterwards needs blocks the shrunk
    // /tmp no longer has.
    ASSERT_TRUE(WriteFile("/tmp/cksum.tmp", ""));
    // The private /tmp shrinks to what it holds now, so that nothing more can be written
    // there, and grows back on every way out.
    struct statfs fs;
    ASSERT_EQ(statfs("/tmp", &fs), 0);
    // Bytes in use are blocks minus free blocks, times the block size. This becomes the new size
    // limit.
    const unsigned long used = (fs.f_blocks - fs.f_bfree) * fs.f_bsize;
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, ("size=" + std::to_string(used)).c_str()),
              0)
        << strerror(errno);
    struct GrowBack {
        // size=50% is the tmpfs default of half the memory. The destructor runs even when an
        // assertion returns early.
        ~GrowBack() { EXPECT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, "size=50%"), 0); }
    } grow_back;
    EXPECT_EQ(Check(), CKSUM_ERR_WRITE) << "the program's output";
    EXPECT_EQ(cksum_check_dir(fifo_dir.c_str()), CKSUM_ERR_SYSCALL) << "the fixed text of a FIFO";
}

TEST_F(CksumTest, PlantedTemporaryFileIsNeitherFollowedNorInTheWay) {
    WriteList({"@data"});
    std::string victim = root_ + "/outside/secret";
    const std::string dangling = root_ + "/outside/created";
    struct Row {
        const char *what;
        std::function<int()> plant;
        bool replaced;  // a regular file with the program's output lies there afterwards
    };
    // Each planted object must give way to a regular file holding the program's output. The victim
    // must still read "secret\n", and the dangling link's target must never be created.
    const Row rows[] = {
        {"symbolic link", [&] { return symlink(victim.c_str(), "/tmp/cksum.tmp"); }, true},
        {"dangling link", [&] { return symlink(dangling.c_str(), "/tmp/cksum.tmp"); }, true},
        {"FIFO", [] { return mkfifo("/tmp/cksum.tmp", 0666); }, true},
        {"directory",
         [] {
             return mkdir("/tmp/cksum.tmp", 0777) == 0 && WriteFile("/tmp/cksum.tmp/keep", "x")
                        ? 0
                        : -1;
         },
         true},
    };
    // The fixed name must be free before the first plant, or symlink, mkfifo and mkdir would fail
    // with EEXIST.
    unlink("/tmp/cksum.tmp");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.plant(), 0);
        EXPECT_EQ(Check(), CKSUM_OK);
        EXPECT_EQ(ReadFile(victim), "secret\n");
        EXPECT_NE(access(dangling.c_str(), F_OK), 0);
        struct stat st;
        ASSERT_EQ(lstat("/tmp/cksum.tmp", &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), row.replaced);
        if (row.replaced) {
            EXPECT_EQ(ReadFile("/tmp/cksum.tmp").rfind(ProgramWords(Path("data")) + " ", 0), 0u);
        }
        // Removed between rows so that the next plant finds the name free.
        ASSERT_EQ(system("rm -rf /tmp/cksum.tmp"), 0);
    }
    // No scratch file is left behind under a private name.
    EXPECT_EQ(system("ls /tmp | grep -q '^cksum.tmp.'"), 256);
    // A regular file left behind is rewritten from its start.
    ASSERT_TRUE(WriteFile("/tmp/cksum.tmp", std::string(1000, 'x')));
    EXPECT_EQ(Check(), CKSUM_OK);
    // 1000 bytes left in place shrink to the program's short output line, so the file was emptied
    // rather than partly overwritten.
    EXPECT_LT(ReadFile("/tmp/cksum.tmp").size(), 100u);
}

TEST_F(CksumTest, DirectoryArgumentAndListFile) {
    EXPECT_EQ(cksum_check_dir(nullptr), CKSUM_ERR_PARAM);
    EXPECT_EQ(cksum_check_dir(""), CKSUM_ERR_PARAM);
    // SetUp writes no checksum.orva, so the directory exists but its list cannot be opened.
    EXPECT_EQ(Check(), CKSUM_ERR_OPEN) << "no list";
    EXPECT_EQ(cksum_check_dir((root_ + "/nosuch").c_str()), CKSUM_ERR_OPEN);
}

TEST_F(CksumTest, PathsThatDoNotFitAreNotCut) {
    // "<dir>/checksum.orva" must fit 256 bytes: cut to 255 characters it would name
    // "<dir>/checksum.orv", which here holds a valid list.
    std::string deep = dir_;
    // dir_ is 23 characters. Ten steps, each adding a slash and 20 'd's, reach 233, and the last
    // step adds a slash and 8 'd's to reach 242. "<deep>/checksum.orva" is then 256 characters,
    // one more than fits with its NUL.
    while (deep.size() < 242) {
        size_t part = std::min<size_t>(20, 242 - deep.size() - 1);
        if (part == 0) part = 1;
        deep += '/';
        deep.append(part, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    ASSERT_EQ(deep.size(), 242u);
    ASSERT_EQ(mkfifo((deep + "/fifo").c_str(), 0644), 0);
    ASSERT_TRUE(WriteFile(deep + "/checksum.orv", "0 0 fifo 51 1824\n"));
    // The full name holds an entry for a missing file and the cut name a valid one. Only a refusal
    // to join yields CKSUM_ERR_OPEN here.
    ASSERT_TRUE(WriteFile(deep + "/checksum.orva", "0 0 nosuch 51 1824\n"));
    EXPECT_EQ(cksum_check_dir(deep.c_str()), CKSUM_ERR_OPEN);
    // So must "<dir>/<name>": cut to 255 characters this name would end in "fifo".
    size_t pad = 255 - 4 - (dir_.size() + 1);
    std::string name;
    for (size_t i = 0; i < pad / 2; ++i) name += "./";
    if (pad % 2 != 0) name += "/";
    name += "fifo";
    ASSERT_EQ((dir_ + "/" + name).size(), 255u);
    WriteList({"0 0 " + name + " 51 1824\n"});
    EXPECT_EQ(Check(), CKSUM_OK) << "fits exactly";
    // The name, now 233 characters, is still within the 255-character name field, so only the path
    // join can reject it.
    WriteList({"0 0 " + name + "zz 51 1824\n"});
    EXPECT_EQ(Check(), CKSUM_ERR_INVALID) << "one character too long";
}

TEST_F(CksumTest, ResolutionFailuresAreLogged) {
    const std::string prefix = "lib/cksum/cksum_check_dir.cc:";
    {
        WriteList({"0 0 ../outside/pipe 51 1824\n"});
        LogCapture log;
        EXPECT_EQ(Check(), CKSUM_ERR_INVALID);
        std::string text = log.Text();
        EXPECT_NE(text.find(prefix), std::string::npos) << text;
        EXPECT_NE(text.find(" Realpath is not compatible with input path"), std::string::npos)
            << text;
    }
    {
        WriteList({"0 0 nosuch 51 1824\n"});
        // The error state set here is what the log line must quote in brackets.
        OLIBCErrSet(0x0D00, "lib/core/x.cc", 7);
        LogCapture log;
        EXPECT_EQ(Check(), CKSUM_ERR_INVALID);
        std::string text = log.Text();
        EXPECT_NE(text.find(" Failed to get realpath[0x0D00 lib/core/x.cc:7]"), std::string::npos)
            << text;
        // The verifier sets no error state.
        EXPECT_EQ(OLIBCErrGet(), 0x0D00u);
    }
}

TEST_F(CksumTest, WrittenEntryVerifies) {
    for (const char *name : {"data", "small", "empty", "sub/inner"}) {
        SCOPED_TRACE(name);
        std::string path = Path(name);
        std::string list_dir = path.substr(0, path.rfind('/'));
        // A stale two-line list must be replaced by exactly one entry line.
        ASSERT_TRUE(WriteFile(list_dir + "/checksum.orva", "stale list\nwith two lines\n"));
        char before[PATH_MAX];
        // The writer runs the program from the file's directory, yet the caller's working
        // directory must be the same afterwards.
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        ASSERT_EQ(cksum_entry_write(path.c_str()), 0);
        char after[PATH_MAX];
        ASSERT_NE(getcwd(after, sizeof after), nullptr);
        EXPECT_STREQ(after, before);
        std::string list = ReadFile(list_dir + "/checksum.orva");
        std::string base = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(list.rfind(ProgramWords(path) + " " + base + " ", 0), 0u) << list;
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
        EXPECT_EQ(cksum_check_dir(list_dir.c_str()), CKSUM_OK) << list;
    }
    // The program was given the base name, inside the file's directory.
    auto calls = CksumCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/cksum", "-o", "3", "data"}));
}

TEST_F(CksumTest, WrittenEntryOfARelativePath) {
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // From root_, the relative path "d/data" names the fixture's file. Its list must land in d, so
    // Check on dir_ verifies it.
    ASSERT_EQ(chdir(root_.c_str()), 0);
    EXPECT_EQ(cksum_entry_write("d/data"), 0);
    EXPECT_EQ(Check(), CKSUM_OK);
    ASSERT_EQ(chdir(before), 0);
}

TEST_F(CksumTest, EntryWriteFailuresAreLoggedAndLeaveTheDirectory) {
    const std::string prefix = "lib/cksum/cksum_entry_write.cc:";
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    std::string victim = root_ + "/outside/secret";
    struct Row {
        const char *what;
        std::string path;
        const char *status;  // exit status of the program, or null
        bool plant_link;     // "checksum.orva" is a symbolic link to the victim
        std::string message;
    };
    // Every row must fail, log its message, and leave both the working directory and the victim's
    // content unchanged, even after a failed chdir.
    const Row rows[] = {
        {"missing file", Path("nosuch"), nullptr, false, " " + Path("nosuch") + " not exists!"},
        {"missing directory", root_ + "/nodir/f", nullptr, false, " Failed to chdir ["},
        {"failing program", Path("data"), "2", false,
         " Failed to calculate checksum of " + Path("data")},
        {"planted list link", Path("data"), nullptr, true, " Failed to open file " + dir_},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ResetCksum();
        if (row.status != nullptr) box_->SetTool(kCksum, "", atoi(row.status));
        // Any list left by an earlier row is removed, so only the planted link, if there is one,
        // lies at the name.
        unlink(Path("checksum.orva").c_str());
        if (row.plant_link) {
            ASSERT_EQ(symlink(victim.c_str(), Path("checksum.orva").c_str()), 0);
        }
        LogCapture log;
        EXPECT_EQ(cksum_entry_write(row.path.c_str()), -1);
        std::string text = log.Text();
        EXPECT_NE(text.find(prefix), std::string::npos) << text;
        EXPECT_NE(text.find(row.message), std::string::npos) << text;
        char after[PATH_MAX];
        ASSERT_NE(getcwd(after, sizeof after), nullptr);
        EXPECT_STREQ(after, before);
        EXPECT_EQ(ReadFile(victim), "secret\n");
    }
    EXPECT_EQ(cksum_entry_write(nullptr), -1);
}

// The bytes of the file "data": 3, 10, 17, ...
constexpr long DataSum(long position) {
    long sum = 0;
    for (long i = position; i < position + 4; ++i) sum += (7 * i + 3) % 256;
    return sum;
}

TEST_F(CksumTest, SamplesOfEachKindOfFile) {
    struct Row {
        const char *name;
        long key;
        int result;
        long position;
        long sum;
        long size;
    };
    // Fixed kinds ignore the key. Key 197 gives position 97, which is not below 100 - 3, so it
    // moves back four bytes to 93. Key 96 gives -4, which is CKSUM_ERR_KEY. For "sub", the large
    // key leaves a non-negative position and the open succeeds, but reading a directory fails.
    const Row rows[] = {
        {"fifo", 1000, CKSUM_OK, 51, 1824, 0},
        {"null", -1, CKSUM_OK, 130, 1814, 0},
        {"blk", 5, CKSUM_OK, 117, 2552, 0},
        {"empty", 77, CKSUM_OK, 0, 2767, 0},
        {"small", 2, CKSUM_OK, 0, 'a' + 'b', 2},
        {"small", -1, CKSUM_OK, 0, 'a' + 'b', 2},
        {"data", 100, CKSUM_OK, 0, DataSum(0), 100},
        {"data", 150, CKSUM_OK, 50, DataSum(50), 100},
        {"data", 196, CKSUM_OK, 96, DataSum(96), 100},
        // Positions too near the end move back four bytes.
        {"data", 197, CKSUM_OK, 93, DataSum(93), 100},
        {"data", 199, CKSUM_OK, 95, DataSum(95), 100},
        {"data", 96, CKSUM_ERR_KEY, 0, 0, 0},
        {"link", 4 + 3, CKSUM_OK, 3, 3, 4},
        {"link", 3, CKSUM_ERR_KEY, 0, 0, 0},
        {"nosuch", 10, CKSUM_ERR_STAT, 0, 0, 0},
        {"sub", 1 << 20, CKSUM_ERR_READ, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.key));
        long key = row.key;
        long sum = -7;
        long size = -7;
        ASSERT_EQ(cksum_sample_get(Path(row.name).c_str(), &key, &sum, &size), row.result);
        // On failure all three outputs must be untouched: cksum_sample_get stores them only on
        // success.
        if (row.result != CKSUM_OK) {
            EXPECT_EQ(key, row.key);
            EXPECT_EQ(sum, -7);
            EXPECT_EQ(size, -7);
            continue;
        }
        EXPECT_EQ(key, row.position);
        EXPECT_EQ(sum, row.sum);
        EXPECT_EQ(size, row.size);
    }
}

// For each size, key position + size must give back the same position and sum. Every byte is 'z',
// so the sum is 'z' times the bytes read, at most four.
TEST_F(CksumTest, ChosenPositionComesBackFromItsKey) {
    // Every size around the four-byte window, many chosen positions each.
    for (int file_size = 1; file_size <= 12; ++file_size) {
        std::string path = Path("sized");
        ASSERT_TRUE(WriteFile(path, std::string(static_cast<size_t>(file_size), 'z')));
        for (int round = 0; round < 50; ++round) {
            long position = -1;
            long sum = 0;
            long size = 0;
            ASSERT_EQ(cksum_sample_get(path.c_str(), &position, &sum, &size), CKSUM_OK);
            ASSERT_EQ(size, file_size);
            ASSERT_GE(position, 0);
            // For sizes up to 4 this allows only position 0. For size 12 the largest position is
            // 8.
            ASSERT_LE(position + 4, std::max(file_size, 4)) << file_size;
            long key = position + size;
            long again_sum = 0;
            long again_size = 0;
            ASSERT_EQ(cksum_sample_get(path.c_str(), &key, &again_sum, &again_size), CKSUM_OK);
            EXPECT_EQ(key, position) << file_size;
            EXPECT_EQ(again_sum, sum);
            EXPECT_EQ(sum, 'z' * std::min(file_size, 4));
        }
    }
    long key = 0;
    long sum = 0;
    long size = 0;
    EXPECT_EQ(cksum_sample_get(nullptr, &key, &sum, &size), CKSUM_ERR_PARAM);
}

}  // namespace
