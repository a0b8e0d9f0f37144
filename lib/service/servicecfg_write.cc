// Writing a service configuration file: a temporary file beside the target, synced and
// renamed over it, so readers see the old file or the new one whole and a failed write leaves
// the old file in place.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/core/error.h"
#include "lib/core/owned.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"
#include "lib/storage/fs_info.h"

namespace {

// The temporary file: its descriptor is closed and, unless it was renamed into place, its
// name removed on every exit.
class TempFile {
  public:
    explicit TempFile(std::string tmpl) : name_(std::move(tmpl)) {
        fd_.Reset(mkstemp(name_.data()));
        created_ = static_cast<bool>(fd_);
    }
    ~TempFile() {
        (void)Close();
        if (created_ && !renamed_) {
            (void)unlink(name_.c_str());
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    bool Created() const { return created_; }
    int fd() const { return fd_.Get(); }
    const char *name() const { return name_.c_str(); }
    int Close() { return fd_.Close(); }
    void Renamed() { renamed_ = true; }

  private:
    std::string name_;
    orva::UniqueFd fd_;
    bool created_ = false;
    bool renamed_ = false;
};

std::string DirName(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

}  // namespace

extern "C" int OLIBCServiceCfgFileWrite(const char *szPath, json_object *pObj) {
    ORVA_SVC_ARG_CHECK(szPath != nullptr, kCondPath, -1);
    ORVA_SVC_ARG_CHECK(pObj != nullptr, kCondObj, -1);

    std::string dir = DirName(szPath);
    if (dir.empty()) {
        ORVA_LOG_ERR("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (ORVAFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) < 0 && errno != EEXIST) {
        ORVA_LOG_ERR("ORVAFSMkdirP(%s) failed. " OERR_FMT " (%m)", dir.c_str(), OERR_ARGS);
        return -1;
    }

    TempFile tmp(std::string(szPath) + ".XXXXXX");
    if (!tmp.Created()) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    // Synced before the rename: the file must survive the reboot that follows an update.
    if (json_object_to_fd(tmp.fd(), pObj, JSON_C_TO_STRING_PRETTY) < 0 || fsync(tmp.fd()) < 0) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    // The mode is set before the rename so that the file never appears with mkstemp's 0600.
    if (fchmod(tmp.fd(), 0644) < 0) {
        ORVA_LOG_ERR("Fail to chmod [%s]. errno=%m", tmp.name());
        return -1;
    }
    if (tmp.Close() < 0) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    if (rename(tmp.name(), szPath) < 0) {
        OLIBC_ERR_SET(OERR_RENAME);
        return -1;
    }
    tmp.Renamed();
    return 0;
}
