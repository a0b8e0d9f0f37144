// orva-patch commands.
#include "tools/orva-patch/patch_tool.h"

#include <json-c/json.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/version.h"
#include "lib/cksum/cksum.h"
#include "lib/core/key_value.h"
#include "patch/patch_builder.h"
#include "patch/patch_list.h"
#include "sandbox/power_cut_image.h"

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

// A word for the shell, quoted whole.
std::string Quote(const std::string &word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line; what it prints (standard output and error) and whether it exited 0.
bool Shell(const std::string &cmd, std::string *output) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *output = std::string("cannot start a shell: ") + strerror(errno);
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (output->size() < 4096) output->append(buf, n);
    }
    int st = pclose(p);
    while (!output->empty() && output->back() == '\n') output->pop_back();
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The first bytes of a file, at most n.
std::string Head(const fs::path &path, size_t n) {
    std::ifstream f(path, std::ios::binary);
    std::string head(n, '\0');
    f.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
    return head;
}

// What the archive is and whether it holds what the program and the next boot unpack: an xz
// stream (the program runs `xz -cd` on it) holding a tar. Checked with the real tools.
void CheckArchive(const fs::path &path, Companion *c) {
    const std::string head = Head(path, 6);
    if (head == std::string("\xfd"
                            "7zXZ\0",
                            6)) {
        c->format = "xz";
    } else if (head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b') {
        c->format = "gzip";
    } else {
        c->format = "unknown";
    }
    if (c->format != "xz") {
        c->problems.push_back(c->name + " is " +
                              (c->format == "gzip" ? "a gzip stream" : "not an xz stream") +
                              ", and the program unpacks it with xz: the update fails while "
                              "staging (code 26), after the boot partition was rewritten");
        return;
    }
    if (access(kHostXz, X_OK) != 0) {
        c->problems.push_back(c->name + " is not checked: no " + kHostXz + " on this machine");
        return;
    }
    std::string said;
    if (!Shell(std::string(kHostXz) + " -t -- " + Quote(path.string()), &said)) {
        c->problems.push_back(c->name + " fails xz -t: " + said);
        return;
    }
    said.clear();
    if (!Shell("{ " + std::string(kHostXz) + " -dc -- " + Quote(path.string()) +
                   " | tar -tf - >/dev/null; }",
               &said)) {
        c->problems.push_back(c->name + " does not hold a tar archive: " + said);
        return;
    }
    c->xz_tar = true;
}

// Uncompressed size of an xz archive as the host's xz reports it; nullopt when unknown.
std::optional<uint64_t> XzUnpackedSize(const std::string &path) {
    if (access(kHostXz, X_OK) != 0) return std::nullopt;
    std::string cmd = std::string(kHostXz) + " --robot --list -- " + Quote(path) + " 2>/dev/null";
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
    fs::file_status st = fs::status(dir, ec);
    if (st.type() == fs::file_type::not_found) {
        err << "orva-patch: " << dir << ": does not exist\n";
        return false;
    }
    if (!fs::is_directory(st)) {
        err << "orva-patch: " << dir << ": " << (ec ? ec.message() : std::string("not a directory"))
            << "\n";
        return false;
    }
    return true;
}

// The program of the patch, read from its file, and what the installed system must give it.
void CheckProgram(const fs::path &path, Info *info) {
    Program &p = info->updater;
    std::error_code ec;
    p.present = fs::is_regular_file(path, ec);
    if (!p.present) return;
    p.executable = access(path.c_str(), X_OK) == 0;
    // An unreadable program reads as empty: "not an ELF program".
    const std::string file = sandbox::HostFileText(path.string());
    p.elf = ReadElf(file);
    const ElfInfo &e = p.elf;
    if (!e.elf) {
        info->warnings.push_back("updater is not an ELF program" +
                                 std::string(file.rfind("#!", 0) == 0 ? " (a script)" : "") +
                                 ": the appliance may not run it");
        return;
    }
    if (!e.error.empty()) {
        info->warnings.push_back("updater: " + e.error);
        return;
    }
    if (!e.X86_64()) {
        info->warnings.push_back("updater is not an x86-64 program (ELF class " +
                                 std::to_string(e.elf_class) + ", machine " +
                                 std::to_string(e.machine) + "): the appliance cannot run it");
    }
    if (!e.Static()) {
        std::string libs;
        for (const auto &n : e.needed) libs += (libs.empty() ? "" : ", ") + n;
        info->warnings.push_back(
            "updater is dynamically linked (" + (libs.empty() ? "no shared objects" : libs) +
            (e.max_glibc.empty() ? std::string() : "; C library " + e.max_glibc + " or later") +
            "): the installed system must have these; copy the static build "
            "(/usr/lib/orva-updater/updater) into the patch");
    }
    if (e.build_version.empty()) {
        info->warnings.push_back(
            "updater carries no build version: it is not a build of this "
            "project's updater");
    }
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
    // Whether the program refuses the patch is the program's own reading of VERSION: a key it
    // needs missing, a value too long for it, a build number of 0, a version below 1.0.
    PatchVersionInfo parsed{};
    int code = 0;
    info.refused = UPDTGetPatchVersion(dir.c_str(), &parsed, &code) != 0;
    const char *refusal = info.refused ? ": the program refuses the patch" : "";
    if (!info.version_missing.empty()) {
        std::string keys;
        for (const auto &k : info.version_missing) keys += (keys.empty() ? "" : ", ") + k;
        info.warnings.push_back("VERSION lacks " + keys + refusal);
    } else if (info.refused) {
        info.warnings.push_back(
            "VERSION has a value the program cannot take (too long, a build number of 0, or a "
            "version below 1.0): the program refuses the patch");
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
                CheckArchive(p, &c);
                for (const auto &problem : c.problems) info.warnings.push_back(problem);
                if (c.format == "xz") c.unpacked = XzUnpackedSize(p.string());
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
    if (info.has_updater) CheckProgram(fs::path(dir) / "updater", &info);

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
        if (!c.format.empty()) o << ", " << c.format << (c.xz_tar ? " holding a tar" : "");
        if (c.unpacked) o << ", " << *c.unpacked << " unpacked";
        if (!c.size_key.empty()) {
            auto it = info.version.find(c.size_key);
            o << "; " << c.size_key << " " << (it == info.version.end() ? "?" : it->second)
              << " KB";
        }
        o << "\n";
    }
    o << "updater: " << (info.has_updater ? "present" : "absent") << "\n";
    if (info.has_updater && info.updater.elf.elf && info.updater.elf.error.empty()) {
        const ElfInfo &e = info.updater.elf;
        o << "  ELF " << e.elf_class << "-bit, "
          << (e.X86_64() ? "x86-64" : "machine " + std::to_string(e.machine)) << ", "
          << (e.Static() ? "static" : "dynamic") << "\n";
        if (!e.interpreter.empty()) o << "  interpreter: " << e.interpreter << "\n";
        for (const auto &n : e.needed) o << "  needs: " << n << "\n";
        if (!e.max_glibc.empty()) o << "  C library: " << e.max_glibc << " or later\n";
        o << "  build version: " << (e.build_version.empty() ? "(none)" : e.build_version) << "\n";
    }
    o << "checksum.orva: "
      << (!info.has_list       ? "absent"
          : info.list_verifies ? "verifies"
                               : "does not verify")
      << "\n";
    for (const auto &p : info.list_problems) o << "  BAD " << p << "\n";
    if (info.refused) o << "the program refuses this patch\n";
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
        json_object_object_add(o, "format", c.format.empty() ? nullptr : JsonString(c.format));
        json_object_object_add(o, "xz_tar", json_object_new_boolean(c.xz_tar));
        json_object_array_add(companions, o);
    }
    json_object_object_add(root, "companions", companions);
    json_object_object_add(root, "updater", json_object_new_boolean(info.has_updater));
    json_object *program = nullptr;
    if (info.has_updater) {
        const ElfInfo &e = info.updater.elf;
        program = json_object_new_object();
        json_object_object_add(program, "elf", json_object_new_boolean(e.elf));
        json_object_object_add(program, "error", e.error.empty() ? nullptr : JsonString(e.error));
        json_object_object_add(program, "class", json_object_new_int(e.elf_class));
        json_object_object_add(program, "machine", json_object_new_int(e.machine));
        json_object_object_add(program, "x86_64", json_object_new_boolean(e.X86_64()));
        json_object_object_add(program, "static", json_object_new_boolean(e.Static()));
        json_object_object_add(program, "interpreter",
                               e.interpreter.empty() ? nullptr : JsonString(e.interpreter));
        json_object *needed = json_object_new_array();
        for (const auto &n : e.needed) json_object_array_add(needed, JsonString(n));
        json_object_object_add(program, "needed", needed);
        json_object_object_add(program, "glibc",
                               e.max_glibc.empty() ? nullptr : JsonString(e.max_glibc));
        json_object_object_add(program, "build_version",
                               e.build_version.empty() ? nullptr : JsonString(e.build_version));
    }
    json_object_object_add(root, "program", program);
    json_object_object_add(root, "refused", json_object_new_boolean(info.refused));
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

int ShowInfo(const std::string &dir, bool json, bool strict, std::ostream &out, std::ostream &err) {
    if (!IsDirectory(dir, err)) return kFailed;
    Info info = Inspect(dir);
    out << (json ? InfoJson(info) : InfoText(info));
    if (info.refused) return kFailed;
    return strict && !info.warnings.empty() ? kFailed : kOk;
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

namespace {

// An xz-compressed tar holding one file `name` with `content`, made with the host's tar and xz
// as a patch engineer makes one; `tar_bytes` is the size of the tar itself.
std::string XzTar(const std::string &name, const std::string &content, uint64_t *tar_bytes) {
    char tmpl[] = "/tmp/orva-patch-gen.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    const fs::path tmp = tmpl;
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{tmp};
    fs::create_directories(tmp / "root");
    std::ofstream(tmp / "root" / name, std::ios::binary) << content;
    std::string said;
    if (!Shell("tar -C " + Quote((tmp / "root").string()) + " -cf " +
                   Quote((tmp / "a.tar").string()) + " -- " + Quote(name) + " && " + kHostXz +
                   " -1 -T1 -k -- " + Quote((tmp / "a.tar").string()),
               &said))
        throw std::runtime_error("cannot make an xz tar archive: " + said);
    *tar_bytes = fs::file_size(tmp / "a.tar");
    bool found = false;
    std::string archive = sandbox::HostFileText((tmp / "a.tar.xz").string(), &found);
    if (!found) throw std::runtime_error("cannot read the xz tar archive just made");
    return archive;
}

// `bytes` of generated system data: text lines, compressible as real data is, never repeating.
std::string GeneratedSystem(uint64_t bytes, uint32_t seed) {
    std::string data;
    data.reserve(bytes);
    uint32_t x = seed | 1;
    char line[80];
    for (uint64_t n = 0; data.size() < bytes; ++n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        snprintf(line, sizeof line, "system block %010llu %08x\n",
                 static_cast<unsigned long long>(n), x);
        data += line;
    }
    data.resize(bytes);
    return data;
}

uint64_t Kib(uint64_t bytes) { return (bytes + 1023) / 1024; }

}  // namespace

int Gen(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err) {
    if (!options.updater.empty() && access(options.updater.c_str(), F_OK) != 0) {
        err << "orva-patch: " << options.updater << ": does not exist\n";
        return kFailed;
    }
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
    spec.packages = {{"base.spk", "package data"}};
    spec.package_extract_size_kb = 1;
    try {
        // The archives as the program and the next boot take them: xz streams holding a tar.
        uint64_t system_tar = 0;
        spec.archive_bytes.reset();
        spec.extract_size_kb = 0;
        if (options.archive_mib > 0) {
            const uint64_t bytes = static_cast<uint64_t>(options.archive_mib) * 1024 * 1024;
            spec.extra_files["hda1.tgz"] =
                XzTar("system.img",
                      GeneratedSystem(bytes, static_cast<uint32_t>(options.build) * 2654435761u),
                      &system_tar);
            spec.extract_size_kb = static_cast<long long>(Kib(system_tar));
        }
        uint64_t indexdb_tar = 0;
        spec.indexdb = XzTar("indexdb", "index database\n", &indexdb_tar);
        spec.indexdb_extract_size_kb = static_cast<long long>(Kib(indexdb_tar));
        patch::BuiltPatch built = patch::WritePatchDir(dir, spec, options.updater);
        out << "orva-patch: wrote " << dir << ": KOR " << spec.version.product_version << " build "
            << spec.version.build << " for " << spec.version.unique << ", " << built.files.size()
            << " files and checksum.orva";
        if (system_tar) out << ", hda1.tgz of " << system_tar << " bytes unpacked";
        out << "\n";
    } catch (const std::exception &e) {
        err << "orva-patch: " << e.what() << "\n";
        return kFailed;
    }
    return kOk;
}

int Init(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err) {
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const fs::path patch = trimmed;
    const fs::path system = trimmed + ".system";
    const std::string product = std::to_string(options.major) + "." + std::to_string(options.minor);
    // The installed system: the same model and release, the build before the patch's.
    const int installed_build = options.build > 1 ? options.build - 1 : 1;
    const std::vector<std::pair<fs::path, std::string>> files = {
        {patch / kVersionName,
         "unique=\"" + options.model + "\"\nmajorversion=\"" + std::to_string(options.major) +
             "\"\nminorversion=\"" + std::to_string(options.minor) + "\"\nproductversion=\"" +
             product + "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(options.build) +
             "\"\nextractsize=\"0\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
             "orvahdpackimgextractsize=\"0\"\n"},
        {system / kVersionName,
         "majorversion=\"" + std::to_string(options.major) + "\"\nminorversion=\"" +
             std::to_string(options.minor) + "\"\nproductversion=\"" + product +
             "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(installed_build) + "\"\n"},
        {system / "orvainfo.conf",
         "unique=\"" + options.model + "\"\nos_name=\"KOR\"\nsupportraid=\"yes\"\n"},
    };
    std::error_code ec;
    for (const auto &[path, text] : files) {
        if (fs::exists(fs::symlink_status(path, ec))) {
            err << "orva-patch: " << path.string() << " exists; init writes only new files\n";
            return kFailed;
        }
    }
    for (const auto &[path, text] : files) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            err << "orva-patch: cannot create " << path.parent_path().string() << ": "
                << ec.message() << "\n";
            return kFailed;
        }
        std::ofstream file(path, std::ios::binary);
        file << text;
        file.close();
        if (!file) {
            err << "orva-patch: cannot write " << path.string() << "\n";
            return kFailed;
        }
        out << "orva-patch: wrote " << path.string() << "\n";
    }
    if (installed_build <= 7320) {
        out << "orva-patch: note: the installed build " << installed_build
            << " is older than the program updates from (7321)\n";
    }
    out << "orva-patch: next: add zImage, rd.gz, grub_cksum.orva, hda1.tgz and updater to "
        << patch.string() << ", set extractsize, then run orva-patch list " << patch.string()
        << "\n";
    return kOk;
}

}  // namespace patch_tool
