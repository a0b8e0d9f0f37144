// Validation of a service's base file against the fixed table of keys. Base files are outside
// input: anything that is not the documented shape is rejected with a message, never trusted.
#include <errno.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"

namespace {

// One required shape: key must sit in container with the given json type; missing_ok lets the key
// be absent and, for a row with a container, the container too.
struct Row {
    const char *key;
    const char *container;  // null: the root
    json_type type;
    bool missing_ok;
};

// Rows are checked in this order and the first failure ends validation, so a file without
// init_job_map is reported as a missing key by its own row before the upstart row looks at the
// container. Keys not listed here are never checked.
constexpr Row kRows[] = {
    {"service_name", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_orvaservice", nullptr, json_type_array, true},
    {"conflict_orvaservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

// True when the row passes; logs why it does not.
bool RowPasses(json_object *root, const char *path, const Row &row) {
    json_object *container = root;
    const char *container_name = path;
    if (row.container != nullptr) {
        container_name = row.container;
        container = nullptr;
        // A member whose value is null is present: json-c hands back a null object for it, so
        // only the lookup's answer tells it from a missing member.
        const bool present = orva_service::IsObject(root) &&
                             json_object_object_get_ex(root, row.container, &container);
        // An absent container passes only for a missing_ok row: "volume" without
        // "required_resource" passes, "upstart" without "init_job_map" fails.
        if (!present) {
            if (row.missing_ok) {
                return true;
            }
            ORVA_LOG_ERR("required object [%s] is not exist", row.container);
            return false;
        }
    }
    // A root or container that is present but not an object fails even on a missing_ok row; a root
    // that is an array fails at the first row.
    if (!orva_service::IsObject(container)) {
        ORVA_LOG_ERR("[%s] is not a json type object", container_name);
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(container, row.key, &value)) {
        if (row.missing_ok) {
            return true;
        }
        ORVA_LOG_ERR("required key [%s] not exist", row.key);
        return false;
    }
    // The type must match exactly: "auto_start": true fails, only a string passes.
    if (!json_object_is_type(value, row.type)) {
        ORVA_LOG_ERR("[%s] json type is not correct", row.key);
        return false;
    }
    // Arrays must hold at least one element: "upstart": [] fails, ["x"] passes; the elements' own
    // types are not checked.
    if (row.type == json_type_array && json_object_array_length(value) == 0) {
        ORVA_LOG_ERR("[%s] json array is empty", row.key);
        return false;
    }
    return true;
}

}  // namespace

// Returns 0, or -1 with OERR_NO_FILE for a missing file, OERR_SYSCALL for any other access
// failure, and OERR_CFG_TYPE for unparsable JSON or a failed row.
extern "C" int OLIBCServiceCfgValidate(const char *szPath) {
    if (szPath == nullptr) {
        ORVA_LOG_ERR("Bad Parameters.");
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (access(szPath, R_OK) < 0) {
        OLIBC_ERR_SET(errno == ENOENT ? OERR_NO_FILE : OERR_SYSCALL);
        return -1;
    }
    // The smallest passing file is {"auto_start":"yes","init_job_map":{"upstart":["x"]}}; every
    // other row's key may be absent.
    orva_service::JsonPtr root(json_object_from_file(szPath));
    if (!root) {
        ORVA_LOG_ERR("[%s] is not a json format file.", szPath);
        OLIBC_ERR_SET(OERR_CFG_TYPE);
        return -1;
    }
    for (const Row &row : kRows) {
        if (!RowPasses(root.get(), szPath, row)) {
            ORVA_LOG_ERR("[%s] CheckFromat failed", szPath);
            OLIBC_ERR_SET(OERR_CFG_TYPE);
            return -1;
        }
    }
    return 0;
}
