// orva-patch: the host tool for patch directories. Each command is a function that writes its
// report to a stream and returns the exit status, so that the front end stays a thin argument
// parser and the tests can call the commands directly.
//
//   init DIR      writes a VERSION and an installed system's VERSION and orvainfo.conf
//   list DIR      writes DIR/checksum.orva for every file of the patch
//   verify DIR    checks DIR against its checksum.orva as the program's verification does
//   info DIR      what the patch holds and what the program will make of it
//   gen DIR       writes a synthetic patch (the one the tests and the demo use)
//   keygen, sign  signed patches, and verify --pubkey (patch_sign.h)
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "patch/patch_info.h"

namespace patch_tool {

// The inspection lives with the patch builder, which the simulator shares.
using patch::BootImage;
using patch::Companion;
using patch::ElfInfo;
using patch::GlibcVersionLess;
using patch::Info;
using patch::InfoJson;
using patch::InfoText;
using patch::Inspect;
using patch::Program;
using patch::ReadElf;

// Exit statuses of the commands.
enum Status {
    kOk = 0,
    kFailed = 1,    // verify: the list does not verify; info: the appliance would refuse the
                    // patch; init: the program would refuse the version; any command: the
                    // directory is unusable
    kUsage = 2,     // the command line is wrong
    kWarnings = 3,  // info --strict: no refusal, but a warning
};

int List(const std::string &dir, std::ostream &out, std::ostream &err);
int Verify(const std::string &dir, std::ostream &out, std::ostream &err);

// The installed systems info checks a patch against: `version` and `orvainfo` (host files) when
// given, otherwise DIR.system/ when it holds both.
struct InfoOptions {
    bool json = false;
    bool strict = false;
    std::string system_version;
    std::string orvainfo;
    std::string matrix;  // a matrix file (patch/patch_matrix.h): each row's installed system
};

// Prints info (as text or JSON). 0; 1 when the directory cannot be read or the appliance would
// refuse the patch (its VERSION, or an installed system's gates); with `strict`, 3 when there
// is no refusal but a warning.
int ShowInfo(const std::string &dir, const InfoOptions &options, std::ostream &out,
             std::ostream &err);

struct GenOptions {
    int major = 7;
    int minor = 1;
    int build = 70100;
    std::string model = "orva_x86_64_ds";
    unsigned archive_mib = 8;
    std::string updater;  // the program to put into the patch
    // "zImage" and "rd.gz" that boot: the sandbox's kernel and a RAM disk whose init prints
    // "orva-boot-marker " and the patch's token (BootToken) and powers off.
    bool bootable = false;
};

// The token a bootable patch's init prints: "MODEL-MAJOR.MINOR-BUILD", any character outside
// letters, digits and ".-_+" made "_".
std::string BootToken(const GenOptions &options);

// Parses "MAJOR.MINOR.BUILD" into the options; false when malformed.
bool ParseVersion(const std::string &text, GenOptions *options);
int Gen(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err);

// Writes DIR/VERSION for a patch of `options`' version and model (no archive sizes yet) and,
// beside it, the installed system it updates: DIR.system/VERSION (an older build) and
// DIR.system/orvainfo.conf (the same model), as `orva-sandbox simulate --system-version` and
// `--orvainfo` take them. An existing file is never overwritten (1).
int Init(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err);

}  // namespace patch_tool
