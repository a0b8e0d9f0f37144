/*
 * Parses one syslog datagram. The "<PRI>" number gives priority and facility, a leading "Mmm dd
 * hh:mm:ss " stamp is dropped, and the text before the first ": " becomes the tag, minus any
 * "[pid]".
 */
#include "sandbox/syslog_message.h"

#include <syslog.h>

namespace sandbox {

bool ParseSyslogMessage(const std::string &raw, SyslogEntry *e) {
    e->raw = raw;
    if (raw.size() < 3 || raw[0] != '<') return false;
    size_t close = raw.find('>');
    // The number has one to three digits, because '>' must sit at index 2, 3 or 4.
    if (close == std::string::npos || close == 1 || close > 4) return false;
    int pri = 0;
    for (size_t i = 1; i < close; ++i) {
        if (raw[i] < '0' || raw[i] > '9') return false;
        pri = pri * 10 + (raw[i] - '0');
    }
    // For "<13>", the priority is 13 & 7 = 5 and the facility is 13 & LOG_FACMASK = 8.
    e->priority = pri & LOG_PRIMASK;
    e->facility = pri & LOG_FACMASK;
    std::string rest = raw.substr(close + 1);
    // The C library puts "Mmm dd hh:mm:ss " before the tag.
    if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' &&
        rest[12] == ':' && rest[15] == ' ')
        rest = rest.substr(16);
    size_t colon = rest.find(": ");
    if (colon == std::string::npos) {
        e->text = rest;
        return true;
    }
    std::string tag = rest.substr(0, colon);
    size_t bracket = tag.find('[');
    // "cron[42]" becomes "cron". A '[' that the tag's last character does not close leaves the tag
    // whole.
    if (bracket != std::string::npos && tag.back() == ']') tag = tag.substr(0, bracket);
    e->tag = tag;
    e->text = rest.substr(colon + 2);
    return true;
}

}  // namespace sandbox
