// Checksum lists of patch directories on the host: which files a list describes, and a check of
// a directory against its list that names every bad entry instead of stopping at the first.
//
// The check follows the appliance's verification step by step (the same line reader, field
// splitting, name resolution, byte sample and text comparison of CRC and size; see
// lib/cksum), so a directory passes here exactly when the program's verification of it would
// pass. Only the CRC is computed in-process, with the POSIX algorithm the appliance's
// "cksum -o 3" uses, instead of starting that program.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

namespace patch {

// A directory argument as a path whose entries' paths it prefixes ("p/" and "./p" become "p").
std::filesystem::path Base(const std::string &dir);

// The CRC that POSIX cksum prints for data.
uint32_t PosixCrc(const std::string &data);

// The files below host_dir a patch list describes: every file, recursively, except the list
// itself, as relative paths in sorted order. Directories are descended, not listed.
std::vector<std::string> ListableFiles(const std::string &host_dir);

// The text of a list with one entry for each of names (relative to host_dir), in that order,
// each as the program's writer makes it: the checksum program's CRC and size ("0" and the
// link's length for a symbolic link, "0 0" for a device or FIFO) and a new byte sample.
// Throws std::runtime_error naming a file that cannot be read or a name the format cannot
// hold (a space, tab or newline in it).
std::string ListText(const std::string &host_dir, const std::vector<std::string> &names);

struct ListProblem {
    std::string name;  // the entry's name, or "line N" for a line that names no file
    std::string why;
};

struct ListCheck {
    // Whether the program's verification of the directory succeeds.
    bool verifies = false;
    int entries = 0;           // entry lines read
    int entries_verified = 0;  // of those, the ones that match their file
    bool trailer = false;      // the list ends with a trailer
    // Every reason the verification fails, in list order. A failure the program stops at comes
    // first among its line's problems; lines after it are still checked, so that every bad
    // file is named.
    std::vector<ListProblem> problems;
    // Findings that do not fail the verification (e.g. lines after a trailer, never read).
    std::vector<std::string> notes;
    // Listed names, in list order.
    std::vector<std::string> names;
};

// Checks host_dir against its "checksum.orva".
ListCheck CheckList(const std::string &host_dir);

}  // namespace patch
