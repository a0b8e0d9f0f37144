// Reading one datagram of the system-log protocol as the C library's syslog() sends it:
// "<PRI>Mmm dd hh:mm:ss tag[pid]: text".
#pragma once

#include <string>

#include "sandbox/sandbox.h"

namespace sandbox {

// Fills `e` from `raw` (e->raw = raw). Returns false when the message has no valid "<PRI>";
// then only `raw` is meaningful. Without "tag: " the whole rest is the text.
bool ParseSyslogMessage(const std::string &raw, SyslogEntry *e);

}  // namespace sandbox
