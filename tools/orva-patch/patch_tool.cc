// orva-patch commands.
#include "tools/orva-patch/patch_tool.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/version.h"
#include "lib/cksum/cksum.h"
#include "lib/core/shell_quote.h"
#include "patch/patch_builder.h"
#include "patch/patch_list.h"
#include "patch/patch_matrix.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/vm/boot_check.h"

namespace patch_tool {
namespace {

namespace fs = std::filesystem;

// Reports on err why dir is unusable and returns false, so each command that calls it stops with
// kFailed before touching the directory. fs::status with an error_code does not throw: an absent
// path gives not_found, and any other failed lookup gives a status that is not a directory, so the
// error's message is printed instead of "not a directory".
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

}  // namespace

// Names the listable files, renders their list, writes it over DIR/CKSUM_LIST_NAME, then echoes
// the same text and a file count to out. Any exception from listing or rendering becomes one error
// line and kFailed.
int List(const std::string &dir, std::ostream &out, std::ostream &err) {
    if (!IsDirectory(dir, err)) return kFailed;
    try {
        std::vector<std::string> names = patch::ListableFiles(dir);
        std::string text = patch::ListText(dir, names);
        std::string path = dir + "/" + CKSUM_LIST_NAME;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        // close() flushes the stream, so testing the stream after it also catches a write that
        // failed only when the buffer was flushed.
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

// Every note and every problem is printed before the one summary line. The exit status follows
// check.verifies alone, so notes never make the command fail.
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

int ShowInfo(const std::string &dir, const InfoOptions &options, std::ostream &out,
             std::ostream &err) {
    if (!IsDirectory(dir, err)) return kFailed;
    std::vector<patch::InstalledSystem> systems;
    // The installed systems come from the first source given: a matrix file (one system per row),
    // then the explicit --system-version/--orvainfo pair (taken even when only one of them is
    // set), then DIR.system beside the patch. With none of them, Inspect gets an empty list.
    if (!options.matrix.empty()) {
        try {
            for (const patch::MatrixRow &row : patch::ReadMatrix(options.matrix)) {
                // A row without an expectation intends what the simulator's matrix intends.
                const std::string expect =
                    !row.expect.empty() ? row.expect
                                        : patch::IntendedOutcome(dir + "/" UPDT_PATCH_VERSION_NAME,
                                                                 row.system_version, row.orvainfo);
                systems.push_back({row.label, row.system_version, row.orvainfo, expect});
            }
        } catch (const std::exception &e) {
            err << "orva-patch: " << e.what() << "\n";
            return kFailed;
        }
    } else if (!options.system_version.empty() || !options.orvainfo.empty()) {
        // The row's label is the option text itself, so the report names the system by the options
        // that described it.
        systems.push_back(
            {"--system-version " + options.system_version + " --orvainfo " + options.orvainfo,
             options.system_version, options.orvainfo, ""});
    } else if (auto beside = patch::SystemBeside(dir)) {
        systems.push_back(*beside);
    }
    Info info = Inspect(dir, systems);
    out << (options.json ? InfoJson(info) : InfoText(info));
    // A refusal outranks warnings: it returns kFailed even with --strict. Warnings change the
    // status only under strict, to kWarnings.
    if (!info.refusals.empty()) return kFailed;
    return options.strict && !info.warnings.empty() ? kWarnings : kOk;
}

bool ParseVersion(const std::string &text, GenOptions *options) {
    int major = 0, minor = 0, build = 0;
    char rest = 0;
    // The trailing %c catches text after the build: "7.1.70100" fills three fields and is taken,
    // "7.1.70100x" fills four and "7.1" fills two, and both are refused.
    if (sscanf(text.c_str(), "%d.%d.%d%c", &major, &minor, &build, &rest) != 3) return false;
    // major and minor may be 0, the build must be at least 1. options is written only when every
    // check passes.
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
    const sandbox::HostTempDir work("orva-patch-gen");
    const fs::path tmp = work.path();
    fs::create_directories(tmp / "root");
    // The file sits alone under root/, so tar -C root stores it under its bare name.
    std::ofstream(tmp / "root" / name, std::ios::binary) << content;
    std::string said;
    // xz -k keeps a.tar beside a.tar.xz, so the tar's own size can still be read after
    // compressing; each "--" stops a name beginning with "-" from being read as an option.
    if (!patch::HostShell("tar -C " + OLIBCShellQuote((tmp / "root").string()) + " -cf " +
                              OLIBCShellQuote((tmp / "a.tar").string()) + " -- " +
                              OLIBCShellQuote(name) + " && " + patch::kHostXz + " -1 -T1 -k -- " +
                              OLIBCShellQuote((tmp / "a.tar").string()),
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
    // A xorshift state of zero stays zero for ever. Or-ing in 1 makes the start nonzero for any
    // seed, and each shift-xor step maps a nonzero state to a nonzero one.
    uint32_t x = seed | 1;
    char line[80];
    for (uint64_t n = 0; data.size() < bytes; ++n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each line is 33 characters: "system block ", ten digits of n, a space, eight hex digits
        // and a newline. The counter n keeps every line different from the others.
        snprintf(line, sizeof line, "system block %010llu %08x\n",
                 static_cast<unsigned long long>(n), x);
        data += line;
    }
    // The last line is cut so the result is exactly bytes long: bytes 40 gives one whole line and
    // the first 7 characters of the next; bytes 0 gives an empty string.
    data.resize(bytes);
    return data;
}

// Rounds up to whole KiB: 0 gives 0, 1 and 1024 give 1, 1025 gives 2.
uint64_t Kib(uint64_t bytes) { return (bytes + 1023) / 1024; }

}  // namespace

// For model "orva_x86_64_ds", 7.1, build 70100 the token is "orva_x86_64_ds-7.1-70100"; a space or
// "/" in the model would each become "_".
std::string BootToken(const GenOptions &options) {
    std::string token = options.model + "-" + std::to_string(options.major) + "." +
                        std::to_string(options.minor) + "-" + std::to_string(options.build);
    for (char &c : token) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_' || c == '+';
        if (!keep) c = '_';
    }
    return token;
}

int Gen(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err) {
    // Two checks give two messages: first a named updater path that does not exist at all, then an
    // empty path or one that exists but cannot be executed.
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
    std::optional<sandbox::vm::Kernel> kernel;
    if (options.bootable) {
        std::string missing;
        kernel = sandbox::vm::FindKernel(&missing);
        if (!kernel) {
            err << "orva-patch: --bootable needs " << missing << "\n";
            return kFailed;
        }
    }
    try {
        if (kernel) {
            for (auto &[name, image] : sandbox::vm::BootableImages(*kernel, BootToken(options))) {
                spec.images[name] = std::move(image);
            }
        }
        // The archives as the program and the next boot take them: xz streams holding a tar.
        uint64_t system_tar = 0;
        // archive_bytes is cleared, so the builder is not asked for an archive through it; the
        // system archive, if any, is the hda1.tgz made below, and the extract size starts at 0 for
        // the case without one.
        spec.archive_bytes.reset();
        spec.extract_size_kb = 0;
        if (options.archive_mib > 0) {
            // The MiB count is widened before multiplying, so large values do not wrap in
            // unsigned: 8 gives 8 × 1024 × 1024 = 8388608 bytes.
            const uint64_t bytes = static_cast<uint64_t>(options.archive_mib) * 1024 * 1024;
            spec.extra_files["hda1.tgz"] =
                XzTar("system.img",
                      GeneratedSystem(bytes, static_cast<uint32_t>(options.build) * 2654435761u),
                      &system_tar);
            // The extract size is the tar's size, not the compressed file's, rounded up to KiB.
            spec.extract_size_kb = static_cast<long long>(Kib(system_tar));
        }
        uint64_t indexdb_tar = 0;
        spec.indexdb = XzTar("indexdb", "index database\n", &indexdb_tar);
        spec.indexdb_extract_size_kb = static_cast<long long>(Kib(indexdb_tar));
        patch::BuiltPatch built = patch::WritePatchDir(dir, spec, options.updater);
        out << "orva-patch: wrote " << dir << ": KOR " << spec.version.product_version << " build "
            << spec.version.build << " for " << spec.version.unique << ", " << built.files.size()
            << " files and checksum.orva";
        // system_tar stays 0 when archive_mib is 0, and the hda1.tgz note is then left out.
        if (system_tar) out << ", hda1.tgz of " << system_tar << " bytes unpacked";
        if (kernel) out << "; boots " << kernel->image << ", marker \"" << BootToken(options) << "\"";
        out << "\n";
    } catch (const std::exception &e) {
        err << "orva-patch: " << e.what() << "\n";
        return kFailed;
    }
    return kOk;
}

namespace {

// Why the program would refuse a patch VERSION over the installed system (VERSION and
// orvainfo.conf texts), from its own reading and gates; "" when it would take it.
std::string RefusedVersion(const std::string &patch_version, const std::string &system_version,
                           const std::string &orvainfo) {
    std::optional<sandbox::HostTempDir> work;
    try {
        // The temporary directory is made inside try, so failing to make it returns a non-empty
        // reason; Init treats that like a refusal and writes nothing.
        work.emplace("orva-patch-init");
    } catch (const std::runtime_error &e) {
        return std::string("cannot check it: ") + e.what();
    }
    const fs::path tmp = work->path();
    fs::create_directories(tmp / "patch");
    fs::create_directories(tmp / "system");
    // The three texts go into a private patch/ and system/ pair, so Inspect judges them with the
    // same gates it applies to a real patch directory and its installed system.
    std::ofstream(tmp / "patch" / UPDT_PATCH_VERSION_NAME, std::ios::binary) << patch_version;
    std::ofstream(tmp / "system" / "VERSION", std::ios::binary) << system_version;
    std::ofstream(tmp / "system" / "orvainfo.conf", std::ios::binary) << orvainfo;
    patch::Info info =
        patch::Inspect((tmp / "patch").string(),
                       {{"the installed system init writes", (tmp / "system" / "VERSION").string(),
                         (tmp / "system" / "orvainfo.conf").string(), ""}});
    std::string why;
    // Several refusals are joined with "; " into one line; none gives "".
    for (const std::string &r : info.refusals) why += (why.empty() ? "" : "; ") + r;
    return why;
}

}  // namespace

int Init(const std::string &dir, const GenOptions &options, std::ostream &out, std::ostream &err) {
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const fs::path patch = trimmed;
    const fs::path system = trimmed + ".system";
    const std::string product = std::to_string(options.major) + "." + std::to_string(options.minor);
    // The installed system: the same model and release, the build before the patch's.
    const int installed_build = options.build > 1 ? options.build - 1 : 1;
    const std::vector<std::pair<fs::path, std::string>> files = {
        {patch / UPDT_PATCH_VERSION_NAME,
         "unique=\"" + options.model + "\"\nmajorversion=\"" + std::to_string(options.major) +
             "\"\nminorversion=\"" + std::to_string(options.minor) + "\"\nproductversion=\"" +
             product + "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(options.build) +
             "\"\nextractsize=\"0\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
             "orvahdpackimgextractsize=\"0\"\n"},
        {system / UPDT_PATCH_VERSION_NAME,
         "majorversion=\"" + std::to_string(options.major) + "\"\nminorversion=\"" +
             std::to_string(options.minor) + "\"\nproductversion=\"" + product +
             "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(installed_build) + "\"\n"},
        {system / "orvainfo.conf",
         "unique=\"" + options.model + "\"\nos_name=\"KOR\"\nsupportraid=\"yes\"\n"},
    };
    std::error_code ec;
    // The program's own gates decide whether it would take this version over that system:
    // the files are checked in a private directory before any is written.
    if (std::string why = RefusedVersion(files[0].second, files[1].second, files[2].second);
        !why.empty()) {
        err << "orva-patch: the program would refuse version " << options.major << "."
            << options.minor << "." << options.build << ": " << why << "\n";
        return kFailed;
    }
    for (const auto &[path, text] : files) {
        // symlink_status does not follow links, so even a dangling symbolic link counts as
        // existing. All three paths are checked before any is written, so one existing file means
        // none is written.
        if (fs::exists(fs::symlink_status(path, ec))) {
            err << "orva-patch: " << path.string() << " exists; init writes only new files\n";
            return kFailed;
        }
    }
    for (const auto &[path, text] : files) {
        // create_directories with an error_code reports failure through ec rather than throwing.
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
    out << "orva-patch: next: add zImage, rd.gz, grub_cksum.orva, hda1.tgz and updater to "
        << patch.string() << ", set extractsize, then run orva-patch list " << patch.string()
        << "\n";
    return kOk;
}

}  // namespace patch_tool
