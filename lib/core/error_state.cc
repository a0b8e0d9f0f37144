// The per-thread error state.
#include "lib/core/error.h"

namespace {

struct ErrorState {
    uint32_t code = 0;
    const char *file = nullptr;
    int line = 0;
};

thread_local ErrorState t_state;

}  // namespace

extern "C" void OLIBCErrSet(uint32_t code, const char *file, int line) {
    t_state.code = code;
    // Only the pointer is stored, so file must outlive later reads.
    t_state.file = file;
    t_state.line = line;
}

extern "C" uint32_t OLIBCErrGet(void) { return t_state.code; }

extern "C" const char *OLIBCErrFileGet(void) { return t_state.file; }

extern "C" int OLIBCErrLineGet(void) { return t_state.line; }
