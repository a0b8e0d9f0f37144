// System identity and hardware flags: what kind of appliance this is (RAID system partition,
// USB dock, two controller heads, disaster-recovery service) and the hardware version and
// serial numbers the kernel reports.
//
// The flags come from the default settings file, from the current settings file and from
// marker files in /tmp that other programs of the appliance share: whoever answers a marked
// question first creates the marker, and later answers follow the marker until the next boot.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_DEFAULTS_CONF "/etc.defaults/orvainfo.conf"
#define ORVA_CURRENT_CONF "/etc/orvainfo.conf"
// The installed system's version record (key-value lines: "buildnumber", "productversion", ...).
#define ORVA_VERSION_FILE "/etc.defaults/VERSION"
#define ORVA_DUALHEAD_MARKER "/tmp/.dualhead"
#define ORVA_NOT_DUALHEAD_MARKER "/tmp/.not.dualhead"
#define ORVA_SYSTEMDR_RUNNING_MARKER "/tmp/.systemdr.running"
#define ORVA_SYSTEMDR_NOT_RUNNING_MARKER "/tmp/.systemdr.not.running"
#define ORVA_HW_VERSION_ENTRY "/proc/sys/kernel/orva_hw_version"
#define ORVA_SERIAL_ENTRY "/proc/sys/kernel/orva_serial"
#define ORVA_CUSTOM_SERIAL_ENTRY "/proc/sys/kernel/orva_custom_serial"

enum {
    // Selectors of dsinfo_get_serial_number.
    ORVA_SERIAL_MAIN = 0,
    ORVA_SERIAL_CUSTOM = 1,
};

// 1 when key's value in the default settings file is "yes" in any letter case; 0 otherwise,
// also for a null key, a missing key, a read failure or a value longer than four characters.
[[nodiscard]] int conf_defaults_flag_get(const char *key);
// "supportraid" and "usbdock" of the default settings file; the first answer is kept for the
// life of the process.
[[nodiscard]] int conf_support_raid(void);
[[nodiscard]] int conf_usbdock(void);
// "ali_kor" of the default settings file, exactly "yes" (case-sensitive); read once per process.
[[nodiscard]] int conf_ali_kor(void);
// Whether the appliance has two controller heads: the markers first, then "support_dual_head"
// of the default settings file (creating the matching marker). Cached per process.
[[nodiscard]] int conf_support_dual_head(void);
// Whether the disaster-recovery service runs: the markers first, then "runsystemdr" of the
// current settings file (creating the matching marker). Not cached.
[[nodiscard]] int conf_systemdr_running(void);
// The hardware version (one line of at most size - 1 characters, cut at "-j"; a newline the
// entry ends with stays). 0, or -1 for a null buffer or an unreadable entry.
[[nodiscard]] int hw_version_get(char *buf, int size);
// The serial number of selector ORVA_SERIAL_MAIN or ORVA_SERIAL_CUSTOM without its trailing
// newline. 0, or -1: a null buffer or a size below 1 (OERR_PARAM), another selector, an
// unreadable entry, or a serial number that does not fit (buffer cleared, OERR_PARAM).
[[nodiscard]] int dsinfo_get_serial_number(char *buf, int size, int selector);

#ifdef __cplusplus
}
#endif
