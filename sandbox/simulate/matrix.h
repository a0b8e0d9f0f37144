// The upgrade-path matrix: one patch run against each installed system of a matrix file, a
// table of whether each run installed the patch or was refused as the version gate intends,
// and shards of it that separate machines run and `merge` joins again.
//
// A matrix file has one row per line, blank lines and lines starting with "#" left out:
//
//   LABEL  SYSTEM-VERSION  ORVAINFO  [raid|disk|-]  [install|refuse|-]
//
// fields separated by blanks; the two files are the installed system's /etc.defaults/VERSION
// and /etc.defaults/orvainfo.conf, relative to the matrix file's directory unless absolute.
// The fourth field is --system ("-" or absent: from the orvainfo file); the fifth the expected
// outcome ("-" or absent: Expectation below).
#pragma once

#include <string>
#include <vector>

#include "sandbox/simulate/simulate.h"

namespace simulate {

// Exit status of --matrix and merge when a row did not end as intended (or rows are missing).
constexpr int kExitMatrix = 122;

struct MatrixRow {
    int row = 0;  // 1-based line order among the rows
    std::string label, system_version, orvainfo, system, expect;
};

// Throws SetupError naming the file and line of a bad row, or a file that cannot be read.
std::vector<MatrixRow> ReadMatrix(const std::string &path);

// The outcome the gate intends: "install" when the installed model (orvainfo "unique") is the
// patch's, the installed build is below the patch's and both major versions are at least 2;
// "refuse" otherwise. The arguments are host files.
std::string Expectation(const std::string &patch_version, const std::string &system_version,
                        const std::string &orvainfo);

// What a run's exit status says about the patch: "installed" (0), "refused" (10, 12, 13, 20:
// the version gate), "failed" (any other status: the program's, a signal's, the time limit's
// 124) or "not run" (the simulator's own failure, 125).
std::string Outcome(int exit_status);

struct Shard {
    int index = 1, count = 1;  // rows index, index + count, ... (1-based)
};

// Runs the rows of the shard, `jobs` at a time, each as its own `orva-sandbox simulate` run of
// this program (`self`); prints the table, writes options.json_path and options.junit_path.
// Returns 0, kExitMatrix or kExitSetup.
int RunMatrix(const Options &options, const std::string &self, const std::string &matrix_file,
              int jobs, Shard shard);

// Joins the JSON documents of shards of one matrix: prints the table, writes json_path and
// junit_path ("" for none). Returns 0, kExitMatrix or kExitSetup.
int Merge(const std::vector<std::string> &shards, const std::string &json_path,
          const std::string &junit_path);

}  // namespace simulate
