// The grammar of volume paths: which kind of volume a path names, and the root directory of
// the volume that contains a path.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>

#include "lib/core/error.h"
#include "lib/core/log.h"
#include "lib/storage/volume.h"

namespace {

struct Prefix {
    const char *text;
    int kind;
    bool digits_only;  // the rest, up to the end or the first "/", must be decimal digits
};

// Longer prefixes first: every other one begins with "/volume".
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOL_KIND_X, true},        {"/volumeUSB", VOL_KIND_USB, false},
    {"/volumeSATA", VOL_KIND_SATA, false}, {"/volumeGluster", VOL_KIND_GLUSTER, false},
    {"/volume", VOL_KIND_INTERNAL, true},
};

bool StartsWith(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The decimal number at the start of s as atoi reads it, held to the range of int instead of
// overflowing.
int LeadingNumber(const char *s) {
    const long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int NotSupported(const char *path) {
    ORVA_SYSLOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}

// Writes the formatted root; false when it does not fit (a cut root would name another
// directory).
template <typename... Args>
bool PutRoot(VOL_ROOT *out, int kind, const char *fmt, Args... args) {
    char root[VOL_ROOT_PATH_SIZE];
    const int n = snprintf(root, sizeof root, fmt, args...);
    if (n < 0 || static_cast<size_t>(n) >= sizeof root) return false;
    memcpy(out->szRoot, root, static_cast<size_t>(n) + 1);
    out->kind = kind;
    return true;
}

}  // namespace

extern "C" int volume_path_parse(const char *path, VOL_PATH *out) {
    if (path == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    for (const Prefix &p : kPrefixes) {
        if (!StartsWith(path, p.text)) continue;
        const char *rest = path + strlen(p.text);
        if (p.digits_only) {
            for (const char *c = rest; *c != '\0' && *c != '/'; ++c) {
                if (*c < '0' || *c > '9') return NotSupported(path);
            }
        }
        out->number = LeadingNumber(rest);
        out->kind = p.kind;
        return 1;
    }
    return NotSupported(path);
}

extern "C" int volume_path_root_parse(const char *path, VOL_ROOT *out) {
    if (path == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    int a = 0, b = 0, c = 0;
    // A share name can be as long as the path itself.
    std::string share(strlen(path) + 1, '\0');
    char *name = share.data();
    const bool sata_share = StartsWith(path, "/volumeSATA/satashare");

    if (sscanf(path, "/volume%d.snap_%d/%*s", &a, &b) >= 2) {
        return PutRoot(out, VOL_KIND_INTERNAL, "%s%d.snap_%d", "/volume", a, b) ? 0 : -1;
    }
    if (sscanf(path, "/volume%d/%*s", &a) >= 1) {
        return PutRoot(out, VOL_KIND_INTERNAL, "%s%d", "/volume", a) ? 0 : -1;
    }
    if (sscanf(path, "/volumeGluster%d/%*s", &a) >= 1) {
        return PutRoot(out, VOL_KIND_GLUSTER, "%s%d", "/volumeGluster", a) ? 0 : -1;
    }
    if (sscanf(path, "/volumeX%d/%*s", &a) >= 1) {
        return PutRoot(out, VOL_KIND_X, "%s%d", "/volumeX", a) ? 0 : -1;
    }
    if (sscanf(path, "/volumeUSB%d/usbshare%d-%d/%*s", &a, &b, &c) >= 3) {
        return PutRoot(out, VOL_KIND_USB, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c) ? 0
                                                                                             : -1;
    }
    if (sscanf(path, "/volumeUSB%d/%[^/]*/%*s", &a, name) >= 2 && StartsWith(name, "usbshare")) {
        return PutRoot(out, VOL_KIND_USB, "%s%d/%s", "/volumeUSB", a, name) ? 0 : -1;
    }
    if (sscanf(path, "/volumeSATA%d/satashare%d-%d/%*s", &a, &b, &c) >= 3) {
        return PutRoot(out, VOL_KIND_SATA, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c)
                   ? 0
                   : -1;
    }
    if (sscanf(path, "/volumeSATA%d/%[^/]*/%*s", &a, name) >= 2 && strcmp(name, "satashare") == 0) {
        return PutRoot(out, VOL_KIND_SATA, "%s%d/%s", "/volumeSATA", a, "satashare") ? 0 : -1;
    }
    if (sata_share && sscanf(path, "/volumeSATA/satashare%d-%d/%*s", &a, &b) >= 2) {
        return PutRoot(out, VOL_KIND_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b) ? 0 : -1;
    }
    if (sata_share) {
        return PutRoot(out, VOL_KIND_SATA, "%s/%s", "/volumeSATA", "satashare") ? 0 : -1;
    }
    return -1;
}
