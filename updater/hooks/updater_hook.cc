// The hook tables and the runner that isolates each action in a child process.
#include "updater/hooks/updater_hook.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/storage/sysinfo.h"
#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

extern "C" const HookEntry g_PreUpdateHooks[] = {
    {0, PrepareVirtualizationClusterUpgrade, HOOK_TYPE_HARD},
    {0, NotifyPeerUpdatePrepare, HOOK_TYPE_HARD},
    {0, InstallPeerPatchCheckHandler, HOOK_TYPE_HARD},
    {0, KeepRemoteDiskInfo, HOOK_TYPE_HARD},
    {23722, UpdateOrvaPKIVaultKey, HOOK_TYPE_SOFT},
    {25000, SyncMitigationSetting, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

extern "C" const HookEntry g_PostUpdateHooks[] = {
    {0, RollbackVirtualizationUpgradePrepare, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

namespace orva_hooks {

uint32_t ReadBuildNumber(const char *version_file) {
    char buf[16] = {};
    if (OLIBCFileGetKeyValue(version_file, "buildnumber", buf, sizeof(buf), 0) <= 0) {
        ORVA_LOG_ERR("Failed to get buildnum from %s", version_file);
        buf[0] = '\0';
    }
    // Leading decimal digits; whatever follows them (a suffix, a blank) is no part of it.
    uint64_t value = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return static_cast<uint32_t>(value);
}

int RunHookTable(const HookEntry *table, int kind, uint32_t build) {
    if (kind == 1) {
        for (const HookEntry *e = table; e->action != nullptr; ++e) {
            const int ret = RunHookAction(e, build);
            if (ret != 0 && e->type == HOOK_TYPE_HARD) {
                ORVA_LOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", ret);
                return ret;
            }
        }
        return 0;
    }
    for (const HookEntry *e = table; e->action != nullptr; ++e) {
        const int ret = RunHookAction(e, build);
        if (ret != 0) {
            ORVA_LOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(e->threshold),
                         ret);
        }
    }
    return 0;
}

}  // namespace orva_hooks

extern "C" int RunVersionHooks(int kind) {
    const uint32_t build = orva_hooks::ReadBuildNumber(ORVA_VERSION_FILE);
    return orva_hooks::RunHookTable(kind == 1 ? g_PreUpdateHooks : g_PostUpdateHooks, kind, build);
}

extern "C" int RunHookAction(const HookEntry *entry, uint32_t build) {
    if (entry == nullptr) {
        ORVA_LOG_ERR("bad parameter");
        return -1;
    }
    if (entry->threshold != 0) {
        // An entry for build T applies to every installed build up to and including T.
        if (entry->threshold < build) {
            return 0;
        }
        ORVA_LOG_ERR("execute hook action for version: %d", static_cast<int>(entry->threshold));
    }
    const int ret = RunActionInChild(entry->action);
    if (ret != 0) {
        ORVA_LOG_ERR("failed to execute action: %d", static_cast<int>(entry->threshold));
    }
    return ret;
}

extern "C" int RunActionInChild(HookAction action) {
    const int pid = OLIBCProcForkCloseIO();
    if (pid == -1) {
        ORVA_LOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        // No exit handlers and no flush of buffers inherited from the parent: they are the
        // parent's to write.
        _exit(action());
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got == -1 && errno == EINTR);
    if (got == -1 || !WIFEXITED(status)) {
        // A hook that crashed or was killed did not finish its work; taking that for success
        // would let an update run over a half-prepared cluster.
        ORVA_LOG_ERR("hook action did not exit (wait status 0x%x)", got == -1 ? 0 : status);
        return -1;
    }
    return WEXITSTATUS(status);
}
