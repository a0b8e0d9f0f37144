// Simple questions about a service, answered from its effective configuration.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "lib/core/error.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"

// Returns 1 with the value copied, cut to cbValue-1 characters if longer. Returns 0 when the key
// is absent, and -1 when the configuration is missing or the member is not a string.
extern "C" int OLIBCServiceCfgStringValueGet(const char *szService, const char *szKey,
                                             char *szValue, int cbValue) {
    if (szService == nullptr || szKey == nullptr || szValue == nullptr || cbValue <= 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva_service::JsonPtr root(OLIBCServiceCfgRootObjectGet(szService));
    if (!root) {
        return -1;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root.get(), szKey, &value)) {
        return 0;
    }
    if (!json_object_is_type(value, json_type_string)) {
        OLIBC_ERR_SET(OERR_CFG_TYPE);
        return -1;
    }
    // The string belongs to root, so it must be copied before root releases the configuration at
    // return.
    snprintf(szValue, (size_t)cbValue, "%s", json_object_get_string(value));
    return 1;
}

// auto_start must be present, because an absent key makes this fail; an absent pause is simply
// read as empty.
extern "C" int OLIBCServiceCfgRunkeyGet(const char *szService, int *pState) {
    if (szService == nullptr || pState == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    // Values longer than five characters are compared cut to five.
    char auto_start[6] = "";
    char pause[6] = "";
    if (OLIBCServiceCfgStringValueGet(szService, "auto_start", auto_start, sizeof(auto_start)) !=
        1) {
        return -1;
    }
    if (OLIBCServiceCfgStringValueGet(szService, "pause", pause, sizeof(pause)) < 0) {
        return -1;
    }
    // The comparison ignores case. For example, auto_start "YES" with pause "yes" gives PAUSE,
    // "yes" with no pause gives START, and "pause" gives PAUSE whatever pause holds. Any other
    // value fails with OERR_CFG_TYPE.
    if (strcasecmp(auto_start, "yes") == 0) {
        *pState = strcasecmp(pause, "yes") == 0 ? OLIBC_SVC_RUN_PAUSE : OLIBC_SVC_RUN_START;
    } else if (strcasecmp(auto_start, "no") == 0) {
        *pState = OLIBC_SVC_RUN_STOP;
    } else if (strcasecmp(auto_start, "pause") == 0) {
        *pState = OLIBC_SVC_RUN_PAUSE;
    } else {
        OLIBC_ERR_SET(OERR_CFG_TYPE);
        return -1;
    }
    return 0;
}

// Any failure reads as 0, the same result as a stopped service.
extern "C" int OLIBCServiceIsEnabled(const char *szServ) {
    ORVA_SVC_ARG_CHECK(szServ != nullptr, kCondServ, 0);
    int state = 0;
    if (OLIBCServiceCfgRunkeyGet(szServ, &state) < 0) {
        return 0;
    }
    return state == OLIBC_SVC_RUN_START || state == OLIBC_SVC_RUN_PAUSE ? 1 : 0;
}

extern "C" int OLIBCServiceIsPackage(const char *szServ) {
    ORVA_SVC_ARG_CHECK(szServ != nullptr, kCondServ, 0);
    char value[32] = "";
    if (OLIBCServiceCfgStringValueGet(szServ, "is_package", value, sizeof(value)) != 1) {
        return 0;
    }
    // Unlike the run keys, this comparison is case-sensitive, so "Yes" counts as not a package.
    return strcmp(value, "yes") == 0 ? 1 : 0;
}
