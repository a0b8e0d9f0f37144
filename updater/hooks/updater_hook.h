// Version hooks: the two fixed tables of version-gated actions and their runner.
//
// The update machinery runs the pre-update table before an update and the post-update table
// after it (`updater -k pre|post`). Each entry applies to installed builds up to and
// including its threshold and runs in a child process of its own, so that an action can
// change nothing in the runner but files, other programs and the peer node.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HOOK_TYPE_SOFT = 1,  // a failure is logged and the run goes on
    HOOK_TYPE_HARD = 2,  // a failure ends the pre-update run with its result
};

typedef int (*HookAction)(void);

// One row of a hook table. A table ends with a row whose action is null.
typedef struct HookEntry {
    uint32_t threshold;  // a build number; 0 means every build
    HookAction action;   // 0 is success
    uint32_t type;       // HOOK_TYPE_*; only consulted for pre-update rows
} HookEntry;

extern const HookEntry g_PreUpdateHooks[];
extern const HookEntry g_PostUpdateHooks[];

// kind 1 runs the pre-update table, any other value the post-update table. The pre-update run
// returns the result of the first failing hard row (rows after it do not run), else 0; the
// post-update run always returns 0.
[[nodiscard]] int RunVersionHooks(int kind);

// Runs the entry's action in a child when its threshold is 0 or not below build. 0 when
// skipped or successful, otherwise the child's result; -1 for a null entry.
[[nodiscard]] int RunHookAction(const HookEntry *entry, uint32_t build);

// Runs the action in a child whose standard streams are on /dev/null and returns the child's
// exit status (the low 8 bits of the action's result), or -1 when the child cannot be created
// or does not end by exiting.
[[nodiscard]] int RunActionInChild(HookAction action);

// The post-update action: rolls back the virtualization cluster's upgrade preparation. 0 or -1.
[[nodiscard]] int RollbackVirtualizationUpgradePrepare(void);

#ifdef __cplusplus
}
#endif
