// Tests of the high-availability status queries. Markers, status and configuration files live
// at fixed paths, so every test runs inside the appliance sandbox; the cluster daemons are real
// processes with real pid files.
#include "lib/ha/ha.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "sandbox/sandbox.h"
#include "tests/support/gtest_inside.h"

namespace {

using Strings = std::vector<std::string>;

using Files = sandbox::InsideFiles;
using sandbox::RunIsolated;

// The same fixed paths as kConfFile, kConfCache and kNodeStatusFile, written out so the tests set
// up the real locations inside the sandbox.
const std::string kConf = "/usr/orva/etc/packages/RudeRidedezuroda/ha.conf";
const std::string kCache = "/tmp/.ha.conf";
const std::string kStatus = "/tmp/ha/ha_node_status";

// A process that lives until the object goes away, with its pid in a pid file.
class Daemon {
  public:
    // The child becomes "sleep 60". Only the parent writes the pid file, so the file names the
    // forked child.
    explicit Daemon(const std::string &pid_file) {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sleep", "sleep", "60", (char *)nullptr);
            _exit(127);
        }
        Files::WriteFile(pid_file, std::to_string(pid_) + "\n");
    }
    // Kills and reaps the child, so it leaves no zombie and a later liveness check by pid file
    // sees it gone.
    ~Daemon() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Copies would kill and reap the same pid twice.
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

  private:
    pid_t pid_;
};

// The pid of a process that has ended and been reaped.
std::string DeadPid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return std::to_string(pid) + "\n";
}

// These settings make HAIsRunning answer 1 without any marker. The recorded host name has no
// newline, so the local node is exactly "nodeA"; with one, HAHostnameGet would keep the '\n' and
// the name would match no configured host.
void RunningCluster() {
    Files::WriteFile("/etc.defaults/orvainfo.conf", "support_ha=\"yes\"\n");
    Files::WriteFile("/etc/orvainfo.conf", "runha=\"yes\"\n");
    Files::WriteFile("/tmp/.ha.hostname.original", "nodeA");
}

// The HA messages: "[HA-<level>] <source>:<line>: <text>" becomes "<level> <source>: <text>".
Strings HaMessages(sandbox::Appliance &box) {
    Strings out;
    for (const sandbox::SyslogEntry &entry : box.TakeSyslog()) {
        const std::string &text = entry.text;
        size_t close = text.find("] ");
        // These finds run before the check below. With close at npos, find also returns npos and
        // the check catches it.
        size_t colon = text.find(':', close);
        size_t rest = text.find(": ", colon + 1);
        if (text.rfind("[HA-", 0) != 0 || close == std::string::npos ||
            colon == std::string::npos || rest == std::string::npos) {
            out.push_back(text);
            continue;
        }
        out.push_back(text.substr(4, close - 4) + " " + text.substr(close + 2, colon - close - 2) +
                      ": " + text.substr(rest + 2));
    }
    return out;
}

// The "no" setting answers 0 and leaves the marker. Because the marker is read before the
// settings, it keeps the answer 0 after runha becomes "yes".
TEST(HAIsRunning, NegativeAnswerIsRememberedByTheMarker) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile("/etc.defaults/orvainfo.conf", "support_ha=\"yes\"\n");
        Files::WriteFile("/etc/orvainfo.conf", "runha=\"no\"\n");
        EXPECT_EQ(HAIsRunning(), 0);
        EXPECT_TRUE(Files::Exists("/tmp/.ha.not.running"));
        Files::WriteFile("/etc/orvainfo.conf", "runha=\"yes\"\n");
        EXPECT_EQ(HAIsRunning(), 0);
        EXPECT_EQ(HAIsActiveRole(), 0);
        // Without the marker the settings answer, and the positive answer leaves no marker.
        ASSERT_EQ(unlink("/tmp/.ha.not.running"), 0);
        // A positive answer writes neither marker. The active role then also needs
        // "/tmp/ha_role_active".
        EXPECT_EQ(HAIsRunning(), 1);
        EXPECT_FALSE(Files::Exists("/tmp/.ha.not.running"));
        EXPECT_FALSE(Files::Exists("/tmp/.ha.running"));
        EXPECT_EQ(HAIsActiveRole(), 0);
        Files::WriteFile("/tmp/ha_role_active", "");
        EXPECT_EQ(HAIsActiveRole(), 1);
    });
}

// With support_ha absent the answer is 0 and the not-running marker is written. The running marker
// is checked first, so it gives 1 even though that marker is there.
TEST(HAIsRunning, RunningMarkerWinsAndModelSupportIsNeeded) {
    RunIsolated([](sandbox::Appliance &) {
        Files::WriteFile("/etc/orvainfo.conf", "runha=yes\n");
        EXPECT_EQ(HAIsRunning(), 0);  // support_ha missing
        Files::WriteFile("/tmp/.ha.running", "");
        EXPECT_EQ(HAIsRunning(), 1);
        Files::WriteFile("/tmp/ha_role_active", "");
        EXPECT_EQ(HAIsActiveRole(), 1);
    });
}

// The bits come from the last line for the host, not an OR of all its lines: nodeB gives PENDING
// 0x40 + OFFLINE 0x08 = 0x48. Words match case-sensitively, so "online" gives 0, and they match
// inside longer text, so "xxONFAILxx ONLINE" gives 0x20 + 0x04 = 0x24. A line without a colon
// gives no host.
TEST(HANodeStatusRead, WordsPerHostLastLineWins) {
    RunIsolated([](sandbox::Appliance &box) {
        Files::WriteFile(kStatus,
                         "nodeA: ONLINE STANDBY\n"
                         "no colon on this line ONFAIL\n"
                         "nodeB:OFFLINE,UNCLEAN\n"
                         "nodeC: online\n"
                         "nodeB: PENDING OFFLINE\n"
                         "nodeD: xxONFAILxx ONLINE\n"
                         "nodeE:");
        struct Case {
            const char *host;
            int bits;
        } cases[] = {{"nodeA", 0x14},
                     {"nodeB", 0x48},
                     {"nodeC", 0},
                     {"nodeD", 0x24},
                     {"nodeE", 0},
                     {"nodeX", 0},
                     {"no colon on this line ONFAIL\n", 0}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.host);
            EXPECT_EQ(HANodeStatusRead(c.host), c.bits);
        }
        (void)box.TakeSyslog();
        // A null host and a missing file each answer 0 and log one error, the second with the
        // errno text.
        EXPECT_EQ(HANodeStatusRead(nullptr), 0);
        ASSERT_EQ(unlink(kStatus.c_str()), 0);
        EXPECT_EQ(HANodeStatusRead("nodeA"), 0);
        EXPECT_EQ(HaMessages(box),
                  (Strings{"ERROR node: Invalid argument",
                           "ERROR node: Failed to open /tmp/ha/ha_node_status: No such file or "
                           "directory"}));
    });
}

// A 1 MiB host with non-ASCII bytes and a line with an embedded NUL do not stop the reader. The
// final nodeA line has no newline and still wins with OFFLINE 0x08. The text before the NUL does
// not get ONFAIL.
TEST(HANodeStatusRead, BadInputGivesAnAnswer) {
    RunIsolated([](sandbox::Appliance &) {
        std::string data = "nodeA: ONLINE\n";
        data += std::string(1 << 20, 'x') + ":\xff\xfe OFFLINE\n";
        data += std::string("nul\0host: ONFAIL\n", 17);
        data += "nodeA: OFFLINE";
        Files::WriteFile(kStatus, data);
        EXPECT_EQ(HANodeStatusRead("nodeA"), 0x08);
        EXPECT_EQ(HANodeStatusRead("nul"), 0);
    });
}

TEST(HANodeStateGet, StateOfTheStatusWords) {
    struct Case {
        const char *words;  // null: no line for the node
        int state;
        int bits;
    };
    // Bits to state: ONLINE alone gives 3; ONLINE with STANDBY gives 4; OFFLINE, with or without
    // UNCLEAN, gives 6; OFFLINE with PENDING gives 5; any ONFAIL gives 7. PENDING alone and no
    // line at all give 0.
    const Case cases[] = {
        {"ONLINE STANDBY", 4, 0x14}, {"OFFLINE UNCLEAN", 6, 0x0A},
        {"OFFLINE", 6, 0x08},        {"OFFLINE PENDING", 5, 0x48},
        {"ONFAIL ONLINE", 7, 0x24},  {"ONLINE", 3, 0x04},
        {"PENDING", 0, 0x40},        {nullptr, 0, 0},
    };
    RunIsolated([&](sandbox::Appliance &box) {
        RunningCluster();
        Daemon corosync("/var/run/corosync.pid");
        Daemon pacemaker("/var/run/pacemaker.pid");
        Files::WriteFile(kConf, "host0=\"nodeA\"\nhost1=\"nodeB\"\n");
        // The first lookups fill the configuration cache (and log the cache misses).
        (void)HANodeStateGet(HA_NODE_HOST0);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.words ? c.words : "(no line)");
            // "x: y" leaves nodeA without a line, so its bits are 0.
            Files::WriteFile(kStatus, c.words ? std::string("nodeA: ") + c.words + "\n" : "x: y\n");
            (void)box.TakeSyslog();
            EXPECT_EQ(HANodeStateGet(HA_NODE_HOST0), c.state);
            char expected[64];
            // Each call logs exactly one INFO line with the kind (3 for HA_NODE_HOST0) and the
            // bits it read.
            snprintf(expected, sizeof(expected), "INFO node: node:3. crmst:0x%x", c.bits);
            Strings messages = HaMessages(box);
            EXPECT_EQ(messages, Strings{expected});
        }
        // Kinds outside 1 to 4 give 0.
        EXPECT_EQ(HANodeStateGet(0), 0);
        EXPECT_EQ(HANodeStateGet(9), 0);
        Files::WriteFile(kStatus, "nodeA: ONLINE\nnodeB: OFFLINE\n");
        // The local node is the recorded name nodeA, so it is ONLINE, state 3. The remote node is
        // the other configured host nodeB, which is OFFLINE, state 6.
        EXPECT_EQ(HANodeStateGet(HA_NODE_LOCAL), 3);
        EXPECT_EQ(HANodeStateGet(HA_NODE_REMOTE), 6);
    });
}

// Without the settings the cluster is not running. Host0 and the local node are standalone (1),
// host1 and the remote node have none (2), the cluster state is 4, and the passive answer is -1.
TEST(HANodeStateGet, StandaloneWhenNotRunning) {
    RunIsolated([](sandbox::Appliance &) {
        EXPECT_EQ(HANodeStateGet(HA_NODE_HOST0), 1);
        EXPECT_EQ(HANodeStateGet(HA_NODE_LOCAL), 1);
        EXPECT_EQ(HANodeStateGet(HA_NODE_HOST1), 2);
        EXPECT_EQ(HANodeStateGet(HA_NODE_REMOTE), 2);
        EXPECT_EQ(HAClusterStateGet(), 4);
        EXPECT_EQ(HAHasPassiveServer(), -1);
    });
}

// A STANDBY or OFFLINE peer gives a warning with a passive server, and ONFAIL gives an error with
// -1. An empty or missing host makes a single-node cluster (5, passive 0), unless the remaining
// host is OFFLINE; then the answer is 2 and 1.
TEST(HAClusterStateGet, StatesOfThePair) {
    struct Case {
        const char *name;
        std::string conf;
        std::string status;
        int cluster;
        int passive;
    };
    const std::vector<Case> cases = {
        {"both online", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE\n", 1, 1},
        {"one standby", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONLINE STANDBY\n", 2,
         1},
        {"one offline", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: OFFLINE\n", 2, 1},
        {"one in error", "host0=nodeA\nhost1=nodeB\n", "nodeA: ONLINE\nnodeB: ONFAIL\n", 3, -1},
        {"empty host1", "host0=nodeA\nhost1=\"\"\n", "nodeA: ONLINE\n", 5, 0},
        {"missing host1", "host0=nodeA\n", "nodeA: ONLINE\n", 5, 0},
        {"empty host0", "host0=\nhost1=nodeB\n", "nodeB: ONLINE\n", 5, 0},
        {"empty host1, host0 offline", "host0=nodeA\nhost1=\n", "nodeA: OFFLINE\n", 2, 1},
    };
    RunIsolated([&](sandbox::Appliance &) {
        RunningCluster();
        Daemon corosync("/var/run/corosync.pid");
        Daemon pacemaker("/var/run/pacemaker.pid");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Files::WriteFile(kConf, c.conf);
            (void)unlink(kCache.c_str());
            Files::WriteFile(kStatus, c.status);
            EXPECT_EQ(HAClusterStateGet(), c.cluster);
            EXPECT_EQ(HAHasPassiveServer(), c.passive);
        }
    });
}

// The settings say the cluster is running, but a live corosync with a pacemaker pid file naming a
// dead process gives false. The mismatch is logged, and the cluster queries then answer as if not
// running: 4, -1 and standalone.
TEST(HAClusterDaemonsAlive, OneDaemonAliveIsNotRunning) {
    RunIsolated([](sandbox::Appliance &box) {
        RunningCluster();
        Files::WriteFile(kConf, "host0=nodeA\nhost1=nodeB\n");
        Files::WriteFile(kStatus, "nodeA: ONLINE\nnodeB: ONLINE\n");
        Daemon corosync("/var/run/corosync.pid");
        Files::WriteFile("/var/run/pacemaker.pid", DeadPid());
        (void)box.TakeSyslog();
        EXPECT_FALSE(HAClusterDaemonsAlive());
        Strings messages = HaMessages(box);
        EXPECT_EQ(messages, Strings{"ERROR ha: ERROR. corosync:1. pcmk:0."});
        EXPECT_EQ(HAClusterStateGet(), 4);
        EXPECT_EQ(HAHasPassiveServer(), -1);
        EXPECT_EQ(HANodeStateGet(HA_NODE_HOST0), 1);
        // Neither alive: no mismatch line.
        Files::WriteFile("/var/run/corosync.pid", "");
        (void)unlink("/var/run/pacemaker.pid");
        (void)box.TakeSyslog();
        // The corosync process is still alive, but its pid file is empty and pacemaker has none.
        // Both count as dead, so the two agree and nothing is logged.
        EXPECT_FALSE(HAClusterDaemonsAlive());
        EXPECT_EQ(HaMessages(box), Strings{});
        Daemon again("/var/run/corosync.pid");
        Daemon pacemaker("/var/run/pacemaker.pid");
        EXPECT_TRUE(HAClusterDaemonsAlive());
        EXPECT_EQ(HAClusterStateGet(), 1);
    });
}

// The shared key is read from the configuration every time: it is not written to the cache, and a
// cache holding another value is neither read nor changed for it. Host0 is cached unquoted and is
// then served from the cache even after the configuration changes.
TEST(HAConfGet, CachesEveryTypeButTheSharedKey) {
    RunIsolated([](sandbox::Appliance &box) {
        Files::WriteFile(kConf,
                         "host0=\"nodeA\"\ncorosync_key=\"secret\"\nha_if0=eth0\nha_if11=eth11\n"
                         "ha_sn=\"SN123456\"\n");
        char buf[64];
        ASSERT_EQ(HAConfGet(HA_CONF_COROSYNC_KEY, 0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "secret");
        EXPECT_FALSE(Files::Exists(kCache));
        // A cache holding a stale key is neither read nor changed for the shared key.
        Files::WriteFile(kCache, "corosync_key=stale\n");
        ASSERT_EQ(HAConfGet(HA_CONF_COROSYNC_KEY, 0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "secret");
        EXPECT_EQ(Files::ReadFile(kCache), "corosync_key=stale\n");
        ASSERT_EQ(unlink(kCache.c_str()), 0);

        ASSERT_EQ(HAConfGet(HA_CONF_HOST0, 0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "nodeA");
        EXPECT_EQ(Files::ReadFile(kCache), "host0=nodeA\n");
        // Later reads come from the cache.
        Files::WriteFile(kConf, "host0=nodeZ\n");
        ASSERT_EQ(HAConfGet(HA_CONF_HOST0, 0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "nodeA");
        (void)box.TakeSyslog();
        // Type 8 (host1) is found in neither file. The call gives -1 and logs the same message
        // twice.
        EXPECT_EQ(HAConfGet(HA_CONF_HOST0 + 1, 0, buf, sizeof(buf)), -1);
        EXPECT_EQ(HaMessages(box), (Strings{"ERROR conf: Failed to get value from hash",
                                            "ERROR conf: Failed to get value from hash"}));
    });
}

// Type 30 with index n reads ha_if<n>, and type 40 with index 3 reads mac1_3. A 4-byte buffer gets
// "SN1" and the terminator.
TEST(HAConfGet, TypesIndexesAndBuffers) {
    RunIsolated([](sandbox::Appliance &box) {
        Files::WriteFile(kConf, "ha_if0=eth0\nha_if11=eth11\nmac1_3=aa:bb\nha_sn=SN123456\n");
        char buf[64];
        ASSERT_EQ(HAConfGet(30, 0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "eth0");
        ASSERT_EQ(HAConfGet(30, 11, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "eth11");
        ASSERT_EQ(HAConfGet(40, 3, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "aa:bb");
        char small[4];
        ASSERT_EQ(HAConfGet(HA_CONF_SN, 0, small, sizeof(small)), 0);
        EXPECT_STREQ(small, "SN1");
        (void)box.TakeSyslog();
        // Index 12 logs two messages, the key failure and "Invalid argument". Each of the other
        // refused calls logs one, six in all.
        EXPECT_EQ(HAConfGet(30, 12, buf, sizeof(buf)), -1);
        EXPECT_EQ(HAConfGet(49, 0, buf, sizeof(buf)), -1);
        EXPECT_EQ(HAConfGet(41, 0, buf, sizeof(buf)), -1);
        EXPECT_EQ(HAConfGet(7, 0, nullptr, 64), -1);
        EXPECT_EQ(HAConfGet(7, 0, buf, 0), -1);
        EXPECT_EQ(HaMessages(box),
                  (Strings{"ERROR conf: Failed to get the key of conf type 30, idx 12",
                           "ERROR conf: Invalid argument",
                           "ERROR conf: Failed to map conf type 49 to real conf type",
                           "ERROR conf: Failed to map conf type 41 to real conf type",
                           "ERROR conf: Invalid argument", "ERROR conf: Invalid argument"}));
        ASSERT_EQ(unlink(kConf.c_str()), 0);
        ASSERT_EQ(unlink(kCache.c_str()), 0);
        // With neither file present the lookup fails and creates no cache.
        EXPECT_EQ(HAConfGet(HA_CONF_HOST0, 0, buf, sizeof(buf)), -1);
        EXPECT_FALSE(Files::Exists(kCache));
        // Lines without '=', binary bytes and a huge line are skipped, not fatal.
        Files::WriteFile(kConf, "garbage line\n\xff\xfe\x01\nhost0 nodeQ\n=novalue\n" +
                                    std::string(1 << 20, 'k') + "=v\nhost1=nodeR\n");
        // "host0 nodeQ" has no '=', so host0 is not found. Host1 is still found after the 1 MiB
        // key.
        EXPECT_EQ(HAConfGet(HA_CONF_HOST0, 0, buf, sizeof(buf)), -1);
        ASSERT_EQ(HAConfGet(HA_CONF_HOST1, 0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "nodeR");
    });
}

// The system name loses its domain ("ds-node1"). A recorded or kept file gives its first line with
// the newline kept. The recorded file wins over the kept one, and when it is empty the system name
// is used, not the kept file.
TEST(HAHostnameGet, RecordedNameFirstThenSystemName) {
    sandbox::Options options;
    options.hostname = "ds-node1.example.com";
    RunIsolated(
        [](sandbox::Appliance &box) {
            // The host-settings lock lives under this directory.
            Files::MkdirP("/run/orvasdk/lock");
            char name[HA_HOSTNAME_SIZE] = "";
            ASSERT_EQ(HAHostnameGet(name), 1);
            EXPECT_STREQ(name, "ds-node1");
            Files::WriteFile("/var/lib/ha/ha.hostname.original", "kept\n");
            ASSERT_EQ(HAHostnameGet(name), 1);
            EXPECT_STREQ(name, "kept\n");
            Files::WriteFile("/tmp/.ha.hostname.original", "recorded\nsecond line\n");
            ASSERT_EQ(HAHostnameGet(name), 1);
            EXPECT_STREQ(name, "recorded\n");
            // An empty recorded name falls back to the system name, not to the kept file.
            Files::WriteFile("/tmp/.ha.hostname.original", "");
            ASSERT_EQ(HAHostnameGet(name), 1);
            EXPECT_STREQ(name, "ds-node1");
            (void)box.TakeSyslog();
            EXPECT_EQ(HAHostnameGet(nullptr), -1);
            EXPECT_EQ(HaMessages(box), Strings{"ERROR ha_net_lnx_get_hostname: Bad parameter."});
        },
        options);
}

TEST(HAHostnameGet, BusyHostLockFailsAfterFiveSeconds) {
    sandbox::Options options;
    options.hostname = "node2";
    RunIsolated(
        [](sandbox::Appliance &box) {
            Files::MkdirP("/run/orvasdk/lock");
            Files::WriteFile("/run/orvasdk/lock/lock_host", "", 0444);
            // The child takes the lock through this inherited descriptor. Closing the parent's
            // copy below does not free the lock, since flock belongs to the shared open file
            // description that the child still holds.
            int fd = open("/run/orvasdk/lock/lock_host", O_RDONLY);
            ASSERT_GE(fd, 0);
            // Another process holds the host lock exclusively.
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            pid_t holder = fork();
            if (holder == 0) {
                flock(fd, LOCK_EX);
                (void)!write(ready[1], "x", 1);
                pause();
                _exit(0);
            }
            char c;
            // Waiting for the child's byte makes sure the lock is held before the timing starts.
            ASSERT_EQ(read(ready[0], &c, 1), 1);
            close(fd);
            char name[HA_HOSTNAME_SIZE] = "unchanged";
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(HAHostnameGet(name), -1);
            auto waited = std::chrono::steady_clock::now() - start;
            // The lookup retries for about five seconds, then fails with OERR_LOCK. Its one
            // message carries the error-state text after "Failed to get hostname.".
            EXPECT_GE(waited, std::chrono::milliseconds(4900));
            EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_LOCK);
            Strings messages = HaMessages(box);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].rfind(
                          "ERROR ha_net_lnx_get_hostname: Failed to get hostname.[0x0400 ", 0),
                      0u)
                << messages[0];
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            // Once the holder is gone, the lock is free and the UTS name answers.
            ASSERT_EQ(HAHostnameGet(name), 1);
            EXPECT_STREQ(name, "node2");
        },
        options);
}

// A private tmpfs over /proc/sys/kernel lets the test create and remove the kernel serial entries.
TEST(HASerialGet, ConfigurationThenKernelSerial) {
    RunIsolated([](sandbox::Appliance &box) {
        // The kernel entries of the appliance, on a private tmpfs over /proc/sys/kernel.
        ASSERT_EQ(mount("tmpfs", "/proc/sys/kernel", "tmpfs", 0, "mode=0755"), 0);
        char buf[36];
        (void)box.TakeSyslog();
        // With no configuration value and no kernel entry the lookup gives -1, and its last
        // message is "Failed to get serial number".
        EXPECT_EQ(HASerialGet(0, buf, sizeof(buf)), -1);
        Strings messages = HaMessages(box);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "ERROR util: Failed to get serial number");

        Files::WriteFile("/proc/sys/kernel/orva_serial", "1830ABN012345\n");
        Files::WriteFile("/proc/sys/kernel/orva_custom_serial", "CUSTOM7\n");
        // Kind 0 reads orva_serial and kind 1 reads orva_custom_serial, each without its trailing
        // newline.
        ASSERT_EQ(HASerialGet(0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "1830ABN012345");
        ASSERT_EQ(HASerialGet(1, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "CUSTOM7");
        // Too long for the caller's buffer: cleared, error state set, still 0.
        char small[8] = "xxxxxxx";
        // The error state is cleared so the check below sees only this call's state.
        OLIBCErrSet(0, nullptr, 0);
        // The 13-character serial does not fit in 8 bytes. The buffer is zeroed and OERR_PARAM is
        // set, yet the result is 0.
        ASSERT_EQ(HASerialGet(0, small, sizeof(small)), 0);
        EXPECT_EQ(std::string(small, sizeof(small)), std::string(sizeof(small), '\0'));
        EXPECT_EQ(OLIBCErrGet(), (uint32_t)OERR_PARAM);

        Files::WriteFile(kConf, "ha_sn=\"HA0001\"\nha_sn_custom=\"HAC0001\"\n");
        // The configuration's ha_sn is used ahead of the kernel entry. Any kind other than 0, here
        // 5, selects the custom serial.
        ASSERT_EQ(HASerialGet(0, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "HA0001");
        ASSERT_EQ(HASerialGet(5, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "HAC0001");
        EXPECT_EQ(HASerialGet(0, nullptr, 36), -1);
        EXPECT_EQ(HASerialGet(0, buf, 0), -1);
    });
}

}  // namespace
