// What a power-cut image of a boot partition holds, judged against the partition before and
// after the clean run (power_cuts.cc); shared by the two kinds of power cuts.
#pragma once

#include <string>

#include "tests/sandbox/simulate/simulate.h"

namespace simulate {

PartitionView View(const std::string &device, const std::string &image,
                   const PartitionState &old_set, const PartitionState &new_set);

// Once the run recorded "C", 100 (or a later record), the staged files are whole and verify.
bool StagedSound(const PowerCutPoint &p);

// Without trailing spaces and newlines.
std::string Trim(std::string s);

}  // namespace simulate
