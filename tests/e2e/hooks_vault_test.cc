// The key vault re-keying (pre-update row 4) of the real program in the appliance sandbox, with
// vaults the test seals itself from the machine identity it chose (serial number and network
// addresses) and the processor this test runs on.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;
using Bytes = std::string;

// The updater inside the sandbox's patch directory; Start copies it to the appliance's updater
// path and Run executes it from here.
const std::string kUpdater = patch::SandboxPatchPath("updater");
// Source paths that prefix syslog texts as "<path>:"; Messages selects a source's messages by this
// prefix.
constexpr char kRunner[] = "updater/hooks/updater_hook.cc";
constexpr char kPreLib[] = "updater/hooks/updater_hook_pre_lib.cc";
constexpr char kBootDevice[] = "/dev/orvaboot2";
constexpr char kSerial[] = "1930PDN123456";
// The second address is in upper case, yet NetworkDigest hashes it as a1 b2 c4 like the first, so
// the run must get the same bytes from either case.
constexpr char kMacs[] = "001132a1b2c3\n001132A1B2C4\nnot an address\n";
// Written as "library" by Start; LibrariesLeft counts the ones still there: none after a
// successful re-key, all eight after a skipped or failed one.
constexpr const char *kLibraries[] = {
    "/var/packages/Docker/target/lib/liborvapki.so",
    "/var/packages/Docker/target/lib/liborvapki.so.6",
    "/var/packages/Virtualization/target/lib/liborvapki.so",
    "/var/packages/Virtualization/target/lib/liborvapki.so.6",
    "/var/packages/PostHub-Server/target/lib/liborvapki.so",
    "/var/packages/PostHub-Server/target/lib/liborvapki.so.6",
    "/var/packages/RapidLinkServer/target/lib/liborvapki.so",
    "/var/packages/RapidLinkServer/target/lib/liborvapki.so.6",
};

// Unkeyed BLAKE2b (crypto_generichash) with a len-byte result; the 16, 24 and 32 used here are all
// within libsodium's allowed output sizes.
Bytes Hash(const Bytes &in, size_t len) {
    Bytes out(len, '\0');
    crypto_generichash(reinterpret_cast<unsigned char *>(out.data()), len,
                       reinterpret_cast<const unsigned char *>(in.data()), in.size(), nullptr, 0);
    return out;
}

// The identity of the sandboxed appliance as the test set it up: the serial number and the two
// network addresses (the first two lines of kMacs; the third is never read).
Bytes SerialDigest() { return Hash(kSerial, 16); }
// 24 bytes is crypto_secretbox_NONCEBYTES; it depends only on the serial, so Seal and Open use the
// same nonce whatever the key.
Bytes Nonce() { return Hash(kSerial, 24); }
// The two addresses as 12 raw bytes in the order of kMacs, with no separators.
Bytes NetworkDigest() {
    const unsigned char macs[12] = {0x00, 0x11, 0x32, 0xa1, 0xb2, 0xc3,
                                    0x00, 0x11, 0x32, 0xa1, 0xb2, 0xc4};
    return Hash(Bytes(reinterpret_cast<const char *>(macs), sizeof(macs)), 16);
}
// Hashes the 4-byte EAX of CPUID leaf 1 followed by the brand string from leaves 0x80000002 to
// 0x80000004.
Bytes ProcessorDigest() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __get_cpuid(1, &eax, &ebx, &ecx, &edx);
    Bytes in(reinterpret_cast<const char *>(&eax), 4);
    // 48 brand bytes plus a zero end; `in + brand` appends only up to the first zero, so a
    // zero-padded brand adds fewer than 48 bytes.
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        unsigned r[4] = {};
        __get_cpuid(0x80000002 + i, &r[0], &r[1], &r[2], &r[3]);
        memcpy(brand + 16 * i, r, 16);
    }
    return Hash(in + brand, 16);
}
// The cpuinfo text minus the clock and bogomips lines, whose values can differ from one read to
// the next; each kept line is rejoined with "\n".
Bytes ProcessorTextDigest() {
    std::ifstream f("/proc/cpuinfo");
    Bytes text;
    for (std::string line; std::getline(f, line);) {
        if (line.find("cpu MHz\t\t:") != std::string::npos ||
            line.find("bogomips\t:") != std::string::npos)
            continue;
        text += line + "\n";
    }
    return Hash(text, 16);
}
// 16 + 16 + 16 digest bytes hashed to 32, crypto_secretbox_KEYBYTES; only the processor part
// differs from LegacyKey.
Bytes CurrentKey() { return Hash(SerialDigest() + NetworkDigest() + ProcessorDigest(), 32); }
Bytes LegacyKey() { return Hash(SerialDigest() + NetworkDigest() + ProcessorTextDigest(), 32); }

// The result is 16 MAC bytes longer than the content: 496 bytes of Content become the 512 the run
// accepts.
Bytes Seal(const Bytes &content, const Bytes &key) {
    Bytes out(content.size() + crypto_secretbox_MACBYTES, '\0');
    const Bytes nonce = Nonce();
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(content.data()), content.size(),
                          reinterpret_cast<const unsigned char *>(nonce.data()),
                          reinterpret_cast<const unsigned char *>(key.data()));
    return out;
}
// Sizes content to the sealed length minus 16 (512 gives 496); returns false when the sealed text
// is shorter than the MAC or does not authenticate under key and Nonce.
bool Open(const Bytes &sealed, const Bytes &key, Bytes *content) {
    if (sealed.size() < crypto_secretbox_MACBYTES) return false;
    content->assign(sealed.size() - crypto_secretbox_MACBYTES, '\0');
    const Bytes nonce = Nonce();
    return crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(content->data()),
                                      reinterpret_cast<const unsigned char *>(sealed.data()),
                                      sealed.size(),
                                      reinterpret_cast<const unsigned char *>(nonce.data()),
                                      reinterpret_cast<const unsigned char *>(key.data())) == 0;
}

// Byte i is the low eight bits of 7i + 3: i = 0 gives 3, i = 37 gives 262, which is 6.
Bytes Content() {
    Bytes c(496, '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 + 3);
    return c;
}

class HooksVault : public ::testing::Test {
  protected:
    // libsodium must be initialised before Hash, Seal or Open; -1 is its failure result.
    static void SetUpTestSuite() { ASSERT_NE(sodium_init(), -1); }

    // An appliance whose boot partition holds the vault (none when vault is null).
    void Start(const Bytes *vault, bool boot_partition = true) {
        sandbox::Options options;
        if (boot_partition) {
            sandbox::Partition boot{kBootDevice, "ext2", 16, {}};
            // The vault lives at the partition's root under this name; the tests read it back
            // there.
            if (vault != nullptr) boot.files["/Sone.9"] = *vault;
            options.partitions.push_back(boot);
        }
        // Each Start replaces the previous appliance, so a loop calling Start per row gets a fresh
        // sandbox each time.
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
        box_->WriteFile("/etc.defaults/VERSION", "buildnumber=\"23000\"\n");
        // The entry carries a trailing newline but SerialDigest hashes the serial without it, so
        // the keys match only if the run drops that newline.
        box_->SetKernelEntry("orva_serial", std::string(kSerial) + "\n");
        // Two interfaces, matching the two addresses NetworkDigest uses;
        // BadNetworkIdentityFailsEveryKey overrides this after Start.
        box_->SetKernelEntry("orva_internal_netif_num", "2\n");
        box_->SetKernelEntry("orva_mac_addresses", kMacs);
        for (const char *lib : kLibraries) box_->WriteFile(lib, "library");
    }
    RunResult Run() {
        return box_->Run({kUpdater, "-k", "pre"}, std::chrono::seconds(30),
                         patch::kSandboxPatchDir);
    }
    // Messages of one source at priority 3, without "<file>:<line> ".
    std::vector<std::string> Messages(const std::string &source) const {
        std::vector<std::string> texts;
        for (const auto &e : box_->Syslog()) {
            // rfind(prefix, 0) == 0 tests for a prefix; only LOG_ERR entries of that source count.
            if (e.priority != LOG_ERR || e.text.rfind(source + ":", 0) != 0) continue;
            // Drops the text up to the first space; with no space, find gives npos and npos + 1
            // wraps to 0, keeping the whole text.
            texts.push_back(e.text.substr(e.text.find(' ') + 1));
        }
        return texts;
    }
    // The vault's own plain messages: "<priority> <text>".
    std::vector<std::string> VaultMessages() const {
        std::vector<std::string> texts;
        for (const auto &e : box_->Syslog()) {
            // Messages of the updater and boot sources are left out; the rest are the vault's.
            if (e.text.rfind("updater/", 0) == 0 || e.text.rfind("boot/", 0) == 0) continue;
            if (e.priority != LOG_ERR && e.priority != LOG_CRIT) continue;
            // The numeric priority is prefixed, so "2 ..." is LOG_CRIT and "3 ..." is LOG_ERR in
            // the expectations.
            texts.push_back(std::to_string(e.priority) + " " + e.text);
        }
        return texts;
    }
    size_t LibrariesLeft() const {
        return std::count_if(std::begin(kLibraries), std::end(kLibraries),
                             [&](const char *p) { return box_->Exists(p); });
    }
    std::unique_ptr<Appliance> box_;
};

TEST_F(HooksVault, LegacyVaultIsResealedWithTheCurrentKeyOnce) {
    // Sealed with the cpuinfo-based key: the run has to detect it as legacy.
    const Bytes legacy = Seal(Content(), LegacyKey());
    Start(&legacy);
    RunResult r = Run();
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kRunner),
              (std::vector<std::string>{"execute hook action for version: 23722",
                                        "execute hook action for version: 25000"}));
    EXPECT_TRUE(Messages(kPreLib).empty());
    EXPECT_TRUE(VaultMessages().empty());
    const Bytes resealed = box_->PartitionFile(kBootDevice, "/Sone.9");
    // 496 content bytes plus the 16-byte MAC.
    ASSERT_EQ(resealed.size(), 512u);
    Bytes content;
    // Opening with the CPUID-based key proves the run resealed under the current key.
    ASSERT_TRUE(Open(resealed, CurrentKey(), &content));
    EXPECT_EQ(content, Content());
    EXPECT_EQ(box_->PartitionList(kBootDevice),
              (std::vector<std::string>{"Sone.9", "lost+found"}));  // no temporary file left
    EXPECT_EQ(LibrariesLeft(), 0u);
    // One lock and one unlock of the boot partition.
    EXPECT_EQ(box_->KernelEntryWrites("orva_install_flag"), (std::vector<std::string>{"1", "0"}));
    RunResult mode = box_->Run(
        {"/bin/sh", "-c", "mount /dev/orvaboot2 /mnt && stat -c %a /mnt/Sone.9; umount /mnt"});
    EXPECT_EQ(mode.out, "400\n") << mode;

    // A second run finds the vault current and changes nothing.
    for (const char *lib : kLibraries) box_->WriteFile(lib, "library");
    r = Run();
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kPreLib), std::vector<std::string>{"new vault, skip update"});
    EXPECT_EQ(box_->PartitionFile(kBootDevice, "/Sone.9"), resealed);
    EXPECT_EQ(LibrariesLeft(), std::size(kLibraries));
}

TEST_F(HooksVault, VaultsThatCannotBeLoadedStayAsTheyWere) {
    struct Row {
        const char *name;
        bool present;
        Bytes vault;
        std::vector<std::string> vault_messages;
    };
    const Bytes good = Seal(Content(), LegacyKey());
    // The 511- and 513-byte rows cut or extend a correctly sealed vault, so only its size is
    // wrong; "other key" is 512 bytes but sealed under an unrelated 32-byte key.
    const Row rows[] = {
        {"missing", false, "", {"2 unable to load the Vault (open), No such file or directory"}},
        {"511 bytes", true, good.substr(0, 511), {"2 invalid Vault: st_size"}},
        {"513 bytes", true, good + "x", {"2 invalid Vault: st_size"}},
        {"other key",
         true,
         Seal(Content(), Hash("another machine", 32)),
         {"3 fail to decrypt vault"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A missing row starts with an empty boot partition rather than an empty vault file.
        Start(row.present ? &row.vault : nullptr);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, 0) << r;  // the row is soft
        EXPECT_EQ(VaultMessages(), row.vault_messages);
        EXPECT_EQ(Messages(kPreLib), std::vector<std::string>{"UpdateOrvaPKIVaultKey fail (load)"});
        EXPECT_EQ(Messages(kRunner),
                  (std::vector<std::string>{"execute hook action for version: 23722",
                                            "failed to execute action: 23722",
                                            "execute hook action for version: 25000"}));
        if (row.present) {
            // Checked byte for byte: a vault the run could not load is never rewritten.
            EXPECT_EQ(box_->PartitionFile(kBootDevice, "/Sone.9"), row.vault);
        }
        EXPECT_EQ(LibrariesLeft(), std::size(kLibraries));
        EXPECT_EQ(box_->KernelEntryWrites("orva_install_flag"),
                  (std::vector<std::string>{"1", "0"}));
    }
}

TEST_F(HooksVault, BadNetworkIdentityFailsEveryKey) {
    struct Row {
        const char *count;
        const char *macs;
    };
    const Row rows[] = {
        {"3\n", "001132a1b2c3\n001132a1b2c4\n"},   // fewer lines than interfaces
        {"2\n", "001132a1b2c3\n001132a1b2c4"},     // last line without its end
        {"2\n", "001132a1b2c3\n001132a1b2cg\n"},   // not hexadecimal
        {"2\n", "001132a1b2c3\n001132a1b2c45\n"},  // 14 characters
        {"0\n", "001132a1b2c3\n"},
        {"65536\n", "001132a1b2c3\n"},
        {"x\n", "001132a1b2c3\n"},
    };
    // Sealed once; since the network identity is broken, neither key can be derived and the vault
    // must stay these bytes.
    const Bytes legacy = Seal(Content(), LegacyKey());
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.count) + row.macs);
        Start(&legacy);
        // Set after Start so that these values replace the valid ones Start wrote.
        box_->SetKernelEntry("orva_internal_netif_num", row.count);
        box_->SetKernelEntry("orva_mac_addresses", row.macs);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, 0) << r;
        EXPECT_EQ(VaultMessages(),
                  (std::vector<std::string>{"3 fail to get key", "3 fail to get legacy key"}));
        EXPECT_EQ(Messages(kPreLib), std::vector<std::string>{"UpdateOrvaPKIVaultKey fail (load)"});
        EXPECT_EQ(box_->PartitionFile(kBootDevice, "/Sone.9"), legacy);
    }
}

TEST_F(HooksVault, DualControllerWithoutClusterHasNoSerial) {
    const Bytes legacy = Seal(Content(), LegacyKey());
    Start(&legacy);
    // With both flags "yes" and no cluster set up, the run is expected to find no serial, so both
    // keys fail as in BadNetworkIdentityFailsEveryKey.
    box_->WriteFile("/etc.defaults/orvainfo.conf",
                    "support_xa=\"yes\"\nsupport_dual_head=\"yes\"\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(VaultMessages(),
              (std::vector<std::string>{"3 fail to get key", "3 fail to get legacy key"}));
    EXPECT_EQ(box_->PartitionFile(kBootDevice, "/Sone.9"), legacy);
}

TEST_F(HooksVault, FailedMountsGiveTheLockBackOnceEach) {
    // With no partition, every mount attempt fails and the run ends with the "(open)" failure.
    Start(nullptr, false);  // no boot partition to mount
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kPreLib), std::vector<std::string>{"UpdateOrvaPKIVaultKey fail (open)"});
    // Five attempts, each a lock and the unlock of its failed mount, and no unlock after them.
    EXPECT_EQ(box_->KernelEntryWrites("orva_install_flag"),
              (std::vector<std::string>{"1", "0", "1", "0", "1", "0", "1", "0", "1", "0"}));
    // After the failed attempts, the lock is left released.
    EXPECT_EQ(box_->KernelEntry("orva_install_flag"), "0");
}

}  // namespace
