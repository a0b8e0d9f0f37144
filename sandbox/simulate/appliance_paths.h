// The simulated appliance's fixed paths that both the simulation and its report name.
#pragma once

#include <filesystem>
#include <string>

#include "patch/patch_builder.h"

namespace simulate {

inline constexpr char kVolume[] = "/volume1";
// The data volume's device when power cuts take its view.
inline constexpr char kVolumeDevice[] = "/dev/orvavol1";
inline constexpr char kFactory[] = "/dev/orvaboot1";
inline constexpr char kBoot[] = "/dev/orvaboot2";
inline constexpr char kRecoverDir[] = "/.orva/patch";
inline constexpr char kMessageFile[] = "/tmp/update.message";
inline constexpr char kReasonFile[] = "/tmp/customized_reason";

// The patch directory's name on the data volume ("upd@te"): not among what the update stages.
inline std::string PatchDirOnVolume() {
    return std::filesystem::path(patch::kSandboxPatchDir).lexically_relative(kVolume).string();
}

}  // namespace simulate
