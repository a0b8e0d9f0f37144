// Creating a directory with all its parents.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/storage/fs_info.h"

namespace {

// Clears the umask for an exact mode and puts the caller's back on every return.
class UmaskClear {
  public:
    // The umask is process-wide. It is cleared in the initializer before any mkdir and put back in
    // the destructor, which also runs on every early return through fail. With mode -1 the umask
    // is never touched.
    explicit UmaskClear(bool active) : active_(active), saved_(active ? umask(0) : 0) {}
    ~UmaskClear() {
        if (active_) umask(saved_);
    }
    UmaskClear(const UmaskClear &) = delete;
    UmaskClear &operator=(const UmaskClear &) = delete;

  private:
    bool active_;
    mode_t saved_;
};

bool IsDir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int ORVAFSMkdirP(const char *szPath, const char **ppszEnd, int replace, int uid, int gid,
                            int mode) {
    if (szPath == nullptr) {
        ORVA_LOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (*szPath == '\0') {
        ORVA_LOG_ERR("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    // The copy is cut up in place with temporary terminators, and offsets into it are also offsets
    // into szPath.
    orva::MallocPtr<char> copy(strdup(szPath));
    if (!copy) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
    const mode_t dir_mode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    UmaskClear umask_guard(mode != -1);
    // Ownership changes only when an id is given. A uid of 1234 with a gid of -1 chowns each
    // created directory to 1234 and the process's real group id.
    const bool chown_dirs = !(uid == -1 && gid == -1);
    const uid_t owner = uid == -1 ? getuid() : static_cast<uid_t>(uid);
    const gid_t group = gid == -1 ? getgid() : static_cast<gid_t>(gid);

    char *path = copy.get();
    const size_t len = strlen(path);
    // Points *ppszEnd into szPath at the failing component's end offset and records the error
    // state with the caller's file and line.
    auto fail = [&](size_t end, uint32_t code, const char *file, int line) {
        if (ppszEnd != nullptr) *ppszEnd = szPath + end;
        OLIBCErrSet(code, file, line);
        return -1;
    };
    size_t pos = 0;
    // For "/a//b/", the first pass stats "/a" and the second stats "/a//b"; the trailing slash
    // makes "b" the last component.
    while (pos < len) {
        // The next component runs from past its slashes to the next slash or the end; the
        // leading "/" stays part of every prefix.
        while (pos < len && path[pos] == '/') ++pos;
        if (pos == len) break;
        size_t end = pos;
        while (end < len && path[end] != '/') ++end;
        size_t rest = end;
        while (rest < len && path[rest] == '/') ++rest;
        // Only the final component reports EEXIST; a non-directory earlier in the path reports
        // ENOTDIR.
        const bool last = rest == len;
        const char saved = path[end];
        // Terminates the prefix for stat and mkdir. The byte is restored below so that the next
        // component search sees the rest of the path.
        path[end] = '\0';
        struct stat st;
        // stat follows symbolic links, so a link to a directory passes. An existing directory is
        // neither chowned nor given a new mode.
        if (stat(path, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                if (!replace) {
                    errno = last ? EEXIST : ENOTDIR;
                    return fail(end, last ? OERR_NOT_DIR : OERR_PATH_NOT_DIR, __FILE__, __LINE__);
                }
                // Replacing means unlink, then mkdir; the new directory gets the same mode and
                // owner as any created one.
                if (unlink(path) != 0 || mkdir(path, dir_mode) != 0) {
                    return fail(end, OERR_MKDIR, __FILE__, __LINE__);
                }
                if (chown_dirs && chown(path, owner, group) != 0) {
                    return fail(end, OERR_MKDIR, __FILE__, __LINE__);
                }
            }
        } else if (mkdir(path, dir_mode) == 0) {
            if (chown_dirs && chown(path, owner, group) != 0) {
                return fail(end, OERR_MKDIR, __FILE__, __LINE__);
            }
        } else if (!IsDir(path)) {
            // Someone else may have created it meanwhile; only a real failure counts.
            return fail(end, OERR_MKDIR, __FILE__, __LINE__);
        }
        path[end] = saved;
        pos = end;
    }
    if (ppszEnd != nullptr) *ppszEnd = szPath + len;
    return 0;
}
