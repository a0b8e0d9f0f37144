// orva-patch: the host tool for patch directories. Each command is a function that writes its
// report to a stream and returns the exit status, so that the front end stays a thin argument
// parser and the tests can call the commands directly.
//
//   init DIR      writes a VERSION and an installed system's VERSION and orvainfo.conf
//   list DIR      writes DIR/checksum.orva for every file of the patch
//   verify DIR    checks DIR against its checksum.orva as the program's verification does
//   info DIR      what the patch holds and what the program will make of it
//   gen DIR       writes a synthetic patch (the one the tests and the demo use)
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/orva-patch/elf_info.h"

namespace patch_tool {

// Exit statuses of the commands.
enum Status {
    kOk = 0,
    kFailed = 1,  // verify: the list does not verify; info: the program refuses the patch (or,
                  // with --strict, any warning); any command: the directory is unusable
    kUsage = 2,
};

int List(const std::string &dir, std::ostream &out, std::ostream &err);
int Verify(const std::string &dir, std::ostream &out, std::ostream &err);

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
    std::vector<std::string> warnings;
};

Info Inspect(const std::string &dir);
std::string InfoText(const Info &info);
std::string InfoJson(const Info &info);
// Prints info (as text or JSON). 0; 1 when the directory cannot be read, when the program
// refuses the patch, and with `strict` when there is any warning.
int ShowInfo(const std::string &dir, bool json, bool strict, std::ostream &out, std::ostream &err);

struct GenOptions {
    int major = 7;
    int minor = 1;
    int build = 70100;
    std::string model = "orva_x86_64_ds";
    unsigned archive_mib = 8;
    std::string updater;  // the program to put into the patch
};

// Parses "MAJOR.MINOR.BUILD" into the options; false when malformed.
bool ParseVersion(const std::string &text, GenOptions *options);
int Gen(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err);

// Writes DIR/VERSION for a patch of `options`' version and model (no archive sizes yet) and,
// beside it, the installed system it updates: DIR.system/VERSION (an older build) and
// DIR.system/orvainfo.conf (the same model), as `orva-sandbox simulate --system-version` and
// `--orvainfo` take them. An existing file is never overwritten (1).
int Init(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err);

}  // namespace patch_tool
