// What several end-to-end tests share: the installation environment they build, what every run
// must release, a volume with nothing staged, and the system log shown when a test failed.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace e2e {

// The options of the installation environment: no "/initrd", and the system to update lies on
// the system partition (/dev/md0, a RAID model), with its model settings and version record.
inline sandbox::Options InstallationOptions(const patch::SystemSpec &system) {
    sandbox::Options base;
    base.installed_system = false;
    sandbox::Options options = patch::SystemOptions(system, base);
    for (auto &p : options.partitions) {
        if (p.device == "/dev/md0") {
            p.files["/etc.defaults/"] = "";
            p.files["/etc.defaults/orvainfo.conf"] = "unique=\"orva_x86_64_ds\"\n";
            p.files["/etc.defaults/VERSION"] = patch::VersionText(system.version);
        }
    }
    return options;
}

// After a run, whatever its end: the install flag down, neither the boot partition nor the
// system partition left mounted.
inline void ExpectReleased(const sandbox::Appliance &box) {
    EXPECT_EQ(box.KernelEntry("orva_install_flag"), "0");
    EXPECT_FALSE(box.Mounted("/tmp/bootmnt"));
    EXPECT_FALSE(box.Mounted("/tmpRoot"));
}

// Nothing of the system update staged on the data volume.
inline void ExpectNothingStaged(const sandbox::Appliance &box) {
    for (const char *name :
         {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz", "OrvaUpgradePackages", "OrvaUpgradeIndexdb.txz",
          "OrvaUpgradeOrvahdpackImg.txz", "sas_fw_upgrade_tool"}) {
        EXPECT_FALSE(box.Exists(std::string("/volume1/") + name)) << name;
    }
}

// The system log so far on standard error: the program's own account of a failed expectation.
inline void ShowSyslog(const sandbox::Appliance &box) {
    for (const auto &e : box.Syslog()) std::cerr << "syslog: " << e.text << "\n";
}

}  // namespace e2e
