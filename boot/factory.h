// The factory partition: boot-loader configuration and the special update of its images.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int ORVABootLoaderUpdate(void);
// 0, -1 after five failed attempts, or 21 for a null flag (set to 0 on entry).
[[nodiscard]] int ORVAFactoryPartitionUpdate(int *flag);
[[nodiscard]] int ORVAFactorySpecialUpdate(void);

#ifdef __cplusplus
}
#endif
