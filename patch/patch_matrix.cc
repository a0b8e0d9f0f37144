// The upgrade-path matrix file.
#include "patch/patch_matrix.h"

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "lib/core/key_value.h"
#include "sandbox/power_cut_image.h"

namespace patch {

namespace fs = std::filesystem;

namespace {

// A result below 1 from the reader counts as no value, so a missing key gives the empty string.
std::string Key(const std::string &path, const char *key) {
    char value[256];
    if (OLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, 0) < 1) return "";
    return value;
}

long long Number(const std::string &path, const char *key) {
    // A missing or non-numeric value reads as 0, so an absent majorversion fails the "at least 2"
    // test below and the outcome is "refuse".
    return std::atoll(Key(path, key).c_str());
}

}  // namespace

std::string IntendedOutcome(const std::string &patch_version, const std::string &system_version,
                            const std::string &orvainfo) {
    const std::string model = Key(patch_version, "unique");
    // An empty patch model refuses even when the orvainfo "unique" is empty too. Example:
    // installed build 100, patch build 101, both majors 2 → "install"; equal builds → "refuse".
    const bool install =
        !model.empty() && Key(orvainfo, "unique") == model &&
        Number(system_version, "buildnumber") < Number(patch_version, "buildnumber") &&
        Number(system_version, "majorversion") >= 2 && Number(patch_version, "majorversion") >= 2;
    return install ? "install" : "refuse";
}

std::vector<MatrixRow> ParseMatrix(std::string_view text, const std::string &path,
                                   bool check_files) {
    std::error_code ec;
    const fs::path base = fs::path(path).parent_path();
    std::vector<MatrixRow> rows;
    std::set<std::string> labels;
    // Counts every line, blank and comment ones included, so messages point at the file's own
    // line; r.row counts only rows.
    int number = 0;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;) f.push_back(w);
        // f[0] is never empty here because the stream read skips blanks, so f[0][0] is the word's
        // first character.
        if (f.empty() || f[0][0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (f.size() < 3 || f.size() > 5) {
            throw std::runtime_error(where +
                                     "a row is LABEL SYSTEM-VERSION ORVAINFO [raid|disk|-] "
                                     "[install|refuse|-]");
        }
        MatrixRow r;
        r.row = static_cast<int>(rows.size()) + 1;
        r.label = f[0];
        // set::insert reports false for a label already seen, making labels unique across the
        // file.
        if (!labels.insert(r.label).second) {
            throw std::runtime_error(where + "label " + r.label + " repeats");
        }
        for (auto [field, out] :
             {std::pair{f[1], &r.system_version}, std::pair{f[2], &r.orvainfo}}) {
            fs::path p(field);
            *out = (p.is_absolute() || base.empty() ? p : base / p).string();
            // symlink_status counts a dangling link as existing; with the error_code overload, a
            // failed lookup yields "not found" instead of throwing.
            if (check_files && !fs::exists(fs::symlink_status(*out, ec))) {
                throw std::runtime_error(where + *out + ": does not exist");
            }
        }
        r.system = f.size() > 3 && f[3] != "-" ? f[3] : "";
        if (!r.system.empty() && r.system != "raid" && r.system != "disk") {
            throw std::runtime_error(where + "the system is raid, disk or -, not " + f[3]);
        }
        r.expect = f.size() > 4 && f[4] != "-" ? f[4] : "";
        if (!r.expect.empty() && r.expect != "install" && r.expect != "refuse") {
            throw std::runtime_error(where + "the expected outcome is install, refuse or -, not " +
                                     f[4]);
        }
        rows.push_back(r);
    }
    if (rows.empty()) throw std::runtime_error(path + ": no rows");
    return rows;
}

std::vector<MatrixRow> ReadMatrix(const std::string &path) {
    std::error_code ec;
    // Tested before reading so a missing file gets "does not exist" rather than "cannot read".
    if (!fs::exists(fs::symlink_status(path, ec))) {
        throw std::runtime_error(path + ": does not exist");
    }
    bool found = false;
    const std::string text = sandbox::HostFileText(path, &found);
    if (!found) throw std::runtime_error("cannot read " + path);
    return ParseMatrix(text, path, true);
}

}  // namespace patch
