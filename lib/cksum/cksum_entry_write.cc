// Writing the single-entry checksum list of one file.
#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/cksum/cksum.h"
#include "lib/cksum/cksum_internal.h"
#include "lib/core/error.h"
#include "lib/core/file_replace.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"

using namespace cksum_internal;

namespace {

using CString = orva::MallocPtr<char>;

// Changes into a directory and back again on every way out. Only the way back on success is
// reported to the caller: after a failure the failure is what the caller reports.
class WorkingDirectory {
  public:
    ~WorkingDirectory() {
        if (entered_ && chdir(saved_) != 0) {
            ORVA_LOG_ERR("Failed to chdir back to %s [%m]", saved_);
        }
    }
    bool Remember() {
        if (getcwd(saved_, sizeof saved_) == nullptr) {
            ORVA_LOG_ERR("Failed to getcwd [%m]");
            return false;
        }
        return true;
    }
    bool Enter(const char *dir) {
        if (chdir(dir) != 0) {
            ORVA_LOG_ERR("Failed to chdir [%m]");
            return false;
        }
        entered_ = true;
        return true;
    }
    bool Leave() {
        entered_ = false;
        if (chdir(saved_) != 0) {
            ORVA_LOG_ERR("Failed to chdir back to %s [%m]", saved_);
            return false;
        }
        return true;
    }

  private:
    char saved_[PATH_MAX] = "";
    bool entered_ = false;
};

// The last line the checksum program prints for file, without its newline. False when the
// program cannot be started, and also when it fails or prints nothing: an entry made of that
// would never verify.
bool ProgramLine(const char *file, const char *path, std::string *out) {
    ProgramRun run;
    if (!run.Start(file)) {
        ORVA_LOG_ERR("cksum popen failed!");
        return false;
    }
    char line[kLineSize];
    std::string last;
    while (run.ReadLine(line, sizeof line) != nullptr) last = line;
    if (!run.Finish() || last.empty() || last == "\n") {
        ORVA_LOG_ERR("Failed to calculate checksum of %s", path);
        return false;
    }
    if (last.back() == '\n') last.pop_back();
    *out = std::move(last);
    return true;
}

}  // namespace

extern "C" int cksum_entry_write(const char *path) {
    if (path == nullptr) return -1;
    WorkingDirectory cwd;
    if (!cwd.Remember()) return -1;
    CString dir_copy(strdup(path));
    CString base_copy(strdup(path));
    if (dir_copy == nullptr || base_copy == nullptr) {
        ORVA_LOG_ERR("Failed to strdup [%m]");
        return -1;
    }
    // dirname and basename may modify their argument: each gets its own copy.
    const char *dir = dirname(dir_copy.get());
    const char *base = basename(base_copy.get());
    if (strlen(dir) >= kPathSize || strlen(base) >= kPathSize) {
        // A cut name would describe another file.
        errno = ENAMETOOLONG;
        ORVA_LOG_ERR("Failed to chdir [%m]");
        return -1;
    }
    if (!cwd.Enter(dir)) return -1;
    if (access(base, F_OK) != 0) {
        ORVA_LOG_ERR("%s not exists!", path);
        return -1;
    }
    std::string output;
    if (!ProgramLine(base, path, &output)) return -1;
    long key = -1;
    long sum = 0;
    long size = 0;
    if (cksum_sample_get(base, &key, &sum, &size) != CKSUM_OK) {
        ORVA_LOG_ERR("Failed to calculate checksum of %s", path);
        return -1;
    }
    // Only a regular file is replaced: a link or anything else planted at the list's name is
    // refused, as it always was.
    struct stat st;
    if (lstat(CKSUM_LIST_NAME, &st) == 0 && !S_ISREG(st.st_mode)) {
        ORVA_LOG_ERR("Failed to open file %s/%s", dir, CKSUM_LIST_NAME);
        return -1;
    }
    // Written in full and durable under a temporary name, then renamed over the old list: a
    // crash leaves the old list or the new one, never a cut line that fails to verify.
    std::string entry =
        output + " " + std::to_string(size + key) + " " + std::to_string(sum) + "\n";
    if (OLIBCFileReplaceContent(CKSUM_LIST_NAME, entry.data(), entry.size(), 0644) != 0) {
        if (OLIBCErrGet() == OERR_OPEN) {
            ORVA_LOG_ERR("Failed to open file %s/%s", dir, CKSUM_LIST_NAME);
        } else {
            ORVA_LOG_ERR("writing unequal bytes to file");
        }
        return -1;
    }
    if (!cwd.Leave()) return -1;
    ORVA_LOG_ERR("checksum of %s is written", path);
    return 0;
}
