// Fixed places of the key vault.
#pragma once

#include "boot/boot_lock.h"

namespace orva_hooks {

inline constexpr char kVaultPath[] = ORVA_BOOT_MOUNT_POINT "/Sone.9";

}  // namespace orva_hooks
