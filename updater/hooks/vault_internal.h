// Fixed places of the key vault, and the readers of its machine inputs for tests and fuzz
// targets.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "boot/boot_lock.h"

namespace orva_hooks {

inline constexpr char kVaultPath[] = ORVA_BOOT_MOUNT_POINT "/Sone.9";

// Both need sodium_init() first, as the vault routines do.
// VaultNetworkDigest on the kernel's texts: count_text holds the number of internal network
// interfaces, mac_text one line of twelve hexadecimal digits per interface.
[[nodiscard]] bool NetworkDigestOf(FILE *count_text, FILE *mac_text, unsigned char *out,
                                   size_t length);
// The legacy key's processor digest of a processor description text (as "/proc/cpuinfo").
[[nodiscard]] bool ProcessorTextDigestOf(FILE *cpuinfo, unsigned char *out, size_t length);

}  // namespace orva_hooks
