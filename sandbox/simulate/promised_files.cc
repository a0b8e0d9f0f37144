// The files the update promises on its journalled disks, checked in a crash state
// (promised_files.h).
#include "sandbox/simulate/promised_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox_internal.h"
#include "sandbox/simulate/appliance_paths.h"

namespace simulate {
namespace {

namespace bl = sandbox::blocklog;
namespace vm = sandbox::vm;

constexpr uint64_t kFirstPartition = 1 << 20;  // the first partition of a disk system's disk
// Not what the update stages: the patch it was unpacked from (on the volume's top), and the
// filesystem's own.
bool NotStaged(const std::string &top_name) { return top_name == "lost+found" || top_name == PatchDirOnVolume(); }

int Status(const std::string &cmd) {
    return atoi(sandbox::Shell(cmd + " >/dev/null 2>&1; echo $?").out.c_str());
}

// The filesystem of an image: the image itself, or its partition at offset copied out to work.
std::string Filesystem(const std::string &image, uint64_t offset, const std::string &work) {
    if (offset == 0) return image;
    const std::string part = work + "/partition.img";
    sandbox::ShellRun r = sandbox::Shell("dd if=" + sandbox::ShellWord(image) + " of=" + sandbox::ShellWord(part) +
                                         " bs=64K skip=" + std::to_string(offset / 65536) +
                                         " conv=sparse status=none 2>&1");
    if (r.status != 0) throw std::runtime_error("cannot copy the partition out of " + image + ": " + r.out);
    return part;
}

// The regular files under dir (recursively), as "/dir/name"; top: dir is the top, where what
// is not staged is left out.
void ListFiles(const std::string &image, const std::string &dir, bool top, std::vector<std::string> *out) {
    for (const vm::Ext2Entry &e : vm::Ext2List(image, dir)) {
        if (top && NotStaged(e.name)) continue;
        const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
        if (e.regular) out->push_back(path);
        if (e.directory) ListFiles(image, path, false, out);
    }
}

// "C:100" of the record "C:100:      ".
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == ':')) s.pop_back();
    return s;
}

}  // namespace

bool FilePromise::Promised(const bl::CrashState &state) const {
    if (!from_entry) return false;
    return state.applied >= *from_entry && (state.left_out.empty() || state.left_out.front() >= *from_entry);
}

std::string PromiseText(const FilePromise &p) {
    if (!p.from_entry) return p.what + ": nothing promised (no " + kPromiseRecord + " record)";
    return p.what + " whole from " + kPromiseRecord + " on (the record came after log entry " +
           std::to_string(p.record_entry) + "; promised: every state with the entries up to flush " +
           std::to_string(p.flushes) + ", entry " + std::to_string(*p.from_entry) + ")";
}

std::optional<FilePromise> PromiseOf(const vm::VmRunResult &run, const vm::VmRunDisk &disk,
                                     const bl::BlockLog &log, const std::string &volume_device,
                                     const std::string &system_device, const std::string &work) {
    FilePromise p;
    p.device = disk.device;
    const bool volume = disk.device == volume_device;
    if (!volume && disk.device != system_device && system_device != disk.device + "1") return std::nullopt;
    p.what = volume ? "staged files" : "recover patch";
    if (!volume && disk.device != system_device) p.offset = kFirstPartition;
    const std::string top(volume ? "/" : kRecoverDir);
    const std::string final_fs = Filesystem(disk.after, p.offset, work);
    // The recover patch may be absent (a run that makes none): then nothing is promised there.
    const bool absent = top != "/" && Status("debugfs -R " + sandbox::ShellWord("stat \"" + top + "\"") + " " +
                                             sandbox::ShellWord(final_fs) + " 2>&1 | grep -q 'File not found'") == 0;
    if (!absent) ListFiles(final_fs, top, true, &p.paths);
    p.final = vm::ReadExt2Files(final_fs, p.paths, work);
    if (final_fs != disk.after) (void)unlink(final_fs.c_str());

    const std::string serial = std::filesystem::path(disk.device).filename().string();
    for (const vm::VmProgress &record : run.progress) {
        if (Trim(record.text) != kPromiseRecord) continue;
        auto written = record.written.find(serial);
        if (written == record.written.end()) {
            throw std::runtime_error(disk.device + ": the guest counted no writes at the record " + kPromiseRecord);
        }
        // The first entries that hold as many sectors as the guest had written: the writes it
        // had completed are among them (only writes still in flight may be ordered otherwise),
        // and what it had synced is on the medium from the last flush among them on.
        const uint64_t want = written->second * 512;
        uint64_t bytes = 0;
        size_t end = 0;
        const std::vector<bl::Entry> &entries = log.entries();
        for (; end < entries.size() && bytes < want; ++end) {
            if (!entries[end].discard()) bytes += entries[end].bytes;
        }
        if (bytes < want) {
            throw std::runtime_error(disk.device + ": the guest had written " + std::to_string(want) +
                                     " bytes before " + kPromiseRecord + ", its log holds " + std::to_string(bytes));
        }
        p.record_entry = end;
        p.from_entry = 0;
        for (size_t i = 0; i < end; ++i) {
            if (entries[i].flush()) {
                p.from_entry = i;
                ++p.flushes;
            }
        }
        break;
    }
    return p;
}

PromiseVerdict CheckPromisedFiles(const std::string &image, const FilePromise &p, const std::string &work) {
    PromiseVerdict v;
    const std::string fs = Filesystem(image, p.offset, work);
    struct Remove {
        std::string path;
        bool own;
        ~Remove() {
            if (own) (void)unlink(path.c_str());
        }
    } remove{fs, fs != image};
    // As a mount finds it: the journal replayed, nothing else repaired.
    if (Status("e2fsck -E journal_only -y " + sandbox::ShellWord(fs)) >= 4) {
        v.read = "unreadable";
        v.needs_repair = true;
        return v;
    }
    v.needs_repair = Status("e2fsck -fn " + sandbox::ShellWord(fs)) != 0;
    vm::FileContents files;
    try {
        files = vm::ReadExt2Files(fs, p.paths, work);
    } catch (const std::runtime_error &) {
        v.read = "unreadable";
        return v;
    }
    for (const std::string &path : p.paths) {
        auto want = p.final.find(path);
        auto got = files.find(path);
        if (want == p.final.end() || got == files.end() || want->second != got->second) {
            v.torn += (v.torn.empty() ? "" : ",") + path;
        }
    }
    v.read = v.torn.empty() ? "whole" : "torn";
    return v;
}

}  // namespace simulate
