// BIOS update with the flash tool that comes with the patch.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the BIOS was flashed or needs no flashing, -1 on failure.
[[nodiscard]] int ORVABiosUpdate(void);
// The BIOS version number (0 to 100) or -1.
[[nodiscard]] int ORVABiosVersionGet(void);

#ifdef __cplusplus
}
#endif
