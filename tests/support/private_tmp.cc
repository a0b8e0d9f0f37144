// Linked into unit-test binaries whose code writes fixed paths under /tmp, /run or
// /var/log (the progress file, the message file, the update log): before any test runs,
// the process moves into a private mount namespace with empty tmpfs mounts there
// (sandbox::PrivateTmp), so the host's files are never touched and every test process starts
// clean.
#include <stdio.h>
#include <stdlib.h>

#include <exception>

#include "sandbox/sandbox.h"

namespace {

struct EnterPrivateTmp {
    EnterPrivateTmp() {
        try {
            sandbox::PrivateTmp();
        } catch (const std::exception &e) {
            fprintf(stderr, "%s: these tests need root and mount namespaces\n", e.what());
            exit(2);
        }
    }
};

const EnterPrivateTmp g_private_tmp;

}  // namespace
