// The whole default update of a generated patch in the virtual appliance, as an engineer runs it
// (orva-sandbox simulate --machine vm --crash-states), and every crash state of its disks judged:
// the boot device's sets old or new (and, at each flush, read by the guest kernel as the host
// reads them), the staged files on the volume and the recover patch on the system partition
// whole after the record C:100. One VM run for the update, one for the guest's read. Needs QEMU, busybox and the kernel package (scripts/setup.sh installs
// them) and the static updater; without them it is skipped with a message naming what is
// missing. In CI the larger subsets are sampled (2 per epoch, the other classes complete);
// ORVA_VM_CRASH_SUBSETS sets another number.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "sandbox/host_shell.h"
#include "sandbox/vm/machine.h"
#include "tests/support/json_doc.h"

namespace {

namespace fs = std::filesystem;

using json_support::Get;
using json_support::Int;
using json_support::JsonDoc;
using json_support::Str;

[[maybe_unused]] std::string Quote(const std::string &s) { return "'" + s + "'"; }

TEST(VmSimulate, DefaultUpdateInTheVirtualApplianceLeavesEveryBootStateOldOrNew) {
    const std::string missing = sandbox::vm::MissingForVm();
    if (!missing.empty()) GTEST_SKIP() << "the virtual appliance needs " << missing;
#ifndef ORVA_PORTABLE_UPDATER
    GTEST_SKIP() << "the virtual appliance needs the static updater (a build with static archives, "
                    "not a sanitizer build)";
#else
    char tmpl[] = "/tmp/orva-vm-simulate-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::string patch = dir + "/gen";
    sandbox::ShellRun gen = sandbox::Shell(Quote(ORVA_PATCH_TOOL) + " gen " + Quote(patch) +
                                           " --updater " + Quote(ORVA_PORTABLE_UPDATER));
    ASSERT_EQ(gen.status, 0) << gen.out;
    const char *subsets = getenv("ORVA_VM_CRASH_SUBSETS");
    const std::string json = dir + "/report.json";
    sandbox::ShellRun run = sandbox::Shell(
        Quote(ORVA_SANDBOX_TOOL) + " simulate " + Quote(patch) + " --machine vm --crash-states" +
        " --crash-subsets " + (subsets != nullptr ? subsets : "2") + " --json " + Quote(json) + " 2>&1");
    std::cout << run.out.substr(run.out.find("-- crash states") == std::string::npos
                                    ? 0
                                    : run.out.find("-- crash states"));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("exit status: 0 (success)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("machine: QEMU"), std::string::npos) << run.out;

    JsonDoc doc(json_object_from_file(json.c_str()));
    ASSERT_TRUE(doc) << json;
    EXPECT_EQ(Str(Get(doc.get(), "machine")), "vm");
    json_object *crash = Get(doc.get(), "crash_states");
    ASSERT_NE(crash, nullptr);
    EXPECT_TRUE(json_object_get_boolean(Get(crash, "sound")));

    // The table counts every state, per disk and class; each disk of the run is in it.
    json_object *table = Get(crash, "table");
    int64_t total = 0;
    std::map<std::string, int64_t> per_disk;
    for (size_t i = 0; i < json_object_array_length(table); ++i) {
        json_object *row = json_object_array_get_idx(table, i);
        total += Int(Get(row, "total"));
        per_disk[Str(Get(row, "device"))] += Int(Get(row, "total"));
    }
    EXPECT_EQ(total, Int(Get(crash, "states")));
    for (const char *disk : {"/dev/orvaboot1", "/dev/orvaboot2", "/dev/md0", "/dev/orvavol1"}) {
        EXPECT_GT(per_disk[disk], 0) << disk;
    }

    // Every state of the boot device: old or new after repair; at a flush or FUA write neither
    // torn nor unreadable as read, and mixed only inside the commit's renames. The update goes
    // through both sets on the boot partition.
    json_object *states = Get(crash, "checked_states");
    std::map<std::string, int> boot_sets;
    size_t checked = 0, promised = 0, guest_read = 0;
    for (size_t i = 0; i < json_object_array_length(states); ++i) {
        json_object *s = json_object_array_get_idx(states, i);
        const std::string what = Str(Get(s, "device")) + " " + Str(Get(s, "state"));
        if (Str(Get(s, "promise")) != "boot set") {
            // After C:100, the staged files and the recover patch as the run left them.
            EXPECT_EQ(Str(Get(s, "read")), "whole") << what << ": " << Str(Get(s, "failure"));
            ++promised;
            continue;
        }
        ++checked;
        const std::string read = Str(Get(s, "read")), repaired = Str(Get(s, "repaired"));
        // A state that needs repair says what e2fsck would mend.
        if (json_object_get_boolean(Get(s, "needs_repair"))) {
            EXPECT_GT(json_object_array_length(Get(s, "repairs")), 0u) << what;
        }
        EXPECT_TRUE(repaired == "old" || repaired == "new") << what << ": " << repaired;
        if (Str(Get(s, "class")) == "flush") {
            EXPECT_NE(read, "torn") << what;
            EXPECT_NE(read, "unreadable") << what;
            // Mounted by the guest kernel's ext2 driver too, which reads what the host reads.
            json_object *differs = nullptr;
            EXPECT_TRUE(json_object_object_get_ex(s, "guest_read_differs", &differs)) << what;
            EXPECT_EQ(differs, nullptr) << what << ": " << Str(differs);
            ++guest_read;
            if (read == "mixed") {
                EXPECT_TRUE(json_object_get_boolean(Get(s, "in_commit"))) << what;
            }
        }
        if (Str(Get(s, "device")) == "/dev/orvaboot2") ++boot_sets[repaired];
    }
    EXPECT_EQ(static_cast<int64_t>(checked),
              per_disk["/dev/orvaboot1"] + per_disk["/dev/orvaboot2"]);
    json_object *guest = Get(crash, "guest_read");
    EXPECT_GT(guest_read, 0u);
    EXPECT_EQ(Int(Get(guest, "states")), static_cast<int64_t>(guest_read));
    EXPECT_EQ(Int(Get(guest, "differ")), 0);
    EXPECT_GE(Int(Get(guest, "machines")), 1);

    // The journalled disks: what the update promises there, from the record C:100 on; the
    // states before it counted, the others read, none torn or unreadable.
    const std::map<std::string, std::string> promises = {{"/dev/orvavol1", "staged files"},
                                                         {"/dev/md0", "recover patch"}};
    std::map<std::string, int64_t> whole, before;
    for (size_t i = 0; i < json_object_array_length(table); ++i) {
        json_object *row = json_object_array_get_idx(table, i);
        const std::string device = Str(Get(row, "device"));
        if (promises.count(device) == 0) continue;
        EXPECT_EQ(Str(Get(row, "promise")), promises.at(device)) << device;
        EXPECT_EQ(Int(Get(row, "torn")), 0) << device;
        EXPECT_EQ(Int(Get(row, "unreadable")), 0) << device;
        EXPECT_EQ(Int(Get(row, "whole")) + Int(Get(row, "before_promise")), Int(Get(row, "total"))) << device;
        whole[device] += Int(Get(row, "whole"));
        before[device] += Int(Get(row, "before_promise"));
    }
    for (const auto &[device, what] : promises) {
        // The run writes both disks before and after the record.
        EXPECT_GT(whole[device], 0) << device;
        EXPECT_GT(before[device], 0) << device;
    }
    EXPECT_EQ(static_cast<int64_t>(promised), whole["/dev/orvavol1"] + whole["/dev/md0"]);
    json_object *from = Get(crash, "promises");
    ASSERT_EQ(json_object_array_length(from), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(Str(json_object_array_get_idx(from, i)).find("whole from C:100 on"), std::string::npos)
            << Str(json_object_array_get_idx(from, i));
    }
    // The standard error of the programs the update started came back from the guest: the
    // section is there (a clean run may leave it empty).
    EXPECT_NE(run.out.find("-- standard error of the programs it started"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("(not kept in the virtual appliance)"), std::string::npos) << run.out;
    EXPECT_GT(boot_sets["old"], 0);
    EXPECT_GT(boot_sets["new"], 0);
#endif
}

}  // namespace
