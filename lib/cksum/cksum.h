// Checksum lists ("checksum.orva").
//
// A checksum list describes the files of the directory it lies in: one line per file with
// the CRC and byte count printed by the appliance's cksum program, the file's name relative
// to the directory, and a sample of up to four bytes taken at a recorded position. A list may
// end with a trailer ("#Orvacksum" and three running totals), so that a list with entries
// taken out no longer verifies. This family owns the format: it verifies a list against its
// directory, writes the single-entry list of one file, and takes the byte sample both use.
//
// Verification runs "/usr/bin/cksum" once per listed file and passes its output through the
// fixed file "/tmp/cksum.tmp": only one verification may run at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The name of a checksum list in the directory it describes.
#define CKSUM_LIST_NAME "checksum.orva"

// Result codes of cksum_check_dir and cksum_sample_get. They set no error state.
enum {
    CKSUM_OK = 0,
    // The list, the temporary file (for reading) or a listed file (for sampling) cannot
    // be opened.
    CKSUM_ERR_OPEN = 0x0900,
    // Fewer sample bytes could be read than the file's size promises.
    CKSUM_ERR_READ = 0x0A00,
    // The checksum program's output cannot be copied in full into the temporary file.
    CKSUM_ERR_WRITE = 0x0B00,
    // Seeking to the sample position fails.
    CKSUM_ERR_SEEK = 0x2600,
    // A listed file's status cannot be read.
    CKSUM_ERR_STAT = 0x2700,
    // The directory argument is null or empty.
    CKSUM_ERR_PARAM = 0x3100,
    // A recorded sample key is smaller than the file's size.
    CKSUM_ERR_KEY = 0x3200,
    // Malformed list, a mismatch, a name that cannot be resolved or leaves the directory,
    // or entries missing.
    CKSUM_ERR_INVALID = 0x3800,
    // The temporary file cannot be created or written, or the checksum program cannot be
    // started or fails.
    CKSUM_ERR_SYSCALL = 0x8100,
};

// Verifies the list "checksum.orva" in dir against the files it names. Returns CKSUM_OK only
// when at least one entry verified and every line read verified (entries, and a trailer whose
// totals match). Any other result is a failure.
[[nodiscard]] int cksum_check_dir(const char *dir);

// Takes the sample of the file at path. On input *key is a recorded sample key (sample
// position plus file size) or -1 to choose a new position; on success *key holds the sample
// position, *sum the sum of the sampled bytes and *size the size recorded for the file, and the
// result is CKSUM_OK. Devices, FIFOs and empty files get fixed values; the sample of a
// symbolic link is its position. On failure (CKSUM_ERR_STAT, CKSUM_ERR_KEY, CKSUM_ERR_OPEN,
// CKSUM_ERR_SEEK, CKSUM_ERR_READ; CKSUM_ERR_PARAM for a null argument) the three outputs are
// left untouched.
[[nodiscard]] int cksum_sample_get(const char *path, long *key, long *sum, long *size);

// Writes "checksum.orva" in the directory of the file at path, replacing any list there, with
// the single entry of that file. Returns 0 on success, -1 on failure; failures are logged to
// the system log (priority 3), and no error state is set.
[[nodiscard]] int cksum_entry_write(const char *path);

#ifdef __cplusplus
}
#endif
