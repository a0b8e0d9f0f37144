// The privileged section: the virtualization cluster's settings are readable by root only,
// while some callers run with other effective ids. The section raises the effective group and
// user ids to 0 and puts them back afterwards, leaving a trace in the authorisation log.
#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/ccc/ccc_internal.h"
#include "lib/core/log.h"

namespace orva_ccc {

namespace {

// Each change of an id to 0 is recorded; restoring a non-zero id is not.
void LogRaised(const char *which) {
    ORVA_SYSLOG(LOG_AUTH | LOG_INFO, "WARNING: set%s(%d, %d, %d)", which, -1, 0, -1);
}

void LogFailed(const char *which, int value) {
    int err = errno;
    ORVA_SYSLOG(LOG_AUTH | LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", which, -1, value, -1,
                strerror(err));
    errno = EPERM;
}

}  // namespace

PrivilegedSection::PrivilegedSection() : saved_uid_(geteuid()), saved_gid_(getegid()) {
    if (getegid() != 0) {
        if (setresgid((gid_t)-1, 0, (gid_t)-1) == 0) {
            LogRaised("resgid");
        } else {
            LogFailed("resgid", 0);
            ORVA_SYSLOG(LOG_AUTH | LOG_ERR, "ERROR: ENTERCriticalSection");
            return;
        }
    }
    if (geteuid() != 0) {
        if (setresuid((uid_t)-1, 0, (uid_t)-1) == 0) {
            LogRaised("resuid");
        } else {
            LogFailed("resuid", 0);
            ORVA_SYSLOG(LOG_AUTH | LOG_ERR, "ERROR: ENTERCriticalSection");
        }
    }
}

PrivilegedSection::~PrivilegedSection() {
    int saved_errno = errno;
    bool uid_changed = geteuid() != saved_uid_;
    // The group can only be put back while the user id is 0.
    if (uid_changed) {
        if (setresuid((uid_t)-1, 0, (uid_t)-1) == 0) {
            LogRaised("resuid");
        } else {
            LogFailed("resuid", 0);
            ORVA_SYSLOG(LOG_AUTH | LOG_ERR, "ERROR: LEAVECriticalSection");
            return;
        }
    }
    if (getegid() != saved_gid_ && setresgid((gid_t)-1, saved_gid_, (gid_t)-1) < 0) {
        LogFailed("resgid", (int)saved_gid_);
        ORVA_SYSLOG(LOG_AUTH | LOG_ERR, "ERROR: LEAVECriticalSection");
        return;
    }
    if (uid_changed && setresuid((uid_t)-1, saved_uid_, (uid_t)-1) < 0) {
        LogFailed("resuid", (int)saved_uid_);
        ORVA_SYSLOG(LOG_AUTH | LOG_ERR, "ERROR: LEAVECriticalSection");
        return;
    }
    errno = saved_errno;
}

}  // namespace orva_ccc
