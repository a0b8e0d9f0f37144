// Power cuts (a wrapper at a program's path that takes a view of the devices and kills the
// run) and the reboot that follows one.
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox_internal.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sandbox {

// ---- Power cuts.
//
// The wrapper is a shell script at the program's path; the program itself moves to the private
// directory. The cut runs inside the run's PID namespace: it reads each device with dd and
// O_DIRECT while the caller waits for the call, then kills the command, pid 2 of the namespace;
// its pid 1 then reports the command as killed and ends, and the kernel kills every process
// left in the namespace with it. (Pid 2 outside a namespace is a kernel thread, which ignores
// the signal.)

namespace {

std::string CutScript(const PowerCut &cut) {
    std::string dir = kCutDir;
    std::string when = cut.when == PowerCut::When::kBefore    ? "before"
                       : cut.when == PowerCut::When::kHalfway ? "halfway"
                                                              : "after";
    bool copy =
        cut.program.size() >= 3 && cut.program.compare(cut.program.size() - 3, 3, "/cp") == 0;
    std::string devices;
    for (const auto &d : cut.devices) {
        devices += ' ';
        devices += ShellWord(d);
    }
    std::string script = "#!/bin/sh\n# Power-cut point written by the appliance sandbox for " +
                         cut.program + ".\nreal=" + dir + "/program\n" + "cut() {\n" +
                         "    for dev in" + devices + "; do\n" +
                         "        /usr/bin/dd if=\"$dev\" of=" + dir +
                         "/\"${dev##*/}\".img bs=1M iflag=direct status=none\n" +
                         "    done\n" + "    : > " + dir + "/struck\n" +
                         "    kill -9 2\n    exit 137\n}\n";
    script += "counts=0\n";
    if (cut.argument.empty()) {
        script += "counts=1\n";
    } else {
        script += "for a in \"$@\"; do [ \"$a\" = " + ShellWord(cut.argument) +
                  " ] && counts=1; done\n";
    }
    script += "if [ $counts = 1 ] && [ ! -e " + dir + "/struck ]; then\n" +
              "    n=$(( $(cat " + dir + "/count) + 1 ))\n" + "    echo $n > " + dir +
              "/count\n" + "    if [ $n = " + std::to_string(cut.occurrence) + " ]; then\n";
    if (when == "before") {
        script += "        cut\n";
    } else if (when == "after") {
        script += "        \"$real\" \"$@\"\n        cut\n";
    } else if (copy) {
        // cp [options] source destination: half of the source, written over the destination
        // the way cp writes it (the same file, truncated first).
        script +=
            "        src=; dst=\n"
            "        for a in \"$@\"; do case \"$a\" in -*) ;; *) src=$dst; dst=$a ;; esac; done\n"
            "        [ -d \"$dst\" ] && dst=\"$dst/${src##*/}\"\n"
            "        size=$(/usr/bin/stat -c %s \"$src\")\n"
            "        /usr/bin/head -c $((size / 2)) \"$src\" > \"$dst\"\n"
            "        cut\n";
    } else {
        script += "        \"$real\" \"$@\" > " + dir + "/output\n" +
                  "        size=$(/usr/bin/stat -c %s " + dir + "/output)\n" +
                  "        /usr/bin/head -c $((size / 2)) " + dir + "/output\n" + "        cut\n";
    }
    script += "    fi\nfi\nexec \"$real\" \"$@\"\n";
    return script;
}

}  // namespace

void Appliance::ArmPowerCut(const PowerCut &cut) {
    if (cut.program.empty() || cut.program[0] != '/')
        Throw("power cut: the program path must be absolute: " + cut.program);
    if (cut.occurrence < 1) Throw("power cut: occurrence must be 1 or more");
    DisarmPowerCut();
    std::string dir = kCutDir;
    if (Exists(dir)) Remove(dir);
    Mkdir(dir);
    // The program as it is now (a real one or a stand-in), mode included.
    struct stat st {};
    Fd fd(OpenIn(s_->root_fd.Get(), cut.program, O_RDONLY));
    if (!fd || fstat(fd.Get(), &st) != 0) ThrowErrno("power cut: read " + cut.program);
    WriteFile(dir + "/program", ReadAllFd(fd.Get()), st.st_mode & 07777);
    WriteFile(dir + "/count", "0\n");
    // A link at the path (/bin -> usr/bin resolves; a link at the name itself) is replaced.
    {
        std::string parent_dir, name;
        SplitParent(cut.program, &parent_dir, &name);
        Fd parent(OpenIn(s_->root_fd.Get(), parent_dir, O_PATH | O_DIRECTORY));
        struct stat lst {};
        if (parent && fstatat(parent.Get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(lst.st_mode)) {
            Throw("power cut: " + cut.program + " is a symbolic link; name its target");
        }
    }
    WriteFile(cut.program, CutScript(cut), 0755);
    s_->armed = cut;
}

void Appliance::DisarmPowerCut() {
    if (!s_->armed) return;
    std::string dir = kCutDir;
    struct stat st {};
    Fd fd(OpenIn(s_->root_fd.Get(), dir + "/program", O_RDONLY));
    if (!fd || fstat(fd.Get(), &st) != 0) ThrowErrno("power cut: the saved program");
    WriteFile(s_->armed->program, ReadAllFd(fd.Get()), st.st_mode & 07777);
    s_->armed.reset();
}

bool Appliance::PowerCutStruck() const { return Exists(std::string(kCutDir) + "/struck"); }

std::string Appliance::PowerCutImage(const std::string &device) const {
    if (!PowerCutStruck()) Throw("no power cut struck");
    std::string image = std::string(kCutDir) + "/" + DeviceName(device) + ".img";
    if (!Exists(image)) Throw("the power cut took no view of " + device);
    return HostPath(image);
}

void Appliance::Reboot() {
    State &s = *s_;
    DisarmPowerCut();
    // Mounts the runs made, the deepest (latest) first.
    std::vector<std::string> now = MountPoints(Mounts());
    std::vector<std::string> initial = s.initial_mounts;
    std::vector<std::string> added;
    for (const std::string &dir : now) {
        auto it = std::find(initial.begin(), initial.end(), dir);
        if (it != initial.end())
            initial.erase(it);
        else
            added.push_back(s.root + dir);
    }
    std::reverse(added.begin(), added.end());
    const std::string tmp = s.root + "/tmp";
    const std::string run = s.root + "/run";
    const int mnt_ns = s.ns_mnt.Get();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || setns(mnt_ns, CLONE_NEWNS) != 0) _exit(1);
        for (const std::string &dir : added) {
            if (umount2(dir.c_str(), 0) != 0 && umount2(dir.c_str(), MNT_DETACH) != 0) _exit(2);
        }
        if (umount2(tmp.c_str(), MNT_DETACH) != 0 ||
            mount("orva-sandbox", tmp.c_str(), "tmpfs", MS_NOSUID, "mode=1777") != 0 ||
            umount2(run.c_str(), MNT_DETACH) != 0 ||
            mount("orva-sandbox", run.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
            _exit(3);
        _exit(0);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        Throw("reboot: cannot clear the mounts (step " +
              std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + ")");

    // A new IPC namespace: a process makes one and stays until its handle is taken.
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd ready_r(ready[0]), ready_w(ready[1]);
    if (pipe2(hold, O_CLOEXEC) != 0) ThrowErrno("pipe");
    Fd hold_r(hold[0]), hold_w(hold[1]);
    pid = fork();
    if (pid < 0) ThrowErrno("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready_r.Get());
        close(hold_w.Get());
        if (getppid() != parent || unshare(CLONE_NEWIPC) != 0) _exit(1);
        WriteAll(ready_w.Get(), "y");
        char c;
        while (read(hold_r.Get(), &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ready_w.Reset();
    hold_r.Reset();
    char c = 0;
    bool made = read(ready_r.Get(), &c, 1) == 1;
    Fd ipc;
    if (made) {
        std::string ns = "/proc/" + std::to_string(pid) + "/ns/ipc";
        ipc.Reset(open(ns.c_str(), O_RDONLY | O_CLOEXEC));
    }
    hold_w.Reset();
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!ipc) Throw("reboot: cannot make a new IPC namespace");
    s.ns_ipc = std::move(ipc);
    s.kernel->Set(KernelEntries::kInstallFlag, "0");
}

}  // namespace sandbox
