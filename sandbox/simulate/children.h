// The standard error of the programs an update starts, copied for the report (children.cc).
#pragma once

#include <vector>

#include "sandbox/simulate/simulate.h"

namespace simulate {

// Puts a wrapper in place of each program of kWatchedPrograms the appliance has; the original
// is kept aside and run by the wrapper.
void WrapWatchedPrograms(sandbox::Appliance &a);
// The calls the wrappers recorded since the last collection, in the order they started (process
// ids of one run grow), the ones that wrote nothing left out; the records are removed.
std::vector<ChildStderr> CollectChildren(sandbox::Appliance &a);

}  // namespace simulate
