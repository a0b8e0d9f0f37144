// Patch builder: patch directories and installed systems in the appliance sandbox.
#include "patch/patch_builder.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "lib/cksum/cksum.h"

// posix_spawn takes the environment explicitly, and children get this process's own environment.
extern char **environ;

namespace patch {
namespace {

// Host tools are run by absolute path, since posix_spawn does no PATH search.
constexpr char kHostCksum[] = "/usr/bin/cksum";
constexpr char kHostXz[] = "/usr/bin/xz";

// Every builder failure is a std::runtime_error whose message starts with "patch builder: ".
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error("patch builder: " + what);
}

// errno is read at the call, so this must come right after the failing call, before anything else
// that may change errno.
[[noreturn]] void FailErrno(const std::string &what) { Fail(what + ": " + strerror(errno)); }

// A host directory under /tmp, removed with its contents at the end of the scope.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/orva-patch.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) FailErrno("mkdtemp");
        path_ = tmpl;
    }
    // remove_all is given an error_code, so a failed removal never throws from the destructor.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // TempDir cannot be copied, since a copy would remove the same directory a second time.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Missing parent directories are created and any existing file is truncated. close() comes before
// the check, so a failed final flush is also reported.
void WriteHost(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) Fail("cannot write " + path);
}

std::string ReadHost(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a host program with stdin from in_path ("" for /dev/null) and stdout into out_path;
// fails unless it exits with status 0.
void RunHost(const std::vector<std::string> &argv, const std::string &in_path,
             const std::string &out_path) {
    // The two file actions run in the child before the program starts and replace its stdin and
    // stdout. The output file is created or truncated with mode 0644, and stderr is inherited.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.empty() ? "/dev/null" : in_path.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns its error instead of setting errno, hence the copy into errno for
    // FailErrno.
    int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        FailErrno("cannot start " + argv[0]);
    }
    int status = 0;
    // The wait is retried when a signal interrupts it, so the child is reaped before its status is
    // checked.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) FailErrno("waitpid " + argv[0]);
    }
    // Death by a signal fails as well as a nonzero exit. The message carries the raw wait status,
    // not the exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail(argv[0] + " failed with status " + std::to_string(status));
    }
}

// Deterministic data that compresses to about half: each 64-byte block holds 32 bytes of a
// pseudo-random stream and 32 bytes of a counter text.
std::string GeneratedData(uint64_t bytes, uint64_t seed) {
    std::string data;
    data.reserve(bytes);
    // Each seed gives its own stream, and four 64-bit steps yield a block's 32 pseudo-random
    // bytes.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    uint64_t block = 0;
    while (data.size() < bytes) {
        for (int i = 0; i < 4; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            data.append(reinterpret_cast<const char *>(&x), sizeof x);
        }
        char text[33];
        // The text is 31 characters long; appending 32 bytes also takes the terminating NUL, so
        // each block is exactly 64 bytes.
        snprintf(text, sizeof text, "block %024llu\n", static_cast<unsigned long long>(block++));
        data.append(text, 32);
    }
    // The last block is cut: for 100 bytes, two blocks (128 bytes) are built and 28 bytes dropped.
    data.resize(bytes);
    return data;
}

// A 64-bit hash that applies xor and then multiply for each byte; here it only seeds
// GeneratedData.
uint64_t Hash(const std::string &text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string Join(const std::string &dir, const std::string &name) {
    // Examples: Join("/p", "a") and Join("/p/", "a") both give "/p/a", and an empty dir gives the
    // name alone.
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string KeyValueLines(const std::vector<std::pair<std::string, std::string>> &defaults,
                          const std::map<std::string, std::optional<std::string>> &changes) {
    // Defaults keep their order, and changes apply in the map's key order. A value replaces the
    // first line with that key, nullopt deletes that line, and an unknown key is appended.
    // Example: defaults a=1 and b=2 with changes {b: nullopt, c: 3} give a="1" and then c="3".
    std::vector<std::pair<std::string, std::string>> lines = defaults;
    for (const auto &[key, value] : changes) {
        bool found = false;
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (it->first != key) continue;
            found = true;
            if (value) {
                it->second = *value;
            } else {
                lines.erase(it);
            }
            break;
        }
        if (!found && value) lines.emplace_back(key, *value);
    }
    std::string text;
    // Each line is key="value", with the value written as it is.
    for (const auto &[key, value] : lines) text += key + "=\"" + value + "\"\n";
    return text;
}

// Gives the order of the version keys; callers insert unique in front.
std::vector<std::pair<std::string, std::string>> VersionPairs(const Version &v) {
    return {
        {"majorversion", std::to_string(v.major)}, {"minorversion", std::to_string(v.minor)},
        {"productversion", v.product_version},     {"buildphase", std::to_string(v.phase)},
        {"buildnumber", std::to_string(v.build)},
    };
}

}  // namespace

// Each image starts with a readable head naming it and the tag, then data seeded by the head's
// hash, so different tags give different bytes. The generated part is 3000 bytes plus 100 per
// character of the name: zImage gets 3600 and rd.gz 3500. Without partition names, the vendor
// image is left out.
std::map<std::string, std::string> DefaultImages(const std::string &tag, bool partition_names) {
    std::map<std::string, std::string> images;
    for (const char *name : {"zImage", "rd.gz", "vendor", "grub_cksum.orva"}) {
        std::string key = name;
        if (!partition_names && key == "vendor") continue;
        std::string head = key + " (" + tag + ")\n";
        images[key] = head + GeneratedData(3000 + key.size() * 100, Hash(head));
    }
    return images;
}

std::string VersionText(const Version &version) {
    auto pairs = VersionPairs(version);
    pairs.insert(pairs.begin(), {"unique", version.unique});
    return KeyValueLines(pairs, {});
}

// One cksum run covers all the files, and its output lines are taken one per name, in the order of
// names. Each list line holds cksum's CRC and byte count, the name, and the key and sum from
// cksum_sample_get, with size added to key. An empty name list gives only a zero trailer, or
// nothing.
std::string ChecksumList(const std::string &host_dir, const std::vector<std::string> &names,
                         const ListOptions &options) {
    if (names.empty()) return options.trailer ? "#Orvacksum 0 0 0\n" : "";
    TempDir tmp;
    std::vector<std::string> argv = {kHostCksum, "--"};
    for (const std::string &name : names) argv.push_back(Join(host_dir, name));
    std::string out_path = tmp.path() + "/cksum.out";
    RunHost(argv, "", out_path);
    std::istringstream out(ReadHost(out_path));

    std::string list;
    long total_size = 0, total_key = 0, total_sum = 0;
    for (const std::string &name : names) {
        std::string line;
        if (!std::getline(out, line)) Fail("cksum printed too few lines");
        std::istringstream words(line);
        std::string crc, bytes;
        if (!(words >> crc >> bytes)) Fail("unexpected cksum output: " + line);
        long key = -1, sum = 0, size = 0;
        std::string path = Join(host_dir, name);
        if (cksum_sample_get(path.c_str(), &key, &sum, &size) != CKSUM_OK) {
            Fail("cksum_sample_get failed for " + path);
        }
        // Totals are summed before any corruption, so the trailer keeps the real values: a dropped
        // file is still counted, and a raised sample sum is not.
        key += size;
        total_size += size;
        total_key += key;
        total_sum += sum;
        // Only the entry whose name matches is altered. kCrc and kSize add one to the printed
        // number, kSampleSum adds one to the printed sum, and kDrop leaves the line out.
        if (options.corrupt.name == name) {
            switch (options.corrupt.what) {
                case Corrupt::kNone:
                    break;
                case Corrupt::kCrc:
                    crc = std::to_string(std::stoull(crc) + 1);
                    break;
                case Corrupt::kSize:
                    bytes = std::to_string(std::stoull(bytes) + 1);
                    break;
                case Corrupt::kSampleSum:
                    ++sum;
                    break;
                case Corrupt::kDrop:
                    continue;
            }
        }
        list += crc + " " + bytes + " " + name + " " + std::to_string(key) + " " +
                std::to_string(sum) + "\n";
    }
    if (options.trailer) {
        list += "#Orvacksum " + std::to_string(total_size) + " " + std::to_string(total_key) + " " +
                std::to_string(total_sum) + "\n";
    }
    return list;
}

// Checks every entry of the checksum list against its file and returns the problems joined by ";
// ", or an empty string when everything matches. Blank lines and lines starting with # are not
// checked, and that includes the trailer.
std::string ListProblems(const std::string &host_dir) {
    std::string list_path = Join(host_dir, "checksum.orva");
    if (access(list_path.c_str(), F_OK) != 0) return "no checksum.orva";
    std::istringstream list(ReadHost(list_path));
    std::string problems;
    int entries = 0;
    TempDir tmp;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string crc, bytes, name;
        long key = 0, sum = 0;
        // A line with fewer than five fields, or with a non-numeric key or sum, is reported and
        // not counted as an entry.
        if (!(words >> crc >> bytes >> name >> key >> sum)) {
            problems += "malformed line \"" + line + "\"; ";
            continue;
        }
        ++entries;
        std::string path = Join(host_dir, name);
        if (access(path.c_str(), F_OK) != 0) {
            problems += name + " missing; ";
            continue;
        }
        // Each entry runs cksum on its own, and all runs share one output file, which is truncated
        // each time.
        std::string out_path = tmp.path() + "/cksum.out";
        RunHost({kHostCksum, "--", path}, "", out_path);
        std::istringstream out(ReadHost(out_path));
        std::string file_crc, file_bytes;
        out >> file_crc >> file_bytes;
        long sample_key = key, sample_sum = 0, size = 0;
        // CRC and size are compared as text first. The sample is compared only when both match,
        // and only its sum is checked, not its key.
        if (file_crc != crc || file_bytes != bytes) {
            problems += name + " has CRC " + file_crc + " and " + file_bytes + " bytes, listed " +
                        crc + " and " + bytes + "; ";
        } else if (cksum_sample_get(path.c_str(), &sample_key, &sample_sum, &size) != CKSUM_OK ||
                   sample_sum != sum) {
            problems += name + " has another byte sample; ";
        }
    }
    // A list holding only comments or blank lines is itself a problem; a list whose lines were all
    // malformed reports those lines instead.
    if (entries == 0 && problems.empty()) problems = "no entries";
    return problems;
}

namespace {

// Where a patch is written: files by their path relative to the patch directory, and that
// directory's host path (for the list, which is computed from the files as written).
struct PatchSink {
    // write takes a path relative to the patch directory, the content and a mode; copy_in takes a
    // host file and the relative name.
    std::function<void(const std::string &, const std::string &, mode_t)> write;
    std::function<void(const std::string &, const std::string &)> copy_in;  // host file, name
    std::string host_dir;
};

// Writes the updater, images, archive, packages, tool files, flag files and extra files, then
// VERSION, and last the checksum list over built.files in that order. The list is not in
// built.files, so it does not list itself.
BuiltPatch Build(const PatchSink &sink, const PatchSpec &spec, const std::string &updater) {
    BuiltPatch built;
    built.dir = spec.dir;
    // Every file written through put is recorded for the list.
    auto put = [&](const std::string &name, const std::string &content, mode_t mode = 0644) {
        sink.write(name, content, mode);
        built.files.push_back(name);
    };

    if (spec.updater) {
        sink.copy_in(updater, "updater");
        built.files.push_back("updater");
    }
    for (const auto &[name, content] : spec.images) put(name, content);

    if (spec.archive_bytes) {
        TempDir tmp;
        built.archive_bytes = *spec.archive_bytes;
        // The archive bytes depend on the version's unique string and build number, so different
        // versions carry different data. The data is compressed by xz at preset 1 on one thread
        // and stored as hda1.tgz.
        built.archive_data =
            GeneratedData(*spec.archive_bytes, Hash(spec.version.unique) + spec.version.build);
        WriteHost(tmp.path() + "/data", built.archive_data);
        RunHost({kHostXz, "-z", "-c", "-1", "-T1"}, tmp.path() + "/data", tmp.path() + "/data.xz");
        sink.copy_in(tmp.path() + "/data.xz", "hda1.tgz");
        built.files.push_back("hda1.tgz");
    }
    for (const auto &[name, content] : spec.packages) put("packages/" + name, content);
    if (spec.indexdb) put("indexdb.txz", *spec.indexdb);
    if (spec.hdpack) put("orvahdpack_img.txz", *spec.hdpack);
    for (const auto &[name, content] : spec.sas_fw_tool) {
        put("sas_fw_upgrade_tool/" + name, content, 0755);
    }
    if (spec.noflashupdate) put("noflashupdate", "");
    if (spec.update_orvaboot1) put(".update_orvaboot1", "");
    for (const auto &[name, content] : spec.extra_files) put(name, content);

    // Without an explicit size, the extract size is the raw archive size rounded up to KiB: 1025
    // bytes give 2.
    long long extract_kb =
        spec.extract_size_kb.value_or(static_cast<long long>((built.archive_bytes + 1023) / 1024));
    auto pairs = VersionPairs(spec.version);
    pairs.insert(pairs.begin(), {"unique", spec.version.unique});
    pairs.emplace_back("extractsize", std::to_string(extract_kb));
    pairs.emplace_back("packageextractsize", std::to_string(spec.package_extract_size_kb));
    pairs.emplace_back("indexdbextractsize", std::to_string(spec.indexdb_extract_size_kb));
    pairs.emplace_back("orvahdpackimgextractsize", std::to_string(spec.hdpack_extract_size_kb));
    // version_keys override, remove or add keys on top of the computed VERSION lines.
    built.version = KeyValueLines(pairs, spec.version_keys);
    put("VERSION", built.version);

    if (spec.write_list) {
        // The list is computed from host_dir, so every file, VERSION included, must already be
        // written there.
        built.list = ChecksumList(sink.host_dir, built.files, spec.list);
        sink.write("checksum.orva", built.list, 0644);
    }
    return built;
}

}  // namespace

// Writes go through the appliance, while the list reads the same files through their host path.
BuiltPatch WritePatch(sandbox::Appliance &box, const PatchSpec &spec) {
    box.Mkdir(spec.dir);
    PatchSink sink;
    sink.write = [&](const std::string &name, const std::string &content, mode_t mode) {
        box.WriteFile(Join(spec.dir, name), content, mode);
    };
    sink.copy_in = [&](const std::string &host, const std::string &name) {
        box.CopyIn(host, Join(spec.dir, name));
    };
    sink.host_dir = box.HostPath(spec.dir);
    // The updater is copied in from the appliance's own updater path.
    return Build(sink, spec, sandbox::Appliance::UpdaterPath());
}

BuiltPatch WritePatchDir(const std::string &host_dir, const PatchSpec &spec,
                         const std::string &updater) {
    std::filesystem::create_directories(host_dir);
    PatchSink sink;
    sink.write = [&](const std::string &name, const std::string &content, mode_t mode) {
        std::string path = Join(host_dir, name);
        WriteHost(path, content);
        if (chmod(path.c_str(), mode) != 0) FailErrno("chmod " + path);
    };
    sink.copy_in = [&](const std::string &host, const std::string &name) {
        std::string path = Join(host_dir, name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::error_code ec;
        std::filesystem::copy_file(host, path, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec) Fail("cannot copy " + host + " to " + path + ": " + ec.message());
        struct stat st;
        // The copy takes the source's permission bits, including setuid, setgid and sticky, so an
        // executable updater stays executable.
        if (stat(host.c_str(), &st) != 0 || chmod(path.c_str(), st.st_mode & 07777) != 0) {
            FailErrno("cannot give " + path + " the mode of " + host);
        }
    };
    sink.host_dir = host_dir;
    // The spec is copied so that built.dir reports the host directory.
    PatchSpec copy = spec;
    copy.dir = host_dir;
    return Build(sink, copy, updater);
}

// Appends the factory, boot and system partitions, in that order, after any partitions base
// already has.
sandbox::Options SystemOptions(const SystemSpec &spec, sandbox::Options base) {
    sandbox::Partition factory;
    factory.device = "/dev/orvaboot1";
    factory.fs = "ext2";
    factory.size_mib = spec.factory_mib;
    factory.files = spec.factory_files;
    base.partitions.push_back(factory);

    sandbox::Partition boot;
    boot.device = "/dev/orvaboot2";
    boot.fs = "ext2";
    boot.size_mib = spec.boot_mib;
    boot.files = spec.boot_images;
    if (spec.boot_list) {
        // ChecksumList reads files on disk, so the boot images are first written into a temporary
        // directory. The list uses default options and is added after the names were taken, so it
        // does not list itself.
        TempDir tmp;
        std::vector<std::string> names;
        for (const auto &[name, content] : spec.boot_images) {
            WriteHost(Join(tmp.path(), name), content);
            names.push_back(name);
        }
        boot.files["checksum.orva"] = ChecksumList(tmp.path(), names);
    }
    base.partitions.push_back(boot);

    sandbox::Partition system;
    system.device = spec.system_device;
    system.fs = "ext4";
    system.size_mib = spec.system_mib;
    base.partitions.push_back(system);

    // A volume is added only when it is named; a name already in base.volumes has its size
    // overwritten.
    if (!spec.volume.empty()) base.volumes[spec.volume] = spec.volume_mib;
    return base;
}

void WriteSystem(sandbox::Appliance &box, const SystemSpec &spec) {
    // VERSION is written without the unique line. The second file starts with unique and os_name
    // and then takes the changes in spec.orvainfo.
    box.WriteFile("/etc.defaults/VERSION", KeyValueLines(VersionPairs(spec.version), {}));
    box.WriteFile(
        "/etc.defaults/orvainfo.conf",
        KeyValueLines({{"unique", spec.version.unique}, {"os_name", "KOR"}}, spec.orvainfo));
}

}  // namespace patch
