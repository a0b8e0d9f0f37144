// What the boot routines share to name files and to run the shell command lines their contract
// fixes: a path under a directory, a value quoted for the shell (every value from outside goes
// into a command line through it), and the command's exit status.
#pragma once

#include <string>

#include "base/cmd.h"
#include "lib/core/shell_quote.h"

namespace orva::boot {

// text as one shell word.
inline std::string Q(const std::string &text) { return OLIBCShellQuote(text); }

// name under dir.
inline std::string Join(const std::string &dir, const std::string &name) {
    return dir + "/" + name;
}

// The exit status of the command line run through the shell (UPDTShellStatus).
inline int Shell(const std::string &cmd) { return UPDTShellStatus(cmd.c_str()); }

}  // namespace orva::boot
