// A set of files landed on the boot partition mounted at ORVA_BOOT_MOUNT_POINT (orva::FileSet),
// with the messages every boot routine gives for it: the images and their restore, and the
// factory partition's files.
#pragma once

#include <vector>

#include "lib/core/file_replace.h"

namespace orva {

// Decides how set lands (set.Plan) for new files of these sizes (bytes): false, logged, when it
// cannot; a set that must be copied over the old files is logged as such.
[[nodiscard]] bool PlanBootSet(FileSet &set, const std::vector<unsigned long long> &sizes);

// Logs a set whose commit failed: the renames (atomic) or the final sync (in place).
void LogBootSetCommitFailure(const FileSet &set);

}  // namespace orva
