// BIOS update with the flash tool that comes with the patch. The tool reaches physical memory
// through a kernel module of its own, which is loaded for the flash and removed afterwards.
// Names without a directory are files of the patch, which is the working directory.
#include "boot/bios.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/cmd.h"
#include "boot/firmware_text.h"
#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/shell_quote.h"
#include "lib/storage/sysinfo.h"

namespace {

constexpr char kBiosImage[] = "bios.ROM";
constexpr char kFlashConfig[] = "platform.ini";
constexpr char kFlashTool[] = "H2OFFT-Lx64";
constexpr char kModuleDir[] = "/lib/modules";
constexpr char kModuleFile[] = "phy_alloc_0803_x64.ko";
constexpr char kModuleName[] = "phy_alloc";
constexpr char kBiosVersionFile[] = "/sys/class/dmi/id/bios_version";

// One model on one kernel release ships without the module; the patch brings a build of it.
constexpr char kPrebuiltModuleFile[] = "phy_alloc_0803_x64_3_10_35.ko";
constexpr char kPrebuiltKernelRelease[] = "3.10.35";
constexpr char kPrebuiltModel[] = "NX7S+";
// The model whose BIOS versions 1 to 15 need no update.
constexpr char kCurrentBiosModel[] = "NX2S+";
constexpr int kCurrentBiosMin = 1;
constexpr int kCurrentBiosMax = 15;

struct Node {
    const char *path;
    unsigned major, minor;
};
constexpr Node kMemNode = {"/dev/mem", 1, 1};
constexpr Node kModuleNode = {"/dev/phy_alloc", 231, 0};
constexpr mode_t kNodeMode = 0640;

// The flash tool's exit code 4 reports success too; any other bit set is a failure.
constexpr int kFlashAcceptedBits = 4;

// The module is taken out on every way out of the update, whether or not it was loaded.
class ModuleRemoval {
  public:
    ModuleRemoval() = default;
    ~ModuleRemoval() { (void)OLIBCExec("/sbin/rmmod", kModuleName, nullptr); }
    ModuleRemoval(const ModuleRemoval &) = delete;
    ModuleRemoval &operator=(const ModuleRemoval &) = delete;
};

bool Exists(const char *path) { return OLIBCFileExist(path) == 1; }

// Creates the character device node; one that exists already is accepted as it is.
bool MakeNode(const Node &node) {
    if (mknod(node.path, S_IFCHR | kNodeMode, makedev(node.major, node.minor)) == 0) return true;
    if (errno == EEXIST) return true;
    ORVA_LOG_ERR("fail to mknod %s, errno=%d", node.path, errno);
    return false;
}

// Puts the patch's build of the module where insmod looks for it. False when it cannot.
bool CopyPrebuiltModule(const char *installed) {
    char cwd[PATH_MAX];
    std::string prebuilt = kPrebuiltModuleFile;
    // The copy runs from "/", so the patch's file needs its full path.
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        prebuilt = std::string(cwd) + "/" + kPrebuiltModuleFile;
        if (OLIBCExec("/bin/cp", prebuilt.c_str(), installed, nullptr) == 0) return true;
    }
    ORVA_LOG_ERR("driver \"%s\" module copy fail", prebuilt.c_str());
    return false;
}

// Runs the flash command from the patch directory. 0 or -1 (error state set).
int Flash() {
    // "./" keeps the tool the patch's own, whatever PATH says.
    std::string cmd = OLIBCShellQuote(std::string("./") + kFlashTool) + " " +
                      OLIBCShellQuote(kBiosImage) + " -BIOS -ALL -N";
    int code = UPDTShellStatus(cmd.c_str());
    if (code >= 0 && (code & ~kFlashAcceptedBits) == 0) return 0;
    OLIBC_ERR_SET(OERR_EXEC);
    ORVA_LOG_ERR("%s failed! %d", cmd.c_str(), code);
    return -1;
}

}  // namespace

extern "C" int ORVABiosVersionGet(void) {
    orva::UniqueFile file(fopen(kBiosVersionFile, "re"));
    if (!file) {
        ORVA_LOG_ERR("no BIOS version file\n");
        return -1;
    }
    char line[16] = "";
    if (fgets(line, sizeof line, file.Get()) == nullptr) {
        ORVA_LOG_ERR("can't read BIOS version\n");
        return -1;
    }
    int version = 0;
    if (!firmware_text::BiosVersionParse(line, &version)) {
        ORVA_LOG_ERR("BIOS version wrong\n");
        return -1;
    }
    return version;
}

extern "C" int ORVABiosUpdate(void) {
    ModuleRemoval removal;
    if (!Exists(kBiosImage)) {
        ORVA_LOG_ERR(
            "No image provided, skip BIOS updating. System updating sequence continue...\n");
        return 0;
    }
    char hw_version[32];
    if (hw_version_get(hw_version, sizeof hw_version) != 0) {
        ORVA_LOG_ERR("Failed to get model");
        return -1;
    }
    struct utsname kernel;
    if (uname(&kernel) != 0) {
        ORVA_LOG_ERR("fail to get architecture type");
        return -1;
    }
    std::string installed = std::string(kModuleDir) + "/" + kModuleFile;

    if (!Exists(installed.c_str()) && strstr(kernel.release, kPrebuiltKernelRelease) != nullptr &&
        strcmp(hw_version, kPrebuiltModel) == 0) {
        ORVA_LOG_ERR("Can't find correct driver, insert prebuilt phy_alloc");
        if (!CopyPrebuiltModule(installed.c_str())) return -1;
    }
    if (strcmp(hw_version, kCurrentBiosModel) == 0) {
        int version = ORVABiosVersionGet();
        if (version >= kCurrentBiosMin && version <= kCurrentBiosMax) {
            ORVA_LOG_ERR("bios upgrade not require\n");
            return 0;
        }
    }
    if (!Exists(kFlashConfig) || !Exists(kFlashTool) || !Exists(installed.c_str())) {
        ORVA_LOG_ERR("Bios upgrade needed file not exist, skip BIOS updating");
        return -1;
    }
    if (!MakeNode(kMemNode) || !MakeNode(kModuleNode)) return -1;
    if (OLIBCExec("/sbin/insmod", installed.c_str(), nullptr) != 0) {
        ORVA_LOG_ERR("insert module failed!");
        return -1;
    }
    return Flash();
}
