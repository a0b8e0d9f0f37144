// A test tool, not part of the program: calls one volume or space-check routine named on its
// command line and prints what it returned as "name=value" lines, so that routines bound to
// the appliance's fixed paths and devices can run inside the appliance sandbox.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "lib/core/error.h"
#include "lib/storage/volume.h"
#include "updater/space.h"

namespace {

using Args = std::vector<std::string>;

// Prints the forms the probe accepts and returns 2. Run also returns this for any unknown command
// or wrong argument count.
int Usage() {
    fprintf(stderr,
            "usage: space-probe table | info FIRST FLAGS | all FIRST WHICH FLAGS | attr PATH |\n"
            "  gluster PATH | rcpart N DISK | resizable SECTORS | syspart KB |\n"
            "  checkpkg NETINSTALL PATCHDIR | decompress VOLUME EXTRACT PACKAGE INDEXDB HDPACK |\n"
            "  names DIR CAPACITY | estimate DIR FREEBYTES\n");
    return 2;
}

// Base 0 lets arguments be written as decimal, 0x hex or leading-zero octal; text with no digits
// yields 0.
long long Num(const std::string &s) { return strtoll(s.c_str(), nullptr, 0); }

// Walks the linked list through next. The mount path comes first and the fields are '|'-separated,
// so tests can cut the path at the first '|'.
void PrintVolumes(const VOL_INFO *list) {
    for (; list != nullptr; list = list->next) {
        printf(
            "vol=%s|number:%d|kind:%d|cnr:%u|fs:%d|dev:%s|mounted:%d|writable:%d|avail:%llu|"
            "total:%llu\n",
            list->szMountPath, list->number, list->kind, list->container, list->fs_type,
            list->szDevPath, list->mounted, list->writable,
            static_cast<unsigned long long>(list->ullAvailBytes),
            static_cast<unsigned long long>(list->ullTotalBytes));
    }
}

int Run(const Args &a) {
    const std::string &cmd = a[0];
    if (cmd == "table" && a.size() == 1) {
        VOL_TAB *rows = nullptr;
        // The row list is printed even when the call fails, then freed.
        printf("ret=%d\n", volume_table_enum(&rows, nullptr));
        for (const VOL_TAB *r = rows; r != nullptr; r = r->next) {
            printf("row=%s|%s|%u|%u|%u|%u\n", r->szDevPath, r->szMountPath, r->status, r->task,
                   r->container, r->location);
        }
        volume_table_free(rows);
        return 0;
    }
    if (cmd == "info" && a.size() == 3) {
        VOL_INFO *list =
            volume_mount_vol_info_enum(static_cast<int>(Num(a[1])), static_cast<int>(Num(a[2])));
        // The library error code is printed as four hex digits, so "0x0000" means no error.
        printf("err=0x%04X\n", OLIBCErrGet());
        PrintVolumes(list);
        volume_info_list_free(list);
        return 0;
    }
    if (cmd == "all" && a.size() == 4) {
        VOL_INFO *list = volume_mount_vol_all_enum(
            static_cast<int>(Num(a[1])), static_cast<int>(Num(a[2])), static_cast<int>(Num(a[3])));
        PrintVolumes(list);
        volume_info_list_free(list);
        return 0;
    }
    if (cmd == "attr" && a.size() == 2) {
        // -99 shows whether the call wrote the attribute at all.
        int attr = -99;
        printf("ret=%d\n", volume_attribute_get(a[1].c_str(), &attr));
        printf("attr=%d\n", attr);
        return 0;
    }
    if (cmd == "gluster" && a.size() == 2) {
        printf("ret=%d\n", volume_is_used_by_glusterfs(a[1].c_str()));
        return 0;
    }
    if (cmd == "rcpart" && a.size() == 3) {
        // -99 marks outputs the call left untouched. id is printed in hex, so an untouched id
        // prints as the hex form of -99.
        int64_t start = -99, id = -99;
        const int64_t size =
            RCPartitionConfigs(static_cast<int>(Num(a[1])), a[2].c_str(), &start, &id);
        printf("ret=%lld\nstart=%lld\nid=%llx\n", static_cast<long long>(size),
               static_cast<long long>(start), static_cast<unsigned long long>(id));
        return 0;
    }
    if (cmd == "resizable" && a.size() == 2) {
        printf("ret=%d\n", UPDTIsSystemPartitionResizable(Num(a[1])));
        return 0;
    }
    if (cmd == "syspart" && a.size() == 2) {
        printf("ret=%d\n", UPDTCheckSystemPartitionSize(Num(a[1])));
        return 0;
    }
    if (cmd == "checkpkg" && a.size() == 3) {
        // The check reads the globals NetworkInstall and PatchDir, so both must be set before the
        // call.
        NetworkInstall = static_cast<int>(Num(a[1]));
        snprintf(PatchDir, sizeof PatchDir, "%s", a[2].c_str());
        PatchVersionInfo patch;
        printf("ret=%d\n", CheckPackageSize(NetworkInstall, &patch));
        printf("extract=%lld\n", static_cast<long long>(patch.extract_size_kb));
        return 0;
    }
    if (cmd == "decompress" && a.size() == 6) {
        // The decompress check measures the global VolumePath, so it is set first; the patch
        // record is zeroed so that unset sizes count as 0.
        snprintf(VolumePath, sizeof VolumePath, "%s", a[1].c_str());
        PatchVersionInfo patch = {};
        patch.extract_size_kb = Num(a[2]);
        patch.package_extract_size_kb = Num(a[3]);
        patch.indexdb_extract_size_kb = Num(a[4]);
        patch.hdpack_extract_size_kb = Num(a[5]);
        printf("ret=%d\n", UPDTShouldDecompress(&patch));
        return 0;
    }
    if (cmd == "names" && a.size() == 3) {
        char rows[40][UPDT_PATH_ROW_SIZE];
        int count = -1;
        const int capacity = static_cast<int>(Num(a[2]));
        if (capacity > static_cast<int>(sizeof rows)) return Usage();
        printf("ret=%d\n", UPDTGetPatchFileNames(a[1].c_str(), rows, capacity, &count));
        for (int i = 0; i < count; ++i) printf("name=%s\n", rows[i]);
        return 0;
    }
    if (cmd == "estimate" && a.size() == 3) {
        // The estimate returns nothing, so the result is only what it logs. ret=0 just confirms
        // that it ran.
        UPDTMigrationBackupEstimate(a[1].c_str(), static_cast<uint64_t>(Num(a[2])));
        printf("ret=0\n");
        return 0;
    }
    return Usage();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage();
    // argv[0] is dropped, so Run sees the command at a[0]; the argc check above guarantees at
    // least one entry.
    const int rc = Run(Args(argv + 1, argv + argc));
    // Flushes the "name=value" lines before the exit status is returned.
    fflush(stdout);
    return rc;
}
