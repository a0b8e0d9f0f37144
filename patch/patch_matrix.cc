// The upgrade-path matrix file.
#include "patch/patch_matrix.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sandbox/power_cut_image.h"

namespace patch {

namespace fs = std::filesystem;

std::vector<MatrixRow> ParseMatrix(std::string_view text, const std::string &path,
                                   bool check_files) {
    std::error_code ec;
    const fs::path base = fs::path(path).parent_path();
    std::vector<MatrixRow> rows;
    std::set<std::string> labels;
    int number = 0;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;) f.push_back(w);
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
        if (!labels.insert(r.label).second) {
            throw std::runtime_error(where + "label " + r.label + " repeats");
        }
        for (auto [field, out] :
             {std::pair{f[1], &r.system_version}, std::pair{f[2], &r.orvainfo}}) {
            fs::path p(field);
            *out = (p.is_absolute() || base.empty() ? p : base / p).string();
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
    if (!fs::exists(fs::symlink_status(path, ec))) {
        throw std::runtime_error(path + ": does not exist");
    }
    bool found = false;
    const std::string text = sandbox::HostFileText(path, &found);
    if (!found) throw std::runtime_error("cannot read " + path);
    return ParseMatrix(text, path, true);
}

}  // namespace patch
