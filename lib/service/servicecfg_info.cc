// The configuration lists of a service: read from the effective configuration, written into
// the layer that owns each list.
#include "lib/core/error.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"

namespace {

// One row maps an info type to the key of its string array, the object that holds that key, and
// the layer that writes go to.
struct InfoRow {
    int type;
    const char *key;
    // A null container means the key sits directly in the root object.
    const char *container;  // null: the root
    int layer;
};

// Only custom is written to the runtime layer; every other list is written to the override layer.
constexpr InfoRow kInfoRows[] = {
    {OLIBC_SVC_INFO_VOLUME, "volume", "required_resource", OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_SHR, "share", "required_resource", OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_CUSTOM, "custom", nullptr, OLIBC_SVC_LAYER_RUNTIME},
    {OLIBC_SVC_INFO_UPSTART, "upstart", "init_job_map", OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_SYSV, "sysv", "init_job_map", OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_REQUIRED, "required_orvaservice", nullptr, OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_CONFLICT, "conflict_orvaservice", nullptr, OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_FIREWALL, "firewall_section_map", nullptr, OLIBC_SVC_LAYER_OVERRIDE},
    {OLIBC_SVC_INFO_REQUEST, "request_service", nullptr, OLIBC_SVC_LAYER_OVERRIDE},
};

// Linear search over the rows. A type that no row lists, such as 0 or -1, gives null, which both
// callers turn into OERR_PARAM.
const InfoRow *FindRow(int type) {
    for (const InfoRow &row : kInfoRows) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Appends each string element that the list does not already hold, skipping other types and
// repeats within the array. Returns the list's total count afterwards, so a list of one that gains
// one returns 2.
extern "C" int OLIBCServiceCfgListGetFromArray(json_object *pObj, const char *szKey,
                                               SzList **ppList) {
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    json_object *array = nullptr;
    // A non-object pObj, a missing key or a non-array value returns 0 with the list untouched.
    if (!orva_service::IsObject(pObj) || !json_object_object_get_ex(pObj, szKey, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string)) {
            continue;
        }
        const char *text = json_object_get_string(item);
        // Checking before each push also drops a repeat that appears later in the same array.
        if (OLIBCSzListFind(*ppList, text) < 0) {
            (void)OLIBCSzListPush(ppList, text);
        }
    }
    return (*ppList)->count;
}

// Reads from the merged configuration of all three layers, so the value an overlay sets is the one
// returned.
extern "C" int OLIBCServiceCfgConfigInfoGet(const char *szService, int type, SzList **ppList) {
    if (szService == nullptr || ppList == nullptr || *ppList == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const InfoRow *row = FindRow(type);
    if (row == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva_service::JsonPtr root(OLIBCServiceCfgRootObjectGet(szService));
    // A missing or invalid base has already yielded null, and this call adds no error code of its
    // own.
    if (!root) {
        return -1;
    }
    if (!orva_service::IsObject(root.get())) {
        OLIBC_ERR_SET(OERR_CFG_TYPE);
        return -1;
    }
    json_object *container = root.get();
    // A missing container returns 0 with the list unchanged.
    if (row->container != nullptr &&
        !json_object_object_get_ex(root.get(), row->container, &container)) {
        return 0;
    }
    // A container that is present but not an object, including a null member, is a type error
    // rather than an empty list.
    if (!orva_service::IsObject(container)) {
        OLIBC_ERR_SET(OERR_CFG_TYPE);
        return -1;
    }
    // The count from OLIBCServiceCfgListGetFromArray is reduced to 0 on success.
    return OLIBCServiceCfgListGetFromArray(container, row->key, ppList) < 0 ? -1 : 0;
}

// Edits the unmerged object of the row's layer and writes that layer back. Members from other
// layers never end up in the written file.
extern "C" int OLIBCServiceCfgConfigInfoSet(const char *szService, int type, SzList *pList) {
    if (szService == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const InfoRow *row = FindRow(type);
    if (row == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva_service::JsonPtr layer(OLIBCServiceCfgLayerObjectGet(szService, row->layer));
    if (!layer) {
        ORVA_LOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    if (!orva_service::IsObject(layer.get())) {
        OLIBC_ERR_SET(OERR_CFG_TYPE);
        return -1;
    }
    json_object *container = layer.get();
    // A missing container, or one of another type, is replaced by a new empty object. For example,
    // required_resource 7 becomes {"share":[...]} when shares are set.
    if (row->container != nullptr) {
        container = nullptr;
        if (!json_object_object_get_ex(layer.get(), row->container, &container) ||
            !orva_service::IsObject(container)) {
            container = json_object_new_object();
            if (container == nullptr) {
                OLIBC_ERR_SET(OERR_NOMEM);
                return -1;
            }
            // The layer takes over the new object's reference.
            if (json_object_object_add(layer.get(), row->container, container) < 0) {
                json_object_put(container);
                OLIBC_ERR_SET(OERR_NOMEM);
                return -1;
            }
        }
    }
    // Deleting first means a null or empty list just removes the key, and a non-empty one replaces
    // the array whole.
    json_object_object_del(container, row->key);
    if (pList != nullptr && pList->count > 0) {
        orva_service::JsonPtr array(json_object_new_array());
        if (!array) {
            OLIBC_ERR_SET(OERR_NOMEM);
            return -1;
        }
        for (int i = 0; i < pList->count; ++i) {
            const char *item = OLIBCSzListGet(pList, i);
            // A null item is stored as an empty string, so the array keeps one element per list
            // entry.
            json_object *text = json_object_new_string(item != nullptr ? item : "");
            if (text == nullptr || json_object_array_add(array.get(), text) < 0) {
                json_object_put(text);
                OLIBC_ERR_SET(OERR_NOMEM);
                return -1;
            }
        }
        if (json_object_object_add(container, row->key, array.get()) < 0) {
            OLIBC_ERR_SET(OERR_NOMEM);
            return -1;
        }
        (void)array.release();
    }
    // The whole layer object is written to that layer's file for the service.
    return OLIBCServiceCfgRootObjectSet(szService, layer.get(), row->layer) < 0 ? -1 : 0;
}
