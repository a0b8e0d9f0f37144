// The Appliance's calls on its kernel entries (the entries themselves are served by
// kernel_entries.cc).
#include "sandbox/sandbox_internal.h"

namespace sandbox {

namespace {
// Keeps a kernel entry name to one plain path component: empty, ".", ".." and any name with a
// slash, such as "a/b", throw before the kernel store is reached; every per-name call below checks
// first.
void CheckEntryName(const std::string &name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        Throw("bad kernel entry name: \"" + name + "\"");
}
}  // namespace

void Appliance::SetKernelEntry(const std::string &name, const std::string &value) {
    CheckEntryName(name);
    s_->kernel->Set(name, value);
}

std::string Appliance::KernelEntry(const std::string &name) const {
    CheckEntryName(name);
    std::optional<std::string> v = s_->kernel->Get(name);
    // A missing entry is an error here rather than an empty string, so an entry set to "" stays
    // distinct from an absent one.
    if (!v) Throw("no kernel entry " + name);
    return *v;
}

void Appliance::RemoveKernelEntry(const std::string &name) {
    CheckEntryName(name);
    s_->kernel->Remove(name);
}

std::vector<std::string> Appliance::KernelEntryWrites(const std::string &name) const {
    CheckEntryName(name);
    return s_->kernel->Writes(name);
}

std::vector<std::string> Appliance::KernelEntryNames() const { return s_->kernel->Names(); }

// Both sides go through DeviceName, so two spellings of one device compare equal; a configured
// partition that also sits in a disk's partition list has no image of its own and throws, while a
// standalone partition or disk maps to state/img/<name>.img.
std::string Appliance::DeviceImage(const std::string &device) const {
    const std::string name = DeviceName(device);
    for (const Partition &p : s_->options.partitions) {
        if (DeviceName(p.device) != name) continue;
        for (const Disk &d : s_->options.disks) {
            for (const std::string &part : d.partitions) {
                if (DeviceName(part) == name) Throw(device + " is a partition of the disk " + d.device);
            }
        }
        return s_->Outside(s_->state + "/img/" + name + ".img");
    }
    for (const Disk &d : s_->options.disks) {
        if (DeviceName(d.device) == name) return s_->Outside(s_->state + "/img/" + name + ".img");
    }
    Throw("no partition or disk " + device);
}

std::string Appliance::ChangedFiles() const { return s_->Outside(s_->state + "/upper"); }

}  // namespace sandbox
