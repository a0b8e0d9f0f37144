// Node and cluster states, derived from the state words that the cluster software writes per
// node into its status file.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <map>
#include <string>

#include "lib/core/owned.h"
#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"
#include "lib/ha/ha_log.h"

namespace {

struct Word {
    const char *text;
    int bit;
};

// Each word is searched for as a substring anywhere after the colon, so one line can set several
// bits; for example "ONLINE STANDBY" gives HA_NODE_ONLINE|HA_NODE_STANDBY.
constexpr Word kWords[] = {
    {"UNCLEAN", HA_NODE_UNCLEAN}, {"ONLINE", HA_NODE_ONLINE}, {"OFFLINE", HA_NODE_OFFLINE},
    {"STANDBY", HA_NODE_STANDBY}, {"ONFAIL", HA_NODE_ONFAIL}, {"PENDING", HA_NODE_PENDING},
};

// The checks run in priority order. ONFAIL beats everything. OFFLINE alone or with UNCLEAN is
// plain offline, while OFFLINE with any other bit is a warning. ONLINE alone is online, while
// ONLINE with, say, STANDBY is a warning. Bits with neither give UNKNOWN, and so does the 0
// returned for a host the file does not list.
int StateOfBits(int bits) {
    if (bits & HA_NODE_ONFAIL) {
        return HA_NODE_STATE_ERROR;
    }
    if ((bits & ~HA_NODE_UNCLEAN) == HA_NODE_OFFLINE) {
        return HA_NODE_STATE_OFFLINE;
    }
    if (bits & HA_NODE_OFFLINE) {
        return HA_NODE_STATE_WARNING_OFFLINE;
    }
    if (bits & HA_NODE_ONLINE) {
        return bits == HA_NODE_ONLINE ? HA_NODE_STATE_ONLINE : HA_NODE_STATE_WARNING_ONLINE;
    }
    return HA_NODE_STATE_UNKNOWN;
}

}  // namespace

// Lines have the form host:words, where the host is everything before the first colon and must
// equal host exactly. Lines without a colon are skipped, and an empty stream or an unlisted host
// yields 0.
int orva_ha::NodeStatusFromStream(FILE *stream, const char *host) {
    // A later line for the same host replaces the earlier one.
    std::map<std::string, int> bits_of;
    char *raw = nullptr;
    size_t capacity = 0;
    ssize_t len;
    // getline reuses and grows one buffer across all lines, so the buffer is freed once after the
    // loop, including when reading stops on an error.
    while ((len = getline(&raw, &capacity, stream)) >= 0) {
        // The line is built with the length from getline so that an embedded NUL byte does not cut
        // it short.
        std::string line(raw, (size_t)len);
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string words = line.substr(colon + 1);
        int bits = 0;
        for (const Word &word : kWords) {
            if (words.find(word.text) != std::string::npos) {
                bits |= word.bit;
            }
        }
        bits_of[line.substr(0, colon)] = bits;
    }
    free(raw);
    auto found = bits_of.find(host);
    return found == bits_of.end() ? 0 : found->second;
}

// Returns the state bits, or 0 on a null name or an unreadable file, which is the same result as
// for an unlisted host.
extern "C" int HANodeStatusRead(const char *szHostname) {
    if (szHostname == nullptr) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return 0;
    }
    orva::UniqueFile file(fopen(orva_ha::kNodeStatusFile, "r"));
    if (!file) {
        HA_LOG(LOG_ERR, "Failed to open /tmp/ha/ha_node_status: %m");
        return 0;
    }
    return orva_ha::NodeStatusFromStream(file.Get(), szHostname);
}

extern "C" int HANodeStateGet(int kind) {
    if (kind == 0) {
        return HA_NODE_STATE_UNKNOWN;
    }
    // With the cluster down, the local node and HOST0 report STANDALONE and every other kind
    // reports NONE, and the status file is not read.
    if (HAIsRunning() == 0 || !HAClusterDaemonsAlive()) {
        return kind == HA_NODE_LOCAL || kind == HA_NODE_HOST0 ? HA_NODE_STATE_STANDALONE
                                                              : HA_NODE_STATE_NONE;
    }
    char local[HA_HOSTNAME_SIZE] = "";
    // A failed lookup leaves local empty and the query continues, so HA_NODE_LOCAL then yields
    // NONE.
    if (HAHostnameGet(local) != 1) {
        HA_LOG(LOG_ERR, "Failed to get host name");
    }
    char host0[HA_HOSTNAME_SIZE] = "";
    char host1[HA_HOSTNAME_SIZE] = "";
    if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof(host0)) < 0) {
        host0[0] = '\0';
    }
    if (HAConfGet(HA_CONF_HOST1, 0, host1, sizeof(host1)) < 0) {
        host1[0] = '\0';
    }
    const char *name = nullptr;
    switch (kind) {
        case HA_NODE_LOCAL:
            name = local;
            break;
        case HA_NODE_REMOTE:
            // The configured node that is not this one.
            name = strcmp(local, host0) == 0 ? host1 : strcmp(local, host1) == 0 ? host0 : "";
            break;
        case HA_NODE_HOST0:
            name = host0;
            break;
        case HA_NODE_HOST1:
            name = host1;
            break;
        default:
            return HA_NODE_STATE_UNKNOWN;
    }
    // An unconfigured host, or a local node that matches neither configured host, ends here
    // without reading the file.
    if (name[0] == '\0') {
        return HA_NODE_STATE_NONE;
    }
    const int bits = HANodeStatusRead(name);
    HA_LOG(LOG_INFO, "node:%d. crmst:0x%x", kind, (unsigned)bits);
    return StateOfBits(bits);
}

extern "C" int HAClusterStateGet(void) {
    if (HAIsRunning() == 0 || !HAClusterDaemonsAlive()) {
        return HA_CLUSTER_NOT_RUNNING;
    }
    const int a = HANodeStateGet(HA_NODE_HOST0);
    const int b = HANodeStateGet(HA_NODE_HOST1);
    // HANodeStateGet repeats the running check, so STANDALONE here means the cluster stopped
    // between that check and the one above.
    if (a == HA_NODE_STATE_STANDALONE || b == HA_NODE_STATE_STANDALONE) {
        return HA_CLUSTER_NOT_RUNNING;
    }
    if (a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_ONLINE) {
        return HA_CLUSTER_ONLINE;
    }
    // Order matters here: the both-ONLINE case is handled above, and ERROR on either node wins
    // over SINGLE. For example, ONLINE with NONE gives SINGLE, and ONLINE with OFFLINE falls
    // through to WARNING.
    if (a == HA_NODE_STATE_ERROR || b == HA_NODE_STATE_ERROR) {
        return HA_CLUSTER_ERROR;
    }
    if ((a == HA_NODE_STATE_NONE && b == HA_NODE_STATE_ONLINE) ||
        (a == HA_NODE_STATE_ONLINE && b == HA_NODE_STATE_NONE)) {
        return HA_CLUSTER_SINGLE;
    }
    return HA_CLUSTER_WARNING;
}

// ONLINE and WARNING give 1, SINGLE gives 0, and NOT_RUNNING, ERROR or any other state gives -1.
extern "C" int HAHasPassiveServer(void) {
    switch (HAClusterStateGet()) {
        case HA_CLUSTER_ONLINE:
        case HA_CLUSTER_WARNING:
            return 1;
        case HA_CLUSTER_SINGLE:
            return 0;
        default:
            return -1;
    }
}
