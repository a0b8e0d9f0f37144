// orva-patch commands.
#include "tools/orva-patch/patch_tool.h"

#include <json-c/json.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "lib/cksum/cksum.h"
#include "lib/core/key_value.h"
#include "tests/patch/patch_builder.h"
#include "tests/patch/patch_list.h"

namespace patch_tool {
namespace {

namespace fs = std::filesystem;

constexpr char kVersionName[] = "VERSION";
constexpr char kHostXz[] = "/usr/bin/xz";

// The VERSION keys the program reads from a patch, in its order.
constexpr const char *kVersionKeys[] = {
    "unique",
    "majorversion",
    "minorversion",
    "buildphase",
    "productversion",
    "buildnumber",
    "extractsize",
    "packageextractsize",
    "indexdbextractsize",
    "orvahdpackimgextractsize",
};

// The boot images the program installs, by their name in the patch and on the boot partition.
struct ImageRow {
    const char *source;
    const char *name;
    bool required;
};
constexpr ImageRow kImages[] = {
    {"zImage", "zImage", true},
    {"rd.gz", "rd.gz", true},
    {"vender", "vendor", false},
    {"grub_cksum.orva", "grub_cksum.orva", true},
};

// Files that travel beside the boot images and are staged on the data volume.
struct CompanionRow {
    const char *name;
    const char *size_key;
};
constexpr CompanionRow kCompanions[] = {
    {"hda1.tgz", "extractsize"},
    {"packages", "packageextractsize"},
    {"indexdb.txz", "indexdbextractsize"},
    {"orvahdpack_img.txz", "orvahdpackimgextractsize"},
    {"sas_fw_upgrade_tool", ""},
    {"bios.ROM", ""},
    {"noflashupdate", ""},
    {".update_orvaboot1", ""},
};

// Names the system-migration copy leaves out; it holds at most this many others.
constexpr const char *kNotCopied[] = {"hda1.tgz",      "indexdb.txz",  "orvahdpack_img.txz",
                                      "checksum.orva", "Orvatech.sig", "RedBoot.msys"};
constexpr size_t kCopyRows = 32;

// Characters that mean something to the shell lines the program builds with file names.
constexpr char kShellSpecial[] = " \t\n'\"\\$`;&|<>()*?[]#~!{}";

uint64_t TreeSize(const fs::path &path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return fs::file_size(path, ec);
    uint64_t total = 0;
    for (const auto &e : fs::recursive_directory_iterator(path, ec)) {
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    }
    return total;
}

// Uncompressed size of an xz archive as the host's xz reports it; nullopt when unknown.
std::optional<uint64_t> XzUnpackedSize(const std::string &path) {
    if (access(kHostXz, X_OK) != 0) return std::nullopt;
    std::string cmd = std::string(kHostXz) + " --robot --list -- '";
    for (char c : path) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char line[1024];
    std::optional<uint64_t> size;
    while (fgets(line, sizeof line, p) != nullptr) {
        std::istringstream words(line);
        std::string kind, streams, blocks, compressed, uncompressed;
        if (words >> kind >> streams >> blocks >> compressed >> uncompressed && kind == "totals") {
            size = std::stoull(uncompressed);
        }
    }
    // Not an xz archive (or no xz): the size is unknown.
    if (pclose(p) != 0) return std::nullopt;
    return size;
}

std::string Kb(uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; }

json_object *JsonString(const std::string &s) {
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

void Problems(const patch::ListCheck &check, std::vector<std::string> *out) {
    for (const auto &p : check.problems) out->push_back(p.name + ": " + p.why);
}

bool IsDirectory(const std::string &dir, std::ostream &err) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        err << "orva-patch: " << dir << ": not a directory\n";
        return false;
    }
    return true;
}

}  // namespace

int List(const std::string &dir, std::ostream &out, std::ostream &err) {
    if (!IsDirectory(dir, err)) return kFailed;
    try {
        std::vector<std::string> names = patch::ListableFiles(dir);
        std::string text = patch::ListText(dir, names);
        std::string path = dir + "/" + CKSUM_LIST_NAME;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        if (!file) {
            err << "orva-patch: cannot write " << path << "\n";
            return kFailed;
        }
        out << text;
        out << "orva-patch: " << names.size() << " files listed in " << path << "\n";
    } catch (const std::exception &e) {
        err << "orva-patch: " << e.what() << "\n";
        return kFailed;
    }
    return kOk;
}

int Verify(const std::string &dir, std::ostream &out, std::ostream &err) {
    if (!IsDirectory(dir, err)) return kFailed;
    patch::ListCheck check = patch::CheckList(dir);
    for (const auto &note : check.notes) out << "note: " << note << "\n";
    for (const auto &p : check.problems) out << "BAD " << p.name << ": " << p.why << "\n";
    if (check.verifies) {
        out << dir << ": " << check.entries_verified << " of " << check.entries
            << " entries verify\n";
        return kOk;
    }
    out << dir << ": does not verify (" << check.problems.size() << " problems, " << check.entries
        << " entries)\n";
    return kFailed;
}

Info Inspect(const std::string &dir) {
    Info info;
    info.dir = dir;
    const std::string version_path = dir + "/" + kVersionName;
    for (const char *key : kVersionKeys) {
        char value[1024];
        if (OLIBCFileGetKeyValue(version_path.c_str(), key, value, sizeof value, 0) >= 1) {
            info.version[key] = value;
        } else {
            info.version_missing.push_back(key);
        }
    }
    if (!info.version_missing.empty()) {
        std::string keys;
        for (const auto &k : info.version_missing) keys += (keys.empty() ? "" : ", ") + k;
        info.warnings.push_back("VERSION lacks " + keys + ": the program refuses the patch");
    }

    std::error_code ec;
    for (const ImageRow &row : kImages) {
        BootImage image{row.source, row.name, row.required, false, 0};
        fs::path p = fs::path(dir) / row.source;
        image.present = fs::is_regular_file(p, ec);
        if (image.present) image.size = fs::file_size(p, ec);
        if (row.required && !image.present) {
            info.warnings.push_back(std::string("required boot image ") + row.source +
                                    " is missing: the boot-partition update fails (code 19)");
        }
        info.images.push_back(image);
    }
    for (const CompanionRow &row : kCompanions) {
        Companion c;
        c.name = row.name;
        c.size_key = row.size_key;
        fs::path p = fs::path(dir) / row.name;
        c.present = fs::exists(fs::symlink_status(p, ec));
        if (c.present) {
            c.size = TreeSize(p);
            if (c.name != "packages" && fs::is_regular_file(p, ec) &&
                (c.name.ends_with(".tgz") || c.name.ends_with(".txz"))) {
                c.unpacked = XzUnpackedSize(p.string());
            }
        }
        if (!c.size_key.empty()) {
            auto declared = info.version.find(c.size_key);
            long long kb =
                declared == info.version.end() ? 0 : std::atoll(declared->second.c_str());
            uint64_t need = c.unpacked.value_or(c.size);
            if (c.present && static_cast<uint64_t>(kb) * 1024 < need) {
                info.warnings.push_back(c.name + " unpacks to " + Kb(need) + ", more than " +
                                        c.size_key + " declares (" + std::to_string(kb) +
                                        " KB): the space checks reserve too little");
            }
        }
        info.companions.push_back(c);
    }
    info.has_updater = fs::is_regular_file(fs::path(dir) / "updater", ec);
    if (!info.has_updater) {
        info.warnings.push_back("no updater: the update machinery has nothing to run");
    } else if (access((fs::path(dir) / "updater").c_str(), X_OK) != 0) {
        info.warnings.push_back("updater is not executable");
    }

    // Every name in the tree: types and characters the program's shell lines and lists trip on.
    size_t copied = 0;
    const fs::path root = patch::Base(dir);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        const std::string base = it->path().filename().string();
        auto st = it->symlink_status(ec);
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
            info.warnings.push_back(rel + " is not a regular file");
        }
        if (rel.find_first_of(kShellSpecial) != std::string::npos) {
            info.warnings.push_back("\"" + rel + "\" holds a shell-special character");
        }
        if (!base.empty() && base[0] == '-') {
            info.warnings.push_back(
                "\"" + rel + "\" begins with \"-\": the program's tools take it for an option");
        }
        if (it.depth() == 0) {
            bool skip = false;
            for (const char *n : kNotCopied) skip = skip || base == n;
            if (!skip) ++copied;
        }
    }
    if (copied > kCopyRows) {
        info.warnings.push_back(
            std::to_string(copied) +
            " top-level names to copy for system migration; the program takes at most " +
            std::to_string(kCopyRows));
    }

    info.has_list = fs::exists(fs::path(dir) / CKSUM_LIST_NAME, ec);
    if (!info.has_list) {
        info.warnings.push_back("no checksum.orva: the boot images cannot be verified");
    } else {
        patch::ListCheck check = patch::CheckList(dir);
        info.list_verifies = check.verifies;
        Problems(check, &info.list_problems);
        if (!check.verifies) info.warnings.push_back("checksum.orva does not verify");
        std::vector<std::string> listed = check.names;
        for (const std::string &name : patch::ListableFiles(dir)) {
            if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
                info.warnings.push_back(name + " is not in checksum.orva");
            }
        }
    }
    return info;
}

std::string InfoText(const Info &info) {
    std::ostringstream o;
    o << "patch: " << info.dir << "\n";
    o << "VERSION:\n";
    for (const char *key : kVersionKeys) {
        auto it = info.version.find(key);
        o << "  " << key << " = " << (it == info.version.end() ? "(missing)" : it->second) << "\n";
    }
    o << "boot images:\n";
    for (const auto &i : info.images) {
        o << "  " << i.source;
        if (i.source != i.name) o << " (as " << i.name << ")";
        o << ": " << (i.present ? std::to_string(i.size) + " bytes" : "absent")
          << (i.required ? ", required" : "") << "\n";
    }
    o << "companions:\n";
    for (const auto &c : info.companions) {
        if (!c.present) continue;
        o << "  " << c.name << ": " << c.size << " bytes";
        if (c.unpacked) o << ", " << *c.unpacked << " unpacked";
        if (!c.size_key.empty()) {
            auto it = info.version.find(c.size_key);
            o << "; " << c.size_key << " " << (it == info.version.end() ? "?" : it->second)
              << " KB";
        }
        o << "\n";
    }
    o << "updater: " << (info.has_updater ? "present" : "absent") << "\n";
    o << "checksum.orva: "
      << (!info.has_list       ? "absent"
          : info.list_verifies ? "verifies"
                               : "does not verify")
      << "\n";
    for (const auto &p : info.list_problems) o << "  BAD " << p << "\n";
    o << "warnings:" << (info.warnings.empty() ? " none" : "") << "\n";
    for (const auto &w : info.warnings) o << "  " << w << "\n";
    return o.str();
}

std::string InfoJson(const Info &info) {
    json_object *root = json_object_new_object();
    json_object_object_add(root, "dir", JsonString(info.dir));
    json_object *version = json_object_new_object();
    for (const auto &[k, v] : info.version)
        json_object_object_add(version, k.c_str(), JsonString(v));
    json_object_object_add(root, "version", version);
    json_object *missing = json_object_new_array();
    for (const auto &k : info.version_missing) json_object_array_add(missing, JsonString(k));
    json_object_object_add(root, "version_missing", missing);
    json_object *images = json_object_new_array();
    for (const auto &i : info.images) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "source", JsonString(i.source));
        json_object_object_add(o, "name", JsonString(i.name));
        json_object_object_add(o, "required", json_object_new_boolean(i.required));
        json_object_object_add(o, "present", json_object_new_boolean(i.present));
        json_object_object_add(o, "size", json_object_new_int64(static_cast<int64_t>(i.size)));
        json_object_array_add(images, o);
    }
    json_object_object_add(root, "boot_images", images);
    json_object *companions = json_object_new_array();
    for (const auto &c : info.companions) {
        if (!c.present) continue;
        json_object *o = json_object_new_object();
        json_object_object_add(o, "name", JsonString(c.name));
        json_object_object_add(o, "size", json_object_new_int64(static_cast<int64_t>(c.size)));
        json_object_object_add(
            o, "unpacked",
            c.unpacked ? json_object_new_int64(static_cast<int64_t>(*c.unpacked)) : nullptr);
        json_object_object_add(o, "size_key",
                               c.size_key.empty() ? nullptr : JsonString(c.size_key));
        json_object_array_add(companions, o);
    }
    json_object_object_add(root, "companions", companions);
    json_object_object_add(root, "updater", json_object_new_boolean(info.has_updater));
    json_object_object_add(root, "list", json_object_new_boolean(info.has_list));
    json_object_object_add(root, "list_verifies", json_object_new_boolean(info.list_verifies));
    json_object *problems = json_object_new_array();
    for (const auto &p : info.list_problems) json_object_array_add(problems, JsonString(p));
    json_object_object_add(root, "list_problems", problems);
    json_object *warnings = json_object_new_array();
    for (const auto &w : info.warnings) json_object_array_add(warnings, JsonString(w));
    json_object_object_add(root, "warnings", warnings);
    std::string text = json_object_to_json_string_ext(
        root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return text + "\n";
}

int ShowInfo(const std::string &dir, bool json, std::ostream &out, std::ostream &err) {
    if (!IsDirectory(dir, err)) return kFailed;
    Info info = Inspect(dir);
    out << (json ? InfoJson(info) : InfoText(info));
    return kOk;
}

bool ParseVersion(const std::string &text, GenOptions *options) {
    int major = 0, minor = 0, build = 0;
    char rest = 0;
    if (sscanf(text.c_str(), "%d.%d.%d%c", &major, &minor, &build, &rest) != 3) return false;
    if (major < 0 || minor < 0 || build <= 0) return false;
    options->major = major;
    options->minor = minor;
    options->build = build;
    return true;
}

int Gen(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err) {
    if (options.updater.empty() || access(options.updater.c_str(), X_OK) != 0) {
        err << "orva-patch: no executable updater"
            << (options.updater.empty() ? "" : " at " + options.updater)
            << ": give --updater PATH or set ORVA_UPDATER\n";
        return kFailed;
    }
    patch::PatchSpec spec;
    spec.version.major = options.major;
    spec.version.minor = options.minor;
    spec.version.product_version =
        std::to_string(options.major) + "." + std::to_string(options.minor);
    spec.version.build = options.build;
    spec.version.unique = options.model;
    spec.archive_bytes = static_cast<uint64_t>(options.archive_mib) * 1024 * 1024;
    if (options.archive_mib == 0) spec.archive_bytes.reset();
    spec.packages = {{"base.spk", "package data"}};
    spec.indexdb = "index database";
    spec.package_extract_size_kb = 1;
    spec.indexdb_extract_size_kb = 1;
    try {
        patch::BuiltPatch built = patch::WritePatchDir(dir, spec, options.updater);
        out << "orva-patch: wrote " << dir << ": KOR " << spec.version.product_version << " build "
            << spec.version.build << " for " << spec.version.unique << ", " << built.files.size()
            << " files and checksum.orva";
        if (built.archive_bytes)
            out << ", hda1.tgz of " << built.archive_bytes << " bytes unpacked";
        out << "\n";
    } catch (const std::exception &e) {
        err << "orva-patch: " << e.what() << "\n";
        return kFailed;
    }
    return kOk;
}

}  // namespace patch_tool
