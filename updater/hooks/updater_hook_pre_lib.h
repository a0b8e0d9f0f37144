// Pre-update actions: preparing the high-availability peer and the virtualization cluster,
// synchronising the mitigation setting to the peer, and re-keying the key vault.
//
// Each action runs in its own child (see updater_hook.h) and returns 0 for success or when
// there is nothing to do on this node, else a failure value.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pre-update rows 0 to 5.
[[nodiscard]] int PrepareVirtualizationClusterUpgrade(void);  // 0, 56, 57 or 58
[[nodiscard]] int NotifyPeerUpdatePrepare(void);              // 0 or -1
[[nodiscard]] int InstallPeerPatchCheckHandler(void);         // 0 or -1
[[nodiscard]] int KeepRemoteDiskInfo(void);                   // always 0
[[nodiscard]] int UpdateOrvaPKIVaultKey(void);                // 0 or -1
[[nodiscard]] int SyncMitigationSetting(void);                // 0 or -1

// Asks the peer's web API to set the mitigation and waits for its answer file. 1 when the
// peer confirmed, 0 on any failure (logged).
[[nodiscard]] int SetRemoteMitigation(bool enable);

// Reads the stream to its end into a new NUL-terminated buffer stored in *out (which must be
// null). The number of bytes stored including the NUL, or 0 on failure. The caller frees the
// buffer with free().
[[nodiscard]] size_t ReadStreamToEnd(FILE *stream, char **out);

enum { FORMAT_BOUNDED_SIZE = 512 };
// printf into a FORMAT_BOUNDED_SIZE-byte buffer: the length, or -1 when the output does not
// fit with its NUL or the format fails.
[[nodiscard]] int FormatBounded(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The key vault on the boot partition.
enum { VAULT_CONTENT_SIZE = 496, VAULT_FILE_SIZE = 512, VAULT_KEY_SIZE = 32 };
[[nodiscard]] bool VaultOpen(void);   // mounts the boot partition (and takes the boot lock)
[[nodiscard]] bool VaultClose(void);  // unmounts it
[[nodiscard]] bool VaultIsCurrent(void);
[[nodiscard]] bool VaultLoadLegacy(unsigned char *content, size_t size);
[[nodiscard]] bool VaultFlush(const unsigned char *content, size_t size);
[[nodiscard]] bool VaultCurrentKey(unsigned char *key);
// Digest lengths 16 to 64 only.
[[nodiscard]] bool VaultSerialDigest(unsigned char *out, size_t length);
[[nodiscard]] bool VaultNetworkDigest(unsigned char *out, size_t length);
[[nodiscard]] bool VaultProcessorDigest(unsigned char *out, size_t length);

#ifdef __cplusplus
}
#endif
