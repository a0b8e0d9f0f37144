// Tests of the appliance sandbox itself: what a test asks for is what the program sees, and
// nothing of it is left on the host afterwards.
#include "sandbox/sandbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/nul_fields.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/syslog_message.h"

namespace sandbox {
namespace {

using namespace std::chrono_literals;

RunResult Sh(Appliance &a, const std::string &script,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return a.Run({"/bin/sh", "-c", script}, limit);
}

std::string HostFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Loop devices whose backing file belongs to a sandbox of process `pid`.
std::vector<std::string> SandboxLoops(pid_t pid) {
    std::vector<std::string> found;
    std::string tag = "orva-sandbox." + std::to_string(pid) + ".";
    if (DIR *d = opendir("/sys/block")) {
        while (dirent *de = readdir(d)) {
            std::string name = de->d_name;
            if (name.rfind("loop", 0) != 0) continue;
            if (HostFile("/sys/block/" + name + "/loop/backing_file").find(tag) !=
                std::string::npos)
                found.push_back(name);
        }
        closedir(d);
    }
    return found;
}

// The processes descended from `pid` with their state, to explain what holds a namespace.
std::string ProcessesOf(pid_t pid) {
    std::string out;
    std::string self = HostFile("/proc/" + std::to_string(pid) + "/comm");
    if (DIR *d = opendir("/proc")) {
        while (dirent *de = readdir(d)) {
            std::string stat = HostFile(std::string("/proc/") + de->d_name + "/stat");
            if (stat.find(self.substr(0, self.size() - 1)) == std::string::npos &&
                stat.find("(sleep)") == std::string::npos)
                continue;
            out += stat.substr(0, 60) +
                   " wchan=" + HostFile(std::string("/proc/") + de->d_name + "/wchan") + "\n";
        }
        closedir(d);
    }
    return out;
}

bool HostMountsMention(const std::string &text) {
    return HostFile("/proc/self/mountinfo").find(text) != std::string::npos;
}

TEST(Sandbox, BootPartitionWrittenInsideIsSeenOutside) {
    Options o;
    o.partitions = {{"/dev/orvaboot1", "ext2", 16, {{"/zImage", "kernel"}, {"/sub/", ""}}},
                    {"/dev/orvaboot2", "ext4", 16, {{"/rd.gz", "ramdisk"}}}};
    Appliance a(o);
    RunResult r = Sh(a,
                     "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/orvaboot1 /tmp/bootmnt && "
                     "cat /tmp/bootmnt/zImage && echo x > /tmp/bootmnt/new && "
                     "umount /tmp/bootmnt");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "kernel");
    EXPECT_EQ(a.PartitionFile("/dev/orvaboot1", "/new"), "x\n");
    EXPECT_EQ(a.PartitionFile("orvaboot2", "/rd.gz"), "ramdisk");
    EXPECT_EQ(a.PartitionList("/dev/orvaboot1"),
              (std::vector<std::string>{"lost+found", "new", "sub", "zImage"}));
    EXPECT_THROW(a.PartitionFile("/dev/orvaboot1", "/missing"), std::runtime_error);
    EXPECT_FALSE(a.Mounted("/tmp/bootmnt"));

    // A mount the program leaves behind stays visible in the sandbox's mount table.
    r = Sh(a, "mount -t ext4 /dev/orvaboot2 /tmp/bootmnt && grep ' /tmp/bootmnt ' /proc/mounts");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("/dev/orvaboot2 /tmp/bootmnt ext4 rw", 0), 0u) << r.out;
    EXPECT_TRUE(a.Mounted("/tmp/bootmnt"));
    EXPECT_EQ(a.PartitionFile("/dev/orvaboot2", "/rd.gz"), "ramdisk");
}

// A disk with a real partition table: the appliance's partition tool reads each partition's
// place from it, and each partition's device is that place of the disk.
TEST(Sandbox, DiskPartitionsSitWhereTheTableSays) {
    Options o;
    o.partitions = {{"/dev/sda1", "ext4", 8, {{"/marker", "system"}}},
                    {"/dev/sda2", "none", 2, {}},
                    {"/dev/sda3", "ext2", 4, {{"/data", "third"}}}};
    o.disks = {{"/dev/sda", {"/dev/sda1", "/dev/sda2", "/dev/sda3"}}};
    Appliance a(o);
    RunResult r = Sh(a, "for n in 1 2 3 4; do /sbin/sfdisk -l -uS -N$n /dev/sda; echo rc=$?; done");
    EXPECT_EQ(r.out, "2048 16384 83\nrc=0\n18432 4096 83\nrc=0\n22528 8192 83\nrc=0\nrc=1\n")
        << r;
    EXPECT_EQ(a.PartitionFile("/dev/sda1", "/marker"), "system");
    EXPECT_EQ(a.PartitionFile("/dev/sda3", "/data"), "third");
    // The third partition, read from the whole disk at its start: the filesystem's magic.
    r = Sh(a, "dd if=/dev/sda bs=512 skip=$((22528 + 2)) count=1 status=none | "
              "od -An -tx1 -j56 -N2");
    EXPECT_EQ(r.out, " 53 ef\n") << r;
    // Other calls reach the host's tool as they are.
    r = Sh(a, "/sbin/sfdisk --dump /dev/sda | grep -c '^/dev/sda[123] :'");
    EXPECT_EQ(r.out, "3\n") << r;
}

TEST(Sandbox, VfatPartitionDoesNotMount) {
    Options o;
    o.partitions = {{"/dev/orvaboot2", "vfat", 16, {}}};
    Appliance a(o);
    RunResult r = Sh(a, "mkdir -p /tmp/m && mount -t vfat /dev/orvaboot2 /tmp/m");
    EXPECT_NE(r.exit_status, 0);
}

TEST(Sandbox, SyslogMessagesAreRecordedWithPriorityAndText) {
    Appliance a;
    // Copied in: the build tree may lie under /tmp, which the sandbox covers with its own.
    const std::string helper = "/usr/local/bin/orva-sandbox-syslog-helper";
    a.CopyIn(ORVA_SANDBOX_SYSLOG_HELPER, helper);
    RunResult r =
        a.Run({helper, "updater", std::to_string(LOG_ERR), "updater/updater.cc:120 Failed: x"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = a.Run({helper, "updater", std::to_string(LOG_INFO), "retry\n"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<SyslogEntry> log = a.Syslog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].priority, LOG_ERR);
    EXPECT_EQ(log[0].facility, LOG_USER);
    EXPECT_EQ(log[0].tag, "updater");
    EXPECT_EQ(log[0].text, "updater/updater.cc:120 Failed: x");
    EXPECT_EQ(log[1].priority, LOG_INFO);
    EXPECT_EQ(log[1].text, "retry\n");
    EXPECT_EQ(log[1].raw.rfind("<14>", 0), 0u) << log[1].raw;
}

// A record handed between the sandbox's programs: a last field without its NUL is still a field
// (a reader that looked for one more NUL never ended).
TEST(NulFields, SplitsEveryRecordTheSandboxsProgramsHandOver) {
    const struct {
        std::string text;
        std::vector<std::string> fields;
    } cases[] = {
        {"", {}},
        {std::string("\0", 1), {""}},
        {std::string("zImage\0rd.gz\0", 13), {"zImage", "rd.gz"}},
        {std::string("zImage\0rd.gz", 12), {"zImage", "rd.gz"}},
        {std::string("a\0\0b\0", 5), {"a", "", "b"}},
    };
    for (const auto &c : cases) EXPECT_EQ(NulFields(c.text), c.fields) << c.text.size();
}

TEST(SyslogMessage, ParsesWhatTheCLibrarySends) {
    struct {
        const char *raw;
        bool ok;
        int priority, facility;
        const char *tag, *text;
    } cases[] = {
        {"<11>Dec 12 22:26:40 updater[123]: a.cc:1 Failed: x", true, LOG_ERR, LOG_USER, "updater",
         "a.cc:1 Failed: x"},
        {"<14>Dec  2 02:06:40 updater: retry\n", true, LOG_INFO, LOG_USER, "updater", "retry\n"},
        {"<134>tool: no time", true, LOG_INFO, LOG_LOCAL0, "tool", "no time"},
        {"<3>only text", true, LOG_ERR, LOG_KERN, "", "only text"},
        {"<x>bad", false, 0, 0, "", ""},
        {"<1234>too long", false, 0, 0, "", ""},
        {"no pri", false, 0, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        SyslogEntry e;
        EXPECT_EQ(ParseSyslogMessage(c.raw, &e), c.ok);
        EXPECT_EQ(e.raw, c.raw);
        if (!c.ok) continue;
        EXPECT_EQ(e.priority, c.priority);
        EXPECT_EQ(e.facility, c.facility);
        EXPECT_EQ(e.tag, c.tag);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(Sandbox, KernelEntriesAreChosenAndWritesSeen) {
    Appliance a;
    EXPECT_EQ(a.KernelEntry("orva_install_flag"), "0");
    a.SetKernelEntry("orva_serial", "1930ABC");
    RunResult r = Sh(a,
                     "cat /proc/sys/kernel/orva_serial; cat /proc/sys/kernel/orva_install_flag; "
                     "printf 1 > /proc/sys/kernel/orva_install_flag; "
                     "printf 1 > /proc/sys/kernel/orva_install_flag; "
                     "printf 0 > /proc/sys/kernel/orva_install_flag; "
                     "cat /proc/sys/kernel/orva_install_flag; "
                     "printf NEW > /proc/sys/kernel/orva_serial; ls /proc/sys/kernel; "
                     "head -c 9 /proc/cpuinfo");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "1930ABC01orva_install_flag\norva_serial\nprocessor");
    EXPECT_EQ(a.KernelEntry("orva_install_flag"), "1");
    EXPECT_EQ(a.KernelEntryWrites("orva_install_flag"), (std::vector<std::string>{"1", "1", "0"}));
    EXPECT_EQ(a.KernelEntry("orva_serial"), "NEW");
    EXPECT_THROW(a.KernelEntry("orva_hw_version"), std::runtime_error);
    // Only the sandbox's own entries are writable under /proc/sys.
    r = Sh(a,
           "echo 1 > /proc/sys/vm/drop_caches || echo refused; "
           "echo h > /proc/sysrq-trigger || echo refused");
    EXPECT_EQ(r.out, "refused\nrefused\n");

    // The count lives as long as the appliance; an entry can be taken away.
    EXPECT_EQ(Sh(a, "cat /proc/sys/kernel/orva_install_flag").out, "1");
    a.RemoveKernelEntry("orva_install_flag");
    r = Sh(a, "printf 1 > /proc/sys/kernel/orva_install_flag");
    EXPECT_NE(r.exit_status, 0);
    EXPECT_THROW(a.KernelEntry("orva_install_flag"), std::runtime_error);
}

TEST(Sandbox, SemaphoreOutlivesARunButStaysInside) {
    Appliance a;
    RunResult r = a.Run({"/usr/bin/ipcmk", "-S", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = Sh(a, "awk 'NR > 1 { print $1 }' /proc/sysvipc/sem");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string key = r.out;
    while (!key.empty() && key.back() == '\n') key.pop_back();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(key.find('\n'), std::string::npos) << "one semaphore set: " << r.out;
    std::istringstream host(HostFile("/proc/sysvipc/sem"));
    std::string line;
    std::getline(host, line);
    while (std::getline(host, line)) {
        std::istringstream fields(line);
        std::string k;
        fields >> k;
        EXPECT_NE(k, key) << "the sandbox's semaphore set is visible on the host";
    }
}

TEST(Sandbox, PowerCutStrikesAtTheChosenCallThenTheApplianceReboots) {
    Options o;
    o.partitions = {{"/dev/orvaboot2", "ext2", 16, {{"/zImage", "kernel"}}}};
    Appliance a(o);
    a.SetTool("/usr/bin/orva-step", "", 0);
    PowerCut cut;
    cut.program = "/usr/bin/orva-step";
    cut.argument = "b";
    cut.occurrence = 2;
    cut.devices = {"/dev/orvaboot2"};
    a.ArmPowerCut(cut);
    EXPECT_FALSE(a.PowerCutStruck());
    EXPECT_THROW(a.PowerCutImage("/dev/orvaboot2"), std::runtime_error);
    RunResult r = Sh(a,
                     "ipcmk -S 1 >/dev/null && echo data > /tmp/left && echo run > /run/left && "
                     "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/orvaboot2 /tmp/bootmnt && "
                     "echo one; orva-step b; orva-step a; echo two; orva-step b; echo three");
    EXPECT_EQ(r.signal, SIGKILL) << r;
    EXPECT_EQ(r.out, "one\ntwo\n");
    ASSERT_TRUE(a.PowerCutStruck());
    // The second call that counts never ran; the view is the whole device.
    EXPECT_EQ(a.ToolCalls("/usr/bin/orva-step"),
              (std::vector<std::vector<std::string>>{{"/usr/bin/orva-step", "b"},
                                                     {"/usr/bin/orva-step", "a"}}));
    struct stat st {};
    ASSERT_EQ(stat(a.PowerCutImage("/dev/orvaboot2").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16 << 20);
    EXPECT_THROW(a.PowerCutImage("/dev/orvaboot1"), std::runtime_error);
    EXPECT_TRUE(a.Mounted("/tmp/bootmnt"));

    a.SetKernelEntry("orva_install_flag", "1");
    a.Reboot();
    EXPECT_FALSE(a.Mounted("/tmp/bootmnt"));
    EXPECT_FALSE(a.Exists("/tmp/left"));
    EXPECT_FALSE(a.Exists("/run/left"));
    EXPECT_EQ(a.KernelEntry("orva_install_flag"), "0");
    r = Sh(a, "awk 'NR > 1' /proc/sysvipc/sem; orva-step b");
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(r.out, "") << "a semaphore outlived the reboot";
    EXPECT_EQ(a.ToolCalls("/usr/bin/orva-step").size(), 3u);
    EXPECT_EQ(a.PartitionFile("/dev/orvaboot2", "/zImage"), "kernel");
}

// A cut's view is what the device received, not what the kernel still held for it: a file that
// no sync wrote is not there, even after another appliance synced (its sync reaches its own
// filesystems only); one the appliance's own sync wrote is. A sync(2) of some other process of
// the host may write the file back before the cut (then a fresh attempt); another appliance's
// sync reaching it would do so every time.
TEST(Sandbox, PowerCutViewIsWhatTheDeviceReceived) {
    Options o;
    o.partitions = {{"/dev/orvaboot2", "ext2", 16, {{"/zImage", "kernel"}}}};
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Appliance a(o), other(o);
        a.SetTool("/usr/bin/orva-step", "", 0);
        RunResult r = Sh(a, "mkdir -p /tmp/bootmnt && mount -t ext2 /dev/orvaboot2 /tmp/bootmnt && "
                            "echo synced > /tmp/bootmnt/synced && sync && "
                            "echo unsynced > /tmp/bootmnt/unsynced");
        ASSERT_EQ(r.exit_status, 0) << r;
        r = Sh(other, "sync");
        ASSERT_EQ(r.exit_status, 0) << r;
        PowerCut cut;
        cut.program = "/usr/bin/orva-step";
        cut.devices = {"/dev/orvaboot2"};
        a.ArmPowerCut(cut);
        r = Sh(a, "orva-step");
        ASSERT_TRUE(a.PowerCutStruck()) << r;
        if (std::string why = a.PowerCutDisturbed(); !why.empty()) {
            last = "disturbed: " + why;
            continue;
        }
        HostTempDir work("orva-sandbox-view");
        const std::string view = work.path() + "/view";
        ASSERT_EQ(ExtractImage(a.PowerCutImage("/dev/orvaboot2"), work.path(), view), "");
        EXPECT_EQ(HostFileText(view + "/synced"), "synced\n");
        if (!std::ifstream(view + "/unsynced").good()) return;
        last = "the view holds a file no sync of its appliance wrote";
    }
    FAIL() << last << " (three attempts)";
}

// A journalled filesystem commits when something syncs it, not every five seconds: however it
// is mounted (the sandbox's volume, a program's own plain mount of the system partition), a
// power cut then finds on it what the programs made durable, whatever time the run took.
TEST(Sandbox, JournalledFilesystemsCommitOnlyWhenSynced) {
    Options o;
    o.partitions = {{"/dev/md0", "ext4", 16, {}}};
    o.volumes = {{"/volume1", 16}};
    o.volume_devices = {{"/volume1", "/dev/orvavol1"}};
    Appliance a(o);
    RunResult r = Sh(a, "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && "
                        "grep -e '^/dev/md0 ' -e ' /volume1 ' /proc/mounts");
    ASSERT_EQ(r.exit_status, 0) << r;
    std::istringstream lines(r.out);
    int mounts = 0;
    for (std::string line; std::getline(lines, line); ++mounts)
        EXPECT_NE(line.find(",commit=86400"), std::string::npos) << line;
    EXPECT_EQ(mounts, 2) << r.out;
}

// Halfway: cp has written half of its destination, any other program half of its output.
TEST(Sandbox, PowerCutHalfwayThroughACopyOrAnOutput) {
    Appliance a;
    a.WriteFile("/data/big", std::string(1000, 'x'));
    a.Mkdir("/data/into");
    a.SetTool("/usr/bin/orva-gen", "0123456789", 0);
    struct Row {
        const char *program;
        const char *argument;
        const char *script;
        const char *result;
        size_t size;
    } rows[] = {
        {"/bin/cp", "big", "cd /data && cp -f big /data/copy", "/data/copy", 500},
        {"/bin/cp", "big", "cd /data && cp big into", "/data/into/big", 500},
        {"/usr/bin/orva-gen", "", "orva-gen > /data/out", "/data/out", 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.script);
        PowerCut cut;
        cut.program = row.program;
        cut.argument = row.argument;
        cut.when = PowerCut::When::kHalfway;
        cut.devices = {};
        a.ArmPowerCut(cut);
        RunResult r = Sh(a, std::string(row.script) + "; echo after");
        EXPECT_EQ(r.signal, SIGKILL) << r;
        EXPECT_TRUE(a.PowerCutStruck());
        EXPECT_EQ(a.ReadFile(row.result).size(), row.size);
        a.Reboot();
    }
    EXPECT_EQ(Sh(a, "cd /data && cp big whole && wc -c < whole").out, "1000\n");
}

TEST(Sandbox, ToolRecordsArgumentsAndAnswers) {
    Appliance a;
    a.SetTool("/sbin/sfdisk", "answer\n", 3);
    a.SetTool("/usr/syno/bin/clustertool", "", 0, "echo from-script");
    RunResult r = Sh(a,
                     "/sbin/sfdisk \"a b\" \"it's\" '' '\"q\"'; echo rc=$?; "
                     "sfdisk -l; /usr/syno/bin/clustertool");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "answer\nrc=3\nanswer\nfrom-script\n");
    EXPECT_EQ(a.ToolCalls("/sbin/sfdisk"),
              (std::vector<std::vector<std::string>>{{"/sbin/sfdisk", "a b", "it's", "", "\"q\""},
                                                     {"/sbin/sfdisk", "-l"}}));
    EXPECT_THROW(a.ToolCalls("/sbin/other"), std::runtime_error);

    // Modules never reach the host's kernel; a symbolic link at a tool's path is replaced.
    a.Symlink("/bin/true", "/sbin/orva-link");
    a.SetTool("/sbin/orva-link", "", 4);
    r = Sh(a, "insmod /tmp/flash.ko; echo $?; /sbin/orva-link; echo $?; /bin/true; echo $?");
    EXPECT_EQ(r.out, "0\n4\n0\n");
    EXPECT_EQ(a.ToolCalls("/sbin/insmod"),
              (std::vector<std::vector<std::string>>{{"/sbin/insmod", "/tmp/flash.ko"}}));
    EXPECT_EQ(a.ToolCalls("/usr/syno/bin/clustertool").size(), 1u);
}

TEST(Sandbox, CksumTakesTheApplianceOptions) {
    Appliance a;
    a.WriteFile("/tmp/f", "hi\n");
    a.WriteFile("/tmp/empty", "");
    struct {
        const char *script;
        const char *out;
    } cases[] = {
        {"/usr/bin/cksum -o 3 /tmp/f", "1479881546 3 /tmp/f\n"},
        {"cd /tmp && cksum -o 3 f", "1479881546 3 f\n"},
        {"cksum -o 3 < /tmp/f", "1479881546 3\n"},
        {"cksum -o 3 /tmp/empty", "4294967295 0 /tmp/empty\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        RunResult r = Sh(a, c.script);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Sandbox, FilesAndInstalledSystem) {
    {
        Appliance a;
        a.WriteFile("/etc.defaults/VERSION", "buildnumber=\"42\"\n");
        EXPECT_TRUE(a.Exists("/initrd"));
        RunResult r = Sh(
            a,
            "cat /etc.defaults/VERSION; echo y > /var/log/new; find /tmp /run -mindepth 1 | wc -l");
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "buildnumber=\"42\"\n0\n");
        EXPECT_EQ(a.ReadFile("/var/log/new"), "y\n");
        a.Remove("/var/log/new");
        EXPECT_FALSE(a.Exists("/var/log/new"));
        EXPECT_THROW(a.ReadFile("/var/log/new"), std::runtime_error);
        // The host's files stay untouched.
        r = Sh(a, "echo changed > /etc/hostname");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(HostFile("/etc/hostname"), "changed\n");
    }
    Options o;
    o.installed_system = false;
    Appliance a(o);
    EXPECT_FALSE(a.Exists("/initrd"));
    EXPECT_EQ(Sh(a, "test -e /initrd").exit_status, 1);
}

TEST(Sandbox, VolumesHaveRealSizeAndShowInProcMounts) {
    Options o;
    o.volumes = {{"/volume1", 64}, {"/volumeUSB1/usbshare", 8}};
    Appliance a(o);
    RunResult r = Sh(a,
                     "grep -c ' /volume1 tmpfs rw' /proc/mounts; "
                     "grep -c ' /volumeUSB1/usbshare tmpfs rw' /proc/mounts; "
                     "df -k /volume1 | awk 'NR == 2 { print $2 }'");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n1\n65536\n");
    EXPECT_TRUE(a.Mounted("/volume1"));
    EXPECT_FALSE(a.Mounted("/volume2"));
}

TEST(Sandbox, HostNameNetworkAndBiosVersionOnRequest) {
    Options o;
    o.hostname = "orva-ds";
    o.network = true;
    o.bios_version = "M.123";
    Appliance a(o);
    RunResult r = Sh(a,
                     "hostname; cat /sys/class/dmi/id/bios_version; "
                     "awk 'NR > 2 { print $1 }' /proc/net/dev");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "orva-ds\nM.123\nlo:\n");
}

TEST(Sandbox, RunGivesStatusOutputAndStdin) {
    Appliance a;
    a.SetEnv("ORVA_X", "1");
    RunResult r = a.Run({"/bin/sh", "-c", "cat; echo $ORVA_X >&2; echo $$; pwd; exit 7"}, 10s,
                        "/etc", "input\n");
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(r.out, "input\n2\n/etc\n");
    EXPECT_EQ(r.err, "1\n");
    r = Sh(a, "kill -TERM $$");
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.signal, SIGTERM);
    std::ostringstream shown;
    shown << r;
    EXPECT_EQ(shown.str(), "exit status -1, signal 15\n--- stdout\n\n--- stderr\n");
    r = a.Run({"/no/such/program"});
    EXPECT_EQ(r.exit_status, 127);
    EXPECT_NE(r.err.find("cannot execute /no/such/program"), std::string::npos) << r.err;
}

TEST(Sandbox, HangingCommandIsKilledAtTheLimit) {
    Appliance a;
    auto start = std::chrono::steady_clock::now();
    RunResult r = Sh(a, "sleep 100 & sleep 100", 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A command that closes its output and runs on is still held to the limit.
    start = std::chrono::steady_clock::now();
    r = Sh(a, "exec >&- 2>&-; sleep 100", 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A daemon left by a command that returns dies with the run's namespace.
    start = std::chrono::steady_clock::now();
    r = Sh(a, "sleep 100 & echo started");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Sandbox, NothingIsLeftAfterTheAppliance) {
    {
        Options o;
        o.partitions = {{"/dev/orvaboot2", "ext2", 16, {}}};
        o.volumes = {{"/volume1", 16}};
        Appliance a(o);
        EXPECT_EQ(SandboxLoops(getpid()).size(), 1u);
        // Leave a mount behind on purpose.
        EXPECT_EQ(Sh(a, "mkdir -p /tmp/m && mount /dev/orvaboot2 /tmp/m").exit_status, 0);
    }
    EXPECT_EQ(SandboxLoops(getpid()), std::vector<std::string>{});
    EXPECT_FALSE(HostMountsMention("orva-sandbox"));
}

TEST(Sandbox, NothingIsLeftWhenTheTestProcessDies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        try {
            Options o;
            o.partitions = {{"/dev/orvaboot2", "ext2", 16, {}}};
            Appliance a(o);
            a.Run({"/bin/sh", "-c", "mkdir -p /tmp/m && mount /dev/orvaboot2 /tmp/m"});
            if (write(ready[1], "r", 1) != 1) _exit(1);
            a.Run({"/bin/sleep", "100"});
        } catch (...) {
        }
        _exit(1);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(SandboxLoops(child).size(), 1u);
    kill(child, SIGKILL);
    int st;
    waitpid(child, &st, 0);
    // Loop devices detach asynchronously once the holder's namespace is gone.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!SandboxLoops(child).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(SandboxLoops(child), std::vector<std::string>{}) << ProcessesOf(getpid());
    EXPECT_FALSE(HostMountsMention("orva-sandbox"));
}

TEST(Sandbox, TwoAppliancesAreApartAndEndIndependently) {
    Options o;
    o.partitions = {{"/dev/orvaboot2", "ext2", 16, {{"/which", "first"}}}};
    auto first = std::make_unique<Appliance>(o);
    o.partitions[0].files["/which"] = "second";
    Appliance second(o);
    first->WriteFile("/tmp/mark", "1");
    ASSERT_EQ(Sh(*first, "ipcmk -S 1 > /dev/null").exit_status, 0);
    EXPECT_FALSE(second.Exists("/tmp/mark"));
    EXPECT_EQ(Sh(second, "awk 'NR > 1' /proc/sysvipc/sem | wc -l").out, "0\n");
    first.reset();  // the second one's descriptors must not keep the first one alive
    EXPECT_EQ(SandboxLoops(getpid()).size(), 1u);
    EXPECT_EQ(second.PartitionFile("/dev/orvaboot2", "/which"), "second");
}

TEST(Sandbox, MissingRootIsNamed) {
    int msg[2];
    ASSERT_EQ(pipe(msg), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(msg[0]);
        std::string what = "no exception";
        if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
            try {
                Appliance a;
            } catch (const std::exception &e) {
                what = e.what();
            }
        }
        if (write(msg[1], what.data(), what.size()) < 0) _exit(1);
        _exit(0);
    }
    close(msg[1]);
    std::string what;
    char buf[256];
    ssize_t n;
    while ((n = read(msg[0], buf, sizeof buf)) > 0) what.append(buf, static_cast<size_t>(n));
    close(msg[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(what, "sandbox: needs root (running as uid 65534)");
}

// A pause of the program named "updater" takes a hundredth of its time unless the appliance
// asks for the real clock; every other program keeps real time. The pause is a copy of sleep
// under the program's name, timed from outside it by date, which runs on the real clock.
TEST(Sandbox, OnlyTheUpdaterRunsOnTheFastClockUnlessRealTimeIsAsked) {
    struct Row {
        const char *name;
        bool real_clock;
        const char *program;
        bool fast;
    } rows[] = {
        {"the updater, by default", false, "/opt/upd/updater", true},
        {"another program, by default", false, "/bin/sleep", false},
        {"the updater with the real clock", true, "/opt/upd/updater", false},
    };
    constexpr int kPauseSeconds = 3;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Options o;
        o.real_clock = row.real_clock;
        Appliance a(std::move(o));
        a.CopyIn("/bin/sleep", "/opt/upd/updater");
        RunResult r = Sh(a, std::string("s=$(date +%s%N); ") + row.program + " " +
                                std::to_string(kPauseSeconds) +
                                "; e=$(date +%s%N); echo $(((e - s) / 1000000))");
        ASSERT_EQ(r.exit_status, 0) << r;
        EXPECT_EQ(r.err, "");
        const long ms = std::stol(r.out);
        if (row.fast)
            EXPECT_LT(ms, kPauseSeconds * 1000 / 2) << r;
        else
            EXPECT_GE(ms, kPauseSeconds * 1000) << r;
    }
}

// An appliance's root holds busybox's tools and the stand-ins and no shared object: the shell
// and the tools work, the appliance's cksum gives the POSIX CRC as the host's GNU cksum does,
// no fast clock is preloaded, and a program that needs the host's C library cannot start.
TEST(Sandbox, AnAppliancesRootHasNoSharedObject) {
    Options o;
    o.appliance_root = true;
    Appliance a(std::move(o));
    RunResult tools = Sh(a, "echo static | cat; printf 'data' > /tmp/f; cksum -o 3 /tmp/f;"
                            " echo \"[$LD_PRELOAD]\"; find / -xdev -name '*.so*' | head -3");
    ASSERT_EQ(tools.exit_status, 0) << tools;
    std::ofstream("/tmp/orva-sandbox-test-cksum") << "data";
    FILE *p = popen("cksum /tmp/orva-sandbox-test-cksum | cut -d' ' -f1,2", "r");
    char line[128] = {};
    ASSERT_NE(p, nullptr);
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    unlink("/tmp/orva-sandbox-test-cksum");
    std::string want(line);
    want.pop_back();
    EXPECT_EQ(tools.out, "static\n" + want + " /tmp/f\n[]\n") << tools;
    a.CopyIn("/usr/bin/cksum", "/opt/host-cksum");
    RunResult dynamic = a.Run({"/opt/host-cksum", "/tmp/f"});
    EXPECT_EQ(dynamic.exit_status, 127) << dynamic;
    EXPECT_NE(dynamic.err.find("cannot execute /opt/host-cksum"), std::string::npos) << dynamic;
}

TEST(Sandbox, UpdaterBinaryIsKnown) {
    EXPECT_EQ(access(Appliance::UpdaterPath().c_str(), X_OK), 0) << Appliance::UpdaterPath();
}

}  // namespace
}  // namespace sandbox
