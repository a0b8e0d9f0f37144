/*
 * Runs the key-value API against real files in a fresh temporary directory per test, which SetUp
 * creates and TearDown removes with everything the tests added. Most tests are tables of cases
 * under SCOPED_TRACE, checking return values, file contents and the error code. The error code is
 * reset with OLIBCErrSet(0, nullptr, 0) before each call whose code is checked. Rewrites are also
 * checked through Leftovers, which must show no temporary file afterwards. Tests that need failing
 * writes, failing renames or foreign owners require root, and run in a forked child with a private
 * tmpfs or fail outright.
 */
#include "lib/core/key_value.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/error.h"

namespace {

// Copies the list's strings into a vector so EXPECT_EQ can compare and print them.
std::vector<std::string> Items(const SzList *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) out.emplace_back(list->items[i]);
    return out;
}

class KeyValueFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/settings.conf";
        // Clears the error code, so a code left by an earlier test cannot satisfy an Err() check
        // here.
        OLIBCErrSet(0, nullptr, 0);
    }
    void TearDown() override {
        // A recursive removal is needed because tests leave FIFOs, subdirectories, symlinks and
        // extra files in the directory.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Opened in binary mode and truncated, so embedded NUL and CR bytes land exactly as given. An
    // empty path means the settings file.
    void Write(const std::string &content, const std::string &path = "") {
        std::ofstream out(path.empty() ? path_ : path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Read(const std::string &path = "") {
        std::ifstream in(path.empty() ? path_ : path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Names in the directory other than the settings file: temporary files left behind.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "settings.conf") names.push_back(n);
        }
        closedir(d);
        return names;
    }
    // Returns the code the library last recorded.
    uint32_t Err() const { return OLIBCErrGet(); }

    std::string dir_;
    std::string path_;
};

// ---- reading one key

TEST_F(KeyValueFile, GetKeyValueTrimsAndUnquotes) {
    // want is the return value: the value's length plus one, 0 for an absent key, or -1.
    struct Case {
        const char *content;
        const char *key;
        int want;
        const char *value;  // null: the buffer must be untouched
    } const cases[] = {
        {"key=\"abc\"\n", "key", 4, "abc"},
        {"  key  =  abc  \n", "key", 4, "abc"},
        {"\t\"key\" = \"abc\"\n", "key", 4, "abc"},
        {"key=a=b\n", "key", 4, "a=b"},
        {"key=\"\"\n", "key", 1, ""},
        {"key=   \n", "key", 1, ""},
        {"key=\n", "key", 0, nullptr},
        {"key=", "key", 0, nullptr},
        {"key\n", "key", 0, nullptr},
        {"a=1\nkey=v", "key", 2, "v"},
        {"key=v\r\n", "key", 2, "v"},
        {"key=1\nkey=2\n", "key", 2, "1"},
        {"#key=1\n;key=2\nkey=3\n", "key", 2, "3"},
        {" #key=1\n", "#key", 2, "1"},
        {"=key=1\n", "key", 2, "1"},
        {"[section]\nkey=1\n", "key", 2, "1"},
        {"Key=1\n", "key", 0, nullptr},
        {"keys=1\n", "key", 0, nullptr},
        {"=\n\"\"\n\"\n====\n", "key", 0, nullptr},
        {"", "key", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        Write(c.content);
        // The buffer is preset so the cases that return 0 can show it was never written. Per the
        // table, "key=" with nothing after it counts as absent. "key=   " and key="" return 1, an
        // empty value.
        char buf[64] = "untouched";
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), c.key, buf, sizeof buf, 0), c.want);
        EXPECT_STREQ(buf, c.value != nullptr ? c.value : "untouched");
        if (c.want == 0) {
            EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_KEY_NOT_FOUND));
        }
    }
}

TEST_F(KeyValueFile, GetKeyValueKeepsNulBytesOutOfTheValue) {
    // The length 14 is given so the string keeps its NUL byte. The value ends at the NUL, so 3 is
    // "ab" plus one, and the next line is still found.
    Write(std::string("key=ab\0cd\nx=1\n", 14));
    char buf[16];
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "x", buf, sizeof buf, 0), 2);
}

TEST_F(KeyValueFile, GetKeyValueLastMatch) {
    // With OLIBC_KV_LAST_MATCH the second line wins: "22" gives 3.
    Write("key=1\nkey=22\n");
    char buf[8];
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", buf, sizeof buf, OLIBC_KV_LAST_MATCH), 3);
    EXPECT_STREQ(buf, "22");
}

TEST_F(KeyValueFile, GetKeyValueBufferSizes) {
    Write("key=123456789\n");
    char buf[16] = "untouched";
    // A 9-character value needs 10 bytes. Size 9 fails with OERR_BUFFER_SMALL and leaves the
    // buffer as it was. Size 10 copies it and returns 10.
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", buf, 9, 0), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_BUFFER_SMALL));
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", buf, 10, 0), 10);
    EXPECT_STREQ(buf, "123456789");
    Write("key=abc\n");
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0), 4);
}

TEST_F(KeyValueFile, GetKeyValueOfAnOverlongLine) {
    // A 100000-byte value, far beyond the 1023-byte pieces of OLIBCFileReadLines, is still read
    // whole: 100000 + 1 = 100001. The final "b=2", which has no newline, is still found after it,
    // and "2" fits the 4-byte buffer.
    const std::string value(100000, 'v');
    Write("a=1\nkey=" + value + "\nb=2");
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0), 100001);
    std::vector<char> buf(100001);
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "key", buf.data(), 100001, 0), 100001);
    EXPECT_EQ(std::string(buf.data()), value);
    char small[4];
    EXPECT_EQ(OLIBCFileGetKeyValue(path_.c_str(), "b", small, sizeof small, 0), 2);
}

TEST_F(KeyValueFile, GetKeyValueFailures) {
    Write("key=1\n");
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir_ + "/missing";
    char buf[8];
    struct Case {
        const char *what;
        const char *path;
        const char *key;
        char *buf;
        int size;
        int flags;
        uint32_t code;
    } const cases[] = {
        {"null path", nullptr, "key", buf, 8, 0, OERR_PARAM},
        {"null key", path_.c_str(), nullptr, buf, 8, 0, OERR_PARAM},
        {"null buffer with a size", path_.c_str(), "key", nullptr, 8, 0, OERR_PARAM},
        {"negative flags", path_.c_str(), "key", buf, 8, -1, OERR_PARAM},
        {"missing file", missing.c_str(), "key", buf, 8, 0, OERR_OPEN},
        {"directory", dir_.c_str(), "key", buf, 8, 0, OERR_OPEN},
        {"fifo", fifo.c_str(), "key", buf, 8, 0, OERR_OPEN},
        {"buffer of size 0", path_.c_str(), "key", buf, 0, 0, OERR_BUFFER_SMALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null buffer of size 0 is not taken as a measuring call: it fails with
        // OERR_BUFFER_SMALL. A directory and a FIFO both fail to open.
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(Err(), c.code);
    }
}

TEST(FileLineKeyMatch, TellsWhetherALineDefinesTheKey) {
    struct Case {
        const char *line;
        const char *key;
        int want;
    } const cases[] = {
        {"key=1", "key", 1},  {" key =1", "key", 1},  {"\"key\"=1", "key", 1},
        {"key", "key", 1},    {"=key=1", "key", 1},   {"#key=1", "key", 0},
        {";key=1", "key", 0}, {" #key=1", "#key", 1}, {"key2=1", "key", 0},
        {"", "key", 0},       {"===", "key", 0},      {"k ey=1", "key", 0},
    };
    // A bare "key" counts as defining it, and a leading "=" is skipped. "#" or ";" makes a comment
    // only in the first column, so " #key" defines "#key". An inner space, as in "k ey", is not
    // trimmed away.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string line(c.line);
        EXPECT_EQ(OLIBCFileLineKeyMatch(line.data(), c.key), c.want);
    }
    // This must be a writable array, because a match overwrites the first "=" with NUL.
    char line[] = "key=value";
    EXPECT_EQ(OLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "key");  // the "=" was overwritten
    OLIBCErrSet(0, nullptr, 0);
    // 0 is also the result for a null line, so only the OERR_PARAM code tells it apart from "no
    // match".
    EXPECT_EQ(OLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

TEST_F(KeyValueFile, CheckKeyValueComparesIgnoringCase) {
    Write("runha=YES\nsupport_ha=no\n");
    EXPECT_EQ(OLIBCFileCheckKeyValue(path_.c_str(), "runha", "yes", 0), 1);
    EXPECT_EQ(OLIBCFileCheckKeyValue(path_.c_str(), "support_ha", "yes", 0), 0);
    // dflt (7) is returned only for a key absent from a readable file. A missing file gives 0 with
    // OERR_OPEN instead.
    EXPECT_EQ(OLIBCFileCheckKeyValue(path_.c_str(), "runccc", "yes", 7), 7);
    EXPECT_EQ(OLIBCFileCheckKeyValue((dir_ + "/missing").c_str(), "runha", "yes", 7), 0);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
    OLIBCErrSet(0, nullptr, 0);
    // A null expected value also gives 0, here with OERR_PARAM.
    EXPECT_EQ(OLIBCFileCheckKeyValue(path_.c_str(), "runha", nullptr, 7), 0);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_PARAM));
}

// ---- setting one key

TEST_F(KeyValueFile, SetKeyValueRewritesLines) {
    // From the table: later duplicates of the key are dropped. The key's spelling up to "=" is
    // kept (" key =new"), but the old value's spacing is not. A last line without a newline gets
    // one before an appended key. Other CRLF lines stay byte for byte, while the rewritten line
    // takes the format's "\n".
    struct Case {
        const char *before;
        const char *key;
        const char *format;
        const char *after;
    } const cases[] = {
        {"a=1\nkey=old\nb=2\n", "key", nullptr, "a=1\nkey=new\nb=2\n"},
        {"key=1\nx=2\nkey=2\n", "key", nullptr, "key=new\nx=2\n"},
        {" key = old\n", "key", nullptr, " key =new\n"},
        {"\"key\"=old\n", "key", nullptr, "\"key\"=new\n"},
        {"a=1\n", "key", nullptr, "a=1\nkey=new\n"},
        {"a=1", "key", nullptr, "a=1\nkey=new\n"},
        {"", "key", nullptr, "key=new\n"},
        {"a=1\n", "key", "%s=\"%s\"\n", "a=1\nkey=\"new\"\n"},
        {"#key=1\n;key=2\n", "key", nullptr, "#key=1\n;key=2\nkey=new\n"},
        {"a=1\r\nkey=old\r\n", "key", nullptr, "a=1\r\nkey=new\n"},
        {"key=old", "key", nullptr, "key=new\n"},
        // A bare key line, and a key after a leading "=", become ordinary key lines.
        {"key\nb=2\n", "key", nullptr, "key=new\nb=2\n"},
        {"=key=old\n", "key", nullptr, "key=new\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        Write(c.before);
        EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), c.key, "new", c.format), 1);
        EXPECT_EQ(Read(), c.after);
        // Every case must leave no temporary file behind.
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(KeyValueFile, SetKeyValueCopiesOtherLinesByteForByte) {
    // The explicit 6 keeps the NUL in "x=a\0b\n". That NUL, a 5000-byte line and an empty line
    // must all pass through unchanged, with only the key line rewritten.
    const std::string odd = std::string("x=a\0b\n", 6) + std::string(5000, 'l') + "\n\n";
    Write(odd + "key=1\n");
    EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), "key", "2", nullptr), 1);
    EXPECT_EQ(Read(), odd + "key=2\n");
}

TEST_F(KeyValueFile, SetKeyValueCreatesAMissingFile) {
    EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), "key", "value", nullptr), 1);
    EXPECT_EQ(Read(), "key=value\n");
    EXPECT_TRUE(Leftovers().empty());
    OLIBCErrSet(0, nullptr, 0);
    // A missing file is written directly. A missing parent directory makes the call fail with
    // OERR_OPEN.
    EXPECT_EQ(OLIBCFileSetKeyValue((dir_ + "/no/such").c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
}

TEST_F(KeyValueFile, SetKeyValueKeepsOwnerGroupAndMode) {
    // FAIL instead of a skip, so a run without root shows as failed.
    if (geteuid() != 0) FAIL() << "this test needs root to give the file another owner";
    Write("key=1\n");
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    // 02640 includes the setgid bit, so the 07777 mask below also checks that special bits survive
    // the rename.
    ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), "key", "2", nullptr), 1);
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced by rename, not written in place
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(after.st_mode & 07777, 02640u);
    EXPECT_EQ(Read(), "key=2\n");
}

TEST_F(KeyValueFile, SetKeyValueNeverReplacesWhatItCannotRead) {
    // A directory and a FIFO stand in for files that exist but cannot be read as lines.
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each must fail with OERR_OPEN. Afterwards both are still a directory and a FIFO, and they
    // are the only extra names, so no temporary file was left.
    for (const std::string &p : {sub, fifo}) {
        SCOPED_TRACE(p);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileSetKeyValue(p.c_str(), "key", "v", nullptr), -1);
        EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
    }
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Leftovers(), (std::vector<std::string>{"fifo", "sub"}));
}

TEST_F(KeyValueFile, SetKeyValueParameterAndPathFailures) {
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(OLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), "k", nullptr, nullptr), -1);
    // A path too long for the temporary name fails before anything is written.
    std::string longpath = dir_ + "/" + std::string(200, 'd');
    while (longpath.size() < 4092) longpath += "/" + std::string(200, 'd');
    // The path exceeds 4092 bytes in 200-byte components that were never created. Only the
    // OERR_OPEN code is checked.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileSetKeyValue(longpath.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
}

// Runs body in a forked child with a private mount namespace and a small tmpfs mounted on
// dir, where writes and renames can be made to fail for real.
void RunOnTinyTmpfs(const std::string &dir, const std::function<void()> &body) {
    // Flushes stdio before fork, so buffered output is not written a second time by the child.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        // The new mount namespace is made recursively private, so the 64 KiB tmpfs mounted over
        // dir stays invisible to the parent. While mounted, it hides the parent's files in that
        // directory.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            fprintf(stderr, "cannot mount a private tmpfs (%s): this test needs root\n",
                    strerror(errno));
            // Exit code 2 means only that the setup failed. The parent reports it as needing root,
            // not as a test failure.
            _exit(2);
        }
        // A failing ASSERT inside body returns only from the lambda. HasFailure then sets exit
        // code 1, and _exit skips the child's atexit handlers and gtest teardown.
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "test child died, status " << status;
    // Setup failure (2) must be told apart from assertion failures (1), whose messages the child
    // has already printed.
    ASSERT_NE(WEXITSTATUS(status), 2) << "no private mount namespace: this test needs root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures reported by the test child above";
}

TEST_F(KeyValueFile, SetKeyValueFailingWriteLeavesTheFileAsItWas) {
    RunOnTinyTmpfs(dir_, [this] {
        Write("a=1\nkey=old\n");
        // Fill the filesystem, so that the temporary copy cannot be written out.
        const std::string filler = dir_ + "/filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // Writes 4096-byte blocks until a write fails because the 64 KiB tmpfs is full. The
        // 100000-byte value then cannot be written into the temporary copy.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        const std::string big(100000, 'v');
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), "key", big.c_str(), nullptr), -1);
        EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_WRITE));
        EXPECT_EQ(Read(), "a=1\nkey=old\n");
        // The original must be unchanged, and only the filler may remain, so the partial temporary
        // file was removed.
        EXPECT_EQ(Leftovers(), (std::vector<std::string>{"filler"}));
        // A missing file that cannot be written completely is not left half-written.
        const std::string fresh = dir_ + "/fresh";
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileSetKeyValue(fresh.c_str(), "key", big.c_str(), nullptr), -1);
        EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_WRITE));
        // The fresh file must not exist at all after the failed direct write.
        EXPECT_NE(access(fresh.c_str(), F_OK), 0);
    });
}

TEST_F(KeyValueFile, SetKeyValueFailingRenameLeavesNoTemporaryFile) {
    RunOnTinyTmpfs(dir_, [this] {
        // A file that is a mount point cannot be renamed over (EBUSY).
        Write("key=old\n");
        const std::string source = dir_ + "/source";
        Write("key=bound\n", source);
        // Bind-mounts source over the settings file, so the final rename fails and the call
        // reports OERR_RENAME.
        ASSERT_EQ(mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr), -1);
        EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_RENAME));
        EXPECT_EQ(Read(), "key=bound\n");
        // Leftovers excludes settings.conf, so only "source" may remain. The temporary file is
        // gone.
        EXPECT_EQ(Leftovers(), (std::vector<std::string>{"source"}));
    });
}

// ---- sections, keys, lines, names, directories

TEST_F(KeyValueFile, EnumSectionListsHeaders) {
    // " [indented]" is skipped because "[" must be in the first column, and "[open" is skipped for
    // lacking "]". "[trailing]  \t" counts despite the white space after "]". "[in]side]" keeps
    // its inner "]". "[]" gives an empty name, and "[last]" counts without a newline: 5 in all.
    Write("[first]\n [indented]\n[trailing]  \t\n[in]side]\nkey=[x]\n[open\n[]\n[last]");
    SzList *list = OLIBCSzListAlloc(0);
    EXPECT_EQ(OLIBCFileEnumSection(path_.c_str(), &list), 5);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"first", "trailing", "in]side", "", "last"}));
    OLIBCSzListFree(list);
}

TEST_F(KeyValueFile, EnumSectionStopsAtAnOverlongHeader) {
    // The 1100-byte header makes the call return -1. "a", appended before it, stays in the list,
    // and "[b]" is never reached.
    Write("[a]\n[" + std::string(1100, 'x') + "]\n[b]\n");
    SzList *list = OLIBCSzListAlloc(0);
    EXPECT_EQ(OLIBCFileEnumSection(path_.c_str(), &list), -1);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a"}));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileEnumSection(dir_.c_str(), &list), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
    OLIBCSzListFree(list);
}

TEST_F(KeyValueFile, GetKeysStoresEveryPairLastWinning) {
    Write("a=1\n# c=9\nb = \"two\"\na=3\nnoseparator\n=x\n");
    SzHash *hash = OLIBCSzHashAlloc(0);
    // "# c=9" is a comment and "noseparator" has no separator, so neither is stored. "a" occurs
    // twice but counts once, so the result is 2.
    EXPECT_EQ(OLIBCFileGetKeys(path_.c_str(), nullptr, &hash, "="), 2);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "a"), "3");
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "b"), "two");
    // "=x": the first non-empty piece is the key, and no separator follows it.
    EXPECT_EQ(OLIBCSzHashGetValue(hash, "x"), nullptr);
    EXPECT_EQ(OLIBCSzHashGetValue(hash, "c"), nullptr);
    OLIBCSzHashFree(hash);
}

TEST_F(KeyValueFile, GetKeysOfWantedKeysFirstWinning) {
    // Only wanted keys are stored, and the first occurrence wins (a:1). "z" never occurs, so the
    // count is 2.
    Write("a:1\nb:2\na:3\nc:4\n");
    SzList *wanted = OLIBCSzListAlloc(0);
    ASSERT_GE(OLIBCSzListPush(&wanted, "a"), 0);
    ASSERT_GE(OLIBCSzListPush(&wanted, "c"), 0);
    ASSERT_GE(OLIBCSzListPush(&wanted, "z"), 0);
    SzHash *hash = OLIBCSzHashAlloc(0);
    EXPECT_EQ(OLIBCFileGetKeys(path_.c_str(), wanted, &hash, ":"), 2);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "a"), "1");
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "c"), "4");
    EXPECT_EQ(OLIBCSzHashGetValue(hash, "b"), nullptr);
    EXPECT_EQ(wanted->count, 3);  // the caller's list is not consumed
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileGetKeys(path_.c_str(), wanted, &hash, nullptr), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(OLIBCFileGetKeys((dir_ + "/missing").c_str(), wanted, &hash, "="), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
    OLIBCSzHashFree(hash);
    OLIBCSzListFree(wanted);
}

TEST_F(KeyValueFile, ReadLinesSplitsLongLines) {
    const std::string longline(2000, 'x');
    Write("one\n" + longline + "\nlast");
    SzList *list = OLIBCSzListAlloc(0);
    // Success returns 0, not the line count. The 2000-byte line comes in a 1023-byte piece without
    // a newline, then the remaining 977 bytes with it. "last" keeps its lack of a newline.
    EXPECT_EQ(OLIBCFileReadLines(path_.c_str(), &list), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"one\n", std::string(1023, 'x'),
                                                     std::string(977, 'x') + "\n", "last"}));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileReadLines(dir_.c_str(), &list), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
    EXPECT_EQ(OLIBCFileReadLines(path_.c_str(), nullptr), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCSzListFree(list);
}

TEST(FileLineMatch, MatchesSubstringPrefixSuffixAndCase) {
    struct Case {
        const char *name;
        const char *pattern;
        int flags;
        int want;
    } const cases[] = {
        {"package.spk", "age", 0, 1},
        {"package.spk", "xyz", 0, 0},
        {"package.spk", "pack", OLIBC_MATCH_PREFIX, 1},
        {"package.spk", "age", OLIBC_MATCH_PREFIX, 0},
        {"package.spk", ".spk", OLIBC_MATCH_SUFFIX, 1},
        {"package.spk\n", ".spk", OLIBC_MATCH_SUFFIX, 1},
        {"package.spk\n", "spk\n", OLIBC_MATCH_SUFFIX, 0},
        {"spk", ".spk", OLIBC_MATCH_SUFFIX, 0},
        {"Package.SPK", ".spk", OLIBC_MATCH_SUFFIX, 0},
        {"Package.SPK", ".spk", OLIBC_MATCH_SUFFIX | OLIBC_MATCH_CASE, 1},
        {"stra\xc3\x9f"
         "e",
         "SS", OLIBC_MATCH_CASE, 1},
        {"#comment", "comment", 0, 0},
        {";comment", "", 0, 0},
        {"any", "", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
        EXPECT_EQ(OLIBCFileLineMatch(c.name, c.pattern, c.flags), c.want);
    }
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileLineMatch("a", nullptr, 0), 0);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Negative flags are rejected with 0.
    EXPECT_EQ(OLIBCFileLineMatch("a", "a", -1), 0);
}

TEST_F(KeyValueFile, EnumDirFiltersByKindAndName) {
    // "link" points at a directory and counts as one. "dangling" cannot be stat'ed. The FIFO is
    // neither kind, so it is missing even with flags 0.
    for (const char *d : {"d1.spk", "d2"}) ASSERT_EQ(mkdir((dir_ + "/" + d).c_str(), 0755), 0);
    for (const char *f : {"f1.spk", "f2"}) Write("", dir_ + "/" + f);
    ASSERT_EQ(symlink("d2", (dir_ + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char *pattern;
        int flags;
        std::vector<std::string> want;
    } const cases[] = {
        {nullptr, 0, {"d1.spk", "d2", "f1.spk", "f2", "link"}},
        {nullptr, OLIBC_ENUM_DIR, {"d1.spk", "d2", "link"}},
        {nullptr, OLIBC_ENUM_REG, {"f1.spk", "f2"}},
        {".spk", OLIBC_ENUM_REG | OLIBC_MATCH_SUFFIX, {"f1.spk"}},
        {"D", OLIBC_MATCH_PREFIX | OLIBC_MATCH_CASE, {"d1.spk", "d2", "dangling"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        SzList *list = OLIBCSzListAlloc(0);
        const int n = OLIBCFileEnumDir(dir_.c_str(), c.pattern, &list, c.flags);
        std::vector<std::string> got = Items(list);
        // Sorted, since readdir returns names in no fixed order.
        std::sort(got.begin(), got.end());
        // "dangling" cannot be stat'ed and never shows.
        std::vector<std::string> want = c.want;
        want.erase(std::remove(want.begin(), want.end(), "dangling"), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(n, static_cast<int>(want.size()));
        OLIBCSzListFree(list);
    }
    SzList *list = OLIBCSzListAlloc(0);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileEnumDir((dir_ + "/missing").c_str(), nullptr, &list, 0), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_OPEN));
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(Err(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(OLIBCFileEnumDir(dir_.c_str(), nullptr, &list, -1), -1);
    OLIBCSzListFree(list);
}

TEST_F(KeyValueFile, GetPairAndSetKeys) {
    // "bad" and "=empty" are not stored, "a" ends as the later "3", and the quotes around "2" are
    // stripped: 2 entries.
    Write("# comment\na = 1\nb=\"2\"\nbad\n=empty\na=3\n");
    SzHash *hash = OLIBCSzHashAlloc(0);
    EXPECT_EQ(OLIBCFileGetPair(path_.c_str(), &hash), 2);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "a"), "3");
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "b"), "2");
    ASSERT_GE(OLIBCSzHashSetValue(&hash, "a", "10"), 0);
    ASSERT_GE(OLIBCSzHashSetValue(&hash, "c", "30"), 0);
    // " a = 1" keeps its key spelling and becomes "a =10". "a=3" is a later duplicate and is
    // dropped. The last line written, "x=9\n", ended with a newline, so "c=30\n" is appended with
    // no extra newline.
    Write("# comment\na = 1\nb=2\nx=9\na=3");
    EXPECT_EQ(OLIBCFileSetKeys(path_.c_str(), hash, nullptr, nullptr), 1);
    // b is rewritten too, with the value it already had; c is appended.
    EXPECT_EQ(Read(), "# comment\na =10\nb=2\nx=9\nc=30\n");
    EXPECT_TRUE(Leftovers().empty());
    const std::string fresh = dir_ + "/fresh";
    // The missing file is created from every entry in hash slot order, which is not fixed, so only
    // the presence of each line is checked.
    EXPECT_EQ(OLIBCFileSetKeys(fresh.c_str(), hash, nullptr, "%s=\"%s\"\n"), 1);
    std::string content = Read(fresh);
    EXPECT_NE(content.find("a=\"10\"\n"), std::string::npos);
    EXPECT_NE(content.find("c=\"30\"\n"), std::string::npos);
    OLIBCSzHashFree(hash);
}

}  // namespace
