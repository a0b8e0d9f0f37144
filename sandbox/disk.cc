// Whole disks: partitions that live in one disk image with an MBR partition table, as the
// appliance's system disk has them, and the appliance's partition tool on top of the host's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "sandbox/sandbox_internal.h"

namespace sandbox {
namespace {

constexpr char kHostSfdisk[] = "/sbin/sfdisk";
constexpr uint64_t kMib = 1 << 20;
constexpr uint64_t kSector = 512;
constexpr uint64_t kCopyBlock = 64 * 1024;  // dd's block: zero blocks of it stay holes

// The appliance's partition tool answers "-l -uS -N<n> DISK" with one line: start, size
// (sectors) and type id (hexadecimal) of partition n. This answer is read from the disk's
// partition table by the host's sfdisk; every other call goes to the host's sfdisk as it is.
const char kSfdiskScript[] = R"(#!/bin/sh
# /sbin/sfdisk of the simulated appliance (written by the appliance sandbox).
real=/.orva-sandbox/sfdisk
if [ $# -eq 4 ] && [ "$1" = -l ] && [ "$2" = -uS ]; then
    case "$3" in
    -N[1-9]*)
        n=${3#-N}
        line=$("$real" --dump "$4" | sed -n "s|^$4$n : start= *\([0-9]*\), size= *\([0-9]*\), type=\([0-9a-fA-F]*\).*|\1 \2 \3|p")
        [ -n "$line" ] || exit 1
        echo "$line"
        exit 0
        ;;
    esac
fi
exec "$real" "$@"
)";

}  // namespace

std::string Appliance::State::MakeDisks(std::vector<int> *loops) {
    const std::vector<Disk> &disks = options.disks;
    if (disks.empty()) return "";
    if (access(kHostSfdisk, X_OK) != 0)
        return std::string("host has no ") + kHostSfdisk +
               " (Debian package fdisk): a disk needs it for its partition table";
    std::string e;
    for (const Disk &d : disks) {
        const std::string &disk = d.device;
        std::vector<const Partition *> parts;
        for (const std::string &device : d.partitions) {
            auto it = std::find_if(options.partitions.begin(), options.partitions.end(),
                                   [&](const Partition &p) { return p.device == device; });
            if (it == options.partitions.end())
                return disk + ": no partition " + device + " among the options' partitions";
            parts.push_back(&*it);
        }
        const std::string name = DeviceName(disk);
        if (name.empty() || name.find('/') != std::string::npos)
            return "bad disk device name: " + disk;
        if (parts.size() > 4) return disk + ": more than 4 partitions (an MBR has 4)";
        // Partition n starts where n - 1 ends, the first at 1 MiB.
        std::string table = "label: dos\nunit: sectors\n\n";
        std::vector<std::pair<uint64_t, uint64_t>> places;  // offset, size in bytes
        uint64_t offset = kMib;
        for (size_t i = 0; i < parts.size(); ++i) {
            const Partition &p = *parts[i];
            if (DeviceName(p.device) != name + std::to_string(i + 1))
                return "partition " + std::to_string(i + 1) + " of " + disk + " must be named " +
                       disk + std::to_string(i + 1) + ", not " + p.device;
            const uint64_t size = uint64_t{p.size_mib} * kMib;
            table += "start=" + std::to_string(offset / kSector) +
                     ", size=" + std::to_string(size / kSector) + ", type=83\n";
            places.emplace_back(offset, size);
            offset += size;
        }
        const std::string image = state + "/img/" + name + ".img";
        {
            Fd fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd) return "create " + image + ": " + ErrnoText(errno);
            if (ftruncate(fd.Get(), static_cast<off_t>(offset)) != 0)
                return "size " + image + ": " + ErrnoText(errno);
        }
        const std::string script = state + "/img/" + name + ".sfdisk";
        if (!(e = WriteHostFile(script, table, 0600)).empty()) return e;
        if (!(e = RunHostProgram({"/bin/sh", "-c",
                                  std::string("exec ") + kHostSfdisk +
                                      " -q --no-reread --no-tell-kernel -- \"$0\" < \"$1\"",
                                  image, script}))
                 .empty())
            return e;
        // Each partition's filesystem, made in its own image, into its place.
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string part = state + "/img/" + DeviceName(parts[i]->device) + ".img";
            if (parts[i]->fs != "none" &&
                !(e = RunHostProgram({"/bin/dd", "if=" + part, "of=" + image, "bs=64K",
                                      "seek=" + std::to_string(places[i].first / kCopyBlock),
                                      "conv=sparse,notrunc", "status=none"}))
                     .empty())
                return e;
            unlink(part.c_str());
        }
        int loop = AttachLoop(image, &e);
        if (loop < 0) return e;
        loops->push_back(loop);
        if (!(e = MakeNodes(root, state, name, loop)).empty()) return e;
        for (size_t i = 0; i < parts.size(); ++i) {
            loop = AttachLoop(image, &e, places[i].first, places[i].second);
            if (loop < 0) return e;
            loops->push_back(loop);
            if (!(e = MakeNodes(root, state, DeviceName(parts[i]->device), loop)).empty())
                return e;
        }
    }
    // The appliance's partition tool over the host's.
    std::string sfdisk;
    if (!ReadHostFile(kHostSfdisk, &sfdisk)) return std::string("cannot read ") + kHostSfdisk;
    if (!(e = WriteHostFile(root + kPrivateDir + "/sfdisk", sfdisk, 0755)).empty()) return e;
    return WriteHostFile(root + "/sbin/sfdisk", kSfdiskScript, 0755);
}

}  // namespace sandbox
