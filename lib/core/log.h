// System-log messages of the program: "<source file>:<line> <text>".
#pragma once

#include <syslog.h>

#define ORVA_SYSLOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, __FILE__, __LINE__, ##__VA_ARGS__)
#define ORVA_LOG_ERR(fmt, ...) ORVA_SYSLOG(LOG_ERR, fmt, ##__VA_ARGS__)
