// The cluster's serial number, with a temporary priority raise for the storage web-interface
// processes, whose requests must not stall behind the cluster's own work.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>

#include "lib/core/error.h"
#include "lib/core/owned.h"
#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"
#include "lib/ha/ha_log.h"
#include "lib/storage/sysinfo.h"

namespace {

// These prefixes are matched against the start of the process's command line.
constexpr const char *kRaisedPrograms[] = {"orvascgi_ORVA.Storage.CGI.",
                                           "orvascgi_ORVA.Core.Storage."};

// I/O priorities: class in the bits from 13 up, level below.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
// 2 << 13 = 16384 selects the best-effort class at level 0, the highest level within that class.
constexpr int kIoprioRaised = kIoprioClassBestEffort << kIoprioClassShift;  // level 0
constexpr int kNiceRaised = -15;
constexpr int kOomScoreAdjRaised = -900;
constexpr int kOomAdjRaised = -13;

constexpr char kOomScoreAdj[] = "/proc/self/oom_score_adj";
constexpr char kOomAdj[] = "/proc/self/oom_adj";

// /proc cmdline separates arguments with NUL bytes, so strncmp stops at the first NUL and only the
// first argument is compared. At most 255 bytes are read, and an empty or unreadable file means no
// raise.
bool IsRaisedProgram() {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", (int)getpid());
    orva::UniqueFile file(fopen(path, "r"));
    if (!file) {
        HA_LOG(LOG_ERR, "Failed to open %s", path);
        return false;
    }
    char cmdline[256] = "";
    size_t n = fread(cmdline, 1, sizeof(cmdline) - 1, file.Get());
    if (n == 0) {
        HA_LOG(LOG_ERR, "Failed to get cmdline");
        return false;
    }
    cmdline[n] = '\0';
    for (const char *prefix : kRaisedPrograms) {
        if (strncmp(cmdline, prefix, strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

// Only a leading integer counts; a missing file or non-numeric content yields nullopt.
std::optional<int> ReadInt(const char *path) {
    orva::UniqueFile file(fopen(path, "r"));
    int value = 0;
    if (!file || fscanf(file.Get(), "%d", &value) != 1) {
        return std::nullopt;
    }
    return value;
}

// Success needs both a printed value and a Close that returns 0.
bool WriteInt(const char *path, int value) {
    orva::UniqueFile file(fopen(path, "w"));
    if (!file) {
        return false;
    }
    bool ok = fprintf(file.Get(), "%d", value) > 0;
    return file.Close() == 0 && ok;
}

// Raises the process's priorities for its lifetime and sets the saved ones back afterwards.
class PriorityRaise {
  public:
    // Every saved value is read before anything changes. If any read fails, the constructor
    // returns with raised_ still false, so nothing is altered and the destructor restores nothing.
    PriorityRaise() {
        // getpriority can legitimately return -1, so errno is cleared first and only -1 together
        // with a set errno counts as failure.
        errno = 0;
        int nice_value = getpriority(PRIO_PROCESS, 0);
        if (nice_value == -1 && errno != 0) {
            return;
        }
        long ioprio = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
        if (ioprio < 0) {
            return;
        }
        // oom_score_adj is preferred and oom_adj is the fallback. saved_score_adj_ records which
        // file was read, so the destructor writes back to that same file.
        std::optional<int> oom = ReadInt(kOomScoreAdj);
        bool score_adj = oom.has_value();
        if (!score_adj) {
            oom = ReadInt(kOomAdj);
            if (!oom) {
                return;
            }
        }
        saved_nice_ = nice_value;
        saved_ioprio_ = (int)ioprio;
        saved_oom_ = *oom;
        saved_score_adj_ = score_adj;
        raised_ = true;
        (void)setpriority(PRIO_PROCESS, 0, kNiceRaised);
        (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioRaised);
        // The results of the three setters are ignored; even a failed raise is followed by
        // restoring the saved values.
        SetOom(kOomScoreAdjRaised, kOomAdjRaised);
    }
    ~PriorityRaise() {
        if (!raised_) {
            return;
        }
        (void)setpriority(PRIO_PROCESS, 0, saved_nice_);
        int ioprio = saved_ioprio_;
        // For class zero, the level comes from the nice value: a saved nice of 0 gives level
        // (0+20)/5 = 4, nice -20 gives 0, and nice 19 gives 7.
        if ((ioprio >> kIoprioClassShift) == 0) {
            // No class: the kernel derived the level from the nice value; keep that level.
            ioprio = (kIoprioClassBestEffort << kIoprioClassShift) | ((saved_nice_ + 20) / 5);
        }
        (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, ioprio);
        (void)WriteInt(saved_score_adj_ ? kOomScoreAdj : kOomAdj, saved_oom_);
    }
    PriorityRaise(const PriorityRaise &) = delete;
    PriorityRaise &operator=(const PriorityRaise &) = delete;

  private:
    // Writes oom_score_adj first and tries oom_adj only if that write fails.
    static void SetOom(int score_adj, int adj) {
        if (!WriteInt(kOomScoreAdj, score_adj)) {
            (void)WriteInt(kOomAdj, adj);
        }
    }
    bool raised_ = false;
    int saved_nice_ = 0;
    int saved_ioprio_ = 0;
    int saved_oom_ = 0;
    bool saved_score_adj_ = false;
};

}  // namespace

extern "C" int HASerialGet(int kind, char *szSerial, int cbSerial) {
    // The raise is held in an optional so that it applies only to the listed programs while the
    // cluster runs. Its destructor restores the priorities on every return below, including the
    // argument-error return.
    std::optional<PriorityRaise> raise;
    if (HAIsRunning() == 1 && IsRaisedProgram()) {
        raise.emplace();
    }
    if (szSerial == nullptr || cbSerial <= 0) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    // kind 0 selects the standard serial and any other value selects the custom one. The
    // configuration is tried first, and the serial file is only a fallback.
    if (HAConfGet(kind == 0 ? HA_CONF_SN : HA_CONF_SN_CUSTOM, 0, szSerial, cbSerial) == 0) {
        return 0;
    }
    HA_LOG(LOG_ERR, "Failed to get HA serial number from conf.");
    orva::UniqueFile file(fopen(kind == 0 ? ORVA_SERIAL_ENTRY : ORVA_CUSTOM_SERIAL_ENTRY, "r"));
    // fgets reads at most 35 characters of the file's first line.
    char serial[36] = "";
    if (!file || fgets(serial, sizeof(serial), file.Get()) == nullptr) {
        HA_LOG(LOG_ERR, "Failed to get serial number");
        return -1;
    }
    size_t len = strlen(serial);
    if (len > 0 && serial[len - 1] == '\n') {
        serial[--len] = '\0';
    }
    // The copy needs room for the terminator: serial "ABC" (len 3) needs a cbSerial of at least 4.
    // A serial that does not fit leaves szSerial all zero and sets OERR_PARAM; the return value is
    // 0 either way.
    if (len < (size_t)cbSerial) {
        memcpy(szSerial, serial, len + 1);
    } else {
        memset(szSerial, 0, (size_t)cbSerial);
        OLIBC_ERR_SET(OERR_PARAM);
    }
    return 0;
}
