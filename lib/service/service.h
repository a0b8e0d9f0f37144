// Service configuration store.
//
// Every system and package service is described by a JSON file in up to three layers: the
// service's own base file (which must pass validation), an override layer and a runtime layer.
// The effective configuration is the base with each top-level member of the override and then
// of the runtime layer put in place of the base member of the same name. This family reads,
// validates, enumerates and rewrites those files. No state lives between calls: every query
// loads the files again. JSON objects handed out are references the caller releases with
// json_object_put.
#pragma once

#include "lib/core/sz_list.h"

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

// Configuration layers.
enum {
    OLIBC_SVC_LAYER_BASE = 0,
    OLIBC_SVC_LAYER_OVERRIDE = 1,
    OLIBC_SVC_LAYER_RUNTIME = 2,
};

// Configuration lists; a type selects exactly one list (types are not combined).
enum {
    OLIBC_SVC_INFO_VOLUME = 0x1,
    OLIBC_SVC_INFO_SHR = 0x2,
    OLIBC_SVC_INFO_UPSTART = 0x4,
    OLIBC_SVC_INFO_SYSV = 0x8,
    OLIBC_SVC_INFO_REQUIRED = 0x10,
    OLIBC_SVC_INFO_CONFLICT = 0x20,
    OLIBC_SVC_INFO_FIREWALL = 0x40,
    OLIBC_SVC_INFO_CUSTOM = 0x80,
    OLIBC_SVC_INFO_REQUEST = 0x100,
};

// Run states, from `auto_start` and `pause`.
enum {
    OLIBC_SVC_RUN_START = 1,
    OLIBC_SVC_RUN_STOP = 2,
    OLIBC_SVC_RUN_PAUSE = 3,
};

// Formats the layer's file path for the service. 0, or -1 with OERR_PARAM.
[[nodiscard]] int OLIBCServiceCfgConfigPathGet(int layer, const char *szService, char *szPath,
                                               int cbPath);
// One layer of the service as a JSON object, or null. A missing or unparsable override or
// runtime file counts as an empty object; one that is not an object is deleted.
[[nodiscard]] struct json_object *OLIBCServiceCfgLayerObjectGet(const char *szService, int layer);
// The effective configuration, or null when the base file is missing or invalid.
[[nodiscard]] struct json_object *OLIBCServiceCfgRootObjectGet(const char *szService);
// Writes the object as the layer's file. 0 or -1.
[[nodiscard]] int OLIBCServiceCfgRootObjectSet(const char *szService, struct json_object *pObj,
                                               int layer);
// Replaces the file at the path atomically with the pretty-printed object, mode 0644. 0 or -1.
[[nodiscard]] int OLIBCServiceCfgFileWrite(const char *szPath, struct json_object *pObj);
// Checks a base file against the table of keys. 0, or -1 with OERR_PARAM, OERR_NO_FILE,
// OERR_SYSCALL or OERR_CFG_TYPE.
[[nodiscard]] int OLIBCServiceCfgValidate(const char *szPath);
// Appends the full paths of the valid base files; invalid ones are moved to the quarantine
// directory. 0 or -1.
[[nodiscard]] int OLIBCServiceCfgEnum(SzList **ppList);
// Appends the names of the services with a valid base file. 0 or -1.
[[nodiscard]] int OLIBCServiceEnum(SzList **ppList);
// A top-level string of the effective configuration: 1 copied, 0 absent, -1 failure.
[[nodiscard]] int OLIBCServiceCfgStringValueGet(const char *szService, const char *szKey,
                                                char *szValue, int cbValue);
// The run state (OLIBC_SVC_RUN_*). 0 or -1.
[[nodiscard]] int OLIBCServiceCfgRunkeyGet(const char *szService, int *pState);
// 1 when the service starts or is paused, else 0.
[[nodiscard]] int OLIBCServiceIsEnabled(const char *szServ);
// 1 when `is_package` is exactly "yes", else 0.
[[nodiscard]] int OLIBCServiceIsPackage(const char *szServ);
// Appends the strings of the object's array `szKey` not yet in the list. The list's item count,
// 0 when the member is missing or not an array, -1 on an argument error.
[[nodiscard]] int OLIBCServiceCfgListGetFromArray(struct json_object *pObj, const char *szKey,
                                                  SzList **ppList);
// Appends the strings of the type's list of the effective configuration. 0 or -1.
[[nodiscard]] int OLIBCServiceCfgConfigInfoGet(const char *szService, int type, SzList **ppList);
// Makes the type's list in the type's layer file equal to the list's items; an empty or null
// list removes it. 0 or -1.
[[nodiscard]] int OLIBCServiceCfgConfigInfoSet(const char *szService, int type, SzList *pList);

#ifdef __cplusplus
}
#endif
