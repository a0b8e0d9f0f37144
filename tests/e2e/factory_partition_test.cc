// The factory partition update (updater -f DIR) of the real program in the appliance sandbox:
// the boot-loader configuration on a real ext2 factory partition, its retries and its texts.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

// The updater runs from inside the patch directory, as a program started from the patch would.
const std::string kUpdater = patch::SandboxPatchPath("updater");
// The device of the factory partition; Start gives the sandbox this single partition.
constexpr char kFactory[] = "/dev/orvaboot1";
constexpr char kConfOnPartition[] = "EFI/boot/OrvaBootLoader.conf";
// The new and the old configuration differ, so PartitionConf shows which one the partition holds
// after a run.
constexpr char kNewConf[] = "set timeout=3 # new\n";
constexpr char kOldConf[] = "set timeout=9 # old\n";
// The line of kChecksumList that names the configuration. After a copy, the program leaves exactly
// this line in kChecksumCopy.
constexpr char kChecksumLine[] = "2147609 812 OrvaBootLoader.conf\n";
constexpr char kChecksumList[] = "1180251 4432109 zImage\n2147609 812 OrvaBootLoader.conf\n";
constexpr char kChecksumCopy[] = "/tmp/checksum.orva.boot1";

// A GRUB generation file.
std::string G(const std::string &generation) { return "GRUB_VERSION=" + generation + "\n"; }

// How one run's appliance and patch look.
struct Patch {
    std::string build = "15025";  // "buildnumber" of /etc.defaults/VERSION
    // nullopt means the file is absent, not empty.
    std::optional<std::string> partition_grub = std::nullopt;  // GRUB_VER on the factory partition
    std::optional<std::string> patch_grub = std::nullopt;      // GRUB_VER of the patch
    bool patch_conf = true;                     // the patch holds OrvaBootLoader.conf
    std::string checksum_list = kChecksumList;  // the patch's checksum.orva
    bool partition_conf = true;                 // the partition holds an older configuration
    // "none" leaves the partition without files, and the rows using it expect every mount to fail.
    std::string fs = "ext2";                    // the factory partition's filesystem
    // nullopt removes the kernel entry, so the hardware version cannot be read.
    std::optional<std::string> hw_version = "NX7S+";
    bool version_file = true;
};

// A message of the program: priority and the text after "file:line ".
struct Message {
    int priority;
    std::string text;
    // Equality of whole vectors of messages, so EXPECT_EQ also checks their order and count.
    bool operator==(const Message &) const = default;
};

// Lets gtest print a mismatched message as its priority and text instead of raw bytes.
void PrintTo(const Message &m, std::ostream *os) { *os << "<" << m.priority << "> " << m.text; }

class FactoryPartition : public ::testing::Test {
  protected:
    void Start(const Patch &s) {
        sandbox::Options options;
        sandbox::Partition factory;
        factory.device = kFactory;
        factory.fs = s.fs;
        // A partition with no filesystem cannot hold files, so none are placed.
        if (s.fs != "none") {
            // EFI always exists on a formatted partition, because PartitionConf lists it without
            // checking for it first.
            factory.files["EFI/"] = "";
            if (s.partition_conf) factory.files[kConfOnPartition] = kOldConf;
            if (s.partition_grub) factory.files["GRUB_VER"] = *s.partition_grub;
        }
        options.partitions.push_back(factory);
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
        if (s.hw_version) {
            box_->SetKernelEntry("orva_hw_version", *s.hw_version);
        } else {
            box_->RemoveKernelEntry("orva_hw_version");
        }
        // Without this file, no build number can be read; the second row of
        // NoModelOrBuildLeavesTheConfigurationAlone relies on that.
        if (s.version_file) {
            box_->WriteFile("/etc.defaults/VERSION",
                            "majorversion=\"7\"\nbuildnumber=\"" + s.build + "\"\n");
        }
        // The patch files are written after the updater is copied in, into the same directory,
        // which is where -f is pointed.
        std::string dir = patch::kSandboxPatchDir;
        if (s.patch_conf) box_->WriteFile(dir + "/OrvaBootLoader.conf", kNewConf);
        if (s.patch_grub) box_->WriteFile(dir + "/GRUB_VER", *s.patch_grub);
        box_->WriteFile(dir + "/checksum.orva", s.checksum_list);
    }
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), kUpdater);
        // Starts from "/" so the run does not already stand in the patch directory.
        return box_->Run(args, std::chrono::seconds(30), "/");
    }
    // The messages of the factory partition family, in order.
    std::vector<Message> Messages() const {
        std::vector<Message> out;
        for (const auto &e : box_->Syslog()) {
            const std::string prefix = "boot/factory.cc:";
            // rfind with start 0 matches only at the beginning, so this is a starts-with test that
            // keeps just boot/factory.cc messages.
            if (e.text.rfind(prefix, 0) != 0) continue;
            size_t space = e.text.find(' ');
            // Drops everything up to the first space, so "boot/factory.cc:42 Failed to mount
            // factory partition" becomes "Failed to mount factory partition"; a text with no space
            // keeps nothing.
            out.push_back({e.priority, space == std::string::npos ? "" : e.text.substr(space + 1)});
        }
        return out;
    }
    std::string PartitionConf() const {
        auto efi = box_->PartitionList(kFactory, "EFI");
        if (std::find(efi.begin(), efi.end(), "boot") == efi.end()) return "<none>";
        auto names = box_->PartitionList(kFactory, "EFI/boot");
        if (std::find(names.begin(), names.end(), "OrvaBootLoader.conf") == names.end())
            return "<none>";
        return box_->PartitionFile(kFactory, kConfOnPartition);
    }
    // The factory partition is unmounted and every lock taken was given back.
    void ExpectReleased() const {
        EXPECT_FALSE(box_->Mounted("/tmp/bootmnt"));
        EXPECT_EQ(box_->KernelEntry("orva_install_flag"), "0");
        // Each time the install flag is raised it must be lowered again, so the writes come in
        // "1","0" pairs.
        auto writes = box_->KernelEntryWrites("orva_install_flag");
        // An odd count stops the check here, before writes[i + 1] could read past the end.
        ASSERT_EQ(writes.size() % 2, 0u);
        for (size_t i = 0; i < writes.size(); i += 2) {
            EXPECT_EQ(writes[i], "1");
            EXPECT_EQ(writes[i + 1], "0");
        }
    }
    std::unique_ptr<Appliance> box_;
};

// At build 15024 and below, the configuration is rewritten whatever the generations are, even when
// both are missing. At 15025 it is rewritten only when the patch's generation is higher and valid:
// 0 and 100 are refused, and so is a partition at 100, while 1 to 99 passes. Every run ends with
// status 0.
TEST_F(FactoryPartition, ConfigurationIsRewrittenByBuildOrNewerGeneration) {
    struct Row {
        const char *name;
        Patch setup;
        // Whether the new configuration reaches the partition and the checksum line is saved.
        bool copied;
        std::vector<Message> messages;
    } rows[] = {
        {"installed build 15024 rewrites equal generations",
         {.build = "15024", .partition_grub = G("2"), .patch_grub = G("2")},
         true,
         {}},
        {"installed build 15024 rewrites without generations",
         {.build = "15024", .partition_grub = std::nullopt, .patch_grub = std::nullopt},
         true,
         {{LOG_ERR, "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
          {LOG_ERR, "new GRUB version file does not exist"},
          {LOG_ERR, "GRUB version file does not exist"}}},
        {"build 15025, generation 2 to 3",
         {.partition_grub = G("2"), .patch_grub = G("3")},
         true,
         {}},
        {"build 15025, generation 2 to 2",
         {.partition_grub = G("2"), .patch_grub = G("2")},
         false,
         {}},
        {"build 15025, generation 3 to 2",
         {.partition_grub = G("3"), .patch_grub = G("2")},
         false,
         {}},
        {"patch generation 100 is invalid",
         {.partition_grub = G("2"), .patch_grub = G("100")},
         false,
         {}},
        {"patch generation 0 is invalid",
         {.partition_grub = G("2"), .patch_grub = G("0")},
         false,
         {}},
        {"partition generation 100 is unknown",
         {.partition_grub = G("100"), .patch_grub = G("3")},
         false,
         {}},
        {"partition generation 99 to patch 98",
         {.partition_grub = G("99"), .patch_grub = G("98")},
         false,
         {}},
        {"partition generation 1 to patch 99",
         {.partition_grub = G("1"), .patch_grub = G("99")},
         true,
         {}},
        {"partition without GRUB_VER gets the patch's",
         {.partition_grub = std::nullopt, .patch_grub = G("3")},
         false,
         {{LOG_ERR, "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"}}},
        {"neither has GRUB_VER",
         {.partition_grub = std::nullopt, .patch_grub = std::nullopt},
         false,
         {{LOG_ERR, "GRUB version file /tmp/bootmnt/GRUB_VER does not exist"},
          {LOG_ERR, "new GRUB version file does not exist"},
          {LOG_ERR, "GRUB version file does not exist"}}},
        {"patch GRUB_VER without the key",
         {.build = "15025", .partition_grub = G("2"), .patch_grub = "GRUB=3\n"},
         false,
         {{LOG_ERR, "Failed to get build number"}}},
        {"patch without the configuration above build 15024",
         {.partition_grub = G("2"), .patch_grub = G("3"), .patch_conf = false},
         false,
         {{LOG_ERR, "GRUB upgrade needed file OrvaBootLoader.conf does not exist"}}},
        {"partition without EFI/boot/ gets it",
         {.build = "15000",
          .partition_grub = G("2"),
          .patch_grub = G("2"),
          .partition_conf = false},
         true,
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.setup);
        RunResult r = Run({"-f", patch::kSandboxPatchDir});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(Messages(), row.messages);
        // A row whose partition had no configuration expects none afterwards unless it was copied.
        std::string before = row.setup.partition_conf ? kOldConf : "<none>";
        EXPECT_EQ(PartitionConf(), row.copied ? kNewConf : before);
        // The saved checksum line exists exactly when the configuration was copied.
        if (row.copied) {
            EXPECT_EQ(box_->ReadFile(kChecksumCopy), kChecksumLine);
        } else {
            EXPECT_FALSE(box_->Exists(kChecksumCopy));
        }
        ExpectReleased();
    }
}

// The patch's GRUB_VER is copied onto the partition byte for byte, comment line and quotes
// included. The configuration itself stays old.
TEST_F(FactoryPartition, MissingGenerationOnPartitionIsCopiedFromThePatch) {
    const std::string patch_grub = "# generation\nGRUB_VERSION=\"3\"\n";
    Start({.partition_grub = std::nullopt, .patch_grub = patch_grub});
    RunResult r = Run({"-f", patch::kSandboxPatchDir});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(box_->PartitionFile(kFactory, "GRUB_VER"), patch_grub);
    EXPECT_EQ(PartitionConf(), kOldConf);
    ExpectReleased();
}

// Without a hardware version or a version file, the run still ends with 0 and logs one error.
TEST_F(FactoryPartition, NoModelOrBuildLeavesTheConfigurationAlone) {
    struct Row {
        const char *name;
        Patch setup;
        std::string message;
    } rows[] = {
        {"no hardware version",
         {.build = "15024", .hw_version = std::nullopt},
         "Failed to get HW version"},
        {"no version file",
         {.build = "15024", .version_file = false},
         "Failed to get build number"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.setup);
        RunResult r = Run({"-f", patch::kSandboxPatchDir});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(Messages(), (std::vector<Message>{{LOG_ERR, row.message}}));
        EXPECT_EQ(PartitionConf(), kOldConf);
        // The install flag is never written, so these checks come before the partition is locked
        // or mounted.
        EXPECT_TRUE(box_->KernelEntryWrites("orva_install_flag").empty());
    }
}

// Five attempts, each failing the same way, the retry notes at priority 6, then -1 (255).
TEST_F(FactoryPartition, FailedRewriteIsTriedFiveTimes) {
    struct Row {
        const char *name;
        Patch setup;
        // The errors each attempt logs, in order, before its retry note.
        std::vector<std::string> per_attempt;
    } rows[] = {
        {"no configuration, no checksum line at build 15024",
         {.build = "15024",
          .partition_grub = G("2"),
          .patch_grub = G("2"),
          .patch_conf = false,
          .checksum_list = "1180251 4432109 zImage\n"},
         {"GRUB upgrade needed file OrvaBootLoader.conf does not exist",
          "Failed to get checksum of OrvaBootLoader.conf, Error[1]"}},
        {"no configuration at build 15024",
         {.build = "15024", .partition_grub = G("2"), .patch_grub = G("2"), .patch_conf = false},
         {"GRUB upgrade needed file OrvaBootLoader.conf does not exist",
          "Failed to update GRUB, Error[1]"}},
        {"unmountable factory partition",
         {.build = "15025", .partition_grub = G("2"), .patch_grub = G("3"), .fs = "none"},
         {"Failed to mount factory partition", "Failed to mount factory partition"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start(row.setup);
        RunResult r = Run({"-f", patch::kSandboxPatchDir});
        EXPECT_EQ(r.exit_status, 255) << r.err;
        std::vector<Message> expected;
        // The retry notes count from 0 to 4, and each one follows that attempt's errors.
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (const std::string &text : row.per_attempt) expected.push_back({LOG_ERR, text});
            expected.push_back(
                {LOG_INFO, "failed to update factory partition, retry " + std::to_string(attempt)});
        }
        EXPECT_EQ(Messages(), expected);
        // A partition with no filesystem has no configuration to read back.
        if (row.setup.fs != "none") {
            EXPECT_EQ(PartitionConf(), kOldConf);
        }
        ExpectReleased();
    }
}

TEST_F(FactoryPartition, AnEarlierFailedAttemptIsRetried) {
    // The checksum line cannot be extracted the first time only.
    Start({.build = "15024", .partition_grub = G("2"), .patch_grub = G("2")});
    box_->SetTool("/bin/grep", kChecksumLine, 0,
                  "[ -e /tmp/grep.once ] || { : > /tmp/grep.once; exit 2; }");
    RunResult r = Run({"-f", patch::kSandboxPatchDir});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Status 2 of the first call shows up as Error[2]; the second attempt succeeds, so there is
    // only one retry note.
    EXPECT_EQ(Messages(), (std::vector<Message>{
                              {LOG_ERR, "Failed to get checksum of OrvaBootLoader.conf, Error[2]"},
                              {LOG_INFO, "failed to update factory partition, retry 0"},
                          }));
    EXPECT_EQ(PartitionConf(), kNewConf);
    EXPECT_EQ(box_->ReadFile(kChecksumCopy), kChecksumLine);
    // The names reach grep as they are, one argument each.
    std::vector<std::string> call = {"/bin/grep",           "-i",           "-F", "--",
                                     "OrvaBootLoader.conf", "checksum.orva"};
    // One identical call per attempt, with "--" so that a name starting with a dash is not taken
    // as an option.
    EXPECT_EQ(box_->ToolCalls("/bin/grep"), (std::vector<std::vector<std::string>>{call, call}));
    ExpectReleased();
}

// A configuration that is a link to a regular file of the patch is installed as that file's
// content (a copy of the link would lead nowhere on the partition). Any other link, a FIFO,
// is refused before the partition is touched, in each of the five attempts, and the
// partition keeps its configuration, with nothing left beside it.
TEST_F(FactoryPartition, LinkedConfigurationIsCopiedAsItsContentAndAnythingElseRefused) {
    const std::string conf = patch::SandboxPatchPath("OrvaBootLoader.conf");
    // The error a link that leads nowhere and a FIFO log first, before being refused.
    const std::string missing = "GRUB upgrade needed file OrvaBootLoader.conf does not exist";
    const std::string refused = "OrvaBootLoader.conf is not a regular file of the patch";
    struct Row {
        const char *name;
        std::string setup;  // shell commands in the patch directory
        bool copied;
        std::vector<std::string> per_attempt;
    } rows[] = {
        {"link to a file of the patch",
         "mkdir conf && mv OrvaBootLoader.conf conf/real.conf && "
         "ln -s conf/real.conf OrvaBootLoader.conf",
         true,
         {}},
        {"link leading out of the patch",
         "mv OrvaBootLoader.conf /etc/outside.conf && ln -s /etc/outside.conf OrvaBootLoader.conf",
         false,
         {refused}},
        {"link leading nowhere",
         "rm OrvaBootLoader.conf && ln -s missing.conf OrvaBootLoader.conf",
         false,
         {missing, refused}},
        {"FIFO", "rm OrvaBootLoader.conf && mkfifo OrvaBootLoader.conf", false, {missing, refused}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start({.build = "15024", .partition_grub = G("2"), .patch_grub = G("2")});
        // The setup runs in the patch directory, so the relative names in each row's commands
        // refer to the patch's files.
        RunResult setup = box_->Run({"/bin/sh", "-c", row.setup}, std::chrono::seconds(30),
                                    patch::kSandboxPatchDir);
        // A failed setup would test the wrong layout, so the row stops here.
        ASSERT_EQ(setup.exit_status, 0) << setup;
        RunResult r = Run({"-f", patch::kSandboxPatchDir});
        std::vector<Message> expected;
        // A copied link ends with status 0 and logs no message at all.
        if (row.copied) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
        } else {
            EXPECT_EQ(r.exit_status, 255) << r.err;
            for (int attempt = 0; attempt < 5; ++attempt) {
                for (const std::string &text : row.per_attempt) expected.push_back({LOG_ERR, text});
                expected.push_back({LOG_INFO, "failed to update factory partition, retry " +
                                                  std::to_string(attempt)});
            }
        }
        EXPECT_EQ(Messages(), expected);
        EXPECT_EQ(PartitionConf(), row.copied ? kNewConf : kOldConf);
        // Whether the configuration was copied or refused, EFI/boot holds only its single
        // configuration file.
        EXPECT_EQ(box_->PartitionList(kFactory, "EFI/boot"),
                  std::vector<std::string>{"OrvaBootLoader.conf"});
        ExpectReleased();
    }
}

}  // namespace
