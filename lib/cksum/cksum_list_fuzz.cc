// Fuzzes the checksum-list reader: any list text must end in one of the result codes, and the
// checksum program must never be run on a file outside the directory being verified (it runs
// before the file is sampled, so a file read outside would show there first).
//
// The target runs on the private test platform (cksum_test_platform.h): it needs root, and
// its corpus directories must not lie under /tmp, which the platform replaces.
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "lib/cksum/cksum.h"
#include "lib/cksum/cksum_test_platform.h"

namespace {

const char kDir[] = "/tmp/fuzz/d";

void Die(const std::string &what) {
    fprintf(stderr, "cksum_list_fuzz: %s\n", what.c_str());
    abort();
}

void Check(bool ok, const std::string &what) {
    if (!ok) Die(cksum_testing::Errno(what));
}

// The directory holds one file of every kind the format knows, links that stay inside and
// links that leave; beside it lie a directory with files and a sibling whose name begins
// with the directory's name.
void MakeTree() {
    using cksum_testing::WriteFile;
    for (const char *d :
         {"/tmp/fuzz", "/tmp/fuzz/d", "/tmp/fuzz/d/sub", "/tmp/fuzz/out", "/tmp/fuzz/dx"}) {
        Check(mkdir(d, 0755) == 0, d);
    }
    Check(WriteFile("/tmp/fuzz/d/f", "hello"), "f");
    Check(WriteFile("/tmp/fuzz/d/e", ""), "e");
    Check(WriteFile("/tmp/fuzz/d/s", "ab"), "s");
    Check(WriteFile("/tmp/fuzz/d/sub/g", "inner\n"), "sub/g");
    Check(mkfifo("/tmp/fuzz/d/p", 0644) == 0, "p");
    Check(mknod("/tmp/fuzz/d/c", S_IFCHR | 0644, makedev(1, 3)) == 0, "c");
    Check(mknod("/tmp/fuzz/d/b", S_IFBLK | 0644, makedev(7, 0)) == 0, "b");
    Check(symlink("f", "/tmp/fuzz/d/l") == 0, "l");
    Check(symlink("sub", "/tmp/fuzz/d/ls") == 0, "ls");
    Check(symlink("../out/x", "/tmp/fuzz/d/o") == 0, "o");
    Check(symlink("../out", "/tmp/fuzz/d/od") == 0, "od");
    Check(symlink("/tmp/fuzz/out/x", "/tmp/fuzz/d/oa") == 0, "oa");
    Check(WriteFile("/tmp/fuzz/out/x", "hello"), "out/x");
    Check(mkfifo("/tmp/fuzz/out/p", 0644) == 0, "out/p");
    Check(WriteFile("/tmp/fuzz/dx/f", "hello"), "dx/f");
}

bool Inside(const std::string &path) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) return true;  // nothing there to read
    std::string r = real;
    return r == kDir || r.rfind(std::string(kDir) + "/", 0) == 0;
}

bool IsResultCode(int rc) {
    switch (rc) {
        case CKSUM_OK:
        case CKSUM_ERR_OPEN:
        case CKSUM_ERR_READ:
        case CKSUM_ERR_WRITE:
        case CKSUM_ERR_SEEK:
        case CKSUM_ERR_STAT:
        case CKSUM_ERR_PARAM:
        case CKSUM_ERR_KEY:
        case CKSUM_ERR_INVALID:
        case CKSUM_ERR_SYSCALL:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string missing = cksum_testing::EnterTestPlatform();
    if (!missing.empty()) Die("cannot run: " + missing);
    MakeTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string list(reinterpret_cast<const char *>(data), size);
    if (!cksum_testing::WriteFile("/tmp/fuzz/d/checksum.orva", list)) Die("cannot write the list");
    cksum_testing::ResetStandIn();
    int rc = cksum_check_dir(kDir);
    if (!IsResultCode(rc)) Die("unexpected result " + std::to_string(rc));
    for (const auto &argv : cksum_testing::StandInCalls()) {
        if (argv.size() != 4) Die("unexpected checksum program call");
        if (!Inside(argv[3])) Die("checksum program run outside the directory: " + argv[3]);
    }
    return 0;
}
