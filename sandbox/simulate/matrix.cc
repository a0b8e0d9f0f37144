// The upgrade-path matrix and the joining of its shards.
#include "sandbox/simulate/matrix.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "lib/core/key_value.h"
#include "lib/core/owned.h"
#include "sandbox/power_cut_image.h"

// This is passed to posix_spawn, so each row's child inherits this process's environment.
extern char **environ;

namespace simulate {
namespace {

namespace fs = std::filesystem;

using JsonDoc = std::unique_ptr<json_object, orva::Releaser<json_object_put>>;

// A result below 1 from the key-value reader, whether for a missing key or an unreadable file,
// yields an empty string. The value must fit the 256-byte buffer.
std::string Key(const std::string &path, const char *key) {
    char value[256];
    if (OLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, 0) < 1) return "";
    return value;
}

// An empty value parses as 0. A missing buildnumber or majorversion therefore counts as 0 in
// Expectation, where a major version of 0 fails the >= 2 test.
long long Number(const std::string &path, const char *key) {
    return std::atoll(Key(path, key).c_str());
}

json_object *Str(const std::string &s) {
    // The length is passed explicitly, so bytes after an embedded NUL are kept.
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

json_object *Get(json_object *o, const char *key) {
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

std::string GetStr(json_object *o, const char *key) {
    json_object *v = Get(o, key);
    return v == nullptr ? "" : json_object_get_string(v);
}

int GetInt(json_object *o, const char *key) {
    json_object *v = Get(o, key);
    // A missing key reads as -1. Rows are numbered from 1, so -1 never names a row.
    return v == nullptr ? -1 : json_object_get_int(v);
}

// The rows a document should hold: all of them, or a shard's.
int RowsExpected(json_object *doc) {
    // A shard holds rows r with (r - index) a multiple of count. With 10 rows, index 3 and count
    // 4, it holds rows 3 and 7: (10 - 3) / 4 + 1 = 2.
    const int total = GetInt(doc, "rows_total");
    json_object *shard = Get(doc, "shard");
    // A merged document stores a null shard, which Get returns as null. Such a document, or one
    // with a count of 1, expects every row.
    if (shard == nullptr || GetInt(shard, "count") <= 1) return total;
    const int index = GetInt(shard, "index"), count = GetInt(shard, "count");
    return total < index ? 0 : (total - index) / count + 1;
}

// The table of a matrix document's rows, the same for a whole run and for its joined shards.
std::string TableText(json_object *doc) {
    json_object *rows = Get(doc, "rows");
    const size_t n = rows == nullptr ? 0 : json_object_array_length(rows);
    // The header row is included when column widths are measured.
    std::vector<std::vector<std::string>> cells = {
        {"row", "label", "system", "expects", "exit", "outcome", "result"}};
    // Statuses are printed in ascending order. If two rows share a status, the later row's meaning
    // is kept.
    std::map<int, std::string> meanings;
    size_t good = 0;
    for (size_t i = 0; i < n; ++i) {
        json_object *r = json_object_array_get_idx(rows, i);
        const bool ok = json_object_get_boolean(Get(r, "as_expected"));
        good += ok ? 1 : 0;
        const int status = GetInt(r, "exit_status");
        meanings[status] = GetStr(r, "exit_meaning");
        cells.push_back({std::to_string(GetInt(r, "row")), GetStr(r, "label"),
                         GetStr(r, "system"), GetStr(r, "expect"), std::to_string(status),
                         GetStr(r, "outcome"), ok ? "as intended" : "NOT AS INTENDED"});
    }
    // Each column is as wide as its widest cell. The last column gets no padding, so lines carry
    // no trailing spaces.
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto &line : cells) {
        for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
    }
    std::ostringstream o;
    o << "-- upgrade-path matrix: " << GetStr(doc, "matrix") << " (patch "
      << GetStr(doc, "patch_dir") << ")\n";
    for (const auto &line : cells) {
        std::string text = " ";
        for (size_t c = 0; c < line.size(); ++c) {
            text += " " + line[c];
            if (c + 1 < line.size()) text += std::string(width[c] - line[c].size(), ' ');
        }
        o << text << "\n";
    }
    o << "  exit statuses:\n";
    for (const auto &[status, meaning] : meanings) o << "    " << status << ": " << meaning << "\n";
    const int total = GetInt(doc, "rows_total");
    const int expected = RowsExpected(doc);
    // The shard form is used only when the shard's share differs from the whole matrix.
    if (expected != total) {
        json_object *shard = Get(doc, "shard");
        o << "-- shard " << GetInt(shard, "index") << "/" << GetInt(shard, "count") << ": " << good
          << " of its " << expected << " rows (of " << total << ") as intended";
    } else {
        o << "-- " << good << " of " << total << " rows as intended";
    }
    // Rows missing from the document are reported. For example, 8 expected and 6 present gives ",
    // 2 not run".
    if (static_cast<int>(n) != expected) o << ", " << expected - static_cast<int>(n) << " not run";
    o << "\n";
    return o.str();
}

// The JUnit document of a matrix document: a test case per row.
std::string MatrixJUnit(json_object *doc) {
    std::vector<TestCase> cases;
    json_object *rows = Get(doc, "rows");
    const size_t n = rows == nullptr ? 0 : json_object_array_length(rows);
    for (size_t i = 0; i < n; ++i) {
        json_object *r = json_object_array_get_idx(rows, i);
        TestCase c;
        // For example "row 3 old-model", so each test case name in the report is unique by row
        // number.
        c.name = "row " + std::to_string(GetInt(r, "row")) + " " + GetStr(r, "label");
        c.seconds = json_object_get_double(Get(r, "seconds"));
        c.output = GetStr(r, "output");
        // A failure message is built only for rows not as intended. It names the expectation, the
        // exit status and its meaning, and the outcome.
        if (!json_object_get_boolean(Get(r, "as_expected"))) {
            c.failure = "expected the patch to " + GetStr(r, "expect") + ", but exit status " +
                        std::to_string(GetInt(r, "exit_status")) + " (" +
                        GetStr(r, "exit_meaning") + "): " + GetStr(r, "outcome");
        }
        cases.push_back(c);
    }
    return JUnitXml("orva-sandbox upgrade-path matrix " + GetStr(doc, "matrix"), cases);
}

// Prints the table, writes the files; the exit status of the whole.
int Conclude(json_object *doc, const std::string &json_path, const std::string &junit_path) {
    // The table is printed before any file is written, so it appears even when writing fails.
    const std::string table = TableText(doc);
    std::cout << table << std::flush;
    if (!json_path.empty() &&
        !WriteReport(json_path, std::string(json_object_to_json_string_ext(
                                    doc, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE)) +
                                    "\n")) {
        // A report that cannot be written ends the run as a setup failure, before any row is
        // judged.
        return kExitSetup;
    }
    if (!junit_path.empty() && !WriteReport(junit_path, MatrixJUnit(doc))) return kExitSetup;
    json_object *rows = Get(doc, "rows");
    const size_t n = json_object_array_length(rows);
    // Fewer rows than expected fails the matrix even when every present row is as intended.
    if (static_cast<int>(n) != RowsExpected(doc)) return kExitMatrix;
    for (size_t i = 0; i < n; ++i) {
        if (!json_object_get_boolean(Get(json_object_array_get_idx(rows, i), "as_expected"))) {
            return kExitMatrix;
        }
    }
    return 0;
}

// A row's simulate run in flight.
struct Running {
    MatrixRow row;
    // Paths in the temporary directory: the child's JSON report and its combined stdout and
    // stderr.
    std::string json, output;
    // finish_row measures the row's seconds from this point.
    std::chrono::steady_clock::time_point start;
};

}  // namespace

std::vector<MatrixRow> ReadMatrix(const std::string &path) {
    std::error_code ec;
    // symlink_status counts a dangling symlink as existing. Opening it then fails with "cannot
    // read".
    if (!fs::exists(fs::symlink_status(path, ec))) throw SetupError(path + ": does not exist");
    std::ifstream in(path);
    if (!in) throw SetupError("cannot read " + path);
    const fs::path base = fs::path(path).parent_path();
    std::vector<MatrixRow> rows;
    std::set<std::string> labels;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Every line is counted, including blank and comment lines, so error messages point at the
        // file's own line. Row numbers count accepted rows only.
        ++number;
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;) f.push_back(w);
        // Lines whose first word starts with '#' are skipped, as are lines with no words.
        if (f.empty() || f[0][0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (f.size() < 3 || f.size() > 5) {
            throw SetupError(where + "a row is LABEL SYSTEM-VERSION ORVAINFO [raid|disk|-] "
                                     "[install|refuse|-]");
        }
        MatrixRow r;
        // Rows are numbered from 1, consecutively over accepted rows. Shards select rows by these
        // numbers.
        r.row = static_cast<int>(rows.size()) + 1;
        r.label = f[0];
        // Labels must be unique because each one names a row's keep directory (keep_dir/label).
        if (!labels.insert(r.label).second) throw SetupError(where + "label " + r.label + " repeats");
        for (auto [field, out] : {std::pair{f[1], &r.system_version}, std::pair{f[2], &r.orvainfo}}) {
            fs::path p(field);
            *out = (p.is_absolute() || base.empty() ? p : base / p).string();
            if (!fs::exists(fs::symlink_status(*out, ec))) {
                throw SetupError(where + *out + ": does not exist");
            }
        }
        // An absent field and "-" both give an empty string, meaning "not given".
        r.system = f.size() > 3 && f[3] != "-" ? f[3] : "";
        if (!r.system.empty() && r.system != "raid" && r.system != "disk") {
            throw SetupError(where + "the system is raid, disk or -, not " + f[3]);
        }
        r.expect = f.size() > 4 && f[4] != "-" ? f[4] : "";
        if (!r.expect.empty() && r.expect != "install" && r.expect != "refuse") {
            throw SetupError(where + "the expected outcome is install, refuse or -, not " + f[4]);
        }
        rows.push_back(r);
    }
    if (rows.empty()) throw SetupError(path + ": no rows");
    return rows;
}

std::string Expectation(const std::string &patch_version, const std::string &system_version,
                        const std::string &orvainfo) {
    const std::string model = Key(patch_version, "unique");
    // Install is expected only when the patch's unique value is non-empty and matches the
    // orvainfo's, the system's build is strictly lower, and both major versions are at least 2.
    // For example, builds 100 against 120 with majors 2 and 3 give install, while equal builds
    // give refuse.
    const bool install = !model.empty() && Key(orvainfo, "unique") == model &&
                         Number(system_version, "buildnumber") < Number(patch_version, "buildnumber") &&
                         Number(system_version, "majorversion") >= 2 &&
                         Number(patch_version, "majorversion") >= 2;
    return install ? "install" : "refuse";
}

std::string Outcome(int exit_status) {
    // Exit statuses 10, 12, 13 and 20 count as refusals. Anything not listed, including 128 plus a
    // signal, counts as failed.
    switch (exit_status) {
        case 0: return "installed";
        case 10:
        case 12:
        case 13:
        case 20: return "refused";
        case kExitSetup: return "not run";
        default: return "failed";
    }
}

int RunMatrix(const Options &options, const std::string &self, const std::string &matrix_file,
              int jobs, Shard shard) {
    std::vector<MatrixRow> all;
    try {
        all = ReadMatrix(matrix_file);
    } catch (const std::exception &e) {
        std::cerr << "orva-sandbox: " << e.what() << "\n";
        return kExitSetup;
    }
    std::error_code ec;
    // The patch directory is checked before any child is spawned. A missing path and a
    // non-directory get different messages.
    if (!fs::is_directory(options.patch_dir, ec)) {
        std::cerr << "orva-sandbox: " << options.patch_dir
                  << (fs::exists(fs::symlink_status(options.patch_dir, ec)) ? ": not a directory\n"
                                                                            : ": does not exist\n");
        return kExitSetup;
    }
    std::vector<MatrixRow> rows;
    for (const MatrixRow &r : all) {
        // For example, with count 3 and index 2 this keeps rows 2, 5 and 8. With count 1 it keeps
        // every row.
        if ((r.row - shard.index) % shard.count == 0) rows.push_back(r);
    }
    char tmpl[] = "/tmp/orva-matrix.XXXXXX";
    // mkdtemp creates a fresh private directory for the rows' report and output files. It is
    // removed once every row is finished.
    if (mkdtemp(tmpl) == nullptr) {
        std::cerr << "orva-sandbox: mkdtemp: " << strerror(errno) << "\n";
        return kExitSetup;
    }
    const std::string tmp = tmpl;
    const std::string patch_version = options.patch_dir + "/VERSION";

    // doc owns every object added to it, including shard_json.
    JsonDoc doc(json_object_new_object());
    json_object_object_add(doc.get(), "patch_dir", Str(options.patch_dir));
    json_object_object_add(doc.get(), "matrix", Str(matrix_file));
    json_object_object_add(doc.get(), "rows_total", json_object_new_int(static_cast<int>(all.size())));
    json_object *shard_json = json_object_new_object();
    json_object_object_add(shard_json, "index", json_object_new_int(shard.index));
    json_object_object_add(shard_json, "count", json_object_new_int(shard.count));
    json_object_object_add(doc.get(), "shard", shard_json);
    // Keyed by row number, so the rows array comes out in row order whatever order the children
    // finish in.
    std::map<int, json_object *> done;

    // Each row runs this same program's simulate command as a child, with the row's versions and
    // the shared options. Its JSON report goes to run.json.
    auto start_row = [&](const MatrixRow &r, pid_t *pid) -> Running {
        Running run{r, tmp + "/row" + std::to_string(r.row) + ".json",
                    tmp + "/row" + std::to_string(r.row) + ".txt", std::chrono::steady_clock::now()};
        std::vector<std::string> argv = {self, "simulate", options.patch_dir, "--system-version",
                                         r.system_version, "--orvainfo", r.orvainfo,
                                         "--json", run.json, "--timeout",
                                         std::to_string(options.timeout.count()),
                                         "--syslog-priority", std::to_string(options.syslog_priority)};
        if (!r.system.empty()) argv.insert(argv.end(), {"--system", r.system});
        if (options.volume_mib != 0) {
            argv.insert(argv.end(), {"--volume-mib", std::to_string(options.volume_mib)});
        }
        if (!options.updater_args.empty()) {
            std::string args;
            // Updater arguments are joined with single spaces into one argument.
            for (const auto &a : options.updater_args) args += (args.empty() ? "" : " ") + a;
            argv.insert(argv.end(), {"--updater-args", args});
        }
        if (!options.keep_dir.empty()) {
            argv.insert(argv.end(), {"--keep", options.keep_dir + "/" + r.label});
        }
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout is created exclusively in the fresh directory. Stderr is duplicated
        // onto it, so both land in one file. Stdin is /dev/null.
        posix_spawn_file_actions_addopen(&actions, 1, run.output.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(pid, self.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn leaves pid at -1. The caller then finishes the row at once with
        // kExitSetup.
        if (rc != 0) *pid = -1;
        return run;
    };

    auto finish_row = [&](const Running &run, int status) {
        const MatrixRow &r = run.row;
        json_object *o = json_object_new_object();
        json_object_object_add(o, "row", json_object_new_int(r.row));
        json_object_object_add(o, "label", Str(r.label));
        json_object_object_add(o, "system_version", Str(r.system_version));
        json_object_object_add(o, "orvainfo", Str(r.orvainfo));
        // This is null when the child wrote no readable report.
        json_object *report = json_object_from_file(run.json.c_str());
        std::string system = r.system;
        // When the matrix leaves the system open, it is derived from the report: "/dev/md0" means
        // raid, and any other device means disk.
        if (system.empty() && report != nullptr) {
            system = GetStr(report, "system_device") == "/dev/md0" ? "raid" : "disk";
        }
        json_object_object_add(o, "system", Str(system));
        // An expectation given in the matrix wins over the one computed from the version files.
        const std::string expect =
            !r.expect.empty() ? r.expect
                              : Expectation(patch_version, r.system_version, r.orvainfo);
        json_object_object_add(o, "expect", Str(expect));
        json_object_object_add(o, "expect_given", json_object_new_boolean(!r.expect.empty()));
        json_object_object_add(o, "exit_status", json_object_new_int(status));
        const std::string meaning = report != nullptr ? GetStr(report, "exit_meaning")
                                    : status == kExitSetup ? "the appliance could not be built"
                                                           : "the simulator failed";
        json_object_object_add(o, "exit_meaning", Str(meaning));
        // Without a report the outcome is "not run" whatever the status. Such a row can never be
        // as intended.
        const std::string outcome = report != nullptr ? Outcome(status) : "not run";
        json_object_object_add(o, "outcome", Str(outcome));
        const bool ok = (expect == "install" && outcome == "installed") ||
                        (expect == "refuse" && outcome == "refused");
        json_object_object_add(o, "as_expected", json_object_new_boolean(ok));
        json_object_object_add(
            o, "seconds",
            json_object_new_double(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start)
                    .count()));
        json_object_object_add(o, "output", Str(sandbox::HostFileText(run.output)));
        // The report, possibly null, is now owned by o, which done holds until the rows array is
        // built.
        json_object_object_add(o, "report", report);
        done[r.row] = o;
        std::cerr << "orva-sandbox: row " << r.row << " " << r.label << ": exit " << status
                  << ", " << outcome << " (" << (ok ? "as intended" : "NOT as intended") << ")\n";
    };

    std::map<pid_t, Running> running;
    size_t next = 0;
    // At most jobs children run at once. Free slots are filled, then the loop waits for any child.
    while (next < rows.size() || !running.empty()) {
        while (next < rows.size() && static_cast<int>(running.size()) < jobs) {
            pid_t pid = -1;
            Running run = start_row(rows[next++], &pid);
            if (pid < 0) {
                finish_row(run, kExitSetup);
                continue;
            }
            running.emplace(pid, run);
        }
        // This is reached when every remaining row failed to spawn. The loop condition then ends
        // the loop.
        if (running.empty()) continue;
        int st = 0;
        // EINTR retries the wait. Any other error ends the loop, leaving unfinished rows out of
        // done, so Conclude counts them as not run.
        const pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto it = running.find(pid);
        // Children that are not row runs are ignored.
        if (it == running.end()) continue;
        // A child killed by a signal gets 128 plus the signal number, so SIGKILL gives 137, which
        // Outcome classes as failed.
        finish_row(it->second, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        running.erase(it);
    }
    // Every row's output has already been copied into its JSON object, so the files are no longer
    // needed.
    fs::remove_all(tmp, ec);
    json_object *out = json_object_new_array();
    for (auto &[row, o] : done) json_object_array_add(out, o);
    json_object_object_add(doc.get(), "rows", out);
    return Conclude(doc.get(), options.json_path, options.junit_path);
}

int Merge(const std::vector<std::string> &shards, const std::string &json_path,
          const std::string &junit_path) {
    std::vector<JsonDoc> docs;
    for (const std::string &path : shards) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            std::cerr << "orva-sandbox: " << path << ": does not exist\n";
            return kExitSetup;
        }
        JsonDoc d(json_object_from_file(path.c_str()));
        // A shard must carry both rows and rows_total to be taken as a matrix report.
        if (!d || Get(d.get(), "rows") == nullptr || Get(d.get(), "rows_total") == nullptr) {
            std::cerr << "orva-sandbox: " << path << ": not the JSON report of a matrix run\n";
            return kExitSetup;
        }
        docs.push_back(std::move(d));
    }
    json_object *first = docs[0].get();
    JsonDoc merged(json_object_new_object());
    for (const char *key : {"patch_dir", "matrix"}) {
        json_object_object_add(merged.get(), key, Str(GetStr(first, key)));
    }
    json_object_object_add(merged.get(), "rows_total",
                           json_object_new_int(GetInt(first, "rows_total")));
    // A null shard makes RowsExpected treat the merged document as a whole run.
    json_object_object_add(merged.get(), "shard", nullptr);
    std::map<int, json_object *> rows;
    for (size_t i = 0; i < docs.size(); ++i) {
        json_object *d = docs[i].get();
        // The keys are compared as serialized JSON, so every shard must match the first shard's
        // patch_dir, matrix and rows_total exactly.
        for (const char *key : {"patch_dir", "matrix", "rows_total"}) {
            if (std::string(json_object_to_json_string(Get(d, key))) !=
                json_object_to_json_string(Get(first, key))) {
                std::cerr << "orva-sandbox: " << shards[i] << ": another matrix run (its " << key
                          << " differs from " << shards[0] << "'s)\n";
                return kExitSetup;
            }
        }
        json_object *r = Get(d, "rows");
        for (size_t k = 0; k < json_object_array_length(r); ++k) {
            json_object *row = json_object_array_get_idx(r, k);
            // A row number may appear in only one shard. The map also puts the merged rows in row
            // order.
            if (!rows.emplace(GetInt(row, "row"), row).second) {
                std::cerr << "orva-sandbox: " << shards[i] << ": row " << GetInt(row, "row")
                          << " is in two shards\n";
                return kExitSetup;
            }
        }
    }
    json_object *out = json_object_new_array();
    // The rows still belong to their shard documents, which are released when docs goes out of
    // scope. Taking a reference keeps each row alive inside the merged array.
    for (auto &[n, row] : rows) json_object_array_add(out, json_object_get(row));
    json_object_object_add(merged.get(), "rows", out);
    // Rows from shards not given are counted as not run and give kExitMatrix.
    return Conclude(merged.get(), json_path, junit_path);
}

}  // namespace simulate
