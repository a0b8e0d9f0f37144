// Fuzzes the checksum-list reader: any list text must end in one of the result codes, and the
// checksum program must never be run on a file outside the directory being verified (it runs
// before the file is sampled, so a file read outside would show there first).
//
// Each input is verified on the fuzzing thread inside the appliance sandbox (its own /tmp and
// its stand-in of the appliance's cksum, which records its calls): the target needs root. The
// thread leaves the sandbox between inputs, so the corpus directories are the host's (a crash
// inside the routine itself writes its crash file in the sandbox, which goes with the process:
// the input is in the log).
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

#include <exception>
#include <fstream>
#include <string>

#include "lib/cksum/cksum.h"
#include "sandbox/sandbox.h"

namespace {

const char kDir[] = "/tmp/fuzz/d";
const char kCksum[] = "/usr/bin/cksum";

// Lives as long as the process; its holder process dies with it.
sandbox::Appliance *g_box = nullptr;

void Die(const std::string &what) {
    fprintf(stderr, "cksum_list_fuzz: %s\n", what.c_str());
    abort();
}

void Check(bool ok, const std::string &what) {
    if (!ok) Die(what + ": " + strerror(errno));
}

bool WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return static_cast<bool>(out);
}

// The directory holds one file of every kind the format knows, links that stay inside and
// links that leave; beside it lie a directory with files and a sibling whose name begins
// with the directory's name.
void MakeTree() {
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

// Resolved in the sandbox's view.
bool WithinDir(const std::string &path) {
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
    try {
        g_box = new sandbox::Appliance();
        sandbox::Appliance::Inside inside(*g_box);
        MakeTree();
    } catch (const std::exception &e) {
        Die(std::string("cannot run: ") + e.what());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string list(reinterpret_cast<const char *>(data), size);
    g_box->ResetTool(kCksum);
    std::string fault;
    {
        sandbox::Appliance::Inside inside(*g_box);
        if (!WriteFile("/tmp/fuzz/d/checksum.orva", list)) Die("cannot write the list");
        int rc = cksum_check_dir(kDir);
        if (!IsResultCode(rc)) fault = "unexpected result " + std::to_string(rc);
        for (const auto &argv : g_box->ToolCalls(kCksum)) {
            if (argv.size() != 4) fault = "unexpected checksum program call";
            if (fault.empty() && !WithinDir(argv[3]))
                fault = "checksum program run outside the directory: " + argv[3];
        }
    }
    // Out of the sandbox first, so that the crash file lands in the host's working directory.
    if (!fault.empty()) Die(fault);
    return 0;
}
