// Fixed places of the key vault.
#pragma once

namespace orva_hooks {

inline constexpr char kVaultPath[] = "/tmp/bootmnt/Sone.9";

}  // namespace orva_hooks
