// Model flags from the settings files and the marker files in /tmp.
#include <string.h>
#include <strings.h>

#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/storage/sysinfo.h"

namespace {

// A flag read once and kept for the life of the process.
struct CachedFlag {
    bool read = false;
    int value = 0;
};

int Cached(CachedFlag &flag, const char *key) {
    if (!flag.read) {
        flag.read = true;
        flag.value = conf_defaults_flag_get(key);
    }
    return flag.value;
}

// Follows the markers of a question other programs answer too; without a marker, answers from
// the settings file and leaves the marker for everybody else.
int MarkedAnswer(const char *yes_marker, const char *no_marker, const char *conf, const char *key) {
    if (OLIBCFileExist(yes_marker)) return 1;
    if (OLIBCFileExist(no_marker)) return 0;
    const int answer = OLIBCFileCheckKeyValue(conf, key, "yes", 0) == 1 ? 1 : 0;
    const char *marker = answer ? yes_marker : no_marker;
    if (OLIBCFileTouch(marker) < 0) ORVA_LOG_ERR("Failed to touch '%s'", marker);
    return answer;
}

CachedFlag raid_flag;
CachedFlag usbdock_flag;
CachedFlag ali_kor_flag;
int dual_head = -1;  // unknown until first asked

}  // namespace

extern "C" int conf_defaults_flag_get(const char *key) {
    if (key == nullptr) return 0;
    // Five bytes: "yes" in any case fits, longer values do not and read as no.
    char value[5] = {};
    if (OLIBCFileGetKeyValue(ORVA_DEFAULTS_CONF, key, value, sizeof value, 0) < 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

extern "C" int conf_support_raid(void) { return Cached(raid_flag, "supportraid"); }

extern "C" int conf_usbdock(void) { return Cached(usbdock_flag, "usbdock"); }

extern "C" int conf_ali_kor(void) {
    if (!ali_kor_flag.read) {
        char value[16] = {};
        const int found =
            OLIBCFileGetKeyValue(ORVA_DEFAULTS_CONF, "ali_kor", value, sizeof value, 0);
        ali_kor_flag.value = found > 0 && strcmp(value, "yes") == 0 ? 1 : 0;
        ali_kor_flag.read = true;
    }
    return ali_kor_flag.value;
}

extern "C" int conf_support_dual_head(void) {
    if (dual_head != -1) return dual_head;
    dual_head = MarkedAnswer(ORVA_DUALHEAD_MARKER, ORVA_NOT_DUALHEAD_MARKER, ORVA_DEFAULTS_CONF,
                             "support_dual_head");
    return dual_head;
}

extern "C" int conf_systemdr_running(void) {
    return MarkedAnswer(ORVA_SYSTEMDR_RUNNING_MARKER, ORVA_SYSTEMDR_NOT_RUNNING_MARKER,
                        ORVA_CURRENT_CONF, "runsystemdr");
}
