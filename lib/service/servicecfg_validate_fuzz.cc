// Fuzz target: the validator of service base files, which are outside input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/service/service.h"

namespace {

// One scratch file for the whole run, removed at exit.
struct Scratch {
    std::string path;
    Scratch() {
        char name[] = "/tmp/servicecfg_validate_fuzz.XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) {
            abort();
        }
        close(fd);
        path = name;
    }
    ~Scratch() { unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Scratch scratch;
    FILE *f = fopen(scratch.path.c_str(), "wb");
    if (f == nullptr) {
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        abort();
    }
    fclose(f);
    (void)OLIBCServiceCfgValidate(scratch.path.c_str());
    return 0;
}
