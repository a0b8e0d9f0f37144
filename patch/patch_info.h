// What a patch directory holds and what the program will make of it: its VERSION keys, boot
// images, companions and their archives, the program it carries, its checksum list, and every
// warning of what would go wrong on an appliance. `orva-patch info` prints it; the simulator's
// pre-flight is the same inspection.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "patch/elf_info.h"

namespace patch {

// The host's xz, which reads the archives as the appliance's does.
inline constexpr char kHostXz[] = "/usr/bin/xz";

// Runs a shell command line on the host; what it prints (standard output and error, the first
// 4 KiB) and whether it exited 0.
bool HostShell(const std::string &cmd, std::string *output);

// What info finds in a patch directory.
struct BootImage {
    std::string source;  // name in the patch ("vender")
    std::string name;    // name on the boot partition ("vendor")
    bool required = false;
    bool present = false;
    uint64_t size = 0;
};

struct Companion {
    std::string name;  // "hda1.tgz", "packages", ...
    bool present = false;
    uint64_t size = 0;                 // bytes in the patch (a directory: its files together)
    std::optional<uint64_t> unpacked;  // uncompressed bytes, when known (xz archives)
    std::string size_key;  // the VERSION key that declares its extract size in KB, if any
    bool xz_tar = false;   // an archive the program unpacks with xz, holding a tar
    std::string format;    // what the archive is: "xz", "gzip", "unknown" ("" for no archive)
    std::vector<std::string> problems;  // what the real xz and tar say of it
};

// The program the patch carries, as the installed system will run it.
struct Program {
    bool present = false;
    bool executable = false;
    ElfInfo elf;
};

// An installed system a patch is checked against: its "/etc.defaults/VERSION" and
// "/etc.defaults/orvainfo.conf", as host files.
struct InstalledSystem {
    std::string label;  // what the reports call it: "DIR.system", "--system-version", ...
    std::string version_path;
    std::string orvainfo_path;
    // What the update run should answer, from a matrix row: "install", "refuse", or "" (it
    // should install). An answer as expected is no refusal of the patch; another one is.
    std::string expect;
};

// The installed system kept beside a patch: DIR.system/VERSION and DIR.system/orvainfo.conf
// (what `orva-patch init` writes), when both exist.
std::optional<InstalledSystem> SystemBeside(const std::string &dir);

// What the program answers for the patch on one installed system, from its own gate code (the
// version records, the upgrade path, the model match), before it writes anything.
struct Gate {
    std::string system;     // the InstalledSystem's label
    std::string described;  // "KOR 7.2 build 72000, orva_x86_64_ds", when readable
    // The default update run (updater -v VOLUME): 0, or its exit status (6, 7, 8, 9, 10, 12,
    // 13, 20), with the reason in words and the program's user message, if it leaves one.
    int update = 0;
    std::string why;
    // The version check of the installation environment (updater -d), which allows the same
    // build and skips the minimum version: 0 or its exit status.
    int install_env = 0;
    // A small update (-r) compares only the model; a group update (-g) checks nothing.
    bool same_model = false;
    std::string expect;  // the InstalledSystem's
};

// Runs the gates of `system` against the patch in `dir`.
Gate CheckGates(const std::string &dir, const InstalledSystem &system);

struct Info {
    std::string dir;
    std::map<std::string, std::string> version;  // VERSION keys the program reads, as found
    std::vector<std::string> version_missing;    // of those, the ones absent
    std::vector<BootImage> images;
    std::vector<Companion> companions;
    bool has_updater = false;
    Program updater;
    // The program refuses the patch before it changes anything (its reading of VERSION fails).
    bool refused = false;
    bool has_list = false;
    bool list_verifies = false;
    std::vector<std::string> list_problems;  // "name: why"
    std::vector<Gate> gates;                 // one per installed system given
    // What the appliance would refuse or fail on: the program's refusals of the patch and of
    // an installed system. Each is a finding of its own; warnings are what may go wrong.
    std::vector<std::string> refusals;
    std::vector<std::string> warnings;
};

// Inspects the patch in `dir` and checks it against each installed system of `systems`.
Info Inspect(const std::string &dir, const std::vector<InstalledSystem> &systems = {});
std::string InfoText(const Info &info);
std::string InfoJson(const Info &info);
}  // namespace patch
