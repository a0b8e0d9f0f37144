// The cluster library's logger.
#include "lib/ha/ha_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

namespace orva_ha {

namespace {

// Maps a syslog priority to the word after "HA-": LOG_NOTICE and LOG_INFO both give INFO, and any
// priority not listed, LOG_ERR included, gives ERROR.
const char *LevelWord(int priority) {
    switch (priority) {
        case LOG_WARNING:
            return "WARN";
        case LOG_NOTICE:
        case LOG_INFO:
            return "INFO";
        case LOG_DEBUG:
            return "DEBUG";
        default:
            return "ERROR";
    }
}

}  // namespace

void Log(int priority, const char *file, int line, const char *fmt, ...) {
    // The message may use %m: format it before anything else can change errno.
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);

    // The source is the base name cut at its last '.', so "lib/ha/conf.cc" gives "conf" (base_len
    // 4); a name without a dot is used whole.
    const char *base = strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    const char *dot = strrchr(base, '.');
    int base_len = dot != nullptr ? (int)(dot - base) : (int)strlen(base);

    // openlog and syslog may change errno, so it is saved and restored and the caller sees the
    // value it had. By now any %m has already been expanded into text, which is cut to 1023 bytes.
    int saved_errno = errno;
    openlog(nullptr, LOG_PID | LOG_CONS, LOG_USER);
    syslog(priority, "[HA-%s] %.*s:%d: %s", LevelWord(priority), base_len, base, line, text);
    errno = saved_errno;
}

}  // namespace orva_ha
