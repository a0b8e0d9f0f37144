// Internal pieces of the virtualization cluster family.
#pragma once

#include <sys/types.h>

namespace orva_ccc {

// Raises the effective group and user ids to 0 for its lifetime (see ccc_privileged.cc).
class PrivilegedSection {
  public:
    PrivilegedSection();
    ~PrivilegedSection();
    PrivilegedSection(const PrivilegedSection &) = delete;
    PrivilegedSection &operator=(const PrivilegedSection &) = delete;

  private:
    uid_t saved_uid_;
    gid_t saved_gid_;
};

}  // namespace orva_ccc
