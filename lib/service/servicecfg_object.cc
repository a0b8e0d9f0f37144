// Loading the layers of a service's configuration and merging them into its effective
// configuration.
#include <stdio.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"

using orva_service::IsObject;
using orva_service::JsonPtr;

// Fills szPath with the file of one layer, or returns -1 with the error set for a null argument, a
// non-positive size or a layer other than the three known ones.
extern "C" int OLIBCServiceCfgConfigPathGet(int layer, const char *szService, char *szPath,
                                            int cbPath) {
    ORVA_SVC_ARG_CHECK(szService != nullptr, kCondService, -1);
    ORVA_SVC_ARG_CHECK(szPath != nullptr, kCondPath, -1);
    ORVA_SVC_ARG_CHECK(cbPath > 0, kCondPathSize, -1);
    const char *fmt = nullptr;
    switch (layer) {
        case OLIBC_SVC_LAYER_BASE:
            fmt = orva_service::kBasePathFmt;
            break;
        case OLIBC_SVC_LAYER_OVERRIDE:
            fmt = orva_service::kOverridePathFmt;
            break;
        case OLIBC_SVC_LAYER_RUNTIME:
            fmt = orva_service::kRuntimePathFmt;
            break;
        default:
            OLIBC_ERR_SET(OERR_PARAM);
            return -1;
    }
    // The layer's format gets the service name as its one argument; a path longer than cbPath - 1
    // is cut to fit and the call still returns 0.
    snprintf(szPath, (size_t)cbPath, fmt, szService);
    return 0;
}

// Returns a new reference for the caller to release, or nullptr. The base layer must exist, parse
// as an object and pass OLIBCServiceCfgValidate; an overlay that parses to a non-object has its
// file deleted and gives nullptr.
extern "C" json_object *OLIBCServiceCfgLayerObjectGet(const char *szService, int layer) {
    ORVA_SVC_ARG_CHECK(szService != nullptr, kCondService, nullptr);
    char path[orva_service::kLayerPathSize];
    if (OLIBCServiceCfgConfigPathGet(layer, szService, path, sizeof(path)) < 0) {
        ORVA_LOG_ERR("Fail to get config for service [%s]", szService);
        return nullptr;
    }
    JsonPtr obj;
    if (OLIBCFileExist(path) == 1) {
        obj.reset(json_object_from_file(path));
    } else if (layer == OLIBC_SVC_LAYER_BASE) {
        ORVA_LOG_ERR("service config for service [%s] is not exist", szService);
        return nullptr;
    }
    // A missing or unparsable overlay counts as empty.
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            ORVA_LOG_ERR("Failed to create json object for service [%s]", szService);
            return nullptr;
        }
    }
    if (layer == OLIBC_SVC_LAYER_BASE) {
        if (!IsObject(obj.get())) {
            ORVA_LOG_ERR("Incorrect object format on service [%s]", szService);
            return nullptr;
        }
        // The validator reads the file again, so an unparsable base, which became an empty object
        // above and passed the object check, is rejected here.
        if (OLIBCServiceCfgValidate(path) < 0) {
            ORVA_LOG_ERR("Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!IsObject(obj.get())) {
        ORVA_LOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                     szService, layer, path);
        (void)unlink(path);
        return nullptr;
    }
    return obj.release();
}

namespace {

// Puts each top-level member of the overlay in place of the base member of that name. Members
// are replaced whole; nested objects are not merged.
void LayOver(json_object *base, json_object *overlay) {
    if (!IsObject(base) || !IsObject(overlay)) {
        return;
    }
    // json_object_get adds a reference for base, so each value stays alive in base after the
    // caller releases the overlay.
    json_object_object_foreach(overlay, key, value) {
        json_object_object_del(base, key);
        json_object_object_add(base, key, json_object_get(value));
    }
}

}  // namespace

// Returns a new reference, or nullptr when the base layer is unusable. Override is laid on first
// and runtime last, so runtime wins: auto_start "no" in base, "yes" in override and "no" in
// runtime gives "no".
extern "C" json_object *OLIBCServiceCfgRootObjectGet(const char *szService) {
    ORVA_SVC_ARG_CHECK(szService != nullptr, kCondService, nullptr);
    JsonPtr base(OLIBCServiceCfgLayerObjectGet(szService, OLIBC_SVC_LAYER_BASE));
    if (!base) {
        return nullptr;
    }
    JsonPtr override_layer(OLIBCServiceCfgLayerObjectGet(szService, OLIBC_SVC_LAYER_OVERRIDE));
    // A top-level object is replaced whole: an override holding only
    // {"init_job_map":{"upstart":["a"]}} drops the base's "sysv" from init_job_map.
    LayOver(base.get(), override_layer.get());
    JsonPtr runtime_layer(OLIBCServiceCfgLayerObjectGet(szService, OLIBC_SVC_LAYER_RUNTIME));
    LayOver(base.get(), runtime_layer.get());
    return base.release();
}

// Writes pObj as the whole file of one layer and only reads pObj; -1 on a null argument, an
// unknown layer or a failed write.
extern "C" int OLIBCServiceCfgRootObjectSet(const char *szService, json_object *pObj, int layer) {
    if (szService == nullptr || pObj == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    char path[orva_service::kLayerPathSize];
    if (OLIBCServiceCfgConfigPathGet(layer, szService, path, sizeof(path)) < 0) {
        return -1;
    }
    return OLIBCServiceCfgFileWrite(path, pObj) < 0 ? -1 : 0;
}
