// Fuzzes the reading of a volume's attribute word, which any program with write access to the
// volume's root can set, through volume_attribute_get on a real volume directory. Runs in a
// private root (tests/support/fuzz_root.h) where "/volume1" is a directory of its own.
//
// Input: a byte choosing the path asked about, then the attribute's stored bytes; a lone
// byte leaves the volume without the attribute.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "lib/storage/volume.h"
#include "tests/support/fuzz_root.h"

namespace {

constexpr char kVolume[] = "/volume1";
constexpr const char *kPaths[] = {"/volume1", "/volume1/share/dir", "/volume1/@appstore"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_support::EnterFuzzRoot(*argc, *argv);
    fuzz_support::MkdirP(kVolume);
    // The attribute must be settable, or the target would only ever see volumes without one.
    if (setxattr(kVolume, ORVA_VOLUME_ATTR_XATTR, "1", 2, 0) != 0) {
        fuzz_support::Die("user extended attributes on the private root");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
    if (size == 1) {
        (void)removexattr(kVolume, ORVA_VOLUME_ATTR_XATTR);
    } else if (setxattr(kVolume, ORVA_VOLUME_ATTR_XATTR, data + 1, size - 1, 0) != 0) {
        return 0;  // larger than the filesystem keeps
    }
    int out = 0x5A5A5A5A;
    const int rc = volume_attribute_get(path, &out);
    if (rc != 0 && rc != -1) __builtin_trap();
    return 0;
}
