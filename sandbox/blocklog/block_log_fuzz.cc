// The reader of block-write logs, which come from a guest that may have been cut off anywhere,
// and the crash states built on what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox/blocklog/block_log.h"
#include "sandbox/blocklog/crash_states.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sandbox::blocklog;
    std::string error;
    std::optional<BlockLog> log =
        BlockLog::Parse(std::string(reinterpret_cast<const char *>(data), size), &error);
    if (!log) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    for (const Entry &e : log->entries()) {
        if (e.data > size || e.bytes > size - e.data) __builtin_trap();
        if (e.bytes != 0 && e.bytes != e.sectors * log->sector_size()) __builtin_trap();
        (void)log->Describe(e);
    }
    for (const CrashState &s : CrashStates(*log, {4, 1})) {
        if (s.applied > log->entries().size()) __builtin_trap();
        for (size_t i : s.left_out) {
            if (i >= s.applied || log->entries()[i].fua()) __builtin_trap();
        }
        (void)s.Describe(*log);
    }
    return 0;
}
