// Running the appliance's checksum program. The only place in this family that starts a
// child process.
#include "lib/cksum/cksum_internal.h"
#include "lib/core/proc.h"

namespace cksum_internal {

bool ProgramRun::Start(const char *file) {
    out_ = OLIBCPopen(kProgram, "r", "-o", "3", file, static_cast<char *>(nullptr));
    return out_ != nullptr;
}

char *ProgramRun::ReadLine(char *buf, int size) {
    if (out_ == nullptr) return nullptr;
    return OLIBCProcFgets(buf, size, out_);
}

// The raw wait status must be 0: a non-zero exit status and a death by a signal both fail.
bool ProgramRun::Finish() {
    if (out_ == nullptr) return false;
    int status = OLIBCPclose(out_);
    out_ = nullptr;
    return status == 0;
}

ProgramRun::~ProgramRun() {
    if (out_ != nullptr) (void)Finish();
}

}  // namespace cksum_internal
