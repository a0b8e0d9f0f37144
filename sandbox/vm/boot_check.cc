// Booting a boot partition's own kernel and RAM disk, and reading partition states in a guest
// (see boot_check.h).
#include "sandbox/vm/boot_check.h"

#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox_internal.h"

namespace sandbox::vm {
namespace {

// Where LooksLikeKernel expects the four bytes "HdrS".
constexpr size_t kSetupSignatureAt = 0x202;  // "HdrS" in the x86 boot protocol's setup header
// Prefixes the guest script prints. ReadGuestConsole finds them anywhere in a line, so other
// console output on the same line does not hide them.
constexpr char kGuestFile[] = "orva-guest-file ";
constexpr char kGuestUnmounted[] = "orva-guest-unmounted ";
// Disk i of a batch carries the serial "orvastate<i>", and the script mounts it as
// /dev/orvastate<i>.
constexpr char kStateSerial[] = "orvastate";
// Disks a machine takes: q35's root bus has room for about thirty devices.
constexpr size_t kDisksPerMachine = 24;
// A kernel that unpacks prints its first lines within a few seconds even under TCG on a loaded
// machine (3 s here with the load at 7); one that does not halts in its decompressor without a
// word. Until a boot has printed, the wait is long; after, a few times the slowest start seen.
constexpr std::chrono::seconds kSilentLimit{30};
// Lower bound of the adaptive limit. If the slowest first output is 1 s, four times that is 4 s,
// so 8 s applies.
constexpr std::chrono::seconds kSilentLimitAtLeast{8};
// If the slowest first output is 3 s, the silent limit becomes max(8 s, 12 s) = 12 s.
constexpr int kSilentFactor = 4;

// Accepts ASCII letters, digits and ".-_+". The '\0' test stops strchr from matching the
// terminator of its own string.
bool TokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr(".-_+", c) != nullptr);
}

// The lines of a console, without the serial line's carriage returns.
std::vector<std::string> ConsoleLines(const std::string &console) {
    // A trailing newline adds no empty last line; "a\n\nb" gives "a", "" and "b".
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < console.size()) {
        size_t end = console.find('\n', start);
        if (end == std::string::npos) end = console.size();
        std::string line = console.substr(start, end - start);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string ReadOrThrow(const std::string &path) {
    std::string content;
    if (!ReadHostFile(path, &content)) throw std::runtime_error("cannot read " + path);
    return content;
}

void WriteOrThrow(const std::string &path, const std::string &content) {
    std::string e = WriteHostFile(path, content, 0644);
    if (!e.empty()) throw std::runtime_error(e);
}

}  // namespace

// Returns a boot partition's two files: the kernel image as "zImage", and as "rd.gz" a gzipped RAM
// disk whose /init echoes the boot marker and token, then powers off. Limiting the token's
// characters keeps it intact inside the single-quoted echo and lets ReadBootConsole read it back
// whole.
std::map<std::string, std::string> BootableImages(const Kernel &kernel, const std::string &token) {
    if (token.empty() || !std::all_of(token.begin(), token.end(), TokenChar)) {
        throw std::runtime_error("boot marker token \"" + token + "\": letters, digits and .-_+ only");
    }
    Initramfs archive;
    archive.AddHostFile("/bin/busybox", kHostBusybox);
    archive.AddFile("/init",
                    std::string("#!/bin/busybox sh\n"
                                "/bin/busybox echo '") + kBootMarker + token + "'\n"
                                "/bin/busybox poweroff -f\n",
                    0755);
    HostTempDir work("orva-bootable");
    const std::string cpio = work.path() + "/rd";
    WriteOrThrow(cpio, archive.Bytes());
    // gzip -n leaves out the name and time, so the same token gives the same rd.gz bytes and
    // therefore the same Boot cache key.
    ShellRun gz = Shell("gzip -9 -n " + ShellWord(cpio));
    if (gz.status != 0) throw std::runtime_error("gzip failed: " + gz.out);
    return {{"zImage", ReadOrThrow(kernel.image)}, {"rd.gz", ReadOrThrow(cpio + ".gz")}};
}

// Needs at least one byte past the four signature bytes at 0x202.
bool LooksLikeKernel(const std::string &image) {
    return image.size() > kSetupSignatureAt + 4 && image.compare(kSetupSignatureAt, 4, "HdrS") == 0;
}

// Lowercase hex, high nibble first, two characters per byte: 64 characters for a SHA-256 digest.
std::string Sha256Hex(const std::string &data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

BootChecker::BootChecker(Kernel kernel, std::string work, std::chrono::milliseconds limit)
    : kernel_(std::move(kernel)), work_(std::move(work)), limit_(limit) {}

// If either file is missing, returns a reason without starting a machine. Otherwise results are
// cached by both files' digests, so each pair boots once per BootChecker. Each new boot writes
// both files into work_, runs one VM and removes the files again.
BootOutcome BootChecker::Boot(const std::optional<std::string> &zimage,
                              const std::optional<std::string> &rd) {
    BootOutcome outcome;
    if (!zimage || !rd) {
        outcome.why = std::string("no ") + (!zimage ? "/zImage" : "/rd.gz") + " to boot";
        return outcome;
    }
    // Each digest is 64 characters long, so joining the two cannot make two different pairs
    // collide.
    const std::string key = Sha256Hex(*zimage) + Sha256Hex(*rd);
    auto seen = seen_.find(key);
    if (seen != seen_.end()) return seen->second;
    VmBoot boot;
    boot.kernel = work_ + "/boot.zImage";
    boot.initrd = work_ + "/boot.rd.gz";
    // Not quiet: a kernel that unpacks says so at once, and the silent limit tells the rest.
    boot.append = "console=ttyS0 panic=-1";
    // The limit is 30 s until some boot has printed. After that it is four times the slowest first
    // output seen so far, but never under 8 s.
    boot.silent_limit = slowest_first_output_.count() == 0
                            ? std::chrono::milliseconds(kSilentLimit)
                            : std::max<std::chrono::milliseconds>(kSilentLimitAtLeast,
                                                                  kSilentFactor * slowest_first_output_);
    WriteOrThrow(boot.kernel, *zimage);
    WriteOrThrow(boot.initrd, *rd);
    const VmResult r = RunVm(boot, {}, limit_, work_);
    ++machines_;
    // Updated on every boot, including failed ones, so the next boot's silent limit covers the
    // slowest start seen.
    slowest_first_output_ = std::max(slowest_first_output_, r.first_output);
    outcome.seconds = static_cast<double>(r.elapsed.count()) / 1000;
    seconds_ += outcome.seconds;
    const BootConsole printed = ReadBootConsole(r.console);
    outcome.token = printed.token;
    outcome.booted = !printed.token.empty();
    const std::string &panic = printed.panic;
    if (!outcome.booted) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
        // The first matching reason wins: a silent kernel, then a timeout, then the first panic
        // line, then an empty console, and otherwise a console without a marker.
        outcome.why = r.silent      ? std::string("the kernel printed nothing in ") + seconds
                      : r.timed_out ? std::string("no marker in ") + seconds
                      : !panic.empty() ? panic
                      : r.console.empty() ? std::string("the machine stopped without a word")
                                          : std::string("the machine stopped without a marker");
    }
    (void)unlink(boot.kernel.c_str());
    (void)unlink(boot.initrd.c_str());
    // Failed boots are cached too, so the same pair is never booted twice.
    seen_[key] = outcome;
    return outcome;
}

// A name missing from ReadExt2Files' result is default-constructed by operator[], which Boot
// treats as an absent file.
BootOutcome BootChecker::BootPartition(const std::string &image) {
    FileContents files = ReadExt2Files(image, {"/zImage", "/rd.gz"}, work_);
    return Boot(files["/zImage"], files["/rd.gz"]);
}

// The new token is compared first, so if both tokens are equal the verdict is "new". A kernel that
// printed any other token gets "neither".
std::string BootVerdict(const BootOutcome &outcome, const std::string &old_token,
                        const std::string &new_token) {
    if (!outcome.booted) return "neither";
    if (outcome.token == new_token) return "new";
    if (outcome.token == old_token) return "old";
    return "neither";
}

// Reads the images in batches of up to kDisksPerMachine, one VM per batch, and stores each result
// at the image's own index. For example, 50 images take batches of 24, 24 and 2. Each VM's time
// limit is 120 s plus 5 s per disk, which is 240 s for a full batch.
std::vector<GuestRead> GuestReadStates(const Kernel &kernel, const std::vector<std::string> &images,
                                       const std::string &work, size_t *machines) {
    std::vector<GuestRead> reads(images.size());
    for (size_t first = 0; first < images.size(); first += kDisksPerMachine) {
        const size_t count = std::min(kDisksPerMachine, images.size() - first);
        std::vector<VmDisk> disks;
        for (size_t i = 0; i < count; ++i) {
            disks.push_back({kStateSerial + std::to_string(i), images[first + i], ""});
        }
        // Each state mounted read-only by the guest kernel's own ext2 driver; each regular file
        // of its root with its digest, "?" when the guest cannot read it.
        const std::string script =
            "i=0\n"
            "while [ $i -lt " + std::to_string(count) + " ]; do\n"
            "  mkdir -p /mnt/$i\n"
            "  if err=$(mount -t ext2 -o ro /dev/" + kStateSerial + "$i /mnt/$i 2>&1); then\n"
            "    echo \"" + kGuestFile + "$i\"\n"
            "    for f in /mnt/$i/* /mnt/$i/.[!.]* /mnt/$i/..?*; do\n"
            "      [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue\n"
            "      d=$(sha256sum < \"$f\" 2>/dev/null) || d='?'\n"
            "      echo \"" + kGuestFile + "$i ${f#/mnt/$i} ${d%% *}\"\n"
            "    done\n"
            "    umount /mnt/$i\n"
            "  else\n"
            "    echo \"" + kGuestUnmounted + "$i $(printf '%s' \"$err\" | tr '\\n' ' ')\"\n"
            "  fi\n"
            "  i=$((i + 1))\n"
            "done\n";
        VmBoot boot;
        boot.kernel = kernel.image;
        boot.initrd = work + "/initramfs.cpio";
        boot.read_only_disks = true;
        // The script's globs *, .[!.]* and ..?* cover names with leading dots, though not . and
        // ... Symbolic links and non-regular files are skipped, and ${d%% *} keeps only the digest
        // from sha256sum's output.
        WriteOrThrow(boot.initrd, BaseInitramfs(kernel, script).Bytes());
        const VmResult r = RunVm(boot, disks, std::chrono::seconds(120 + 5 * count), work);
        // machines may be null when the caller does not count VMs.
        if (machines) ++*machines;
        // Any nonzero status throws with the console attached, so no batch's reads are returned.
        if (r.status != 0) {
            throw std::runtime_error("the guest reading the states failed (status " +
                                     std::to_string(r.status) + "): " + r.console);
        }
        std::vector<GuestRead> batch = ReadGuestConsole(r.console, count);
        for (size_t i = 0; i < count; ++i) reads[first + i] = std::move(batch[i]);
    }
    return reads;
}

// Keeps the token after the first marker seen; the token runs up to the first character TokenChar
// rejects. Keeps the first line containing "Kernel panic", starting from that phrase.
BootConsole ReadBootConsole(const std::string &console) {
    BootConsole out;
    for (const std::string &line : ConsoleLines(console)) {
        const size_t at = line.find(kBootMarker);
        if (at != std::string::npos && out.token.empty()) {
            size_t end = at + sizeof kBootMarker - 1;
            while (end < line.size() && TokenChar(line[end])) ++end;
            out.token = line.substr(at + sizeof kBootMarker - 1, end - at - (sizeof kBootMarker - 1));
        }
        const size_t panic = line.find("Kernel panic");
        if (out.panic.empty() && panic != std::string::npos) out.panic = line.substr(panic);
    }
    return out;
}

// A file line's name lies between its first and last spaces, so a name may itself contain spaces.
// Lines whose index is not below count are ignored.
std::vector<GuestRead> ReadGuestConsole(const std::string &console, size_t count) {
    std::vector<GuestRead> reads(count);
    for (const std::string &line : ConsoleLines(console)) {
        size_t at = line.find(kGuestFile);
        if (at != std::string::npos) {
            // "<index>" once the state is mounted, then "<index> /<name> <digest>" a file.
            const std::string rest = line.substr(at + sizeof kGuestFile - 1);
            const size_t index = static_cast<size_t>(strtoul(rest.c_str(), nullptr, 10));
            if (index >= count) continue;
            GuestRead &g = reads[index];
            g.mounted = true;
            const size_t name = rest.find(' '), digest = rest.rfind(' ');
            // Needs a non-empty name and a non-empty digest: "3 /zImage ab12" stores "/zImage" ->
            // "ab12" for state 3, while a bare "3" only marks it mounted.
            if (name != std::string::npos && digest > name + 1 && digest + 1 < rest.size()) {
                g.sha256[rest.substr(name + 1, digest - name - 1)] = rest.substr(digest + 1);
            }
            continue;
        }
        at = line.find(kGuestUnmounted);
        if (at != std::string::npos) {
            const std::string rest = line.substr(at + sizeof kGuestUnmounted - 1);
            const size_t index = static_cast<size_t>(strtoul(rest.c_str(), nullptr, 10));
            if (index >= count) continue;
            const size_t space = rest.find(' ');
            reads[index].mounted = false;
            // The error is the text after the index, with the script's newlines already turned
            // into spaces, or "mount failed" when nothing follows.
            reads[index].error = space == std::string::npos ? "mount failed" : rest.substr(space + 1);
        }
    }
    return reads;
}

std::map<std::string, std::string> Digests(const FileContents &files) {
    std::map<std::string, std::string> out;
    // "?" stands for an unreadable host file, the same mark the guest script prints, so two
    // unreadable copies compare equal.
    for (const auto &[name, content] : files) out[name] = content ? Sha256Hex(*content) : "?";
    return out;
}

// An empty result means the guest and host agree. A name on only one side shows as "absent" there.
// Digests are cut to 12 characters, and differences are listed in name order, joined by ", ".
std::string CompareReads(const GuestRead &guest, const std::map<std::string, std::string> &host) {
    if (!guest.mounted) return "the guest cannot mount it: " + guest.error;
    std::map<std::string, std::pair<std::string, std::string>> both;  // name -> guest, host
    for (const auto &[name, digest] : guest.sha256) both[name].first = digest;
    for (const auto &[name, digest] : host) both[name].second = digest;
    std::string diff;
    for (const auto &[name, d] : both) {
        if (d.first == d.second) continue;
        auto text = [](const std::string &digest) {
            return digest.empty() ? std::string("absent") : digest.substr(0, 12);
        };
        diff += (diff.empty() ? "" : ", ") + name + " guest " + text(d.first) + " host " + text(d.second);
    }
    return diff;
}

}  // namespace sandbox::vm
