// Virtualization cluster coordination.
//
// Members of a virtualization cluster must run compatible system builds. Before an update the
// precheck asks the hard and soft questions, the update runs the cluster's upgrade preparation
// (or shuts the guests down when that is enough), and afterwards the preparation can be rolled
// back. Everything is done by reading the package's small files and running its tools; no
// state is kept here.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when this appliance takes part in the virtualization cluster (`runccc` is "yes"), else 0.
[[nodiscard]] int CCCIsRunning(void);
// 1 when the cluster is already in an incompatible upgrade, else 0.
[[nodiscard]] int CCCIsIncompatibleUpgrading(void);
// 0 compatible, 2 incompatible, 1 the installed build numbers cannot be read.
[[nodiscard]] int CCCCompatibilityCheck(void);
// 0 go on, 1 cluster not healthy, 2 machines still running, -1 error.
[[nodiscard]] int CCCPrecheckHard(void);
// 0 nothing to report, 1 the update will put the cluster into an incompatible state, -1 error.
[[nodiscard]] int CCCPrecheckSoft(void);
// 0 done or not needed, 1 already under an incompatible upgrade, 2, 3 or another positive
// value from the preparation tool, 4 the preparation cannot be run, -1 error.
// Callers map it with CCCPrepareResultToCode.
[[nodiscard]] int CCCUpgradePrepare(void);
// 0 or -1.
[[nodiscard]] int CCCUpgradePrepareRollback(void);
// Shuts the guests down; a failure is only logged.
void CCCShutdownGuests(void);
// The shared mapping of a CCCUpgradePrepare result: 0 or 1 give 0 (go on), 2 gives 56, 3 gives
// 58, any other value 57.
[[nodiscard]] int CCCPrepareResultToCode(int result);

#ifdef __cplusplus
}
#endif
