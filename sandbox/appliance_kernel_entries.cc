// The Appliance's calls on its kernel entries (the entries themselves are served by
// kernel_entries.cc).
#include "sandbox/sandbox_internal.h"

namespace sandbox {

namespace {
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

}  // namespace sandbox
