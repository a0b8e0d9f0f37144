// The cluster library's logger: "[HA-<level>] <source>:<line>: <text>", with its own system-log
// settings (no identity, process id in each line, console when the log is unavailable, user
// facility). The source is the file's name without directory and extension ("conf", "node" ...).
#pragma once

namespace orva_ha {

void Log(int priority, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace orva_ha

#define HA_LOG(priority, fmt, ...) orva_ha::Log((priority), __FILE__, __LINE__, fmt, ##__VA_ARGS__)
