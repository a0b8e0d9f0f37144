// A model of sequences of update runs on one appliance (an eMMC-boot model: the boot partition
// holds the system archive with its list entry). Each run's patch carries its own mix of
// records (with or without the archive, with or without the factory partition's files), and
// each run is cut off by a power cut at a point of the system-call matrix (before its new set
// goes in, or after it went in and before its verification), or fails (its set never
// verifies), or runs to the end; the last run of every sequence runs to the end. The model
// knows which sets the partition may hold: the set before the first run, and each set a run
// installs on one of those. After every run that was not cut off, the partition holds one of
// them, whole (every file, none added, no unfinished copy) and its list verifies: a failed run
// rolls back to a set that was whole before, a run to the end adds its own files to one. So no
// file that no run touched is lost, and no file of an interrupted run outlives a rollback.
//
// A few sequences run by default, among them the two of an interrupted run followed by a
// failed one with the other mix of records; ORVA_RUN_SEQUENCES=all runs the whole table (every
// mix and fate for two runs, then a run to the end: some twenty minutes).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;
using Files = std::map<std::string, std::string>;

constexpr char kBoot[] = "/dev/orvaboot2";
constexpr char kList[] = "checksum.orva";

// What a patch carries besides the boot images, the version record and the program.
enum class Mix { kArchive, kNoArchive, kFactory };
// How a run ends.
enum class Fate { kCutBeforeSet, kCutAfterSet, kFails, kToTheEnd };

const char *Name(Mix m) {
    switch (m) {
        case Mix::kArchive:
            return "archive";
        case Mix::kNoArchive:
            return "no archive";
        case Mix::kFactory:
            return "factory files";
    }
    return "?";
}

const char *Name(Fate f) {
    switch (f) {
        case Fate::kCutBeforeSet:
            return "cut before its set goes in";
        case Fate::kCutAfterSet:
            return "cut after its set went in";
        case Fate::kFails:
            return "fails";
        case Fate::kToTheEnd:
            return "to the end";
    }
    return "?";
}

struct Step {
    Mix mix;
    Fate fate;
};

std::string Describe(const std::vector<Step> &steps) {
    std::string text;
    for (const Step &s : steps) {
        text += std::string(text.empty() ? "" : ", then ") + Name(s.mix) + " " + Name(s.fate);
    }
    return text;
}

class RunSequence : public ::testing::Test {
  protected:
    // Runs the sequence on a fresh appliance; the failures name the step.
    void Play(const std::vector<Step> &steps) {
        SCOPED_TRACE(Describe(steps));
        box_ = e2e::MakeAppliance(e2e::EmmcSystem());
        ASSERT_TRUE(box_);
        // The sets the partition may hold: before the first run, and what runs installed.
        std::vector<Files> whole = {Current()};
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            const Step &step = steps[i];
            patch::PatchSpec spec = Patch(step, i);
            if (box_->Exists(patch::kSandboxPatchDir)) box_->Remove(patch::kSandboxPatchDir);
            patch::WritePatch(*box_, spec);
            const std::string archive =
                spec.archive_bytes ? box_->ReadFile(patch::SandboxPatchPath("hda1.tgz")) : "";
            std::vector<Files> installed;
            for (const Files &set : whole) installed.push_back(Installed(set, spec, archive));
            if (step.fate == Fate::kCutBeforeSet || step.fate == Fate::kCutAfterSet) {
                Cut(step.fate);
                // Cut off after its set went in, the run installed a whole set.
                if (step.fate == Fate::kCutAfterSet) {
                    whole.insert(whole.end(), installed.begin(), installed.end());
                }
                continue;
            }
            RunResult r = box_->Run(Argv(), std::chrono::seconds(120), "/volume1");
            EXPECT_EQ(r.exit_status, step.fate == Fate::kFails ? 21 : 0) << r;
            const Files now = Current();
            const std::vector<Files> &may = step.fate == Fate::kFails ? whole : installed;
            bool found = false;
            for (const Files &set : may) found = found || Same(now, set);
            EXPECT_TRUE(found) << "the partition holds none of the sets it may hold: " << Show(now)
                               << "\nmay hold:" << ShowAll(may);
            EXPECT_EQ(e2e::ListProblemsOf(e2e::PartitionFiles(*box_, kBoot)), "");
            whole = {now};
        }
        if (HasFailure()) e2e::ShowSyslog(*box_);
        box_.reset();
    }

  private:
    static std::vector<std::string> Argv() {
        return {patch::SandboxPatchPath("updater"), "-v", "/volume1"};
    }

    // The patch of step i: images of its own, the mix's records, and a list that never
    // verifies for a run that fails.
    static patch::PatchSpec Patch(const Step &step, size_t i) {
        patch::PatchSpec spec;
        spec.images = patch::DefaultImages("run " + std::to_string(i + 1), false);
        if (step.mix == Mix::kNoArchive) spec.archive_bytes.reset();
        if (step.mix == Mix::kFactory) {
            spec.extra_files = {{"OrvaBootLoader.conf", "conf of run " + std::to_string(i + 1)},
                                {"GRUB_VER", "GRUB_VERSION=3\n"}};
        }
        if (step.fate == Fate::kFails) spec.list.corrupt = {"zImage", patch::Corrupt::kCrc};
        return spec;
    }

    // The set a run of spec leaves on a partition that held set: its images and (eMMC) its
    // archive in place, its program and version record gone, its own list (judged by whether
    // it verifies).
    static Files Installed(Files set, const patch::PatchSpec &spec, const std::string &archive) {
        for (const auto &[name, content] : spec.images) set[name] = content;
        if (spec.archive_bytes) set["hda1.tgz"] = archive;
        set.erase("updater");
        set.erase("VERSION");
        set[kList] = "";
        return set;
    }

    // The partition's files; the list is judged by whether it verifies, not by its content.
    Files Current() const {
        Files files = e2e::PartitionFiles(*box_, kBoot);
        if (files.count(kList)) files[kList] = "";
        return files;
    }

    void Cut(Fate fate) {
        if (fate == Fate::kCutBeforeSet) {
            ASSERT_TRUE(e2e::CutAtBootRename(*box_, Argv(), "zImage", false));
        } else {
            ASSERT_TRUE(e2e::CutAtBootRename(*box_, Argv(), kList, true));
        }
    }

    static bool Same(const Files &a, const Files &b) { return a == b; }

    // Names with a short view of each content (images are generated text).
    static std::string Show(const Files &files) {
        std::string out;
        for (const auto &[name, content] : files) {
            out += " " + name + "=\"" + content.substr(0, content.find('\n')).substr(0, 24) + "\"";
        }
        return out;
    }
    static std::string ShowAll(const std::vector<Files> &sets) {
        std::string out;
        for (const Files &set : sets) out += "\n  " + Show(set);
        return out;
    }

    std::unique_ptr<Appliance> box_;
};

TEST_F(RunSequence, EveryRunLeavesAWholeSetThatSomeRunInstalled) {
    const char *option = getenv("ORVA_RUN_SEQUENCES");
    std::vector<std::vector<Step>> table;
    if (option != nullptr && std::string(option) == "all") {
        const Mix mixes[] = {Mix::kArchive, Mix::kNoArchive, Mix::kFactory};
        const Fate fates[] = {Fate::kCutBeforeSet, Fate::kCutAfterSet, Fate::kFails};
        for (Mix a : mixes)
            for (Fate fa : fates)
                for (Mix b : mixes)
                    for (Fate fb : fates) table.push_back({{a, fa}, {b, fb}, {b, Fate::kToTheEnd}});
    } else {
        table = {
            // The two of an interrupted run and a failed one with the other mix of records.
            {{Mix::kArchive, Fate::kCutAfterSet},
             {Mix::kNoArchive, Fate::kFails},
             {Mix::kNoArchive, Fate::kToTheEnd}},
            {{Mix::kNoArchive, Fate::kCutAfterSet},
             {Mix::kArchive, Fate::kFails},
             {Mix::kArchive, Fate::kToTheEnd}},
            // Two interrupted runs, then one to the end that carries less than the first.
            {{Mix::kArchive, Fate::kCutBeforeSet},
             {Mix::kFactory, Fate::kCutAfterSet},
             {Mix::kNoArchive, Fate::kToTheEnd}},
        };
    }
    for (const auto &steps : table) Play(steps);
}

}  // namespace
