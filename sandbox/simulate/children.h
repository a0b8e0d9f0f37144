// The standard error of the programs an update starts, copied for the report (children.cc).
#pragma once

#include <vector>

#include "sandbox/simulate/simulate.h"

namespace simulate {

// Where the wrappers keep their records in the appliance.
inline constexpr char kChildrenDir[] = "/.orva-sandbox/children";

// Puts a wrapper in place of each program of kWatchedPrograms the appliance has; the original
// is kept aside and run by the wrapper, under the appliance's bash or /bin/sh. vm: for the
// virtual appliance, whose guest runs the host's tools in place of busybox's applets: the
// original is the host's program for those it runs (sandbox::vm::kHostPrograms) where the host
// has one, and the wrapper runs under
// "/bin/busybox sh" (the guest's /bin/sh is the host's, which may lack "exec -a").
void WrapWatchedPrograms(sandbox::Appliance &a, bool vm);
// The calls the wrappers recorded since the last collection, in the order they started (process
// ids of one run grow), the ones that wrote nothing left out; the records are removed.
std::vector<ChildStderr> CollectChildren(sandbox::Appliance &a);

}  // namespace simulate
