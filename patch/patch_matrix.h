// The upgrade-path matrix file: the installed systems one patch is checked against, one row per
// line, blank lines and lines starting with "#" left out:
//
//   LABEL  SYSTEM-VERSION  ORVAINFO  [raid|disk|-]  [install|refuse|-]
//
// fields separated by blanks; the two files are the installed system's /etc.defaults/VERSION
// and /etc.defaults/orvainfo.conf, relative to the matrix file's directory unless absolute.
// The fourth field is the system partition ("-" or absent: from the orvainfo file); the fifth
// the expected outcome ("-" or absent: from the version gate). `orva-patch info --matrix` and
// `orva-sandbox simulate --matrix` read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patch {

struct MatrixRow {
    int row = 0;  // 1-based line order among the rows
    std::string label, system_version, orvainfo, system, expect;
};

// The rows of a matrix file's text; `path` names the file in messages and gives the directory
// relative file names resolve against; with `check_files`, a system file that does not exist is
// an error. Throws std::runtime_error naming the file and line of a bad row, or "no rows".
std::vector<MatrixRow> ParseMatrix(std::string_view text, const std::string &path,
                                   bool check_files);

// The outcome a row without one in its fifth field intends: "install" when the installed
// model (orvainfo "unique") is the patch's, the installed build is below the patch's and both
// major versions are at least 2; "refuse" otherwise. The arguments are host files.
std::string IntendedOutcome(const std::string &patch_version, const std::string &system_version,
                            const std::string &orvainfo);

// Reads and parses the matrix file at `path` (its system files must exist). Throws
// std::runtime_error as ParseMatrix does, or for a file that cannot be read.
std::vector<MatrixRow> ReadMatrix(const std::string &path);

}  // namespace patch
