// The files through which the update talks to the user interface: the progress record
// "/tmp/update.progress", the message file "/tmp/update.message" and the permanent update
// log "/var/log/orvaupdate.log".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_MESSAGE_KEY "extramsg"
#define UPDT_LOG_FILE "/var/log/orvaupdate.log"

// Writes the progress record "<letter>:<value>:      " in place (values above 100 are
// written as 100). Returns UPDTStatusFileWrite's result; callers may ignore it.
int UPDTProgress(char letter, int value);

// Appends "<local time>\t<text>" to the update log. Failures are silent; null does nothing.
void UPDTLog(const char *text);

// Writes text at the start of the file without truncating it, under a non-blocking
// exclusive flock; with wait, a refused lock is retried 20 times, 337 us apart. Only a regular
// file with no other name is written in place: a link (never followed), FIFO, device, empty
// directory or hard link at path is removed and a new regular file created there.
// 0 on success, -1 when the file cannot be opened or created, -2 when the lock cannot be
// obtained, -3 when the text cannot be written.
int UPDTStatusFileWrite(const char *path, const char *text, int wait);

#ifdef __cplusplus
}
#endif
