// Patch builder: update patches and matching installed systems in the appliance sandbox, for
// the tests and the demo.
//
// WritePatch writes an unpacked patch directory into an Appliance the way the appliance's update
// machinery leaves it: "VERSION", the boot images, a real xz archive as "hda1.tgz", the
// companions, the markers, the program as "updater", and "checksum.orva" listing every file.
// The list is written in the appliance's own format: CRC and byte count as GNU `cksum FILE`
// prints them (the appliance's "cksum -o 3" prints the same), the byte sample taken by the
// project's cksum_sample_get, optionally a trailer, optionally one entry corrupted.
//
// SystemOptions and WriteSystem set up the installed system the patch is meant for: the boot
// device (factory partition /dev/orvaboot1, boot partition /dev/orvaboot2 with old images and
// their own list), the system partition and the data volume, then "/etc.defaults/VERSION" and
// "/etc.defaults/orvainfo.conf".
//
//   patch::SystemSpec system;
//   sandbox::Appliance box(patch::SystemOptions(system));
//   patch::WriteSystem(box, system);
//   patch::PatchSpec spec;                  // kSandboxPatchDir, a build newer than the system
//   spec.list.corrupt = {"zImage", patch::Corrupt::kCrc};
//   patch::BuiltPatch built = patch::WritePatch(box, spec);
//
// Everything throws std::runtime_error when a host tool or a file operation fails.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace patch {

// One field of one entry made wrong on purpose.
enum class Corrupt {
    kNone,
    kCrc,        // CRC plus one
    kSize,       // byte count plus one
    kSampleSum,  // sample sum plus one
    kDrop,       // the entry is left out (the trailer, if any, still counts it)
};

struct Corruption {
    std::string name;  // the entry's name in the list (e.g. "zImage", "packages/a.spk")
    Corrupt what = Corrupt::kNone;
};

struct ListOptions {
    bool trailer = false;  // end with "#Orvacksum <total size> <total key> <total sum>"
    Corruption corrupt;
};

// The text of a checksum list for the files `names` (relative paths) under the host directory
// `host_dir`, one entry per name in the given order.
std::string ChecksumList(const std::string &host_dir, const std::vector<std::string> &names,
                         const ListOptions &options = {});

// Verifies the list "checksum.orva" in the host directory against the files beside it, as the
// appliance does: each entry's CRC and byte count, and its byte sample at the recorded key.
// "" when every entry verifies and there is at least one; otherwise what is wrong.
std::string ListProblems(const std::string &host_dir);

// Default boot images, a few KB each, their contents marked with `tag`: "zImage", "rd.gz" and
// "grub_cksum.orva", and with partition_names also "vendor" (the vendor data as the boot
// partition names it). A patch's vendor image is named "vender"; it is optional and left out
// by default (add it where a test wants it).
std::map<std::string, std::string> DefaultImages(const std::string &tag, bool partition_names);

// The version record of a system or a patch (keys of "VERSION" and "unique" of orvainfo.conf).
struct Version {
    std::string unique = "orva_x86_64_ds";
    int major = 7;
    int minor = 1;
    int phase = 0;
    std::string product_version = "7.1";
    int build = 70000;
};

// The patch directory of the simulated appliance, where its update machinery leaves a patch on
// the data volume: patches are laid there, and the simulator and the tests run its "updater".
inline constexpr char kSandboxPatchDir[] = "/volume1/upd@te";
// A file of the patch there, by its name in the patch ("updater", "hda1.tgz", "packages/a.spk").
inline std::string SandboxPatchPath(const std::string &name) {
    return std::string(kSandboxPatchDir) + "/" + name;
}

struct PatchSpec {
    std::string dir = kSandboxPatchDir;  // inside the sandbox; created, existing files kept
    Version version{.build = 70100};
    // KB sizes of "VERSION"; extract_size_kb unset: the real decompressed size of "hda1.tgz" in
    // KB, rounded up (0 without an archive).
    std::optional<long long> extract_size_kb;
    long long package_extract_size_kb = 0;
    long long indexdb_extract_size_kb = 0;
    long long hdpack_extract_size_kb = 0;
    // Changes to "VERSION" after the above: a key set to a value, or removed (nullopt).
    std::map<std::string, std::optional<std::string>> version_keys;

    // Boot images by their name in the patch ("zImage", "rd.gz", "vender", "grub_cksum.orva");
    // erase one to leave it out. The defaults (see DefaultImages) differ from the installed
    // system's images.
    std::map<std::string, std::string> images = DefaultImages("patch", false);

    // "hda1.tgz": an xz archive of this many bytes of generated data; unset: no archive.
    std::optional<uint64_t> archive_bytes = 256 * 1024;

    std::map<std::string, std::string> packages;     // "packages/<name>"; empty: none
    std::optional<std::string> indexdb;              // "indexdb.txz"
    std::optional<std::string> hdpack;               // "orvahdpack_img.txz"
    std::map<std::string, std::string> sas_fw_tool;  // "sas_fw_upgrade_tool/<name>"
    bool noflashupdate = false;                      // empty marker "noflashupdate"
    bool update_orvaboot1 = false;                   // empty marker ".update_orvaboot1"
    std::map<std::string, std::string> extra_files;  // any other file, listed too
    bool updater = true;                             // the built program as "updater" (mode 0755)

    bool write_list = true;  // "checksum.orva"
    ListOptions list;
};

struct BuiltPatch {
    std::string dir;                 // as in the spec
    std::vector<std::string> files;  // every file written, relative to dir, in list order
    uint64_t archive_bytes = 0;      // uncompressed bytes of "hda1.tgz"
    std::string archive_data;        // the uncompressed data itself (what "xz -cd" gives back)
    std::string version;             // the text of "VERSION"
    std::string list;                // the text of "checksum.orva" ("" when not written)
};

BuiltPatch WritePatch(sandbox::Appliance &box, const PatchSpec &spec);

// The same patch written into a directory of the host (created if missing; spec.dir is
// ignored), with `updater` copied in as "updater" when spec.updater is set.
BuiltPatch WritePatchDir(const std::string &host_dir, const PatchSpec &spec,
                         const std::string &updater);

struct SystemSpec {
    Version version;
    // Further keys of "/etc.defaults/orvainfo.conf" (e.g. "support_emmc_boot" = "yes"); nullopt
    // removes one of the defaults ("unique" and "os_name" = "KOR").
    std::map<std::string, std::optional<std::string>> orvainfo;
    // Old images on /dev/orvaboot2 by their name there ("zImage", "rd.gz", "vendor",
    // "grub_cksum.orva"), listed in the partition's own "checksum.orva".
    std::map<std::string, std::string> boot_images = DefaultImages("installed", true);
    bool boot_list = true;                             // write that list
    std::map<std::string, std::string> factory_files;  // on /dev/orvaboot1; "dir/" makes a dir
    unsigned boot_mib = 16;
    unsigned factory_mib = 16;
    std::string system_device = "/dev/md0";  // ext4; or "/dev/sda1"
    unsigned system_mib = 64;
    std::string volume = "/volume1";  // "" for none
    unsigned volume_mib = 64;
};

// Options for the Appliance constructor with the boot device, system partition and volume of
// `spec` added to `base` (installed_system is taken from base).
sandbox::Options SystemOptions(const SystemSpec &spec, sandbox::Options base = {});

// Writes "/etc.defaults/VERSION" and "/etc.defaults/orvainfo.conf" of `spec` into the sandbox.
void WriteSystem(sandbox::Appliance &box, const SystemSpec &spec);

// "key=\"value\"\n" lines of a VERSION record, in the order the appliance writes them.
std::string VersionText(const Version &version);

}  // namespace patch
