// The HA status queries on the appliance sandbox: the cluster daemons are real processes of the
// sandbox with real pid files, the host name comes from its UTS namespace. This test binary is
// copied into the sandbox and started there again with ORVA_HA_SANDBOX_ACTION set; it then
// performs that one action, prints the result and exits before any test runs.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ha/ha.h"
#include "tests/sandbox/sandbox.h"

namespace {

constexpr char kActionEnv[] = "ORVA_HA_SANDBOX_ACTION";

// "state": cluster state, passive server, states of host0 and host1; "hostname": the result
// and the name.
const bool kInsideSandbox = [] {
    const char *action = getenv(kActionEnv);
    if (action == nullptr) return false;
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
        _exit(2);
    }
    fflush(stdout);
    _exit(0);
}();

constexpr char kSelf[] = "/root/orva_ha_tests";

class HASandbox : public ::testing::Test {
  protected:
    void Start(sandbox::Options options = {}) {
        try {
            box_ = std::make_unique<sandbox::Appliance>(std::move(options));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        box_->CopyIn(self, kSelf);
        box_->WriteFile("/etc.defaults/orvainfo.conf", "support_ha=\"yes\"\n");
        box_->WriteFile("/etc/orvainfo.conf", "runha=\"yes\"\n");
        box_->Mkdir("/run/orvasdk/lock");
    }

    // Runs the action with the daemons named in `daemons` ("corosync", "pacemaker") alive as
    // processes of the same run.
    std::string Act(const char *action, const std::vector<std::string> &daemons) {
        box_->SetEnv(kActionEnv, action);
        std::string script;
        for (const std::string &d : daemons) {
            script += "sleep 30 & echo $! > /var/run/" + d + ".pid; ";
        }
        script += std::string("exec ") + kSelf;
        sandbox::RunResult r = box_->Run({"/bin/sh", "-c", script}, std::chrono::seconds(30));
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
    // run): the lookup waits on it while the script looks at the process's priorities (raised
    // before the lookup starts), then gets the serial.
    const std::string script =
        std::string(
            "mount -t tmpfs tmpfs /proc/sys/kernel || exit 8\n"
            "mkfifo /proc/sys/kernel/orva_serial || exit 9\n"
            "( exec -a orvascgi_ORVA.Storage.CGI.test ") +
        kSelf +
        " ) &\n"
        "pid=$!\n"
        "for i in $(seq 100); do\n"
        "  [ \"$(cut -d' ' -f19 /proc/$pid/stat 2>/dev/null)\" = -15 ] && break\n"
        "  sleep 0.05\n"
        "done\n"
        "echo \"during nice=$(cut -d' ' -f19 /proc/$pid/stat) oom=$(cat /proc/$pid/oom_score_adj)"
        " io=$(ionice -p $pid)\"\n"
        "echo 1830ABN012345 > /proc/sys/kernel/orva_serial\n"
        "wait $pid\n"
        // Some kernels refuse to lower the adjustment at all; then it cannot change here.
        "if sh -c 'echo -900 > /proc/self/oom_score_adj' 2>/dev/null; then\n"
        "  echo lowering-allowed\n"
        "fi\n";

    box_->SetEnv(kActionEnv, "serial");
    sandbox::RunResult r = box_->Run({"/bin/bash", "-c", script}, std::chrono::seconds(20));
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const bool lowering = r.out.find("lowering-allowed\n") != std::string::npos;
    EXPECT_EQ(r.out, std::string("during nice=-15 oom=") + (lowering ? "-900" : "100") +
                         " io=best-effort: prio 0\n"
                         "0 1830ABN012345 nice=5 oom=100\n" +
                         (lowering ? "lowering-allowed\n" : ""));
}

}  // namespace
