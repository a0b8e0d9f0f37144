// The key vault on the boot partition: 496 bytes sealed with a key and a nonce derived from
// the machine's identity, so that the vault opens only on the machine that wrote it.
//
// Keys, digests and the vault's plaintext live only in guarded memory (sodium_malloc), which
// is wiped when freed; nothing of them is logged. Messages here are plain texts without a
// source position.
#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/owned.h"
#include "lib/ha/ha.h"
#include "lib/storage/sysinfo.h"
#include "updater/hooks/updater_hook_pre_lib.h"
#include "updater/hooks/vault_internal.h"

namespace {

constexpr char kVaultTmp[] = ORVA_BOOT_MOUNT_POINT "/Sone.9.new";
constexpr char kNetifCount[] = "/proc/sys/kernel/orva_internal_netif_num";
constexpr char kMacAddresses[] = "/proc/sys/kernel/orva_mac_addresses";
constexpr char kCpuinfo[] = "/proc/cpuinfo";
constexpr size_t kDigestSize = 16;
constexpr size_t kSerialSize = 36;
constexpr int kMountAttempts = 5;

// Guarded heap memory of a fixed size; wiped and freed on every path.
class Guarded {
  public:
    explicit Guarded(size_t size) : p_(static_cast<unsigned char *>(sodium_malloc(size))) {}
    ~Guarded() {
        if (p_ != nullptr) sodium_free(p_);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    bool ok() const { return p_ != nullptr; }
    unsigned char *get() const { return p_; }

  private:
    unsigned char *p_;
};

bool ValidLength(size_t length) { return length >= 16 && length <= 64; }

// The serial number text the identity is built from (at most 35 characters).
bool ReadSerial(char (&serial)[kSerialSize]) {
    char xa[16] = {};
    const bool support_xa =
        OLIBCFileGetKeyValue(ORVA_DEFAULTS_CONF, "support_xa", xa, sizeof(xa), 0) > 0 &&
        strcmp(xa, "yes") == 0;
    memset(serial, 0, sizeof(serial));
    if (support_xa) {
        if (HAIsRunning() == 1) {
            return HASerialGet(0, serial, sizeof(serial)) == 0;
        }
        if (conf_support_dual_head() == 1) {
            return false;  // no serial of its own on a dual-controller model
        }
    }
    return dsinfo_get_serial_number(serial, sizeof(serial), ORVA_SERIAL_MAIN) == 0;
}

bool ParseMac(const char *line, unsigned char *out) {
    for (int i = 0; i < 6; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = line[2 * i + j];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            value = value * 16 + digit;
        }
        out[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool ProcessorTextDigest(unsigned char *out, size_t length) {
    orva::UniqueFile f(fopen(kCpuinfo, "re"));
    return f && orva_hooks::ProcessorTextDigestOf(f.Get(), out, length);
}

bool Nonce(unsigned char (&nonce)[crypto_secretbox_NONCEBYTES]) {
    return VaultSerialDigest(nonce, sizeof(nonce));
}

bool LegacyKey(unsigned char *key) {
    Guarded digests(3 * kDigestSize);
    if (!digests.ok()) return false;
    unsigned char *d = digests.get();
    if (!VaultSerialDigest(d, kDigestSize) || !VaultNetworkDigest(d + kDigestSize, kDigestSize) ||
        !ProcessorTextDigest(d + 2 * kDigestSize, kDigestSize)) {
        return false;
    }
    crypto_generichash(key, VAULT_KEY_SIZE, d, 3 * kDigestSize, nullptr, 0);
    return true;
}

// The key and nonce a vault is sealed and opened with; the key is wiped and freed with it.
struct Seal {
    Guarded key{VAULT_KEY_SIZE};
    unsigned char nonce[crypto_secretbox_NONCEBYTES];

    // Opens the sealed vault into content (VAULT_CONTENT_SIZE bytes); false for a wrong key or
    // a damaged vault.
    bool OpenInto(unsigned char *content, const unsigned char *sealed) const {
        return crypto_secretbox_open_easy(content, sealed, VAULT_FILE_SIZE, nonce, key.get()) == 0;
    }
    // Seals content (VAULT_CONTENT_SIZE bytes) into sealed (VAULT_FILE_SIZE bytes).
    bool SealInto(unsigned char *sealed, const unsigned char *content) const {
        return crypto_secretbox_easy(sealed, content, VAULT_CONTENT_SIZE, nonce, key.get()) == 0;
    }
};

// Fills the seal with the key get_key makes (a failure logged as key_failure) and the nonce.
bool MakeSeal(Seal &seal, bool (*get_key)(unsigned char *), const char *key_failure) {
    if (!seal.key.ok() || !get_key(seal.key.get())) {
        syslog(LOG_ERR, "%s", key_failure);
        return false;
    }
    if (!Nonce(seal.nonce)) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

// Reads the 512-byte vault file. Messages for the legacy load only when loud.
enum class ReadResult { kOk, kFailed };
ReadResult ReadVault(unsigned char *sealed, bool loud) {
    orva::UniqueFd fd{open(orva_hooks::kVaultPath, O_RDONLY | O_CLOEXEC)};
    if (fd.Get() < 0) {
        if (loud) syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        return ReadResult::kFailed;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return ReadResult::kFailed;
    if (!S_ISREG(st.st_mode)) {
        if (loud) syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        return ReadResult::kFailed;
    }
    if (st.st_size != VAULT_FILE_SIZE) {
        if (loud) syslog(LOG_CRIT, "invalid Vault: st_size");
        return ReadResult::kFailed;
    }
    if (read(fd.Get(), sealed, VAULT_FILE_SIZE) != VAULT_FILE_SIZE) {
        syslog(LOG_ERR, "unable to read the Vault");
        return ReadResult::kFailed;
    }
    if (fd.Close() != 0) syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    return ReadResult::kOk;
}

}  // namespace

namespace orva_hooks {

// Every line of the processor text but those carrying the current clock or bogomips value.
bool ProcessorTextDigestOf(FILE *cpuinfo, unsigned char *out, size_t length) {
    if (out == nullptr || !ValidLength(length)) return false;
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, length);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, cpuinfo)) > 0) {
        if (strstr(line, "cpu MHz\t\t:") != nullptr || strstr(line, "bogomips\t:") != nullptr) {
            continue;
        }
        crypto_generichash_update(&st, reinterpret_cast<unsigned char *>(line),
                                  static_cast<size_t>(n));
    }
    free(line);
    crypto_generichash_final(&st, out, length);
    sodium_memzero(&st, sizeof(st));
    return true;
}

bool NetworkDigestOf(FILE *count_text, FILE *mac_text, unsigned char *out, size_t length) {
    if (out == nullptr || !ValidLength(length)) return false;
    unsigned long count = 0;
    {
        char text[32] = {};
        char *end = nullptr;
        if (fgets(text, sizeof(text), count_text) == nullptr) return false;
        errno = 0;
        count = strtoul(text, &end, 10);
        if (end == text || errno != 0 || text[0] == '-') return false;
    }
    if (count < 1 || count > 65535) return false;
    Guarded macs(6 * count);
    if (!macs.ok()) return false;
    char line[64];
    for (unsigned long i = 0; i < count; ++i) {
        // One line: twelve hexadecimal digits and its line end.
        if (fgets(line, sizeof(line), mac_text) == nullptr || strlen(line) != 13 ||
            line[12] != '\n' || !ParseMac(line, macs.get() + 6 * i)) {
            return false;
        }
    }
    crypto_generichash(out, length, macs.get(), 6 * count, nullptr, 0);
    return true;
}

}  // namespace orva_hooks

extern "C" bool VaultSerialDigest(unsigned char *out, size_t length) {
    if (out == nullptr || !ValidLength(length)) return false;
    char serial[kSerialSize];
    const bool ok = ReadSerial(serial);
    if (ok) {
        crypto_generichash(out, length, reinterpret_cast<unsigned char *>(serial), strlen(serial),
                           nullptr, 0);
    }
    sodium_memzero(serial, sizeof(serial));
    return ok;
}

extern "C" bool VaultNetworkDigest(unsigned char *out, size_t length) {
    if (out == nullptr || !ValidLength(length)) return false;
    orva::UniqueFile count(fopen(kNetifCount, "re"));
    if (!count) return false;
    orva::UniqueFile macs(fopen(kMacAddresses, "re"));
    return macs && orva_hooks::NetworkDigestOf(count.Get(), macs.Get(), out, length);
}

extern "C" bool VaultProcessorDigest(unsigned char *out, size_t length) {
    if (out == nullptr || !ValidLength(length)) return false;
    unsigned char input[4 + 48] = {};
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    memcpy(input, &eax, 4);  // little-endian on this platform
    size_t brand_len = 0;
    unsigned max_ext = __get_cpuid_max(0x80000000, nullptr);
    if (max_ext >= 0x80000004) {
        unsigned regs[12];
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __cpuid(0x80000002 + leaf, regs[4 * leaf], regs[4 * leaf + 1], regs[4 * leaf + 2],
                    regs[4 * leaf + 3]);
        }
        memcpy(input + 4, regs, 48);
        brand_len = strnlen(reinterpret_cast<const char *>(input + 4), 48);
    }
    crypto_generichash(out, length, input, 4 + brand_len, nullptr, 0);
    return true;
}

extern "C" bool VaultCurrentKey(unsigned char *key) {
    if (key == nullptr) return false;
    Guarded digests(3 * kDigestSize);
    if (!digests.ok()) return false;
    unsigned char *d = digests.get();
    if (!VaultSerialDigest(d, kDigestSize) || !VaultNetworkDigest(d + kDigestSize, kDigestSize) ||
        !VaultProcessorDigest(d + 2 * kDigestSize, kDigestSize)) {
        return false;
    }
    crypto_generichash(key, VAULT_KEY_SIZE, d, 3 * kDigestSize, nullptr, 0);
    return true;
}

extern "C" bool VaultOpen(void) {
    // A failed mount has already given the boot lock back, so the next attempt starts clean;
    // an unmount in between would release the lock a second time.
    for (int i = 0; i < kMountAttempts; ++i) {
        if (ORVABootPartitionMount() == 0) return true;
    }
    return false;
}

extern "C" bool VaultClose(void) {
    // One attempt: the unmount gives the boot lock back even when it fails, so another call
    // would release a count this process no longer holds and let two other writers in.
    return ORVABootPartitionUmount() == 0;
}

extern "C" bool VaultIsCurrent(void) {
    Seal seal;
    if (!MakeSeal(seal, VaultCurrentKey, "fail to get key")) return false;
    unsigned char sealed[VAULT_FILE_SIZE];
    if (ReadVault(sealed, false) != ReadResult::kOk) return false;
    Guarded scratch(VAULT_CONTENT_SIZE);
    return scratch.ok() && seal.OpenInto(scratch.get(), sealed);
}

extern "C" bool VaultLoadLegacy(unsigned char *content, size_t size) {
    if (content == nullptr || size != VAULT_CONTENT_SIZE) return false;
    Seal seal;
    if (!MakeSeal(seal, LegacyKey, "fail to get legacy key")) return false;
    unsigned char sealed[VAULT_FILE_SIZE];
    if (ReadVault(sealed, true) != ReadResult::kOk) return false;
    if (!seal.OpenInto(content, sealed)) {
        syslog(LOG_ERR, "fail to decrypt vault");
        return false;
    }
    return true;
}

extern "C" bool VaultFlush(const unsigned char *content, size_t size) {
    if (content == nullptr || size != VAULT_CONTENT_SIZE) return false;
    Seal seal;
    if (!MakeSeal(seal, VaultCurrentKey, "fail to get key")) return false;
    unsigned char sealed[VAULT_FILE_SIZE];
    if (!seal.SealInto(sealed, content)) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    // The new vault is written beside the old one and renamed over it, so that a failed write
    // leaves the old vault whole.
    unlink(kVaultTmp);
    // The temporary goes on every path out but the rename.
    orva::ScopeGuard remove_temp([] { (void)unlink(kVaultTmp); });
    orva::UniqueFd fd{
        open(kVaultTmp, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC | O_NOFOLLOW, 0400)};
    if (fd.Get() < 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }
    bool ok = false;
    if (fchmod(fd.Get(), 0400) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
    } else if (write(fd.Get(), sealed, VAULT_FILE_SIZE) != VAULT_FILE_SIZE) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", strerror(errno));
    } else if (fsync(fd.Get()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(errno));
    } else if (fd.Close() != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
    } else if (rename(kVaultTmp, orva_hooks::kVaultPath) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
    } else {
        ok = true;
        remove_temp.Dismiss();
        orva::UniqueFd dir{open(ORVA_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.Get() >= 0) (void)fsync(dir.Get());
    }
    return ok;
}
