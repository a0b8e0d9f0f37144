// The namespace backend's appliance, run in a virtual machine (see vm_appliance.h).
#include "sandbox/vm/vm_appliance.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "sandbox/host_shell.h"
#include "sandbox/nul_fields.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox_internal.h"
#include "sandbox/syslog_message.h"

#ifndef ORVA_SANDBOX_VM_AGENT
// Empty when the build defines no path, so HostAgent skips this source.
#define ORVA_SANDBOX_VM_AGENT ""
#endif
#ifndef ORVA_SANDBOX_VM_AGENT_INSTALLED
#define ORVA_SANDBOX_VM_AGENT_INSTALLED ""
#endif

namespace sandbox::vm {
namespace {

namespace fs = std::filesystem;

// In the guest: the agent, its directory (seed and results), the results' disk.
constexpr char kAgent[] = "/bin/orva-sandbox-vm-agent";
constexpr char kAgentDir[] = "/orva-vm";
// /init names the device after this serial, so the guest writes its results to /dev/orvaresults.
constexpr char kResultsSerial[] = "orvaresults";
// The results disk's size, which bounds the tar archive of everything brought back.
constexpr unsigned kResultsMib = 64;
// Throws on a nonzero status, with the command and its output as the message.
void Run(const std::string &cmd) {
    ShellRun r = Shell(cmd);
    if (r.status != 0) throw std::runtime_error(cmd + ": " + r.out);
}

// Each field is followed by NUL, the last one too: {"a","b"} becomes "a\0b\0".
std::string Nul(const std::vector<std::string> &fields) {
    std::string s;
    for (const std::string &f : fields) s.append(f).push_back('\0');
    return s;
}

// A file shorter than four bytes compares unequal and counts as not ELF.
bool IsElf(const std::string &path) {
    std::string head;
    if (!ReadHostFile(path, &head)) return false;
    return head.compare(0, 4, "\x7f" "ELF") == 0;
}

// The appliance root's top-level directories that are symbolic links into it ("/sbin" ->
// "usr/sbin" on a host root with a merged /usr): link path -> target, both absolute.
std::map<std::string, std::string> TopLevelLinks(const std::string &root) {
    std::map<std::string, std::string> links;
    std::error_code ec;
    // An iteration error ends the loop, and the links found so far are returned.
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), ec);
        // Only relative targets are kept; absolute and empty ones are skipped.
        if (ec || target.empty() || target.is_absolute()) continue;
        // Target "usr/sbin" becomes "/usr/sbin". A target that normalizes to "/" or still holds
        // "/.." is dropped.
        const std::string inside = ("/" / target).lexically_normal().string();
        if (inside != "/" && inside.find("/..") == std::string::npos)
            links["/" + it->path().filename().string()] = inside;
    }
    return links;
}

// The files the namespace appliance's root gained, into the RAM disk (whiteouts left out: the
// guest's root is the RAM disk, which never had what they hide). The RAM disk's top-level
// directories are real ones: a file the appliance holds under a linked directory ("/sbin/sfdisk"
// written into "/usr/sbin" of a host root) is also linked at the name the program uses.
void AddChangedFiles(const std::string &upper, const std::string &root, Initramfs *ram) {
    // Links are read from the whole root, while files come only from the changed layer.
    const std::map<std::string, std::string> links = TopLevelLinks(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(upper, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string inside = "/";
        inside += it->path().lexically_relative(upper).string();
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_regular_file(st) || fs::is_symlink(st)) {
            // Example: with links {"/sbin" -> "/usr/sbin"}, the file "/usr/sbin/sfdisk" matches
            // the prefix "/usr/sbin/", so "/sbin/sfdisk" is linked to it.
            for (const auto &[link, target] : links) {
                if (inside.compare(0, target.size() + 1, target + "/") == 0)
                    ram->AddSymlink(link + inside.substr(target.size()), inside);
            }
        }
        if (fs::is_symlink(st)) {
            // The link keeps its target text unchanged.
            ram->AddSymlink(inside, fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(st)) {
            // The mask keeps the setuid, setgid and sticky bits along with the permissions.
            ram->AddDirectory(inside, static_cast<mode_t>(st.permissions()) & 07777);
        } else if (fs::is_regular_file(st)) {
            if (IsElf(it->path().string())) {
                ram->AddHostProgram(inside, it->path().string());
            } else {
                ram->AddHostFile(inside, it->path().string());
            }
        }
    }
    // An error while walking stops the loop early; it is reported here rather than giving a
    // partial RAM disk.
    if (ec) throw std::runtime_error("cannot read the appliance's files in " + upper + ": " + ec.message());
}

// The script mounts the volumes and starts the agent, waiting until its output says "ready" and
// exiting 90 with that output if the agent dies first. It then runs the command in the background
// under a watcher, records its status, stops the agent and copies the results. After sync and the
// unmounts, it writes the results directory as a tar archive straight onto the results disk.
std::string GuestScript(const VmRunSpec &spec) {
    // set -u makes an unset shell variable an error.
    std::string s = "set -u\nmkdir -p /var/log " + std::string(kAgentDir) + "/out/files\n";
    for (const auto &[path, device] : spec.volumes) {
        s += "mkdir -p " + ShellWord(path) + " && mount -t ext4 " + ShellWord(device) + " " +
             ShellWord(path) + " || echo 'orva-vm: cannot mount " + path + "'\n";
    }
    s += std::string(kAgent) + " " + kAgentDir + " > " + kAgentDir + "/agent.out 2>&1 &\n" +
         "agent=$!\n"
         "while ! grep -q ready " + kAgentDir + "/agent.out; do\n"
         "  kill -0 $agent 2>/dev/null || { cat " + kAgentDir + "/agent.out; exit 90; }\n"
         "  sleep 0.02\n"
         "done\n";
    std::string argv;
    // Each word is shell-quoted behind a space, and the leading space is cut off by substr(1)
    // below.
    for (const std::string &a : spec.command) {
        argv += ' ';
        argv += ShellWord(a);
    }
    // Whole seconds, rounded down with a minimum of 1: 1500 ms gives 1 and 400 ms gives 1; the
    // default five minutes gives 300.
    const long seconds = std::max<long>(1, static_cast<long>(spec.limit.count() / 1000));
    // The time limit: a watcher started from "/" (nothing of it may keep the volume busy).
    // What the guest's own start put in the result directories is not the command's.
    for (const auto &[guest, host] : spec.result_dirs) s += "rm -f " + ShellWord(guest) + "/*\n";
    // Exit 91 means the working directory is missing. A command the watcher kills exits 137 (128 +
    // SIGKILL), which RunInVm reads as a timeout. The shell goes back to "/" afterwards so it does
    // not keep a volume busy at unmount.
    s += "cd " + ShellWord(spec.cwd) + " || exit 91\n" + argv.substr(1) + " </dev/null >" + kAgentDir +
         "/out/stdout 2>" + kAgentDir + "/out/stderr &\n" +
         "command=$!\n"
         "(cd / && sleep " + std::to_string(seconds) + " && kill -KILL $command) &\n"
         "watcher=$!\n"
         "wait $command\n" +
         "echo $? > " + kAgentDir + "/out/status\n" +
         "cd /\n"
         "kill $watcher 2>/dev/null\n"
         "kill -TERM $agent; wait $agent\n";
    // Result i goes to out/files/i, and RunInVm maps index i back to spec.results[i]. A missing
    // file is skipped.
    for (size_t i = 0; i < spec.results.size(); ++i) {
        const std::string f = ShellWord(spec.results[i]);
        s += "[ -f " + f + " ] && cp " + f + " " + kAgentDir + "/out/files/" + std::to_string(i) + "\n";
    }
    size_t n = 0;
    // Directories are numbered in the map's order, the same order RunInVm uses when bringing them
    // back.
    for (const auto &[guest, host] : spec.result_dirs) {
        const std::string to = std::string(kAgentDir) + "/out/dirs/" + std::to_string(n++);
        s += "mkdir -p " + to + " && for f in " + ShellWord(guest) + "/*; do [ -f \"$f\" ] && cp \"$f\" " + to +
             "/; done\n";
    }
    s += "sync\n";
    for (const auto &[path, device] : spec.volumes) {
        s += "umount -R " + ShellWord(path) + " || echo 'orva-vm: " + path + " stays mounted'\n";
    }
    // The archive is written raw to the block device with no filesystem, and the host reads
    // results.img as the tar file.
    s += std::string("tar -C ") + kAgentDir + "/out -cf /dev/" + kResultsSerial + " . && sync\n";
    return s;
}

}  // namespace

// The installed path is taken relative to the running program's directory, read from
// /proc/self/exe. The build-tree path is tried next, and either must be executable.
std::string HostAgent(std::string *missing) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const std::string installed = ORVA_SANDBOX_VM_AGENT_INSTALLED;
    if (!error && !installed.empty()) {
        const std::string path = (self.parent_path() / installed).lexically_normal();
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    const std::string built = ORVA_SANDBOX_VM_AGENT;
    if (!built.empty() && access(built.c_str(), X_OK) == 0) return built;
    *missing = "the guest's agent orva-sandbox-vm-agent (neither installed beside this program nor built: "
               "it needs a static build)";
    return "";
}

VmRunResult RunInVm(const Kernel &kernel, Appliance &box, const VmRunSpec &spec,
                    const std::string &work) {
    std::string missing;
    const std::string agent = HostAgent(&missing);
    if (agent.empty()) throw std::runtime_error(missing);
    VmRunResult result;
    std::vector<VmDisk> disks;
    // Each disk gets two sparse copies: "before" stays as it was made and "after" is what the
    // guest writes. The name becomes the serial, so the guest sees /dev/<name>.
    auto add_disk = [&](const std::string &device, const std::string &made) {
        const std::string name = DeviceName(device);
        VmRunDisk d{device, work + "/" + name + ".before.img", work + "/" + name + ".img",
                    spec.log_writes ? work + "/" + name + ".log" : ""};
        Run("cp --sparse=always " + ShellWord(made) + " " + ShellWord(d.before) +
            " && cp --sparse=always " + ShellWord(made) + " " + ShellWord(d.after));
        if (!d.log.empty()) {
            // The log holds every write with its data, a sector of header each: room for the
            // disk written over several times.
            struct stat st {};
            if (stat(made.c_str(), &st) != 0) throw std::runtime_error("stat " + made + ": " + ErrnoText(errno));
            // Room for four times the image plus 256 MiB: a 100 MiB image gets a 656 MiB log.
            // truncate makes it sparse and zero-filled.
            Run("rm -f " + ShellWord(d.log) + " && truncate -s " +
                std::to_string(4 * st.st_size + (256 << 20)) + " " + ShellWord(d.log));
        }
        disks.push_back({name, d.after, d.log});
        result.disks.push_back(d);
    };
    // Disks are attached in this order: devices, then volumes, then the results disk last.
    for (const std::string &device : spec.devices) add_disk(device, box.DeviceImage(device));
    for (const auto &[path, device] : spec.volumes) {
        struct statvfs vfs {};
        const std::string files = box.HostPath(path);
        if (statvfs(files.c_str(), &vfs) != 0) throw std::runtime_error("statvfs " + files + ": " + ErrnoText(errno));
        // The volume's size in MiB, rounded down: 262144 blocks of 4096 bytes give 1024.
        const unsigned long long mib = (static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize) >> 20;
        const std::string made = work + "/" + DeviceName(device) + ".made.img";
        // mke2fs -d fills the new ext4 image from the volume's host files; add_disk then copies
        // it, so the made image is removed.
        Run("rm -f " + ShellWord(made) + " && truncate -s " + std::to_string(mib) + "M " + ShellWord(made) +
            " && mke2fs -q -F -t ext4 -d " + ShellWord(files) + " " + ShellWord(made));
        add_disk(device, made);
        (void)unlink(made.c_str());
    }
    const std::string results_image = work + "/results.img";
    Run("rm -f " + ShellWord(results_image) + " && truncate -s " + std::to_string(kResultsMib) + "M " +
        ShellWord(results_image));
    disks.push_back({kResultsSerial, results_image, ""});

    Initramfs ram = BaseInitramfs(kernel, GuestScript(spec));
    ram.AddHostFile(kAgent, agent);
    std::string seed;
    // name and value pairs, NUL-separated, which the agent reads from /orva-vm/entries.
    for (const std::string &name : box.KernelEntryNames()) seed += Nul({name, box.KernelEntry(name)});
    ram.AddFile(std::string(kAgentDir) + "/entries", seed);
    AddChangedFiles(box.ChangedFiles(), box.HostPath("/"), &ram);  // first: the appliance's files win
    // Only programs executable on this host are added.
    for (const char *program : kHostPrograms) {
        if (access(program, X_OK) == 0) ram.AddHostProgram(program, program);
    }

    // The machine gets two minutes beyond the command's limit, which the guest's watcher enforces
    // itself, leaving time for boot, agent start and copying results.
    result.machine = RunVm(kernel, ram, disks, spec.limit + std::chrono::minutes(2), work);
    const std::string out = work + "/results";
    // Clearing the directory keeps a previous run's results from being read as this one's.
    Run("rm -rf " + ShellWord(out) + " && mkdir -p " + ShellWord(out));
    ShellRun untar = Shell("tar -C " + ShellWord(out) + " -xf " + ShellWord(results_image) + " 2>&1");
    std::string status;
    if (untar.status != 0 || !ReadHostFile(out + "/status", &status)) {
        throw std::runtime_error(std::string("the virtual appliance brought no result back") +
                                 (result.machine.timed_out ? " (the machine was killed at its time limit)" : "") +
                                 "; its console:\n" + result.machine.console);
    }
    result.exit_status = atoi(status.c_str());
    // 137 is 128 + SIGKILL, the watcher's signal, so any command ended by SIGKILL counts as timed
    // out.
    result.timed_out = result.exit_status == 128 + 9;
    (void)ReadHostFile(out + "/stdout", &result.out);
    (void)ReadHostFile(out + "/stderr", &result.err);
    for (size_t i = 0; i < spec.results.size(); ++i) {
        std::string content;
        if (ReadHostFile(out + "/files/" + std::to_string(i), &content)) result.files[spec.results[i]] = content;
    }
    size_t n = 0;
    for (const auto &[guest, host] : spec.result_dirs) {
        const std::string from = out + "/dirs/" + std::to_string(n++);
        std::error_code ec;
        // A directory the guest did not produce yields no entries, and a failed copy throws.
        for (const auto &e : fs::directory_iterator(from, ec)) {
            fs::copy_file(e.path(), fs::path(host) / e.path().filename(), fs::copy_options::overwrite_existing, ec);
            if (ec) throw std::runtime_error("cannot bring back " + guest + "/" + e.path().filename().string() + ": " + ec.message());
        }
    }
    std::string text;
    if (ReadHostFile(out + "/syslog", &text)) {
        // Each raw message is kept, even when parsing it fails.
        for (const std::string &raw : NulFields(text)) {
            SyslogEntry e;
            (void)ParseSyslogMessage(raw, &e);
            result.syslog.push_back(e);
        }
    }
    if (ReadHostFile(out + "/progress", &text)) {
        const std::vector<std::string> f = NulFields(text);
        // Records are triples of seconds, text and counts, and a trailing incomplete triple is
        // ignored. Counts such as "orvavol1=2048 orvaboot2=16" fill written per serial, and tokens
        // without '=' are skipped.
        for (size_t i = 0; i + 2 < f.size(); i += 3) {
            VmProgress p;
            p.seconds = atof(f[i].c_str());
            p.text = f[i + 1];
            std::istringstream counts(f[i + 2]);
            for (std::string c; counts >> c;) {
                const size_t eq = c.find('=');
                if (eq != std::string::npos) p.written[c.substr(0, eq)] = strtoull(c.c_str() + eq + 1, nullptr, 10);
            }
            result.progress.push_back(std::move(p));
        }
    }
    if (ReadHostFile(out + "/entries", &text)) {
        const std::vector<std::string> f = NulFields(text);
        // Each entry is name, value, count, then that many writes: {"k","1","2","a","b"} gives
        // entries[k]="1" and writes {"a","b"}. Writes stop at the end of the fields if the count
        // is larger.
        for (size_t i = 0; i + 2 < f.size();) {
            const std::string &name = f[i];
            result.entries[name] = f[i + 1];
            const size_t count = strtoul(f[i + 2].c_str(), nullptr, 10);
            i += 3;
            std::vector<std::string> &writes = result.entry_writes[name];
            for (size_t k = 0; k < count && i < f.size(); ++k, ++i) writes.push_back(f[i]);
        }
    }
    return result;
}

}  // namespace sandbox::vm
