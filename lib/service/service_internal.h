// Shared pieces of the service configuration store: the fixed directories, the owner of a
// JSON reference, and the argument-error message.
#pragma once

#include <json-c/json.h>

#include <memory>

#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/sz_list.h"

namespace orva_service {

inline constexpr const char kBaseDir[] = "/usr/orva/etc/orvaservice.d";
inline constexpr const char kQuarantineDir[] = "/usr/orva/etc/orvaservice.d/error";
inline constexpr const char kBasePathFmt[] = "/usr/orva/etc/orvaservice.d/%s.cfg";
inline constexpr const char kOverridePathFmt[] = "/usr/orva/etc/orvaservice.override/%s.cfg";
inline constexpr const char kRuntimePathFmt[] = "/run/orvaservice/service/%s.cfg";

// Paths of layer files are built in buffers of this size (at most 4095 characters).
inline constexpr int kLayerPathSize = 4096;

// One reference to a JSON value, released when the owner goes away.
using JsonPtr = std::unique_ptr<json_object, orva::Releaser<json_object_put>>;

// A string list owned by the code that allocated it; growing inserts may move the block, so
// callees get the address of the pointer.
class ListOwner {
  public:
    explicit ListOwner(int size) : list_(OLIBCSzListAlloc(size)) {}
    ~ListOwner() { OLIBCSzListFree(list_); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    SzList *get() const { return list_; }
    SzList **addr() { return &list_; }

  private:
    SzList *list_;
};

inline bool IsObject(json_object *obj) {
    return obj != nullptr && json_object_is_type(obj, json_type_object);
}

}  // namespace orva_service

// The argument checks whose failure callers see in the system log, with the condition's text.
#define ORVA_SVC_ARG_CHECK(cond, text, ret)                                \
    do {                                                                   \
        if (!(cond)) {                                                     \
            ORVA_SYSLOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", text, 0); \
            OLIBC_ERR_SET(OERR_PARAM);                                     \
            return ret;                                                    \
        }                                                                  \
    } while (0)

inline constexpr const char kCondServ[] = "((void *)0) != szServ";
inline constexpr const char kCondService[] = "((void *)0) != szService";
inline constexpr const char kCondPath[] = "((void *)0) != szPath";
inline constexpr const char kCondPathSize[] = "0 < cbPath";
inline constexpr const char kCondObj[] = "NULL != pObj";
