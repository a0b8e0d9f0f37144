// The HA status queries on the appliance sandbox: the cluster daemons are real processes of the
// sandbox with real pid files, the host name comes from its UTS namespace. Each action runs
// inside the sandbox as a run of its own (RunInside) and prints its result.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ha/ha.h"
#include "sandbox/sandbox.h"

namespace {

// "state": cluster state, passive server, states of host0 and host1; "serial": the serial
// lookup with known priorities before it; "hostname": the result and the name. Returns the exit
// status of the run.
int Perform(const char *action) {
    if (strcmp(action, "state") == 0) {
        int cluster = HAClusterStateGet();
        int passive = HAHasPassiveServer();
        printf("%d %d %d %d\n", cluster, passive, HANodeStateGet(HA_NODE_HOST0),
               HANodeStateGet(HA_NODE_HOST1));
    } else if (strcmp(action, "serial") == 0) {
        // Known priorities before the lookup, to see them restored afterwards.
        (void)setpriority(PRIO_PROCESS, 0, 5);
        FILE *oom = fopen("/proc/self/oom_score_adj", "w");
        if (oom != nullptr) {
            fputs("100", oom);
            fclose(oom);
        }
        char serial[36] = "";
        int rc = HASerialGet(0, serial, sizeof(serial));
        char adj[16] = "";
        oom = fopen("/proc/self/oom_score_adj", "r");
        if (oom != nullptr) {
            (void)!fgets(adj, sizeof(adj), oom);
            fclose(oom);
        }
        printf("%d %s nice=%d oom=%s", rc, serial, getpriority(PRIO_PROCESS, 0), adj);
    } else if (strcmp(action, "hostname") == 0) {
        char name[HA_HOSTNAME_SIZE] = "";
        int rc = HAHostnameGet(name);
        printf("%d %s\n", rc, name);
    } else {
        return 2;
    }
    return 0;
}

// Gives this process the command line `name` (as /proc/<pid>/cmdline shows it), which the
// routines look at: the argument area is overwritten in place, or moved when it is too short.
bool SetCommandLine(const std::string &name) {
    FILE *stat = fopen("/proc/self/stat", "r");
    if (stat == nullptr) return false;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, stat);
    fclose(stat);
    buf[n] = '\0';
    // Fields after the command name in parentheses; arg_start and arg_end are fields 48 and 49.
    const char *p = strrchr(buf, ')');
    if (p == nullptr) return false;
    unsigned long field[64] = {};
    int i = 2;
    for (p += 2; *p != '\0' && i < 50; ++i) {
        field[i] = strtoul(p, nullptr, 10);
        p = strchr(p, ' ');
        if (p == nullptr) break;
        ++p;
    }
    char *start = reinterpret_cast<char *>(field[47]);
    char *end = reinterpret_cast<char *>(field[48]);
    if (i < 49 || start == nullptr || end <= start) return false;
    if (static_cast<size_t>(end - start) > name.size()) {
        memset(start, 0, static_cast<size_t>(end - start));
        memcpy(start, name.data(), name.size());
        return true;
    }
    // Too short (a short program path, no arguments): the area moves to a copy of the name.
    static std::string moved;
    moved.assign(name.c_str(), name.size() + 1);
    unsigned long first = reinterpret_cast<unsigned long>(moved.data());
    return prctl(PR_SET_MM, PR_SET_MM_ARG_START, first, 0, 0) == 0 &&
           prctl(PR_SET_MM, PR_SET_MM_ARG_END, first + moved.size(), 0, 0) == 0;
}

class HASandbox : public ::testing::Test {
  protected:
    void Start(sandbox::Options options = {}) {
        try {
            box_ = std::make_unique<sandbox::Appliance>(std::move(options));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        box_->WriteFile("/etc.defaults/orvainfo.conf", "support_ha=\"yes\"\n");
        box_->WriteFile("/etc/orvainfo.conf", "runha=\"yes\"\n");
        box_->Mkdir("/run/orvasdk/lock");
    }

    // Runs the action with the daemons named in `daemons` ("corosync", "pacemaker") alive as
    // processes of the same run.
    std::string Act(const char *action, const std::vector<std::string> &daemons) {
        std::string script;
        for (const std::string &d : daemons) {
            script += "sleep 30 & echo $! > /var/run/" + d + ".pid; ";
        }
        sandbox::RunResult r = box_->RunInside(
            [&] {
                if (!script.empty() && system(script.c_str()) != 0) return 3;
                return Perform(action);
            },
            std::chrono::seconds(30));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r.out;
    }

    std::unique_ptr<sandbox::Appliance> box_;
};

TEST_F(HASandbox, PairStatesWithLiveDaemons) {
    Start();
    box_->WriteFile("/usr/orva/etc/packages/RudeRidedezuroda/ha.conf",
                    "host0=\"nodeA\"\nhost1=\"nodeB\"\n");
    box_->WriteFile("/tmp/ha/ha_node_status", "nodeA: ONLINE\nnodeB: ONLINE STANDBY\n");
    box_->WriteFile("/tmp/.ha.hostname.original", "nodeA\n");
    EXPECT_EQ(Act("state", {"corosync", "pacemaker"}), "2 1 3 4\n");
    // The daemons of the previous run are gone with its PID namespace.
    EXPECT_EQ(Act("state", {}), "4 -1 1 2\n");
    EXPECT_EQ(Act("state", {"corosync"}), "4 -1 1 2\n");
    bool mismatch = false;
    for (const auto &e : box_->Syslog()) {
        if (e.priority == LOG_ERR && e.text.rfind("[HA-ERROR] ha:", 0) == 0 &&
            e.text.find(": ERROR. corosync:1. pcmk:0.") != std::string::npos) {
            mismatch = true;
        }
    }
    EXPECT_TRUE(mismatch);
}

TEST_F(HASandbox, EmptyHost1IsASingleNodeCluster) {
    Start();
    box_->WriteFile("/usr/orva/etc/packages/RudeRidedezuroda/ha.conf",
                    "host0=\"nodeA\"\nhost1=\"\"\n");
    box_->WriteFile("/tmp/ha/ha_node_status", "nodeA: ONLINE\n");
    box_->WriteFile("/tmp/.ha.hostname.original", "nodeA\n");
    EXPECT_EQ(Act("state", {"corosync", "pacemaker"}), "5 0 3 2\n");
    // The node names are now cached.
    EXPECT_EQ(box_->ReadFile("/tmp/.ha.conf").rfind("host0=nodeA\n", 0), 0u);
}

TEST_F(HASandbox, HostNameFromTheUtsNamespace) {
    sandbox::Options options;
    options.hostname = "ds-node2.example.com";
    Start(options);
    EXPECT_EQ(Act("hostname", {}), "1 ds-node2\n");
    box_->WriteFile("/var/lib/ha/ha.hostname.original", "kept-name\n");
    EXPECT_EQ(Act("hostname", {}), "1 kept-name\n\n");
}

TEST_F(HASandbox, SerialLookupOfTheStorageWebInterfaceRunsAtRaisedPriority) {
    Start();
    box_->WriteFile("/tmp/.ha.running", "");
    // No serial in the configuration, and the kernel's serial entry is a FIFO (on a tmpfs of the
    // run): the lookup waits on it while a script looks at the process's priorities (raised
    // before the lookup starts), then gets the serial.
    const std::string setup =
        "mount -t tmpfs tmpfs /proc/sys/kernel || exit 8\n"
        "mkfifo /proc/sys/kernel/orva_serial || exit 9\n";
    const std::string watch =
        "pid=$1\n"
        "for i in $(seq 100); do\n"
        "  [ \"$(cut -d' ' -f19 /proc/$pid/stat 2>/dev/null)\" = -15 ] && break\n"
        "  sleep 0.05\n"
        "done\n"
        "echo \"during nice=$(cut -d' ' -f19 /proc/$pid/stat) oom=$(cat /proc/$pid/oom_score_adj)"
        " io=$(ionice -p $pid)\"\n"
        "echo 1830ABN012345 > /proc/sys/kernel/orva_serial\n";
    // Some kernels refuse to lower the adjustment at all; then it cannot change here.
    const std::string lowering =
        "if sh -c 'echo -900 > /proc/self/oom_score_adj' 2>/dev/null; then\n"
        "  echo lowering-allowed\n"
        "fi\n";
    sandbox::RunResult r = box_->RunInside(
        [&] {
            if (system(setup.c_str()) != 0) return 8;
            // The routine raises the priorities only for the storage web interface's programs.
            if (!SetCommandLine("orvascgi_ORVA.Storage.CGI.test")) return 10;
            const std::string self = std::to_string(getpid());
            fflush(nullptr);
            pid_t watcher = fork();
            if (watcher == 0) {
                execl("/bin/bash", "bash", "-c", watch.c_str(), "watch", self.c_str(),
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            int rc = Perform("serial");
            fflush(nullptr);
            int st = 0;
            waitpid(watcher, &st, 0);
            if (rc != 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 11;
            return system(lowering.c_str()) == 0 ? 0 : 12;
        },
        std::chrono::seconds(20));
    ASSERT_NE(r.exit_status, 10) << "the command line of this test process is too short to be "
                                    "overwritten with the program name, and moving it needs "
                                    "CAP_SYS_RESOURCE: run the binary with its full path";
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const bool lowering_allowed = r.out.find("lowering-allowed\n") != std::string::npos;
    EXPECT_EQ(r.out, std::string("during nice=-15 oom=") + (lowering_allowed ? "-900" : "100") +
                         " io=best-effort: prio 0\n"
                         "0 1830ABN012345 nice=5 oom=100\n" +
                         (lowering_allowed ? "lowering-allowed\n" : ""));
}

}  // namespace
