// Linked into unit-test binaries whose code writes fixed paths under /tmp, /run or
// /var/log (the progress file, the message file, the update log): before any test runs,
// the process moves into a private mount namespace with empty tmpfs mounts there, so
// the host's files are never touched and every test process starts clean.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <initializer_list>

namespace {

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr,
            "private_tmp: %s failed (%s): these tests need root and mount namespaces "
            "(unshare(CLONE_NEWNS))\n",
            what, strerror(errno));
    exit(2);
}

struct PrivateTmp {
    PrivateTmp() {
        if (unshare(CLONE_NEWNS) != 0) Fail("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make-private");
        for (const char *dir : {"/tmp", "/run", "/var/log"}) {
            if (mount("tmpfs", dir, "tmpfs", 0, "mode=1777") != 0) Fail(dir);
        }
        // The working directory (the build tree) may lie under a directory just covered.
        if (chdir("/") != 0) Fail("chdir /");
    }
};

const PrivateTmp g_private_tmp;

}  // namespace
