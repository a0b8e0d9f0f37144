// The real program against what an attacker on the appliance can arrange: entries planted at
// the fixed names the program writes in world-writable /tmp (links, dangling links, FIFOs,
// sockets, devices, directories, hard links), and crafted patches (a FIFO or an outside link as a
// boot image, a file named like an option). Nothing planted may redirect a write of root, block the
// run, or put a file from elsewhere onto the boot partition.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/tmp_names.h"
#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/messages.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kBootDevice[] = "/dev/orvaboot2";
constexpr char kVictim[] = "/etc/victim";
constexpr char kVictimText[] = "keep\n";
// A file whose mere existence changes the appliance (no more logins): a dangling link naming
// it must not make root create it.
constexpr char kNologin[] = "/etc/nologin";
// A directory of root with a file, for links to a directory.
constexpr char kVictimDir[] = "/etc/victim-dir";
constexpr char kVictimDirFile[] = "/etc/victim-dir/inner";
// A file of root on the filesystem of /tmp, for hard links (which cannot cross filesystems).
constexpr char kHardVictim[] = "/tmp/.hard-victim";

// What is planted at a fixed name before the run.
enum class Plant {
    kLink,
    kDanglingLink,
    kFifo,
    kDirectory,
    kDirectoryLink,
    kSocket,
    kDevice,
    kHardLink
};
constexpr Plant kEveryPlant[] = {Plant::kLink,      Plant::kDanglingLink,  Plant::kFifo,
                                 Plant::kDirectory, Plant::kDirectoryLink, Plant::kSocket,
                                 Plant::kDevice,    Plant::kHardLink};

const char *Describe(Plant p) {
    switch (p) {
        case Plant::kLink:
            return "link to a file of root";
        case Plant::kDanglingLink:
            return "dangling link naming /etc/nologin";
        case Plant::kFifo:
            return "FIFO";
        case Plant::kDirectory:
            return "directory with content";
        case Plant::kDirectoryLink:
            return "link to a directory of root";
        case Plant::kSocket:
            return "socket";
        case Plant::kDevice:
            return "device node";
        case Plant::kHardLink:
            return "hard link to a file of root";
    }
    return "?";
}

class HostileInput : public ::testing::Test {
  protected:
    static patch::SystemSpec RaidSystem() {
        patch::SystemSpec system;
        system.orvainfo["supportraid"] = "yes";
        return system;
    }
    void Start(const patch::SystemSpec &system = RaidSystem()) {
        system_ = system;
        try {
            box_ = std::make_unique<Appliance>(patch::SystemOptions(system_));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        patch::WriteSystem(*box_, system_);
        WriteVictims();
    }
    void WriteVictims() {
        box_->WriteFile(kVictim, kVictimText);
        box_->WriteFile(kVictimDirFile, kVictimText);
        box_->WriteFile(kHardVictim, kVictimText);
    }
    // The installation environment on an old system (build 5873, whose databases the run
    // dumps by a script), with a boot-loader configuration older than the patch's: a run that
    // creates every file of the fixed /tmp table.
    void StartOldInstallation() {
        system_ = RaidSystem();
        system_.factory_files = {{"EFI/", ""},
                                 {"EFI/boot/", ""},
                                 {"EFI/boot/OrvaBootLoader.conf", "old conf\n"},
                                 {"GRUB_VER", "GRUB_VERSION=2\n"}};
        patch::Version running = system_.version;
        running.build = 5873;
        try {
            box_ = std::make_unique<Appliance>(e2e::InstallationOptions(system_));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        patch::WriteSystem(*box_, system_);
        box_->WriteFile("/etc.defaults/VERSION", patch::VersionText(running));
        box_->SetKernelEntry("orva_hw_version", "NX7S+");
        box_->SetTool("/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh", "", 0);
        box_->SetTool("/usr/bin/pg_dumpall", "", 0);
        WriteVictims();
    }
    RunResult Update(std::vector<std::string> args = {"-v", "/volume1"},
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
        args.insert(args.begin(), patch::SandboxPatchPath("updater"));
        return box_->Run(args, limit, "/volume1");
    }
    // A shell command inside the appliance, as root.
    void Sh(const std::string &command) {
        RunResult r = box_->Run({"/bin/sh", "-c", command});
        ASSERT_EQ(r.exit_status, 0) << command << "\n" << r;
    }
    void PlantAt(Plant p, const std::string &path) {
        switch (p) {
            case Plant::kLink:
                box_->Symlink(kVictim, path);
                break;
            case Plant::kDanglingLink:
                box_->Symlink(kNologin, path);
                break;
            case Plant::kFifo:
                Sh("mkfifo -m 0666 '" + path + "'");
                break;
            case Plant::kDirectory:
                // With a nested directory and links to what lies outside: removing it must
                // not descend through them.
                Sh("mkdir -m 0777 '" + path + "' && echo x > '" + path + "/inside' && mkdir '" +
                   path + "/sub' && ln -s " + kVictimDir + " '" + path + "/sub/to-dir' && ln -s " +
                   kVictim + " '" + path + "/sub/to-file'");
                break;
            case Plant::kDirectoryLink:
                box_->Symlink(kVictimDir, path);
                break;
            case Plant::kSocket: {
                RunResult r = box_->RunInside([&path] {
                    int s = socket(AF_UNIX, SOCK_STREAM, 0);
                    struct sockaddr_un addr {};
                    addr.sun_family = AF_UNIX;
                    if (s < 0 || path.size() >= sizeof addr.sun_path) return 1;
                    memcpy(addr.sun_path, path.c_str(), path.size());
                    return bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0
                               ? 0
                               : 2;
                });
                ASSERT_EQ(r.exit_status, 0) << "socket at " << path << "\n" << r;
                break;
            }
            case Plant::kDevice:
                // The null device: what is written through it would vanish.
                Sh("mknod -m 0666 '" + path + "' c 1 3");
                break;
            case Plant::kHardLink:
                Sh(std::string("ln ") + kHardVictim + " '" + path + "'");
                break;
        }
    }
    // Whatever was planted, the files it named are as they were.
    void ExpectNothingRedirected() const {
        EXPECT_EQ(box_->ReadFile(kVictim), kVictimText);
        EXPECT_FALSE(box_->Exists(kNologin));
        EXPECT_EQ(box_->ReadFile(kVictimDirFile), kVictimText);
        EXPECT_EQ(box_->ReadFile(kHardVictim), kVictimText);
    }
    // The type of the entry at path, as find(1) prints it ("f", "l", "p", "d"; "" if none).
    std::string TypeOf(const std::string &path) {
        RunResult r = box_->Run({"/usr/bin/find", path, "-maxdepth", "0", "-printf", "%y"});
        return r.exit_status == 0 ? r.out : "";
    }
    std::vector<std::string> Errors() const { return e2e::ErrorTexts(*box_); }
    bool Logged(const std::string &text) const {
        auto errors = Errors();
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
    bool LoggedStart(const std::string &prefix) const {
        auto errors = Errors();
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string &t) { return t.rfind(prefix, 0) == 0; });
    }
    std::string Progress() const { return box_->ReadFile("/tmp/update.progress"); }
    void ExpectBootImages(const std::map<std::string, std::string> &images) const {
        for (const auto &[name, content] : images) {
            SCOPED_TRACE(name);
            EXPECT_EQ(box_->PartitionFile(kBootDevice, "/" + name), content);
        }
    }
    void TearDown() override {
        if (HasFailure() && box_) e2e::ShowSyslog(*box_);
    }

    patch::SystemSpec system_;
    std::unique_ptr<Appliance> box_;
};

// The progress record is written by every mode, even for a rejected option; it is kept in
// place for readers, but what lies at its name is never followed or written into unless it
// is a regular file.
TEST_F(HostileInput, ProgressFileNeverFollowsWhatIsPlantedAtItsName) {
    Start();
    patch::WritePatch(*box_, patch::PatchSpec{});
    for (Plant p : {Plant::kLink, Plant::kDanglingLink, Plant::kFifo, Plant::kDirectory}) {
        SCOPED_TRACE(Describe(p));
        Sh("rm -rf /tmp/update.progress /etc/nologin");
        box_->WriteFile(kVictim, kVictimText);
        PlantAt(p, "/tmp/update.progress");
        RunResult r = Update({"-Z"}, std::chrono::seconds(20));
        EXPECT_EQ(r.exit_status, 255) << r;
        ExpectNothingRedirected();
        if (p == Plant::kDirectory) {
            // A directory with contents cannot be removed: left alone, nothing written.
            EXPECT_EQ(TypeOf("/tmp/update.progress"), "d");
            EXPECT_EQ(box_->ReadFile("/tmp/update.progress/inside"), "x\n");
        } else {
            // Read only once known to be a file: reading a FIFO would block the test.
            ASSERT_EQ(TypeOf("/tmp/update.progress"), "f");
            EXPECT_EQ(Progress(), "A:-21:      ");
        }
    }
    // A regular file is updated in place: a reader holding it open sees the new record.
    Sh("rm -rf /tmp/update.progress && printf 'P:100:      ' > /tmp/update.progress && "
       "exec 3< /tmp/update.progress && " +
       patch::SandboxPatchPath("updater") + " -Z; cat <&3 > /tmp/reader-view");
    EXPECT_EQ(box_->ReadFile("/tmp/reader-view"), "A:-21:      ");
    // A second name is a hard link, perhaps to a file of root: the name is given a file of its
    // own, the other name keeps its content.
    Sh("rm -f /tmp/update.progress && printf 'P:100:      ' > /tmp/other-name && "
       "ln /tmp/other-name /tmp/update.progress");
    RunResult r = Update({"-Z"}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_status, 255) << r;
    EXPECT_EQ(Progress(), "A:-21:      ");
    EXPECT_EQ(box_->ReadFile("/tmp/other-name"), "P:100:      ");
}

// A normal update with a link planted at the progress file's name: the whole run writes its
// records into a file of its own.
TEST_F(HostileInput, UpdateWithALinkAtTheProgressFileLeavesItsTargetAlone) {
    Start();
    patch::PatchSpec spec;
    patch::WritePatch(*box_, spec);
    PlantAt(Plant::kLink, "/tmp/update.progress");
    RunResult r = Update();
    ASSERT_EQ(r.exit_status, 0) << r;
    ExpectNothingRedirected();
    EXPECT_EQ(Progress(), "R:0:        ");
    ExpectBootImages(spec.images);
    e2e::ExpectReleased(*box_);
}

// Every kind of entry at every fixed name of the program's /tmp table, planted at all of them
// before one update that creates each: the boot partition's new list, the boot-loader
// configuration's checksum line, the recover list, the database dump script and the checksum
// scratch file. Nothing planted is written through or followed when removed, and the update
// neither fails nor loses one of the files.
TEST_F(HostileInput, NothingPlantedAtAFixedTmpNameRedirectsOrStopsAnUpdate) {
    for (Plant p : kEveryPlant) {
        SCOPED_TRACE(Describe(p));
        StartOldInstallation();
        patch::PatchSpec spec;
        spec.extra_files = {{"OrvaBootLoader.conf", "new conf\n"},
                            {"GRUB_VER", "GRUB_VERSION=3\n"}};
        patch::WritePatch(*box_, spec);
        for (const char *name : orva::tmp::kAll) PlantAt(p, name);

        RunResult r = Update({"-x", "-v", "/volume1"});
        EXPECT_FALSE(r.timed_out) << r;
        ASSERT_EQ(r.exit_status, 0) << r;
        ExpectNothingRedirected();
        for (const char *name : orva::tmp::kAll) {
            std::string type = TypeOf(name);
            EXPECT_TRUE(type.empty() || type == "f") << name << ": " << type;
        }
        // Each file did its work: the boot partition took the new set and its list,
        EXPECT_EQ(Progress(), "R:0:        ");
        ExpectBootImages(spec.images);
        // the factory partition the new configuration and /tmp its checksum line,
        EXPECT_EQ(box_->PartitionFile("/dev/orvaboot1", "/EFI/boot/OrvaBootLoader.conf"),
                  "new conf\n");
        std::string line = box_->ReadFile(orva::tmp::kFactoryLine);
        EXPECT_NE(line.find(" OrvaBootLoader.conf "), std::string::npos) << line;
        // the recover patch its list,
        EXPECT_TRUE(
            Logged("successfully backup image for System Migration in path "
                   "(/tmpRoot/.orva/patch)."));
        std::string recover = box_->PartitionFile("/dev/md0", "/.orva/patch/checksum.orva");
        EXPECT_NE(recover.find(" rd.gz "), std::string::npos) << recover;
        // the old databases their dump, and the verifier its scratch file.
        EXPECT_EQ(box_->ToolCalls("/usr/bin/pg_dumpall").size(), 1u);
        EXPECT_FALSE(Logged("Failed to dump pgsql database."));
        EXPECT_FALSE(LoggedStart("failed to verify"));
        EXPECT_EQ(TypeOf(orva::tmp::kChecksumScratch), "f");
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

// The boot partition's mount point lies in /tmp under a fixed name, and the program pauses with
// the partition mounted there. Whatever is planted at the name beforehand is moved aside, never
// followed: the partition is mounted on a directory of root's at that name and nowhere else (a
// stand-in checksum program records where it is mounted while the verification reads it), and
// the update completes. One entry of each way it is told apart: a link to a file and one to a
// directory, a file that is no directory, a directory others may write, one of another user
// (the other kinds take the same way: lib/core's OLIBCFileOwnDir test has them).
TEST_F(HostileInput, NothingPlantedAtTheMountPointIsMountedOnOrFollowed) {
    struct Row {
        std::string trace;
        std::function<void()> plant;
    };
    std::vector<Row> rows;
    for (Plant p : {Plant::kLink, Plant::kDirectoryLink, Plant::kFifo, Plant::kDirectory}) {
        rows.push_back({Describe(p), [this, p] { PlantAt(p, "/tmp/bootmnt"); }});
    }
    rows.push_back({"directory of another user",
                    [this] { Sh("mkdir -m 0755 /tmp/bootmnt && chown 1000:1000 /tmp/bootmnt"); }});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        Start();
        patch::PatchSpec spec;
        patch::WritePatch(*box_, spec);
        e2e::OnBootPartitionChecksum(
            *box_,
            "awk '$1 == \"/dev/orvaboot2\" { print $2 }' /proc/self/mounts >> /root/mounted-at");
        row.plant();
        RunResult r = Update();
        EXPECT_EQ(r.exit_status, 0) << r;
        ExpectNothingRedirected();
        ExpectBootImages(spec.images);
        std::string mounted =
            box_->Exists("/root/mounted-at") ? box_->ReadFile("/root/mounted-at") : "";
        EXPECT_NE(mounted.find("/tmp/bootmnt\n"), std::string::npos) << mounted;
        for (size_t at = 0; at < mounted.size(); at = mounted.find('\n', at) + 1) {
            EXPECT_EQ(mounted.compare(at, 13, "/tmp/bootmnt\n"), 0) << mounted;
        }
        RunResult owner = box_->Run({"/usr/bin/stat", "-c", "%F %u %a", "/tmp/bootmnt"});
        EXPECT_EQ(owner.out, "directory 0 755\n") << owner;
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

// A filesystem mounted at the mount point (a tmpfs here; a user's own FUSE mount could claim to
// be root's) is not mounted over: the update stops with 21 and says why, and nothing of the
// partition is written into what lies there.
TEST_F(HostileInput, MountAtTheMountPointStopsTheUpdate) {
    Start();
    patch::WritePatch(*box_, patch::PatchSpec{});
    // Of root's, and nobody else may write it: only being a mount point tells it apart.
    Sh("mkdir /tmp/bootmnt && mount -t tmpfs -o mode=0755 planted /tmp/bootmnt && "
       "echo x > /tmp/bootmnt/inside");
    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 21) << r;
    EXPECT_TRUE(Logged("/tmp/bootmnt is a mount point of another filesystem: not mounting there"));
    RunResult inside = box_->Run({"/bin/ls", "-A", "/tmp/bootmnt"});
    EXPECT_EQ(inside.out, "inside\n") << inside;
    ExpectBootImages(system_.boot_images);
}

// The checksum line of the boot-loader configuration is kept in /tmp under a fixed name. It
// is created afresh in every update that installs a newer configuration (and by -f).
TEST_F(HostileInput, ChecksumLineCopyIsCreatedFreshInAnUpdate) {
    for (Plant p : {Plant::kLink, Plant::kDanglingLink, Plant::kFifo}) {
        SCOPED_TRACE(Describe(p));
        patch::SystemSpec system = RaidSystem();
        system.factory_files = {{"EFI/", ""},
                                {"EFI/boot/", ""},
                                {"EFI/boot/OrvaBootLoader.conf", "old conf\n"},
                                {"GRUB_VER", "GRUB_VERSION=2\n"}};
        Start(system);
        box_->SetKernelEntry("orva_hw_version", "NX7S+");
        patch::PatchSpec spec;
        spec.extra_files = {{"OrvaBootLoader.conf", "new conf\n"},
                            {"GRUB_VER", "GRUB_VERSION=3\n"}};
        patch::BuiltPatch built = patch::WritePatch(*box_, spec);
        PlantAt(p, "/tmp/checksum.orva.boot1");

        RunResult r = Update({"-v", "/volume1"}, std::chrono::seconds(60));
        ASSERT_EQ(r.exit_status, 0) << r;
        ExpectNothingRedirected();
        EXPECT_EQ(TypeOf("/tmp/checksum.orva.boot1"), "f");
        std::string line = box_->ReadFile("/tmp/checksum.orva.boot1");
        EXPECT_NE(line.find(" OrvaBootLoader.conf "), std::string::npos) << line;
        EXPECT_NE(built.list.find(line), std::string::npos) << line;
        EXPECT_EQ(box_->PartitionFile("/dev/orvaboot1", "/EFI/boot/OrvaBootLoader.conf"),
                  "new conf\n");
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

// A boot image that is a FIFO would block the copy with the partition mounted and half
// written; one that links outside the patch would put a file from elsewhere on the appliance
// onto the boot partition. Both are refused when the image list is prepared, before anything
// is written there. A link to another file of the patch is a regular image.
TEST_F(HostileInput, BootImagesMustBeRegularFilesOfThePatch) {
    struct Row {
        const char *what;
        std::string setup;  // shell command run in the patch directory after it is written
        int exit_status;
    } rows[] = {
        {"FIFO", "rm rd.gz && mkfifo rd.gz", 19},
        // The outside file has the image's content, so that its checksum entry matches: only
        // where it lies is wrong.
        {"link outside the patch",
         "cp rd.gz /etc/rd-elsewhere && rm rd.gz && "
         "ln -s /etc/rd-elsewhere rd.gz",
         19},
        {"link climbing out of the patch",
         "cp rd.gz ../rd-elsewhere && rm rd.gz && ln -s ../rd-elsewhere rd.gz", 19},
        {"link to another file of the patch", "rm rd.gz && ln -s rd-copy.gz rd.gz", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Start();
        patch::PatchSpec spec;
        // The linked-to copy, listed like every patch file.
        spec.extra_files = {{"rd-copy.gz", spec.images.at("rd.gz")}};
        patch::WritePatch(*box_, spec);
        Sh(std::string("cd '") + patch::kSandboxPatchDir + "' && " + row.setup);

        // The run must end by itself: well within the limit.
        RunResult r = Update({"-v", "/volume1"}, std::chrono::seconds(60));
        EXPECT_FALSE(r.timed_out) << r;
        EXPECT_EQ(r.exit_status, row.exit_status) << r;
        if (row.exit_status == 19) {
            EXPECT_EQ(Progress(), "P:-19:      ");
            EXPECT_TRUE(Logged("rd.gz is not a regular file of the patch"));
            EXPECT_TRUE(Logged("fail to initialize patch info"));
            // The partition is exactly as it was: old images, old list, nothing added.
            ExpectBootImages(system_.boot_images);
            std::vector<std::string> names = box_->PartitionList(kBootDevice);
            for (const char *name :
                 {"rd.gz", "zImage", "grub_cksum.orva", "vendor", "checksum.orva", "lost+found"}) {
                names.erase(std::remove(names.begin(), names.end(), name), names.end());
            }
            EXPECT_TRUE(names.empty()) << names.front();
            EXPECT_FALSE(box_->Exists("/volume1/OrvaUpgrade.tar"));
        } else {
            EXPECT_EQ(Progress(), "R:0:        ");
            ExpectBootImages(spec.images);
        }
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

// The system archive is decompressed or moved and then summed: as a FIFO it would block the
// staging for ever. A patch that leaves the boot partition alone reaches the staging without
// the image list's check; the staging refuses it itself.
TEST_F(HostileInput, SystemArchiveThatIsAFifoEndsTheStagingByItself) {
    for (bool decompress : {true, false}) {
        SCOPED_TRACE(decompress ? "decompressed" : "moved");
        Start();
        patch::PatchSpec spec;
        spec.noflashupdate = true;
        patch::WritePatch(*box_, spec);
        Sh(std::string("cd '") + patch::kSandboxPatchDir + "' && rm hda1.tgz && mkfifo hda1.tgz");

        std::vector<std::string> args = {"-v", "/volume1"};
        if (decompress) args.insert(args.begin(), "-x");
        RunResult r = Update(args, std::chrono::seconds(60));
        EXPECT_FALSE(r.timed_out) << r;
        EXPECT_EQ(r.exit_status, 26) << r;
        EXPECT_TRUE(Logged("hda1.tgz is not a regular file of the patch"));
        EXPECT_TRUE(Logged("Fail to move/extract hda1 and packages!!"));
        ExpectBootImages(system_.boot_images);
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

// The migration backup copies every patch file to the system partition and selects its
// checksum entries. A file named like an option is copied as a file and its entry selected as
// text, not taken as an option or a pattern.
TEST_F(HostileInput, OptionLikePatchFileIsBackedUpAsAFile) {
    patch::SystemSpec system = RaidSystem();
    // On a dual-head model a failed backup fails the update, so nothing can hide it.
    system.orvainfo["support_dual_head"] = "yes";
    Start(system);
    patch::PatchSpec spec;
    spec.extra_files = {{"-t..", "option-like\n"}, {"-i", "another\n"}};
    patch::BuiltPatch built = patch::WritePatch(*box_, spec);

    RunResult r = Update({"-x", "-v", "/volume1"});
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_FALSE(LoggedStart("failed to get checksum"));
    EXPECT_FALSE(LoggedStart("fail to back up image"));
    EXPECT_TRUE(
        Logged("successfully backup image for System Migration in path "
               "(/tmpRoot/.orva/patch)."));
    EXPECT_EQ(box_->PartitionFile("/dev/md0", "/.orva/patch/-t.."), "option-like\n");
    EXPECT_EQ(box_->PartitionFile("/dev/md0", "/.orva/patch/-i"), "another\n");
    // Nothing landed beside the patch directory, where "-t .." would have put the recover
    // patch, nor beside the recover patch.
    EXPECT_FALSE(box_->Exists("/volume1/patch"));
    EXPECT_EQ(box_->PartitionList("/dev/md0", "/.orva"), std::vector<std::string>{"patch"});
    // Each entry selected once, by its name as text.
    std::string recover = box_->PartitionFile("/dev/md0", "/.orva/patch/checksum.orva");
    for (const char *name : {" -t.. ", " -i ", " zImage ", " rd.gz "}) {
        SCOPED_TRACE(name);
        size_t at = recover.find(name);
        EXPECT_NE(at, std::string::npos) << recover;
        EXPECT_EQ(recover.find(name, at + 1), std::string::npos) << recover;
    }
    EXPECT_NE(built.list.find(" -t.. "), std::string::npos);
    e2e::ExpectReleased(*box_);
}

// The verifier's scratch file "/tmp/cksum.tmp": whatever is planted there neither receives
// the checksum program's output through a link nor stops the verification of the update.
TEST_F(HostileInput, PlantedChecksumScratchFileNeitherRedirectsNorBlocks) {
    for (Plant p : {Plant::kLink, Plant::kDanglingLink, Plant::kFifo, Plant::kDirectory}) {
        SCOPED_TRACE(Describe(p));
        Start();
        patch::PatchSpec spec;
        patch::WritePatch(*box_, spec);
        PlantAt(p, "/tmp/cksum.tmp");

        RunResult r = Update({"-v", "/volume1"}, std::chrono::seconds(90));
        ASSERT_EQ(r.exit_status, 0) << r;
        ExpectNothingRedirected();
        EXPECT_FALSE(LoggedStart("failed to verify images"));
        ExpectBootImages(spec.images);
        // Whatever was planted is replaced by the scratch file.
        EXPECT_EQ(TypeOf("/tmp/cksum.tmp"), "f");
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

}  // namespace
