// The patch simulator: the appliance a patch is installed on, its runs, and what they changed
// (the wrappers that copy the started programs' standard error are children.cc, the report on a
// Result is report.cc, the whole job behind the command simulate_job.cc).
#include "sandbox/simulate/simulate.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/cksum/cksum.h"
#include "lib/core/key_value.h"
#include "patch/patch_builder.h"
#include "patch/patch_list.h"
#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/appliance_paths.h"
#include "sandbox/simulate/boot_states.h"
#include "sandbox/simulate/children.h"
#include "sandbox/vm/vm_appliance.h"

namespace simulate {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemDisk[] = "/dev/sda";  // of a disk system
constexpr char kProgressDir[] = "/tmp";
constexpr char kProgressName[] = "update.progress";
constexpr char kUpdateLog[] = "/var/log/orvaupdate.log";
// The kernel's name for the model the generated appliances use.
constexpr char kHwVersion[] = "NX4S";
// The program's message for each failed verification of the boot partition.
constexpr char kVerifyFailed[] = "failed to verify images, retry";
// What the backup of a boot image the partition never held prints.
constexpr char kBackupMissPrefix[] = "cp: cannot stat '/tmp/bootmnt/";
constexpr char kBackupMissSuffix[] = "': No such file or directory";

std::string ReadHostFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SetupError("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Key(const std::string &path, const char *key) {
    char value[256];
    if (OLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, 0) < 1) return "";
    return value;
}

long long KeyNumber(const std::string &path, const char *key) {
    return std::atoll(Key(path, key).c_str());
}

uint64_t TreeBytes(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    }
    return total;
}

// The margin the program's staging check adds to the declared sizes (UPDT_SPACE_MARGIN_KB of
// the space checks), and what the simulated volume holds besides (its logs, small files' pages).
constexpr long long kStagingMarginKb = 10240;
constexpr unsigned kVolumeSlackMib = 2;

unsigned Mib(uint64_t bytes) { return static_cast<unsigned>((bytes + (1 << 20) - 1) >> 20); }

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Watches the progress file from the host without missing a record. The program rewrites the
// one record in place, opening the file anew for each record; a permission event on every
// open of a file in the appliance's /tmp holds the opener until the watcher has read what the
// file holds then: the record of the previous open. So each record is read before it can be
// overwritten, and its time is the time of the open that wrote it (the write follows the open
// at once). The last record is read after the run. Opens that write nothing (readers) leave
// the content as it was and are not counted as records.
class ProgressWatch {
  public:
    ProgressWatch(std::string host_dir, std::chrono::steady_clock::time_point start)
        : dir_(std::move(host_dir)), start_(start) {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fan_ < 0) {
            throw SetupError(std::string("fanotify permission events (to watch the progress "
                                         "file) are unavailable: ") + strerror(errno));
        }
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) throw SetupError(std::string("eventfd: ") + strerror(errno));
        if (fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                          dir_.c_str()) != 0) {
            throw SetupError("fanotify on " + dir_ + ": " + strerror(errno));
        }
        thread_ = std::thread([this] { Loop(); });
    }
    ~ProgressWatch() {
        if (thread_.joinable()) Stop();
        if (fan_ >= 0) close(fan_);
        close(stop_);
    }
    // Ends the watch and takes the last record.
    void Stop() {
        uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
        // Closing the group allows any open still waiting for an answer, and must come before
        // the watcher opens the file itself: nobody would answer that open.
        close(fan_);
        fan_ = -1;
        std::ifstream in(dir_ + "/" + kProgressName, std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), {});
            Add(text);
        }
    }
    std::vector<ProgressRecord> records() const { return records_; }

  private:
    void Loop() {
        alignas(fanotify_event_metadata) char buf[16 * 1024];
        for (;;) {
            pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                ssize_t len = read(fan_, buf, sizeof buf);
                auto *m = reinterpret_cast<fanotify_event_metadata *>(buf);
                for (; len > 0 && FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                    if (m->fd < 0) continue;
                    if (IsProgressFile(m->fd)) Opened(m->fd);
                    fanotify_response answer{m->fd, FAN_ALLOW};
                    (void)!write(fan_, &answer, sizeof answer);
                    close(m->fd);
                }
            }
            if (fds[1].revents & POLLIN) return;
        }
    }
    static bool IsProgressFile(int fd) {
        char link[PATH_MAX];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n <= 0) return false;
        link[n] = '\0';
        const char *base = strrchr(link, '/');
        return base != nullptr && strcmp(base + 1, kProgressName) == 0;
    }
    // An open of the progress file: what it holds is the previous open's record.
    void Opened(int fd) {
        char text[256];
        ssize_t n = pread(fd, text, sizeof text, 0);
        Add(std::string(text, n > 0 ? static_cast<size_t>(n) : 0));
        pending_ = Since(start_);
    }
    void Add(const std::string &text) {
        if (!pending_ || text.empty()) return;
        if (!records_.empty() && records_.back().text == text) return;
        ProgressRecord r;
        r.seconds = *pending_;
        r.text = text;
        r.stage = text[0];
        size_t colon = text.find(':');
        if (colon != std::string::npos) r.value = std::atoi(text.c_str() + colon + 1);
        records_.push_back(r);
        pending_.reset();
    }

    std::string dir_;
    std::chrono::steady_clock::time_point start_;
    int fan_ = -1, stop_ = -1;
    std::optional<double> pending_;  // time of the last open, whose record is not read yet
    std::vector<ProgressRecord> records_;
    std::thread thread_;
};

// The files of a partition, recursively; directories are descended (lost+found left out).
void Walk(sandbox::Appliance &a, const std::string &device, const std::string &dir,
          std::map<std::string, std::string> *files) {
    for (const std::string &name : a.PartitionList(device, dir)) {
        if (dir == "/" && name == "lost+found") continue;
        std::string path = dir + name;
        try {
            (*files)[path.substr(1)] = a.PartitionFile(device, path);
        } catch (const std::exception &) {
            Walk(a, device, path + "/", files);
        }
    }
}

// A partition's (or a directory's) files and whether they verify against their list, checked
// on a host copy.
PartitionState Describe(const std::string &device, const std::map<std::string, std::string> &files) {
    PartitionState p;
    p.device = device;
    char tmpl[] = "/tmp/orva-simulate.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw SetupError(std::string("mkdtemp: ") + strerror(errno));
    const std::string tmp = tmpl;
    for (const auto &[name, content] : files) {
        p.files.push_back({name, content.size(), patch::PosixCrc(content)});
        fs::path path = fs::path(tmp) / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    p.has_list = files.count(CKSUM_LIST_NAME) != 0;
    if (p.has_list) {
        patch::ListCheck check = patch::CheckList(tmp);
        p.verifies = check.verifies;
        for (const auto &pr : check.problems) p.problems.push_back(pr.name + ": " + pr.why);
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return p;
}

std::vector<Change> Compare(const PartitionState &before, const PartitionState &after) {
    std::map<std::string, std::pair<const FileState *, const FileState *>> all;
    for (const auto &f : before.files) all[f.name].first = &f;
    for (const auto &f : after.files) all[f.name].second = &f;
    std::vector<Change> changes;
    for (const auto &[name, pair] : all) {
        const auto &[b, a] = pair;
        std::string what = !b ? "new" : !a ? "removed"
                                : (a->size != b->size || a->crc != b->crc) ? "changed"
                                                                           : "unchanged";
        changes.push_back({name, what});
    }
    return changes;
}

// The files under dir of an ext2/3/4 image (image may be "disk.img?offset=N"), read with
// debugfs into a host directory: path relative to the filesystem's root -> content.
void ImageTree(const std::string &image, const std::string &into) {
    fs::create_directories(into);
    sandbox::ShellRun r = sandbox::Shell("debugfs -R " + sandbox::ShellWord("rdump / " + into) + " " +
                                         sandbox::ShellWord(image) + " 2>&1");
    if (r.status != 0) throw SetupError("debugfs cannot read " + image + ": " + r.out);
}

void HostTree(const std::string &root, const std::string &dir,
              std::map<std::string, std::string> *files) {
    std::error_code ec;
    const fs::path base = fs::path(root) / dir.substr(1);
    if (!fs::is_directory(base, ec)) throw SetupError("no " + dir);
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (rel == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        (*files)[rel] = ReadHostFile(it->path().string());
    }
}

}  // namespace

struct Simulation::State {
    Options options;
    std::string system_device;
    std::unique_ptr<sandbox::Appliance> box;
    size_t syslog_seen = 0;
    bool watching = false;  // WatchChildren was called
    bool appliance_root = false;
    std::vector<std::string> program_needs;
    // The virtual machine's run: its work directory, result, and each device's files after it.
    std::string vm_work;
    std::optional<sandbox::vm::VmRunResult> vm;
    std::map<std::string, std::string> vm_trees;  // device -> host directory of its files
    std::string VmTree(const std::string &device) {
        auto found = vm_trees.find(device);
        if (found != vm_trees.end()) return found->second;
        std::string image;
        for (const auto &d : vm->disks) {
            if (d.device == device) image = d.after;
        }
        if (image.empty() && device == system_device && system_device != "/dev/md0") {
            // The system partition is the first of the system disk, 1 MiB in.
            for (const auto &d : vm->disks) {
                if (d.device == kSystemDisk) image = d.after + "?offset=1048576";
            }
        }
        if (image.empty()) throw SetupError("the virtual appliance had no " + device);
        const std::string dir = vm_work + "/tree" + std::to_string(vm_trees.size());
        ImageTree(image, dir);
        return vm_trees[device] = dir;
    }
    // A partition's files (a directory's, recursively), from the namespace appliance or, after a
    // run in the virtual machine, from the image the machine left.
    void Files(const std::string &device, const std::string &dir,
               std::map<std::string, std::string> *files) {
        if (vm) {
            HostTree(VmTree(device), dir, files);
        } else {
            Walk(*box, device, dir, files);
        }
    }
    ~State() {
        if (!vm_work.empty()) {
            std::error_code ec;
            fs::remove_all(vm_work, ec);
        }
    }
};

Simulation::Simulation(const Options &options) : s_(std::make_unique<State>()) {
    State &s = *s_;
    s.options = options;
    if (geteuid() != 0) throw SetupError("the simulated appliance needs root");
    if (options.machine != "namespace" && options.machine != "vm") {
        throw SetupError("unknown machine \"" + options.machine + "\" (namespace or vm)");
    }
    if (options.machine == "vm") {
        std::string missing = sandbox::vm::MissingForVm();
        if (missing.empty()) (void)sandbox::vm::HostAgent(&missing);
        if (!missing.empty()) throw SetupError("the virtual appliance needs " + missing);
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(options.patch_dir, ec))) {
        throw SetupError(options.patch_dir + ": does not exist");
    }
    if (!fs::is_directory(options.patch_dir, ec)) {
        throw SetupError(options.patch_dir + ": not a directory");
    }
    for (const std::string &file : {options.system_version, options.orvainfo}) {
        if (!file.empty() && !fs::exists(fs::symlink_status(file, ec))) {
            throw SetupError(file + ": does not exist");
        }
    }
    const std::string updater = options.patch_dir + "/updater";
    if (access(updater.c_str(), X_OK) != 0) {
        throw SetupError(updater + ": the patch carries no executable updater");
    }
    s.program_needs = ProgramNeeds(updater);
    const std::string version = options.patch_dir + "/VERSION";

    // The installed system: given, or the patch's model and version one build earlier.
    patch::SystemSpec system;
    system.version.unique = Key(version, "unique");
    system.version.major = static_cast<int>(KeyNumber(version, "majorversion"));
    system.version.minor = static_cast<int>(KeyNumber(version, "minorversion"));
    system.version.phase = static_cast<int>(KeyNumber(version, "buildphase"));
    system.version.product_version = Key(version, "productversion");
    system.version.build = static_cast<int>(KeyNumber(version, "buildnumber")) - 1;
    std::string raid = options.system;
    if (raid.empty()) {
        std::string flag = options.orvainfo.empty() ? "yes" : Key(options.orvainfo, "supportraid");
        raid = strcasecmp(flag.c_str(), "yes") == 0 ? "raid" : "disk";
    }
    if (options.orvainfo.empty() && raid == "raid") system.orvainfo["supportraid"] = "yes";
    system.system_device = raid == "raid" ? "/dev/md0" : "/dev/sda1";
    s.system_device = system.system_device;

    // Room for what the update writes: the system archive unpacked on the system partition
    // check's terms, the migration copy of the patch, and the staged files on the volume.
    const uint64_t patch_bytes = TreeBytes(options.patch_dir);
    const long long extract_kb = KeyNumber(version, "extractsize");
    const long long companions_kb = KeyNumber(version, "packageextractsize") +
                                    KeyNumber(version, "indexdbextractsize") +
                                    KeyNumber(version, "orvahdpackimgextractsize");
    system.system_mib = std::max<unsigned>(64, static_cast<unsigned>(extract_kb / 1024) + 10 +
                                                   Mib(patch_bytes) + 16);
    uint64_t image_bytes = 0;
    for (const char *name : {"zImage", "rd.gz", "vender", "grub_cksum.orva"}) {
        image_bytes += fs::file_size(fs::path(options.patch_dir) / name, ec);
        if (ec) ec.clear();
    }
    // The volume as the program's staging check sees it: room for what VERSION declares the
    // archives unpack to, and the check's margin, besides the patch and the boot-image backup,
    // and no more. An archive that unpacks to more than declared then fails here as it can on
    // an appliance whose volume has just the room the check asked for. Power cuts keep their
    // ext4 volume (its own overhead) and the older, ample reserve.
    const long long declared_kb = std::clamp<long long>(
        std::max(0LL, extract_kb) + std::max(0LL, companions_kb), 0, 1LL << 30);
    const unsigned staging_mib = Mib(static_cast<uint64_t>(declared_kb + kStagingMarginKb) * 1024);
    const unsigned ample_mib = std::max<unsigned>(
        256, static_cast<unsigned>(2 * (extract_kb + companions_kb) / 1024) +
                 2 * Mib(patch_bytes) + 64);
    system.volume_mib = options.volume_mib != 0 ? options.volume_mib
                        : options.power_cuts
                            ? ample_mib
                            : Mib(patch_bytes) + Mib(image_bytes) + staging_mib + kVolumeSlackMib;
    system.boot_mib = std::max<unsigned>(16, 2 * Mib(image_bytes) + 8);

    try {
        // A patch that boots is installed over a system that boots, with a marker of its own.
        std::string no_kernel;
        std::optional<sandbox::vm::Kernel> kernel;
        if (BootablePatch(options.patch_dir)) kernel = sandbox::vm::FindKernel(&no_kernel);
        if (kernel) {
            for (auto &[name, image] :
                 sandbox::vm::BootableImages(*kernel, InstalledBootToken(system.version.build))) {
                system.boot_images[name] = std::move(image);
            }
        }
        sandbox::Options box = patch::SystemOptions(system);
        if (raid == "disk") {
            // The system partition is the first of the system disk, the swap and data
            // partitions after it, as on the appliance (the data volume stays /volume1).
            const std::string swap = std::string(kSystemDisk) + "2";
            const std::string data = std::string(kSystemDisk) + "3";
            box.partitions.push_back({swap, "none", 8, {}});
            box.partitions.push_back({data, "none", 8, {}});
            box.disks.push_back({kSystemDisk, {system.system_device, swap, data}});
        }
        // Power cuts take the volume's view too: a real filesystem on a device of its own.
        if (options.power_cuts) box.volume_devices[kVolume] = kVolumeDevice;
        // An appliance's root unless told otherwise; the power cuts' tracers and a disk's
        // partition tool are host programs (the simulator checks the program beforehand). In
        // the virtual appliance the guest's root is its RAM disk either way: the appliance's
        // files with the host programs they need and their shared objects.
        s.appliance_root = !options.host_root && !options.power_cuts && raid != "disk";
        box.appliance_root = s.appliance_root;
        box.real_clock = !options.fast_clock;
        s.box = std::make_unique<sandbox::Appliance>(box);
        patch::WriteSystem(*s.box, system);
        if (!options.system_version.empty()) {
            s.box->WriteFile("/etc.defaults/VERSION", ReadHostFile(options.system_version));
        }
        if (!options.orvainfo.empty()) {
            s.box->WriteFile("/etc.defaults/orvainfo.conf", ReadHostFile(options.orvainfo));
        }
        s.box->SetKernelEntry("orva_hw_version", kHwVersion);
        // The whole patch tree, modes and links kept, as the update machinery unpacks it.
        s.box->Mkdir(patch::kSandboxPatchDir);
        const fs::path base = patch::Base(options.patch_dir);
        for (auto it = fs::recursive_directory_iterator(base);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(base).string();
            const std::string inside = patch::SandboxPatchPath(rel);
            if (it->is_symlink()) {
                s.box->Symlink(fs::read_symlink(it->path()).string(), inside);
            } else if (it->is_directory()) {
                s.box->Mkdir(inside);
            } else if (it->is_regular_file()) {
                s.box->CopyIn(it->path().string(), inside);
            } else {
                throw SetupError(it->path().string() + ": not a regular file, directory or link");
            }
        }
    } catch (const SetupError &) {
        throw;
    } catch (const std::exception &e) {
        throw SetupError(e.what());
    }
}

Simulation::~Simulation() = default;

void Simulation::WatchChildren() {
    WrapWatchedPrograms(*s_->box, s_->options.machine == "vm");
    s_->watching = true;
}

sandbox::Appliance &Simulation::appliance() { return *s_->box; }
const std::string &Simulation::system_device() const { return s_->system_device; }
bool Simulation::appliance_root() const { return s_->appliance_root; }

Snapshot Simulation::Capture() {
    Snapshot snap;
    for (auto [device, state] : {std::pair{kFactory, &snap.factory}, std::pair{kBoot, &snap.boot}}) {
        std::map<std::string, std::string> files;
        s_->Files(device, "/", &files);
        *state = Describe(device, files);
    }
    return snap;
}

RunOutcome Simulation::RunOnce(const RunHooks &hooks) {
    State &s = *s_;
    sandbox::Appliance &a = *s.box;
    if (hooks.before_run) hooks.before_run(a);
    RunOutcome out;
    out.command.push_back(patch::SandboxPatchPath("updater"));
    for (const auto &arg : s.options.updater_args) out.command.push_back(arg);
    out.command.push_back("-v");
    out.command.push_back(kVolume);
    if (s.options.machine == "vm") {
        RunInVm(&out, hooks);
        return out;
    }

    const auto start = std::chrono::steady_clock::now();
    sandbox::RunResult r;
    {
        ProgressWatch watch(a.HostPath(kProgressDir), start);
        // Started elsewhere, as the update machinery does: the program finds its patch beside
        // itself.
        std::vector<std::string> argv = hooks.under;
        argv.insert(argv.end(), out.command.begin(), out.command.end());
        r = a.Run(argv, s.options.timeout, kVolume);
        watch.Stop();
        out.progress = watch.records();
    }
    out.seconds = Since(start);
    out.timed_out = r.timed_out;
    out.signal = r.signal;
    out.exit_status = r.timed_out      ? kExitTimeLimit
                      : r.signal != 0 ? 128 + r.signal
                                      : r.exit_status;
    out.out = r.out;
    out.err = r.err;
    auto optional_file = [&](const char *path) -> std::optional<std::string> {
        if (!a.Exists(path)) return std::nullopt;
        return a.ReadFile(path);
    };
    out.update_log = optional_file(kUpdateLog);
    out.message = optional_file(kMessageFile);
    out.reason = optional_file(kReasonFile);
    if (s.watching) {
        out.children = CollectChildren(a);
        out.children_watched = true;
    }
    std::vector<sandbox::SyslogEntry> log = a.Syslog();
    out.syslog.assign(log.begin() + static_cast<long>(std::min(s.syslog_seen, log.size())), log.end());
    s.syslog_seen = log.size();
    return out;
}

void Simulation::RunInVm(RunOutcome *out, const RunHooks &hooks) {
    State &s = *s_;
    if (!hooks.under.empty()) throw SetupError("a traced run is not possible in the virtual appliance");
    if (s.vm) throw SetupError("the virtual appliance runs the update once");
    std::string missing;
    std::optional<sandbox::vm::Kernel> kernel = sandbox::vm::FindKernel(&missing);
    if (!kernel) throw SetupError("the virtual appliance needs " + missing);
    char tmpl[] = "/tmp/orva-simulate-vm.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw SetupError(std::string("mkdtemp: ") + strerror(errno));
    s.vm_work = tmpl;
    sandbox::vm::VmRunSpec spec;
    spec.devices = {kFactory, kBoot, s.system_device == "/dev/md0" ? s.system_device : kSystemDisk};
    spec.volumes[kVolume] = kVolumeDevice;
    spec.command = out->command;
    spec.cwd = kVolume;
    spec.limit = s.options.timeout;
    spec.results = {kUpdateLog, kMessageFile, kReasonFile};
    spec.log_writes = s.options.crash_states;
    if (s.watching) spec.result_dirs[kChildrenDir] = s.box->HostPath(kChildrenDir);
    sandbox::vm::VmRunResult r;
    try {
        r = sandbox::vm::RunInVm(*kernel, *s.box, spec, s.vm_work);
    } catch (const std::exception &e) {
        throw SetupError(e.what());
    }
    out->seconds = static_cast<double>(r.machine.elapsed.count()) / 1000;
    out->timed_out = r.timed_out;
    out->signal = r.exit_status > 128 ? r.exit_status - 128 : 0;
    out->exit_status = r.timed_out ? kExitTimeLimit : r.exit_status;
    out->out = r.out;
    out->err = r.err;
    auto file = [&](const char *path) -> std::optional<std::string> {
        auto it = r.files.find(path);
        if (it == r.files.end()) return std::nullopt;
        return it->second;
    };
    out->update_log = file(kUpdateLog);
    out->message = file(kMessageFile);
    out->reason = file(kReasonFile);
    for (const sandbox::vm::VmProgress &record : r.progress) {
        ProgressRecord p;
        p.seconds = record.seconds;
        p.text = record.text;
        p.stage = p.text.empty() ? '?' : p.text[0];
        size_t colon = p.text.find(':');
        if (colon != std::string::npos) p.value = std::atoi(p.text.c_str() + colon + 1);
        out->progress.push_back(p);
    }
    out->syslog = r.syslog;
    if (s.watching) {
        out->children = CollectChildren(*s.box);
        out->children_watched = true;
    }
    s.vm = std::move(r);
}

const sandbox::vm::VmRunResult *Simulation::vm_result() const {
    return s_->vm ? &*s_->vm : nullptr;
}

Result Simulation::Finish(const Snapshot &before, RunOutcome run) {
    State &s = *s_;
    sandbox::Appliance &a = *s.box;
    Result res;
    res.patch_dir = s.options.patch_dir;
    res.appliance_root = s.appliance_root;
    if (!s.options.host_root) res.program_needs = s.program_needs;
    res.machine = s.options.machine;
    if (s.vm) {
        const bool kvm = access("/dev/kvm", R_OK | W_OK) == 0;
        char text[160];
        snprintf(text, sizeof text, "QEMU (%s), Debian's cloud kernel: %.3f s from boot to power-off",
                 kvm ? "KVM" : "TCG, no usable /dev/kvm",
                 static_cast<double>(s.vm->machine.elapsed.count()) / 1000);
        res.machine_text = text;
    }
    res.system_device = s.system_device;
    res.before = before;
    res.after = Capture();
    res.factory_changes = Compare(before.factory, res.after.factory);
    res.boot_changes = Compare(before.boot, res.after.boot);

    char stage = '?';
    for (const auto &r : run.progress) stage = r.stage;
    res.meaning = run.exit_status == kExitCannotStart && !res.program_needs.empty()
                      ? CannotStartText(res.program_needs)
                  : run.timed_out   ? "killed at the time limit"
                  : run.signal != 0 ? "killed by signal " + std::to_string(run.signal)
                                    : ExitMeaning(run.exit_status, stage);

    // Standard error, with what a normal run prints labelled.
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
        StderrLine l{line, ""};
        if (line.rfind(kBackupMissPrefix, 0) == 0 && line.size() > strlen(kBackupMissPrefix) + strlen(kBackupMissSuffix) &&
            line.compare(line.size() - strlen(kBackupMissSuffix), std::string::npos, kBackupMissSuffix) == 0) {
            std::string name = line.substr(strlen(kBackupMissPrefix),
                                           line.size() - strlen(kBackupMissPrefix) - strlen(kBackupMissSuffix));
            bool held = std::any_of(before.boot.files.begin(), before.boot.files.end(),
                                    [&](const FileState &f) { return f.name == name; });
            if (!held) l.expected = "the backup of an image the boot partition never held";
        }
        res.stderr_lines.push_back(l);
    }

    // What was staged on the data volume (the patch directory itself left out).
    const std::string volume = s.vm ? s.VmTree(kVolumeDevice) : a.HostPath(kVolume);
    std::error_code ec;
    const std::string patch_on_volume = PatchDirOnVolume();
    for (auto it = fs::recursive_directory_iterator(volume, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(volume).string();
        if (rel == patch_on_volume) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory(ec)) continue;
        FileState f{rel, it->file_size(ec), 0};
        if (ec) {
            f.size = 0;
            ec.clear();
        }
        res.staged.push_back(f);
    }
    std::sort(res.staged.begin(), res.staged.end(),
              [](const FileState &x, const FileState &y) { return x.name < y.name; });

    // The copy of the patch kept on the system partition for a later migration.
    try {
        std::map<std::string, std::string> files;
        s.Files(s.system_device, std::string(kRecoverDir) + "/", &files);
        std::map<std::string, std::string> relative;
        const std::string prefix = std::string(kRecoverDir).substr(1) + "/";
        for (auto &[name, content] : files) relative[name.substr(prefix.size())] = std::move(content);
        res.recover = Describe(s.system_device, relative);
        res.recover_present = true;
    } catch (const std::exception &) {
        res.recover_present = false;
    }

    // Stages: from the first record of a letter to the first record of the next one.
    for (const auto &r : run.progress) {
        if (res.stages.empty() || res.stages.back().letter != r.stage) {
            double start = res.stages.empty() ? 0 : r.seconds;
            if (!res.stages.empty()) res.stages.back().end = r.seconds;
            res.stages.push_back({r.stage, start, run.seconds});
        }
    }
    for (const auto &e : run.syslog) {
        if (e.text.find(kVerifyFailed) != std::string::npos) {
            std::string t = e.text;
            while (!t.empty() && t.back() == '\n') t.pop_back();
            res.failed_verifications.push_back(t);
        }
    }
    // The program names no file ("fail to copy checksum file"): the patch's list does.
    if (!res.failed_verifications.empty())
        res.verify_mismatches = VerifyMismatches(s.options.patch_dir);
    res.run = std::move(run);
    return res;
}

void Simulation::Keep(const Result &result) {
    const std::string &dir = s_->options.keep_dir;
    if (dir.empty()) return;
    fs::create_directories(dir);
    sandbox::Appliance &a = *s_->box;
    if (s_->vm) {
        std::ofstream(dir + "/console", std::ios::binary | std::ios::trunc) << s_->vm->machine.console;
        for (const auto &d : s_->vm->disks) {
            std::error_code ec;
            fs::copy_file(d.after, dir + "/" + fs::path(d.device).filename().string() + ".img",
                          fs::copy_options::overwrite_existing, ec);
            if (ec) throw SetupError("cannot keep " + d.after + ": " + ec.message());
            if (d.log.empty()) continue;
            // With the block-write log, the image it starts from: every crash state can be
            // rebuilt from the two.
            const std::string name = dir + "/" + fs::path(d.device).filename().string();
            sandbox::ShellRun copy = sandbox::Shell(
                "cp --sparse=always " + sandbox::ShellWord(d.log) + " " + sandbox::ShellWord(name + ".log") +
                " && cp --sparse=always " + sandbox::ShellWord(d.before) + " " +
                sandbox::ShellWord(name + ".before.img") + " 2>&1");
            if (copy.status != 0) throw SetupError("cannot keep " + d.log + ": " + copy.out);
        }
    }
    for (const std::string &device : {std::string(kFactory), std::string(kBoot), s_->system_device}) {
        if (s_->vm) break;
        std::string image = dir + "/" + fs::path(device).filename().string() + ".img";
        std::error_code ec;
        // The device node, reached through the sandbox's /dev: a block device of the host.
        std::ifstream in(a.HostPath(device), std::ios::binary);
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    auto write = [&](const std::string &name, const std::string &content) {
        std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << content;
    };
    write("stdout", result.run.out);
    write("stderr", result.run.err);
    std::string children;
    for (const ChildStderr &c : result.run.children) {
        std::string line;
        for (const auto &word : c.argv) line += (line.empty() ? "" : " ") + word;
        children += "== " + line + " (exit " + std::to_string(c.exit_status) + ")\n" + c.text;
        if (!c.text.ends_with("\n")) children += "\n";
    }
    if (result.run.children_watched) write("children.stderr", children);
    if (result.run.update_log) write("orvaupdate.log", *result.run.update_log);
    if (result.run.message) write("update.message", *result.run.message);
    if (result.run.reason) write("customized_reason", *result.run.reason);
    std::string syslog;
    for (const auto &e : result.run.syslog) syslog += e.raw + (e.raw.ends_with("\n") ? "" : "\n");
    write("syslog", syslog);
    std::string progress;
    for (const auto &r : result.run.progress) {
        char t[32];
        snprintf(t, sizeof t, "%.3f\t", r.seconds);
        progress += t + r.text + "\n";
    }
    write("progress", progress);
}


}  // namespace simulate
