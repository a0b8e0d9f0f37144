// High-availability cluster: configuration lookup and status queries.
//
// The appliance may run as one node of a two-node cluster. These queries tell whether the
// cluster runs, whether this node is active and how healthy the pair is. They read marker,
// status and configuration files written by the cluster software and keep no state beyond the
// negative-answer marker "/tmp/.ha.not.running" and the configuration cache "/tmp/.ha.conf".
// Every query answers on failure rather than stopping. Messages go to the system log as
// "[HA-<level>] <source>:<line>: <text>".
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Node-status bits of "/tmp/ha/ha_node_status".
enum {
    HA_NODE_UNCLEAN = 0x02,
    HA_NODE_ONLINE = 0x04,
    HA_NODE_OFFLINE = 0x08,
    HA_NODE_STANDBY = 0x10,
    HA_NODE_ONFAIL = 0x20,
    HA_NODE_PENDING = 0x40,
};

// Node states (HANodeStateGet).
enum {
    HA_NODE_STATE_UNKNOWN = 0,
    HA_NODE_STATE_STANDALONE = 1,
    HA_NODE_STATE_NONE = 2,
    HA_NODE_STATE_ONLINE = 3,
    HA_NODE_STATE_WARNING_ONLINE = 4,
    HA_NODE_STATE_WARNING_OFFLINE = 5,
    HA_NODE_STATE_OFFLINE = 6,
    HA_NODE_STATE_ERROR = 7,
};

// Node kinds (HANodeStateGet): the local node, the remote node, and the first and second
// configured nodes (configuration keys host0 and host1).
enum {
    HA_NODE_LOCAL = 1,
    HA_NODE_REMOTE = 2,
    HA_NODE_HOST0 = 3,
    HA_NODE_HOST1 = 4,
};

// Cluster states (HAClusterStateGet).
enum {
    HA_CLUSTER_ONLINE = 1,
    HA_CLUSTER_WARNING = 2,
    HA_CLUSTER_ERROR = 3,
    HA_CLUSTER_NOT_RUNNING = 4,
    HA_CLUSTER_SINGLE = 5,
};

// Configuration types read by the updater (HAConfGet); see the type table in conf.cc.
enum {
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_COROSYNC_KEY = 12,
    HA_CONF_SN = 13,
    HA_CONF_SN_CUSTOM = 14,
};

// Host-name buffers of HAHostnameGet and of the node names.
enum { HA_HOSTNAME_SIZE = 64 };

// 1 when the cluster is running, else 0. A negative answer is remembered in
// "/tmp/.ha.not.running" until that marker is removed.
[[nodiscard]] int HAIsRunning(void);
// 1 when the cluster is running and this node holds the active role, else 0.
[[nodiscard]] int HAIsActiveRole(void);
// True when both cluster daemons are alive.
[[nodiscard]] bool HAClusterDaemonsAlive(void);
// The node-status bits of the host, 0 when it has no entry or the file cannot be read.
[[nodiscard]] int HANodeStatusRead(const char *szHostname);
// A node state 0 to 7 for the node kind.
[[nodiscard]] int HANodeStateGet(int kind);
// A cluster state 1 to 5.
[[nodiscard]] int HAClusterStateGet(void);
// 1 when the cluster has a passive server, 0 when it runs without one, -1 otherwise.
[[nodiscard]] int HAHasPassiveServer(void);
// Copies the configuration value of the type (types 30 to 40 take an index 0 to 11) into the
// buffer, truncated to its size. 0 or -1.
[[nodiscard]] int HAConfGet(int type, int idx, char *szBuf, int cbBuf);
// The node's host name into a buffer of HA_HOSTNAME_SIZE bytes: 1 with the name, 0 when it is
// empty, -1 on failure.
[[nodiscard]] int HAHostnameGet(char *szHostname);
// The cluster's serial number (kind 0: main serial, other: custom serial). 0 or -1.
[[nodiscard]] int HASerialGet(int kind, char *szSerial, int cbSerial);

#ifdef __cplusplus
}
#endif
