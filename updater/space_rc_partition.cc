// The partition tool's answer about one partition: start, size and type id.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "updater/space.h"
#include "updater/space_internal.h"

namespace {

constexpr char kSfdisk[] = "/sbin/sfdisk";

}  // namespace

// The fields are collected locally and copied out only after all three parse, so a -1 leaves the
// outputs untouched. For example, "2048 4980480 fd\n" gives 2048, 4980480 and 0xfd (253).
extern "C" int space_sfdisk_line_parse(const char *line, int64_t *start, int64_t *size,
                                       int64_t *type_id) {
    if (line == nullptr || start == nullptr || size == nullptr || type_id == nullptr) return -1;
    int64_t fields[3] = {};
    const char *p = line;
    for (int i = 0; i < 3; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        // Only the third field, the type id, is hexadecimal, in either case; a sign is refused.
        const int base = i == 2 ? 16 : 10;
        const char *begin = p;
        uint64_t value = 0;
        for (;; ++p) {
            int digit = -1;
            if (*p >= '0' && *p <= '9')
                digit = *p - '0';
            else if (base == 16 && *p >= 'a' && *p <= 'f')
                digit = *p - 'a' + 10;
            else if (base == 16 && *p >= 'A' && *p <= 'F')
                digit = *p - 'A' + 10;
            if (digit < 0) break;
            // value * base + digit stays within INT64_MAX exactly when value <= (INT64_MAX -
            // digit) / base, tested before multiplying, so every accepted field is non-negative.
            // For example, at the last digit of 8000000000000000, value 0x800000000000000 exceeds
            // 0x7ffffffffffffff and parsing fails.
            if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(digit)) /
                            static_cast<uint64_t>(base)) {
                return -1;  // does not fit: not a sector count the disk can have
            }
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        }
        // A field ends at a blank or the end of the line; anything else is not a number.
        if (p == begin) return -1;
        // So "12x" and "8g" fail, while a blank after the third field lets further columns follow.
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\0') return -1;
        fields[i] = static_cast<int64_t>(value);
    }
    *start = fields[0];
    *size = fields[1];
    *type_id = fields[2];
    return 0;
}

extern "C" int64_t RCPartitionConfigs(int partition, const char *disk, int64_t *start,
                                      int64_t *type_id) {
    if (partition <= 0 || disk == nullptr || start == nullptr || type_id == nullptr) return -1;
    // "/dev/sda" and "sda" both name /dev/sda.
    if (strncmp(disk, "/dev/", 5) == 0) disk += 5;
    char option[32];
    snprintf(option, sizeof option, "-N%d", partition);
    const std::string device = std::string("/dev/") + disk;

    std::unique_ptr<FILE, orva::Releaser<OLIBCPclose>> out(
        OLIBCPopen(kSfdisk, "r", "-l", "-uS", option, device.c_str(), nullptr));
    if (!out) return -1;
    char line[256];
    // Only the first output line is read, and no output at all is a failure.
    if (OLIBCProcFgets(line, sizeof line, out.get()) == nullptr) return -1;
    int64_t first = 0, size = 0, id = 0;
    if (space_sfdisk_line_parse(line, &first, &size, &id) != 0) return -1;
    *start = first;
    *type_id = id;
    // The parser never yields a negative size, so a result below zero always means failure.
    return size;
}
