// Error state of the platform support library.
//
// Every library routine that fails records, per thread, what went wrong (a code from the
// table below) and where (source file and line). The state is overwritten by the next
// failure and never cleared, so it is meaningful only directly after a call that reported
// failure. Callers log it with their own message followed by "[0x%04X %s:%d]".
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OERR_BUFFER_SMALL = 0x0100,
    OERR_NOMEM = 0x0200,
    OERR_LOCK = 0x0400,
    OERR_UNLOCK = 0x0500,
    OERR_NO_FILE = 0x0700,
    OERR_NOT_DIR = 0x0800,
    OERR_OPEN = 0x0900,
    OERR_READ = 0x0A00,
    OERR_WRITE = 0x0B00,
    OERR_PARAM = 0x0D00,
    OERR_KEY_NOT_FOUND = 0x2000,
    OERR_STAT = 0x2700,
    OERR_RENAME = 0x2800,
    OERR_EXEC = 0x2A00,
    OERR_MKDIR = 0x3C00,
    OERR_CFG_TYPE = 0x4000,
    OERR_CONVERT = 0x8000,
    OERR_SYSCALL = 0x8100,
    OERR_VOL_INFO = 0x8300,
    OERR_FORK = 0x9700,
    OERR_PATH_NOT_DIR = 0xA100,
    OERR_OUTPUT_SMALL = 0xBF00,
    OERR_NOT_CHILD = 0xE300,
    OERR_VOLTAB_ROW = 0xF100,
};

void OLIBCErrSet(uint32_t code, const char *file, int line);
uint32_t OLIBCErrGet(void);
// Null until a failure has been recorded in this thread.
const char *OLIBCErrFileGet(void);
int OLIBCErrLineGet(void);

// Appends text and a newline to the file at path (created if needed), then flushes and
// syncs it. 0 on success; -1 with OERR_PARAM, OERR_OPEN or OERR_WRITE.
[[nodiscard]] int OLIBCErrorLogSet(const char *path, const char *text);

#ifdef __cplusplus
}
#endif

// Records a failure at the calling spot.
#define OLIBC_ERR_SET(code) OLIBCErrSet((code), __FILE__, __LINE__)

// The one way to append the state to a message: "...[" OERR_FMT "]", OERR_ARGS.
// A state never set prints its file as "(null)".
#define OERR_FMT "[0x%04X %s:%d]"
#define OERR_ARGS \
    (unsigned)OLIBCErrGet(), (OLIBCErrFileGet() ? OLIBCErrFileGet() : "(null)"), OLIBCErrLineGet()
