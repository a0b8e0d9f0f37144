// Configuration lookup: the cluster's "ha.conf", with a cache of the values in "/tmp/.ha.conf".
// The shared key (type 12) is a secret: it is read from "ha.conf" only and never copied to /tmp.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/sz_hash.h"
#include "lib/core/sz_list.h"
#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"
#include "lib/ha/ha_log.h"

namespace {

// Keys by configuration type; types 30 to 40 take an index appended in decimal.
constexpr const char *kKeys[] = {
    "drbd_if",
    "drbd_if_origin",
    "drbd_ip0",
    "drbd_ip1",
    "drbd_netmask",
    "drbd_bond_mode_origin",
    "drbd_mtu_origin",
    "host0",
    "host1",
    "ip0",
    "ip1",
    "ping_serv_ip",
    "corosync_key",
    "ha_sn",
    "ha_sn_custom",
    "ha_model",
    "ha_unique",
    "ha_hostname",
    "ha_if_main",
    "ha_gateway",
    "begin_time",
    "is_hybrid",
    "model_group",
    "model0",
    "model1",
    "maxdisks0",
    "maxdisks1",
    "sn0",
    "sn1",
    "lan_num",
    "ha_if",
    "ha_ip",
    "ha_netmask",
    "ha_if_enabled",
    "ha_bond_if",
    "ha_bond_ip",
    "ha_bond_netmask",
    "ha_bond_if_enabled",
    "ha_mac_",
    "mac0_",
    "mac1_",
};
constexpr int kLastPlainType = 29;
constexpr int kLastIndexedType = 40;
constexpr int kLastType = 48;
constexpr int kMaxIndex = 11;
constexpr int kNeverCached = HA_CONF_COROSYNC_KEY;

class ListOwner {
  public:
    ListOwner() : list_(OLIBCSzListAlloc(512)) {}
    ~ListOwner() { OLIBCSzListFree(list_); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    SzList *get() const { return list_; }
    SzList **addr() { return &list_; }

  private:
    SzList *list_;
};

class HashOwner {
  public:
    HashOwner() : hash_(OLIBCSzHashAlloc(512)) {}
    ~HashOwner() { OLIBCSzHashFree(hash_); }
    HashOwner(const HashOwner &) = delete;
    HashOwner &operator=(const HashOwner &) = delete;
    SzHash *get() const { return hash_; }
    SzHash **addr() { return &hash_; }

  private:
    SzHash *hash_;
};

// Reads one key of a key=value file into the work buffer. 0, or -1 when the file cannot be
// read or lacks the key.
int ReadKey(const char *path, const char *key, char *value, size_t size) {
    ListOwner wanted;
    HashOwner hash;
    if (wanted.get() == nullptr || hash.get() == nullptr) {
        OLIBC_ERR_SET(OERR_NOMEM);
        HA_LOG(LOG_ERR, "%s", strerror(ENOMEM));
        return -1;
    }
    if (OLIBCSzListPush(wanted.addr(), key) < 0) {
        HA_LOG(LOG_ERR, "Failed to push key into list");
        return -1;
    }
    if (OLIBCFileGetKeys(path, wanted.get(), hash.addr(), "=") < 0) {
        return -1;
    }
    const char *found = OLIBCSzHashGetValue(hash.get(), key);
    if (found == nullptr) {
        HA_LOG(LOG_ERR, "Failed to get value from hash");
        return -1;
    }
    snprintf(value, size, "%s", found);
    return 0;
}

}  // namespace

extern "C" int HAConfGet(int type, int idx, char *szBuf, int cbBuf) {
    if (szBuf == nullptr || cbBuf <= 0) {
        HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        return -1;
    }
    // Types 41 to 48 are aliases chosen by which configured node this one is; nothing here
    // uses them, so they are refused like unknown types rather than guessed.
    if (type < 0 || type > kLastIndexedType) {
        if (type > kLastType || type < 0) {
            HA_LOG(LOG_ERR, "%s", strerror(EINVAL));
        }
        HA_LOG(LOG_ERR, "Failed to map conf type %d to real conf type", type);
        return -1;
    }
    char key[32];
    int len;
    if (type <= kLastPlainType) {
        len = snprintf(key, sizeof(key), "%s", kKeys[type]);
    } else if (idx >= 0 && idx <= kMaxIndex) {
        len = snprintf(key, sizeof(key), "%s%d", kKeys[type], idx);
    } else {
        len = -1;
    }
    if (len < 0 || (size_t)len >= sizeof(key)) {
        HA_LOG(LOG_ERR, "Failed to get the key of conf type %d, idx %d", type, idx);
        return -1;
    }

    char value[1024] = "";
    const bool cached = type != kNeverCached;
    bool found = false;
    if (cached && OLIBCFileExist(orva_ha::kConfCache) == 1) {
        found = ReadKey(orva_ha::kConfCache, key, value, sizeof(value)) == 0;
    }
    if (!found) {
        if (ReadKey(orva_ha::kConfFile, key, value, sizeof(value)) < 0) {
            return -1;
        }
        if (cached && OLIBCFileSetKeyValue(orva_ha::kConfCache, key, value, nullptr) < 0) {
            HA_LOG(LOG_ERR, "Failed to set key");
        }
    }
    snprintf(szBuf, (size_t)cbBuf, "%s", value);
    return 0;
}
