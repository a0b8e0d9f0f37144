// The last good set knows what it holds: the backup's manifest names every file the run may
// change, with its size and digest, and every name the partition did not hold. A run cut off
// after its new set went in leaves the backup marked; whatever the next run's patch carries,
// its rollback puts back exactly the set the partition held before the first run, every file,
// and its list verifies. A backup that does not hold what it claims, or a mark that cannot be
// read, stops the update before the partition is touched. Runs the real program in the
// appliance sandbox, on an eMMC-boot model (the partition holds the system archive with its
// entry in the list).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/messages.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;
using Files = std::map<std::string, std::string>;

constexpr char kBoot[] = "/dev/orvaboot2";
constexpr char kMark[] = "/volume1/orvab@ckup/.installing";

class LastGoodSet : public ::testing::Test {
  protected:
    void Start() {
        box_ = e2e::MakeAppliance(e2e::EmmcSystem());
        ASSERT_TRUE(box_);
        before_ = e2e::PartitionFiles(*box_, kBoot);
        ASSERT_EQ(e2e::ListProblemsOf(before_), "");
        ASSERT_EQ(before_.count("hda1.tgz"), 1u);
    }

    void WritePatch(const patch::PatchSpec &spec) {
        if (box_->Exists(patch::kSandboxPatchDir)) box_->Remove(patch::kSandboxPatchDir);
        patch::WritePatch(*box_, spec);
    }

    std::vector<std::string> Argv() const {
        return {patch::SandboxPatchPath("updater"), "-v", "/volume1"};
    }

    RunResult Update() { return box_->Run(Argv(), std::chrono::seconds(120), "/volume1"); }

    // The update, cut off by a power cut just after its new set went in (its list renamed into
    // place), before the verification; then the appliance boots again.
    void UpdateCutAfterTheNewSet() {
        ASSERT_TRUE(e2e::CutAtBootRename(*box_, Argv(), "checksum.orva", true));
        ASSERT_TRUE(box_->Exists(kMark));
    }

    // A patch that installs and then never verifies (its list has a wrong CRC for the kernel):
    // the run rolls back after five attempts, with 21.
    static patch::PatchSpec NeverVerifies(patch::PatchSpec spec) {
        spec.list.corrupt = {"zImage", patch::Corrupt::kCrc};
        return spec;
    }

    // The partition holds the set from before the first run, every file, and its list verifies.
    void ExpectSetBefore() const {
        Files now = e2e::PartitionFiles(*box_, kBoot);
        std::string differences;
        for (const auto &[name, content] : before_) {
            auto it = now.find(name);
            if (it == now.end())
                differences += name + " missing; ";
            else if (it->second != content)
                differences += name + " differs; ";
        }
        for (const auto &[name, content] : now) {
            if (!before_.count(name)) differences += name + " added; ";
        }
        EXPECT_EQ(differences, "");
        EXPECT_EQ(e2e::ListProblemsOf(now), "");
    }

    bool Logged(const std::string &text) const { return e2e::Logged(*box_, text); }

    void TearDown() override {
        if (HasFailure() && box_) e2e::ShowSyslog(*box_);
    }

    Files before_;
    std::unique_ptr<Appliance> box_;
};

// A carries the archive and is cut off after its set went in; B does not carry it and fails:
// B's rollback puts back the archive A replaced, which B's records do not name.
TEST_F(LastGoodSet, ArchiveOfTheInterruptedRunGoesBackWhenTheNextRunDoesNotCarryIt) {
    Start();
    WritePatch(patch::PatchSpec{});
    UpdateCutAfterTheNewSet();
    ASSERT_NE(box_->PartitionFile(kBoot, "/hda1.tgz"), before_.at("hda1.tgz"));

    patch::PatchSpec b;
    b.archive_bytes.reset();
    WritePatch(NeverVerifies(b));
    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 21) << r;
    ExpectSetBefore();
    EXPECT_FALSE(box_->Exists(kMark));
}

// A does not carry the archive and is cut off after its set went in; B carries it and fails:
// the archive, which no run had touched yet, is still there after B's rollback.
TEST_F(LastGoodSet, ArchiveNoRunTouchedStaysWhenTheNextRunCarriesIt) {
    Start();
    patch::PatchSpec a;
    a.archive_bytes.reset();
    WritePatch(a);
    UpdateCutAfterTheNewSet();

    WritePatch(NeverVerifies(patch::PatchSpec{}));
    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 21) << r;
    ExpectSetBefore();
    EXPECT_FALSE(box_->Exists(kMark));
}

// The copy of an optional file into the backup fails half way with an I/O error: the backup
// does not hold the partition's file, so it fails (15) before the partition is touched and
// nothing marks it; a later restore cannot put a partial copy back.
TEST_F(LastGoodSet, FailedCopyOfAnOptionalFileFailsTheBackup) {
    Start();
    WritePatch(NeverVerifies(patch::PatchSpec{}));
    e2e::FailCopyOnce(*box_, "/tmp/bootmnt/hda1.tgz", 10);
    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 15) << r;
    EXPECT_TRUE(Logged("failed to backup images"));
    EXPECT_TRUE(
        Logged("fail to backup images. cp -f -- '/tmp/bootmnt/hda1.tgz' "
               "'/volume1/orvab@ckup'"));
    EXPECT_FALSE(box_->Exists(kMark));
    ExpectSetBefore();
}

// A mark the run cannot read is no "no mark": the backup it may hold is not replaced, and the
// update stops with 15 before the partition is touched, naming the path and the error. Nothing
// at the backup's name that is not the program's own directory is removed: a file there cannot
// become the backup, and the update stops with 15 as well.
TEST_F(LastGoodSet, UnreadableMarkOrFileAtTheBackupsNameStopsTheUpdate) {
    struct Row {
        const char *trace;
        const char *setup;  // shell commands
        const char *message;
        const char *kept;  // a file that must stay as it is
    } rows[] = {
        {"a regular file at the backup's name", "echo 'a file of the user' > /volume1/orvab@ckup",
         "fail to create orvab@ckup.", "/volume1/orvab@ckup"},
        {"a directory at the mark's name",
         "mkdir -p /volume1/orvab@ckup/.installing && echo old > /volume1/orvab@ckup/zImage",
         "Failed to read the mark /volume1/orvab@ckup/.installing [not a manifest of the backup]",
         "/volume1/orvab@ckup/zImage"},
        {"a manifest that does not parse",
         "mkdir -p /volume1/orvab@ckup && echo old > /volume1/orvab@ckup/zImage && "
         "printf 'orva-boot-backup 1\\nfile zImage four\\n' > /volume1/orvab@ckup/.installing",
         "Failed to read the mark /volume1/orvab@ckup/.installing [a malformed manifest]",
         "/volume1/orvab@ckup/zImage"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        box_.reset();
        Start();
        WritePatch(patch::PatchSpec{});
        RunResult setup = box_->Run({"/bin/sh", "-c", row.setup});
        ASSERT_EQ(setup.exit_status, 0) << setup;
        const std::string kept = box_->ReadFile(row.kept);
        RunResult r = Update();
        EXPECT_EQ(r.exit_status, 15) << r;
        EXPECT_TRUE(Logged(row.message));
        EXPECT_TRUE(Logged("failed to backup images"));
        ASSERT_TRUE(box_->Exists(row.kept));
        EXPECT_EQ(box_->ReadFile(row.kept), kept);
        ExpectSetBefore();
    }
}

// The mark cannot be removed once the new set verified (a directory took its place while the
// verification read the partition): the run fails rather than report success with the mark
// left. The mark cannot be written again before a rollback (a directory lies at its temporary's
// name): the rollback stops before it changes the partition, which keeps the verified set.
TEST_F(LastGoodSet, MarkThatCannotBeRemovedOrWrittenFailsTheRun) {
    struct Row {
        const char *trace;
        const char *plant;    // shell commands, run once while the verification reads
        bool broken_archive;  // the staging fails after the flash update: a rollback follows
        int exit_status;
        const char *message;
    } rows[] = {
        {"mark that cannot be removed",
         "rm -f /volume1/orvab@ckup/.installing && mkdir -p /volume1/orvab@ckup/.installing/x",
         false, 21, "fail to unmark /volume1/orvab@ckup"},
        {"mark that cannot be written", "mkdir -p '/volume1/orvab@ckup/.orva-new..installing/x'",
         true, 26, "fail to rollback flash (mark)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        box_.reset();
        Start();
        patch::PatchSpec spec;
        if (row.broken_archive) {
            spec.archive_bytes.reset();
            spec.extra_files = {{"hda1.tgz", "this is not an xz archive"}};
            spec.extract_size_kb = 1;
        }
        WritePatch(spec);
        e2e::OnBootPartitionChecksum(
            *box_, std::string("mkdir /tmp/planted 2>/dev/null && { ") + row.plant + "; }");
        std::vector<std::string> argv = Argv();
        argv.insert(argv.begin() + 1, "-x");
        RunResult r = box_->Run(argv, std::chrono::seconds(120), "/volume1");
        EXPECT_EQ(r.exit_status, row.exit_status) << r;
        EXPECT_TRUE(Logged(row.message));
        // The partition keeps the set that verified.
        for (const auto &[name, content] : spec.images) {
            EXPECT_TRUE(box_->PartitionFile(kBoot, "/" + name) == content) << name;
        }
    }
}

}  // namespace
