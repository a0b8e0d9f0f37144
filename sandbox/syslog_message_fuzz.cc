// The sandbox's reader of system-log datagrams, which come from whatever runs in the sandbox.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox/syslog_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string raw(reinterpret_cast<const char *>(data), size);
    sandbox::SyslogEntry e;
    bool ok = sandbox::ParseSyslogMessage(raw, &e);
    if (e.raw != raw) __builtin_trap();
    if (ok && (e.priority < 0 || e.priority > 7 || e.text.size() > raw.size())) __builtin_trap();
    return 0;
}
