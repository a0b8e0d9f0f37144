// End-to-end tests of the patch tools as an engineer runs them: orva-patch on patch directories
// of the host, and orva-sandbox simulate on a patch this project did not generate (files,
// VERSION and list written here by hand and with the host's own cksum, the program copied in).
// simulate needs root, namespaces, loop devices and fanotify; it says so and the test fails.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "patch/elf_info.h"
#include "patch/patch_list.h"
#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/vm/machine.h"
#include "tests/support/json_doc.h"

namespace {

using json_support::Get;
using json_support::JsonDoc;
using json_support::Str;

namespace fs = std::filesystem;

using Ran = sandbox::ShellRun;
using sandbox::Shell;

std::string Quote(const std::string &s) { return "'" + s + "'"; }

const std::string kPatchTool = ORVA_PATCH_TOOL;
const std::string kSandbox = ORVA_SANDBOX_TOOL;
const std::string kUpdater = ORVA_UPDATER_PROGRAM;
#ifdef ORVA_PORTABLE_UPDATER
const std::string kPortable = ORVA_PORTABLE_UPDATER;
#endif

std::string ReadAll(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class PatchTools : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orva-patch-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A patch as another tool would write it: boot images, an xz system archive, VERSION and
    // the program, and a list made with the host's cksum and a sample at position 0 (the key is
    // the size; the sum, the first four bytes).
    std::string HandBuiltPatch() {
        const std::string p = dir_ + "/hand";
        const std::string script = R"(set -e
mkdir -p "$P/packages"
cd "$P"
head -c 5000 /dev/urandom > zImage
head -c 7000 /dev/urandom > rd.gz
printf 'grub checksum file\n' > grub_cksum.orva
head -c 300000 /dev/zero | tr '\0' 'k' > system.tar
xz -1 -c system.tar > hda1.tgz && rm system.tar
printf 'a package\n' > packages/base.spk
cp "$U" updater
cat > VERSION <<'V'
unique="orva_x86_64_ds"
majorversion="7"
minorversion="2"
productversion="7.2"
buildphase="1"
buildnumber="72001"
extractsize="300"
packageextractsize="1"
indexdbextractsize="0"
orvahdpackimgextractsize="0"
V
for f in updater zImage rd.gz grub_cksum.orva hda1.tgz packages/base.spk VERSION; do
  set -- $(cksum "$f")
  sum=$(head -c 4 "$f" | od -An -tu1 | awk '{for(i=1;i<=NF;i++) s+=$i} END {print s+0}')
  echo "$1 $2 $f $2 $sum"
done > checksum.orva
)";
        const std::string script_path = dir_ + "/make-patch.sh";
        std::ofstream(script_path) << script;
        Ran r = Shell("P=" + Quote(p) + " U=" + Quote(kUpdater) + " bash " + Quote(script_path));
        EXPECT_EQ(r.status, 0) << r.out;
        std::ofstream(dir_ + "/VERSION.system") << "majorversion=\"7\"\nminorversion=\"1\"\n"
                                                   "productversion=\"7.1\"\nbuildphase=\"0\"\n"
                                                   "buildnumber=\"71000\"\n";
        std::ofstream(dir_ + "/orvainfo.conf") << "unique=\"orva_x86_64_ds\"\nos_name=\"KOR\"\n"
                                                  "supportraid=\"yes\"\n";
        return p;
    }

    // The hand-built patch carries this build's own program, dynamic: on the host's root, at
    // the fast clock.
    Ran Simulate(const std::string &patch, const std::string &extra = "") {
        return Shell(Quote(kSandbox) + " simulate " + Quote(patch) +
                     " --host-root --fast-clock --system-version " +
                     Quote(dir_ + "/VERSION.system") + " --orvainfo " +
                     Quote(dir_ + "/orvainfo.conf") + " --timeout 240 " + extra);
    }

    std::string dir_;
};

TEST_F(PatchTools, HandBuiltPatchVerifiesAndInstalls) {
    const std::string patch = HandBuiltPatch();
    Ran verify = Shell(Quote(kPatchTool) + " verify " + Quote(patch));
    EXPECT_EQ(verify.status, 0) << verify.out;

    const std::string json_path = dir_ + "/r.json";
    Ran sim = Simulate(patch, "--json " + Quote(json_path));
    ASSERT_EQ(sim.status, 0) << sim.out;
    EXPECT_NE(sim.out.find("exit status: 0 (success)"), std::string::npos) << sim.out;
    // The backup records an image the boot partition never held as absent: it copies nothing
    // for it, so no copy complains on standard error (a program of an older patch did, which
    // the simulator marks as expected).
    EXPECT_EQ(sim.out.find("cp: cannot stat '/tmp/bootmnt/"), std::string::npos) << sim.out;

    // Owned: an assertion that ends the test early must not leak the document.
    JsonDoc doc(json_object_from_file(json_path.c_str()));
    json_object *root = doc.get();
    ASSERT_NE(root, nullptr) << sim.out;
    EXPECT_EQ(json_object_get_int(Get(root, "exit_status")), 0);
    // Every record the program writes, in order: none of the quick rewrites is lost.
    std::vector<std::string> records;
    json_object *progress = Get(root, "progress");
    for (size_t i = 0; i < json_object_array_length(progress); ++i) {
        json_object *rec = json_object_array_get_idx(progress, i);
        records.push_back(Str(Get(rec, "stage")) +
                          std::to_string(json_object_get_int(Get(rec, "value"))));
    }
    const std::vector<std::string> expected = {"A10", "P0",   "P10", "P30", "P40",  "P60", "P70",
                                               "P80", "P100", "C0",  "C70", "C100", "R0"};
    // Decompression may add records between C0 and C70 once a second.
    std::vector<std::string> without_progress;
    for (size_t i = 0; i < records.size(); ++i) {
        bool decompressing = records[i][0] == 'C' && records[i] != "C0" && records[i] != "C70" &&
                             records[i] != "C100";
        if (!decompressing) without_progress.push_back(records[i]);
    }
    EXPECT_EQ(without_progress, expected);

    json_object *boot = Get(root, "boot");
    ASSERT_NE(boot, nullptr);
    std::map<std::string, std::string> changes;
    json_object *list = Get(boot, "changes");
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *c = json_object_array_get_idx(list, i);
        changes[Str(Get(c, "name"))] = Str(Get(c, "change"));
    }
    EXPECT_EQ(changes["zImage"], "changed");
    EXPECT_EQ(changes["rd.gz"], "changed");
    EXPECT_EQ(changes["checksum.orva"], "changed");
    EXPECT_TRUE(json_object_get_boolean(Get(Get(boot, "before"), "verifies")));
    EXPECT_TRUE(json_object_get_boolean(Get(Get(boot, "after"), "verifies")));
    // The installed zImage is the patch's.
    std::ifstream z(patch + "/zImage", std::ios::binary);
    std::string zimage((std::istreambuf_iterator<char>(z)), {});
    json_object *after = Get(Get(boot, "after"), "files");
    bool found = false;
    for (size_t i = 0; i < json_object_array_length(after); ++i) {
        json_object *f = json_object_array_get_idx(after, i);
        if (Str(Get(f, "name")) != "zImage") continue;
        found = true;
        EXPECT_EQ(json_object_get_int64(Get(f, "crc")), patch::PosixCrc(zimage));
    }
    EXPECT_TRUE(found);
}

TEST_F(PatchTools, FlippedByteInZImageFailsVerifyAndTheUpdate) {
    const std::string patch = HandBuiltPatch();
    // Every bit of one byte flipped: a fixed value written there would change nothing when the
    // random image already held it (one run in 256).
    {
        std::fstream z(patch + "/zImage", std::ios::in | std::ios::out | std::ios::binary);
        char byte = 0;
        z.seekg(100);
        z.get(byte);
        z.seekp(100);
        z.put(static_cast<char>(~byte));
        ASSERT_TRUE(z.good());
    }

    Ran verify = Shell(Quote(kPatchTool) + " verify " + Quote(patch));
    EXPECT_EQ(verify.status, 1) << verify.out;
    EXPECT_NE(verify.out.find("BAD zImage: "), std::string::npos) << verify.out;
    EXPECT_EQ(verify.out.find("BAD rd.gz"), std::string::npos) << verify.out;

    Ran sim = Simulate(patch);
    EXPECT_EQ(sim.status, 21) << sim.out;
    EXPECT_NE(sim.out.find("-- 5 failed verifications of the boot partition"), std::string::npos)
        << sim.out;
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(sim.out.find("failed to verify images, retry " + std::to_string(i)),
                  std::string::npos);
    }
    // Rolled back: the boot partition holds what it held before.
    EXPECT_NE(sim.out.find("-- boot partition changes\n  (no change)"), std::string::npos)
        << sim.out;
}

TEST_F(PatchTools, GeneratedPatchListsVerifiesAndDescribesItself) {
    const std::string patch = dir_ + "/gen";
    // The program a patch carries: the static build where this build has one.
#ifdef ORVA_PORTABLE_UPDATER
    const std::string program = kPortable;
#else
    const std::string program = kUpdater;
#endif
    Ran gen =
        Shell(Quote(kPatchTool) + " gen " + Quote(patch) +
              " --version 7.3.73000 --model orva_test --archive-mib 1 --updater " + Quote(program));
    ASSERT_EQ(gen.status, 0) << gen.out;
    Ran verify = Shell(Quote(kPatchTool) + " verify " + Quote(patch + "/"));
    EXPECT_EQ(verify.status, 0) << verify.out;

    // A list written again from the files verifies too, and names every file.
    fs::remove(patch + "/checksum.orva");
    Ran list = Shell(Quote(kPatchTool) + " list " + Quote(patch));
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find(" packages/base.spk "), std::string::npos) << list.out;
    EXPECT_EQ(Shell(Quote(kPatchTool) + " verify " + Quote(patch)).status, 0);

    Ran info = Shell(Quote(kPatchTool) + " info " + Quote(patch) + " --json");
    ASSERT_EQ(info.status, 0) << info.out;
    JsonDoc doc(json_tokener_parse(info.out.c_str()));
    json_object *root = doc.get();
    ASSERT_NE(root, nullptr) << info.out;
    EXPECT_EQ(Str(Get(Get(root, "version"), "unique")), "orva_test");
    EXPECT_EQ(Str(Get(Get(root, "version"), "buildnumber")), "73000");
    EXPECT_TRUE(json_object_get_boolean(Get(root, "list_verifies")));
#ifdef ORVA_PORTABLE_UPDATER
    EXPECT_EQ(json_object_array_length(Get(root, "warnings")), 0u) << info.out;
#else
    // The normal build: the one warning is what it needs of the appliance.
    ASSERT_EQ(json_object_array_length(Get(root, "warnings")), 1u) << info.out;
    EXPECT_EQ(Str(json_object_array_get_idx(Get(root, "warnings"), 0))
                  .rfind("updater is dynamically linked", 0),
              0u)
        << info.out;
#endif

    // What info warns about: a missing required image, an unlisted file, a name the shell and
    // the tools misread.
    fs::remove(patch + "/rd.gz");
    std::ofstream(patch + "/-x y") << "odd";
    Ran warn = Shell(Quote(kPatchTool) + " info " + Quote(patch));
    EXPECT_EQ(warn.status, 0) << warn.out;
    for (const char *text :
         {"required boot image rd.gz is missing", "rd.gz: missing", "-x y is not in checksum.orva",
          "\"-x y\" begins with \"-\"", "\"-x y\" holds a shell-special character",
          "checksum.orva does not verify"}) {
        EXPECT_NE(warn.out.find(text), std::string::npos) << text << "\n" << warn.out;
    }
    // A name with a space cannot be listed.
    Ran bad = Shell(Quote(kPatchTool) + " list " + Quote(patch));
    EXPECT_EQ(bad.status, 1) << bad.out;
}

// --bootable: the kernel the virtual appliance boots as zImage and a gzip RAM disk whose init
// prints the patch's marker (the model's odd characters made "_"), listed and verifying; without
// the kernel, gen fails naming it. (Booting it is the virtual appliance's test.)
TEST_F(PatchTools, BootablePatchCarriesTheKernelAndAnInitThatPrintsItsMarker) {
    std::string missing;
    std::optional<sandbox::vm::Kernel> kernel = sandbox::vm::FindKernel(&missing);
    if (!kernel) GTEST_SKIP() << "a bootable patch needs " << missing;
    const std::string patch = dir_ + "/boots";
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(patch) +
                    " --bootable --version 7.3.73000 --model 'orva test' --archive-mib 0 --updater " +
                    Quote(kUpdater));
    ASSERT_EQ(gen.status, 0) << gen.out;
    EXPECT_NE(gen.out.find("marker \"orva_test-7.3-73000\""), std::string::npos) << gen.out;
    EXPECT_TRUE(ReadAll(patch + "/zImage") == ReadAll(kernel->image));
    Ran init = Shell("gzip -dc " + Quote(patch + "/rd.gz") + " | grep -a -c -x " +
                     sandbox::ShellWord("/bin/busybox echo 'orva-boot-marker orva_test-7.3-73000'"));
    EXPECT_EQ(init.out, "1\n") << init.out;
    EXPECT_EQ(Shell(Quote(kPatchTool) + " verify " + Quote(patch)).status, 0);

    Ran none = Shell("ORVA_SANDBOX_KERNEL_DIR=" + Quote(dir_ + "/no-kernel") + " " + Quote(kPatchTool) +
                     " gen " + Quote(dir_ + "/no") + " --bootable --updater " + Quote(kUpdater) + " 2>&1");
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("--bootable needs the kernel package"), std::string::npos) << none.out;
}

// A power cut at each step boundary of a generated patch's update: before the first and last
// call of every program, and halfway through each copy onto a boot partition. Every point must
// leave whole, verifying boot partitions in the power-cut view and a re-run that succeeds.
// Needs strace, e2fsck and debugfs on the host as well; takes a few minutes. With
// ORVA_MATRIX_SAMPLE=N (the sanitizer pass of scripts/test.sh) one point in N.
TEST_F(PatchTools, GeneratedPatchSurvivesAPowerCutAtEveryStep) {
    const char *sample_text = getenv("ORVA_MATRIX_SAMPLE");
    const unsigned long sample = sample_text != nullptr ? strtoul(sample_text, nullptr, 10) : 0;
    const std::string patch = dir_ + "/gen";
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(patch) + " --updater " + Quote(kUpdater));
    ASSERT_EQ(gen.status, 0) << gen.out;
    const std::string json_path = dir_ + "/r.json";
    Ran sim = Shell(Quote(kSandbox) + " simulate " + Quote(patch) +
                    " --host-root --fast-clock --power-cuts --json " + Quote(json_path) +
                    (sample > 1 ? " --cut-sample " + std::to_string(sample) : std::string()));
    EXPECT_EQ(sim.status, 0) << sim.out;
    const size_t table = sim.out.find("-- power cuts: ");
    ASSERT_NE(table, std::string::npos) << sim.out;
    const std::string rows = sim.out.substr(table);
    EXPECT_EQ(rows.find("NOT RECOVERABLE"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("CUT NOT REACHED"), std::string::npos) << rows;

    // Owned: an assertion that ends the test early must not leak the document.
    JsonDoc doc(json_object_from_file(json_path.c_str()));
    json_object *root = doc.get();
    ASSERT_NE(root, nullptr);
    json_object *points = Get(root, "power_cuts");
    ASSERT_NE(points, nullptr);
    const size_t n = json_object_array_length(points);
    EXPECT_NE(rows.find(std::to_string(n) + " of " + std::to_string(n) + " points recoverable"),
              std::string::npos)
        << rows;
    // The copies of the three boot images and of the list onto the boot partition, halfway.
    std::vector<std::string> halfway;
    bool stage_p = false, stage_c = false;
    for (size_t i = 0; i < n; ++i) {
        json_object *p = json_object_array_get_idx(points, i);
        const std::string name = Str(Get(p, "point"));
        EXPECT_TRUE(json_object_get_boolean(Get(p, "struck"))) << name;
        EXPECT_TRUE(json_object_get_boolean(Get(p, "recoverable"))) << name;
        EXPECT_EQ(json_object_get_int(Get(p, "rerun_exit_status")), 0) << name;
        json_object *parts = Get(p, "partitions");
        ASSERT_EQ(json_object_array_length(parts), 2u) << name;
        json_object *boot = json_object_array_get_idx(parts, 1);
        EXPECT_EQ(Str(Get(boot, "device")), "/dev/orvaboot2");
        const std::string holds = Str(Get(boot, "holds"));
        EXPECT_TRUE(holds == "old" || holds == "new") << name << ": " << holds;
        EXPECT_TRUE(json_object_get_boolean(Get(boot, "verifies"))) << name;
        const std::string stage = Str(Get(p, "stage"));
        stage_p = stage_p || stage.rfind("P:40", 0) == 0;
        stage_c = stage_c || stage.rfind("C:", 0) == 0;
        if (Str(Get(p, "when")) == "halfway") {
            json_object *argv = Get(p, "command");
            halfway.push_back(
                Str(json_object_array_get_idx(argv, json_object_array_length(argv) - 1)));
        }
    }
    // Which steps the points cover is the whole table's to show.
    if (sample > 1) return;
    EXPECT_TRUE(stage_p && stage_c) << "points while the images are copied and while staging";
    EXPECT_EQ(halfway.size(), 4u);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"}) {
        EXPECT_TRUE(std::any_of(halfway.begin(), halfway.end(), [&](const std::string &d) {
            return d.rfind("/tmp/bootmnt/", 0) == 0 && d.size() > strlen(name) &&
                   d.compare(d.size() - strlen(name), std::string::npos, name) == 0;
        })) << name;
    }
}

TEST_F(PatchTools, SimulatorOwnFailuresHaveTheirOwnStatus) {
    Ran missing = Shell(Quote(kSandbox) + " simulate " + Quote(dir_ + "/nothing"));
    EXPECT_EQ(missing.status, 125) << missing.out;
    EXPECT_NE(missing.out.find("does not exist"), std::string::npos) << missing.out;
    fs::create_directories(dir_ + "/empty");
    Ran empty = Shell(Quote(kSandbox) + " simulate " + Quote(dir_ + "/empty"));
    EXPECT_EQ(empty.status, 125) << empty.out;
    EXPECT_NE(empty.out.find("no executable updater"), std::string::npos) << empty.out;
}

TEST_F(PatchTools, SimulatorStopsAtTheTimeLimit) {
    const std::string patch = HandBuiltPatch();
    // A patch whose program never ends.
    std::ofstream(patch + "/updater") << "#!/bin/sh\nsleep 600\n";
    Ran sim = Shell(Quote(kSandbox) + " simulate " + Quote(patch) + " --timeout 2");
    EXPECT_EQ(sim.status, 124) << sim.out;
    EXPECT_NE(sim.out.find("killed at the time limit"), std::string::npos) << sim.out;
}

// The program a patch carries, as info reads it: the normal build names every shared object and
// the C library it needs (an appliance without them cannot start it), the static build none.
TEST_F(PatchTools, InfoNamesWhatTheProgramNeedsOfTheAppliance) {
    const std::string patch = dir_ + "/gen";
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(patch) + " --archive-mib 1 --updater " +
                    Quote(kUpdater));
    ASSERT_EQ(gen.status, 0) << gen.out;
    Ran info = Shell(Quote(kPatchTool) + " info " + Quote(patch));
    EXPECT_EQ(info.status, 0) << info.out;
    Ran strict = Shell(Quote(kPatchTool) + " info --strict " + Quote(patch));
    EXPECT_EQ(strict.status, 3) << strict.out;
    const size_t warning = strict.out.find("updater is dynamically linked (");
    ASSERT_NE(warning, std::string::npos) << strict.out;
    const std::string line = strict.out.substr(warning, strict.out.find('\n', warning) - warning);
    for (const char *lib : {"libjson-c.so.5", "libsodium.so.23", "libstdc++.so.6", "libc.so.6"})
        EXPECT_NE(line.find(lib), std::string::npos) << lib << "\n" << line;
    EXPECT_NE(line.find("C library GLIBC_2."), std::string::npos) << line;
    EXPECT_NE(line.find("/usr/lib/orva-updater/updater"), std::string::npos) << line;
    EXPECT_NE(strict.out.find("  build version: " ORVA_VERSION "\n"), std::string::npos)
        << strict.out;

    // The C-library version is the highest the program needs, as readelf lists them.
    Ran versions = Shell("readelf -V " + Quote(kUpdater) +
                         " | grep -o 'Name: GLIBC_[0-9.]*' | cut -d' ' -f2 | sort -V | tail -1");
    ASSERT_EQ(versions.status, 0) << versions.out;
    const std::string highest = versions.out.substr(0, versions.out.find('\n'));
    EXPECT_NE(line.find("C library " + highest + " or later"), std::string::npos) << highest << "\n"
                                                                                  << line;

#ifndef ORVA_PORTABLE_UPDATER
    GTEST_SKIP() << "this build has no static updater (sanitizer builds cannot link one)";
#else
    fs::copy_file(kPortable, patch + "/updater", fs::copy_options::overwrite_existing);
    fs::remove(patch + "/checksum.orva");
    ASSERT_EQ(Shell(Quote(kPatchTool) + " list " + Quote(patch)).status, 0);
    Ran portable = Shell(Quote(kPatchTool) + " info --strict " + Quote(patch) + " --json");
    EXPECT_EQ(portable.status, 0) << portable.out;
    JsonDoc doc(json_tokener_parse(portable.out.c_str()));
    json_object *program = Get(doc.get(), "program");
    ASSERT_NE(program, nullptr) << portable.out;
    EXPECT_TRUE(json_object_get_boolean(Get(program, "static")));
    EXPECT_TRUE(json_object_get_boolean(Get(program, "x86_64")));
    EXPECT_EQ(json_object_array_length(Get(program, "needed")), 0u);
    EXPECT_EQ(Get(program, "glibc"), nullptr);
    EXPECT_EQ(Str(Get(program, "build_version")), ORVA_VERSION);
#endif
}

// An archive the program cannot unpack is caught before the patch ships: the program runs
// `xz -cd` on hda1.tgz after rewriting the boot partition.
TEST_F(PatchTools, InfoWarnsOfAnArchiveTheProgramCannotUnpack) {
    const std::string patch = HandBuiltPatch();
    // The hand-built archive holds no tar: the real tar says so.
    Ran plain = Shell(Quote(kPatchTool) + " info " + Quote(patch));
    EXPECT_NE(plain.out.find("hda1.tgz does not hold a tar archive: tar: "), std::string::npos)
        << plain.out;
    struct Case {
        const char *what;
        const char *make;     // shell run in the patch directory
        const char *warning;  // what info says
    } const cases[] = {
        {"gzip", "tar -cf s.tar VERSION && gzip -c s.tar > hda1.tgz && rm s.tar",
         "hda1.tgz is a gzip stream, and the program unpacks it with xz"},
        {"truncated xz",
         "tar -cf s.tar updater && xz -1 -c s.tar | head -c 20000 > hda1.tgz && rm s.tar",
         "hda1.tgz: Unexpected end of input"},
        {"xz holding no tar", "head -c 3000 /dev/zero | tr '\\0' k | xz -c > indexdb.txz",
         "indexdb.txz does not hold a tar archive: tar: "},
        {"xz tar", "tar -cf s.tar VERSION && xz -c s.tar > hda1.tgz && rm s.tar", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = dir_ + "/case";
        fs::remove_all(copy);
        fs::copy(patch, copy, fs::copy_options::recursive);
        ASSERT_EQ(Shell("cd " + Quote(copy) + " && " + c.make).status, 0);
        fs::remove(copy + "/checksum.orva");
        ASSERT_EQ(Shell(Quote(kPatchTool) + " list " + Quote(copy)).status, 0);
        Ran info = Shell(Quote(kPatchTool) + " info " + Quote(copy));
        EXPECT_EQ(info.status, 0) << info.out;
        Ran strict = Shell(Quote(kPatchTool) + " info " + Quote(copy) + " --strict");
        if (c.warning == nullptr) {
            EXPECT_EQ(info.out.find("hda1.tgz is"), std::string::npos) << info.out;
            EXPECT_EQ(info.out.find("hda1.tgz fails"), std::string::npos) << info.out;
            EXPECT_EQ(info.out.find("hda1.tgz does not"), std::string::npos) << info.out;
            EXPECT_NE(info.out.find("hda1.tgz: "), std::string::npos) << info.out;
            EXPECT_NE(info.out.find(", xz holding a tar, 10240 unpacked"), std::string::npos)
                << info.out;
            continue;
        }
        EXPECT_NE(info.out.find(c.warning), std::string::npos) << info.out;
        EXPECT_EQ(strict.status, 3) << strict.out;
    }
}

// info gates a pipeline: a patch the program refuses fails it even without --strict.
TEST_F(PatchTools, InfoFailsAPatchTheProgramRefuses) {
    const std::string patch = HandBuiltPatch();
    Ran ok = Shell(Quote(kPatchTool) + " info " + Quote(patch));
    EXPECT_EQ(ok.status, 0) << ok.out;
    const std::string original = ReadAll(patch + "/VERSION");
    std::string version = original;
    version.erase(version.find("extractsize=\"300\"\n"), strlen("extractsize=\"300\"\n"));
    std::ofstream(patch + "/VERSION", std::ios::trunc) << version;
    Ran refused = Shell(Quote(kPatchTool) + " info " + Quote(patch));
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("VERSION lacks extractsize: the program refuses the patch"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("the program refuses this patch"), std::string::npos) << refused.out;

    // The program's own reading decides: it goes on without productversion, and refuses a
    // build number of 0 that is present.
    struct Case {
        const char *what, *from, *to;
        int status;
        const char *says;
    } const cases[] = {
        {"no productversion", "productversion=\"7.2\"\n", "", 0,
         "  VERSION lacks productversion\n"},
        {"build number 0", "buildnumber=\"72001\"", "buildnumber=\"0\"", 1,
         "VERSION has a value the program cannot take"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string v = original;
        ASSERT_NE(v.find(c.from), std::string::npos);
        v.replace(v.find(c.from), strlen(c.from), c.to);
        std::ofstream(patch + "/VERSION", std::ios::trunc) << v;
        Ran r = Shell(Quote(kPatchTool) + " info " + Quote(patch));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// info runs the program's own gates against the installed system: DIR.system/ (what init
// writes) by default, or --system-version and --orvainfo. A refusal exits 1 with or without
// --strict; warnings alone exit 3 under --strict.
TEST_F(PatchTools, InfoRunsTheProgramsGatesAgainstTheInstalledSystem) {
    const std::string patch = dir_ + "/gated";
    ASSERT_EQ(Shell(Quote(kPatchTool) + " init " + Quote(patch) + " --version 7.2.72001").status,
              0);
    const std::string version = ReadAll(patch + "/VERSION");
    const std::string system = ReadAll(patch + ".system/VERSION");
    const std::string orvainfo = ReadAll(patch + ".system/orvainfo.conf");
    struct Case {
        const char *what;
        const char *file;  // "patch", "system" or "orvainfo"
        const char *from, *to;
        int status;  // of info without --strict
        const char *says;
    } const cases[] = {
        {"as init wrote it", "patch", "", "", 0, "  update: installs\n"},
        {"major version 1", "patch", "majorversion=\"7\"", "majorversion=\"1\"", 1,
         "  update: refused, code 13: a major version below 2 (installed 7, patch 1)\n"},
        {"installed system too old", "system", "buildnumber=\"72000\"", "buildnumber=\"7000\"", 1,
         "code 20: the installed build 7000 is too old for a direct update: \"Please upgrade "
         "to KOR 6.0-7321 first.\""},
        {"same build", "system", "buildnumber=\"72000\"", "buildnumber=\"72001\"", 1,
         "code 10: the patch's build 72001 is not newer than the installed build 72001\n"
         "  installation environment (-d): installs\n"},
        {"another model", "orvainfo", "orva_x86_64_ds", "orva_x86_64_rs", 1,
         "code 12: the patch is for orva_x86_64_ds, the appliance is orva_x86_64_rs\n"},
        {"no model on the appliance", "orvainfo", "unique=", "model=", 1, "refused, code 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.file == std::string("patch") ? patch + "/VERSION"
                                 : c.file == std::string("system")
                                     ? patch + ".system/VERSION"
                                     : patch + ".system/orvainfo.conf";
        std::string text = ReadAll(file);
        if (*c.from != '\0') {
            ASSERT_NE(text.find(c.from), std::string::npos);
            text.replace(text.find(c.from), strlen(c.from), c.to);
        }
        std::ofstream(file, std::ios::trunc) << text;
        Ran info = Shell(Quote(kPatchTool) + " info " + Quote(patch));
        EXPECT_EQ(info.status, c.status) << info.out;
        EXPECT_NE(info.out.find(c.says), std::string::npos) << info.out;
        Ran strict = Shell(Quote(kPatchTool) + " info --strict " + Quote(patch));
        // The patch has no boot images yet: warnings, which --strict turns into 3.
        EXPECT_EQ(strict.status, c.status == 0 ? 3 : c.status) << strict.out;
        std::ofstream(patch + "/VERSION", std::ios::trunc) << version;
        std::ofstream(patch + ".system/VERSION", std::ios::trunc) << system;
        std::ofstream(patch + ".system/orvainfo.conf", std::ios::trunc) << orvainfo;
    }
    // The installed system on the command line comes before DIR.system/.
    std::ofstream(dir_ + "/old.VERSION") << "majorversion=\"1\"\nminorversion=\"0\"\n"
                                            "buildphase=\"0\"\nbuildnumber=\"500\"\n";
    Ran given = Shell(Quote(kPatchTool) + " info " + Quote(patch) + " --system-version " +
                      Quote(dir_ + "/old.VERSION") + " --orvainfo " +
                      Quote(patch + ".system/orvainfo.conf") + " --json");
    EXPECT_EQ(given.status, 1) << given.out;
    JsonDoc doc(json_tokener_parse(given.out.c_str()));
    json_object *gates = Get(doc.get(), "gates");
    ASSERT_EQ(json_object_array_length(gates), 1u) << given.out;
    EXPECT_EQ(json_object_get_int(Get(json_object_array_get_idx(gates, 0), "update")), 13);
    EXPECT_EQ(json_object_array_length(Get(doc.get(), "refusals")), 1u) << given.out;
    // --matrix: each row's installed system; a refusal the row expects is no refusal, an
    // installation where it expects one is.
    std::ofstream(dir_ + "/rs.conf") << "unique=\"orva_x86_64_rs\"\n";
    std::ofstream(dir_ + "/old7000.VERSION") << "majorversion=\"7\"\nminorversion=\"0\"\n"
                                                "buildphase=\"0\"\nbuildnumber=\"7000\"\n";
    const std::string rows =
        "# label version orvainfo\n"
        "same gated.system/VERSION gated.system/orvainfo.conf - install\n"
        "rs gated.system/VERSION rs.conf - refuse\n";
    struct MatrixCase {
        const char *what, *extra;
        int status;
        const char *says;
    } const matrices[] = {
        {"as expected", "", 0,
         "  update: refused, code 12: the patch is for orva_x86_64_ds, the appliance is "
         "orva_x86_64_rs (the matrix expects: refuse)\n"},
        // Without an expectation a row intends what the simulator's matrix intends: an
        // installation here, which the program's minimum-version gate refuses.
        {"a row without expectation refused", "old old7000.VERSION gated.system/orvainfo.conf\n",
         1, "  on old: refused, code 20: "},
        {"an installation where a refusal is expected",
         "again gated.system/VERSION gated.system/orvainfo.conf raid refuse\n", 1,
         "  on again: installs, but the matrix expects a refusal\n"},
    };
    for (const MatrixCase &m : matrices) {
        SCOPED_TRACE(m.what);
        std::ofstream(dir_ + "/matrix", std::ios::trunc) << rows << m.extra;
        Ran r = Shell(Quote(kPatchTool) + " info " + Quote(patch) + " --matrix " +
                      Quote(dir_ + "/matrix"));
        EXPECT_EQ(r.status, m.status) << r.out;
        EXPECT_NE(r.out.find(m.says), std::string::npos) << r.out;
    }
    // Without an installed system, info says the gates were not checked.
    fs::remove_all(patch + ".system");
    Ran none = Shell(Quote(kPatchTool) + " info " + Quote(patch));
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find("the version and model gates were not checked"), std::string::npos)
        << none.out;
}

// init refuses a version the program would refuse over the installed system it writes, and
// writes nothing then.
TEST_F(PatchTools, InitRefusesAVersionTheProgramRefuses) {
    struct Case {
        const char *version;
        int status;
        const char *says;
    } const cases[] = {
        {"1.0.5", 1, "the program would refuse version 1.0.5: "},
        {"7.2.7321", 1, "code 20: the installed build 7320 is too old"},
        {"99999.0.80000", 1, "VERSION has a value the program cannot take"},
        {"7.2.7322", 0, "orva-patch: wrote "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        const std::string patch = dir_ + "/init-" + c.version;
        Ran r = Shell(Quote(kPatchTool) + " init " + Quote(patch) + " --version " + c.version);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(fs::exists(patch + "/VERSION"), c.status == 0);
        EXPECT_EQ(fs::exists(patch + ".system"), c.status == 0);
    }
}

// A signed patch verifies with its public key only as it was signed: a changed file fails even
// after `list` has re-listed it (the CRC list then matches; only the signature can tell), and
// so do a file added, removed or renamed, a changed signature file, and another key.
TEST_F(PatchTools, SignedPatchVerifiesOnlyAsSigned) {
    const std::string patch = HandBuiltPatch();
    const std::string key = dir_ + "/release";
    Ran keygen =
        Shell("cd " + Quote(dir_) + " && umask 022 && " + Quote(kPatchTool) + " keygen release");
    ASSERT_EQ(keygen.status, 0) << keygen.out;
    struct stat st;
    ASSERT_EQ(stat((key + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A key is never overwritten.
    const std::string secret = ReadAll(key + ".key");
    Ran again = Shell(Quote(kPatchTool) + " keygen " + Quote(key));
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_EQ(ReadAll(key + ".key"), secret);

    Ran sign = Shell(Quote(kPatchTool) + " sign " + Quote(patch) + " --key " + Quote(key + ".key"));
    ASSERT_EQ(sign.status, 0) << sign.out;
    // Signed after listing: the list does not name the signature, and still verifies.
    Ran good =
        Shell(Quote(kPatchTool) + " verify " + Quote(patch) + " --pubkey " + Quote(key + ".pub"));
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_NE(good.out.find(": signature verifies: 8 files, as signed\n"), std::string::npos)
        << good.out;
    EXPECT_EQ(ReadAll(patch + "/checksum.orva").find("orva-patch.sig"), std::string::npos);

    ASSERT_EQ(Shell("cd " + Quote(dir_) + " && " + Quote(kPatchTool) + " keygen other").status, 0);
    struct Case {
        const char *what;
        std::string change;  // shell run in the patch directory; then `orva-patch list`
        const char *pubkey;  // "release" or "other"
        const char *says;
    } const cases[] = {
        {"changed and re-listed", "printf x >> rd.gz", "release",
         "BAD rd.gz: differs from what was signed\n"},
        {"added", "printf x > extra", "release", "BAD extra: not signed (added after signing)\n"},
        {"removed", "rm packages/base.spk", "release",
         "BAD packages/base.spk: signed but missing\n"},
        {"renamed", "mv zImage zImage2", "release", "BAD zImage: signed but missing\n"},
        {"signature file changed",
         "sed -i -E '3s/^file [0-9a-f]{64}/file " + std::string(64, '0') + "/' orva-patch.sig",
         "release",
         "BAD orva-patch.sig: not signed by this key, or its list of files was changed\n"},
        {"another key", "true", "other",
         "BAD orva-patch.sig: not signed by this key, or its list of files was changed\n"},
        {"unsigned", "rm orva-patch.sig", "release",
         "BAD orva-patch.sig: absent: the patch is not signed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = dir_ + "/signed-copy";
        fs::remove_all(copy);
        fs::copy(patch, copy, fs::copy_options::recursive);
        ASSERT_EQ(Shell("cd " + Quote(copy) + " && " + c.change).status, 0);
        ASSERT_EQ(Shell(Quote(kPatchTool) + " list " + Quote(copy)).status, 0);
        // The CRC list alone cannot tell.
        EXPECT_EQ(Shell(Quote(kPatchTool) + " verify " + Quote(copy)).status, 0);
        Ran r = Shell(Quote(kPatchTool) + " verify " + Quote(copy) + " --pubkey " +
                      Quote(dir_ + "/" + c.pubkey + ".pub"));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // A secret key others can read is refused.
    ASSERT_EQ(chmod((key + ".key").c_str(), 0644), 0);
    Ran open_key =
        Shell(Quote(kPatchTool) + " sign " + Quote(patch) + " --key " + Quote(key + ".key"));
    EXPECT_EQ(open_key.status, 1) << open_key.out;
    EXPECT_NE(open_key.out.find("only its owner can read (chmod 600)"), std::string::npos)
        << open_key.out;
}

// simulate's pre-flight is info: every finding is printed before the run and kept in the JSON,
// and --strict stops before the run. The installed system is DIR.system/ when it lies beside
// the patch, and the volume has the room the program's staging check asks for and no more, so
// that an archive unpacking to far more than its extractsize fails as it can on an appliance.
TEST_F(PatchTools, SimulatePreflightIsInfoAndTheVolumeIsWhatTheCheckAsked) {
#ifndef ORVA_PORTABLE_UPDATER
    GTEST_SKIP() << "this build has no static updater (sanitizer builds cannot link one)";
#else
    const std::string patch = dir_ + "/small-extract";
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(patch) + " --archive-mib 32 --updater " +
                    Quote(kPortable));
    ASSERT_EQ(gen.status, 0) << gen.out;
    std::string version = ReadAll(patch + "/VERSION");
    const size_t at = version.find("\nextractsize=\"");
    ASSERT_NE(at, std::string::npos) << version;
    version.replace(at, version.find('\n', at + 1) - at, "\nextractsize=\"1\"");
    std::ofstream(patch + "/VERSION", std::ios::trunc) << version;
    ASSERT_EQ(Shell(Quote(kPatchTool) + " list " + Quote(patch)).status, 0);
    fs::create_directories(patch + ".system");
    std::ofstream(patch + ".system/VERSION") << "majorversion=\"7\"\nminorversion=\"1\"\n"
                                                "productversion=\"7.1\"\nbuildphase=\"0\"\n"
                                                "buildnumber=\"70099\"\n";
    std::ofstream(patch + ".system/orvainfo.conf") << "unique=\"orva_x86_64_ds\"\nos_name=\"KOR\"\n"
                                                      "supportraid=\"yes\"\n";
    const std::string warning =
        "hda1.tgz unpacks to 32770 KB, more than extractsize declares (1 KB)";

    Ran strict = Shell(Quote(kSandbox) + " simulate " + Quote(patch) + " --strict");
    EXPECT_EQ(strict.status, 121) << strict.out;
    EXPECT_NE(strict.out.find("orva-sandbox: warning: " + warning), std::string::npos)
        << strict.out;
    EXPECT_EQ(strict.out.find("exit status: "), std::string::npos) << strict.out;

    const std::string json = dir_ + "/small-extract.json";
    Ran sim = Shell(Quote(kSandbox) + " simulate " + Quote(patch) + " --timeout 240 --json " +
                    Quote(json));
    EXPECT_EQ(sim.status, 26) << sim.out;
    EXPECT_NE(sim.out.find("installed system: small-extract.system/ beside the patch"),
              std::string::npos)
        << sim.out;
    EXPECT_NE(sim.out.find("No space left on device"), std::string::npos) << sim.out;
    JsonDoc doc(json_tokener_parse(ReadAll(json).c_str()));
    ASSERT_NE(doc.get(), nullptr);
    json_object *warnings = Get(Get(doc.get(), "preflight"), "warnings");
    ASSERT_EQ(json_object_array_length(warnings), 1u) << ReadAll(json);
    EXPECT_EQ(Str(json_object_array_get_idx(warnings, 0)).rfind(warning, 0), 0u) << ReadAll(json);
    EXPECT_EQ(Str(Get(doc.get(), "installed_system")).rfind("small-extract.system/ beside", 0), 0u);
#endif
}

// Every bad command line names what was wrong before the usage, and exits 2.
TEST_F(PatchTools, BadCommandLinesSayWhatWasWrong) {
    struct Case {
        const char *args;
        const char *says;
    } const cases[] = {
        {"--bogus", "orva-patch: unknown option '--bogus'\n"},
        {"info D --bogus", "orva-patch: unknown option '--bogus' for info\n"},
        {"list D --json", "orva-patch: unknown option '--json' for list\n"},
        {"frob D", "orva-patch: unknown command 'frob'\n"},
        {"", "orva-patch: no command\n"},
        {"verify", "orva-patch: verify needs a directory\n"},
        {"verify D E", "orva-patch: unexpected argument 'E'\n"},
        {"gen D --archive-mib abc", "orva-patch: bad value 'abc' for --archive-mib (0 to 4096)\n"},
        {"gen D --archive-mib -5", "orva-patch: bad value '-5' for --archive-mib (0 to 4096)\n"},
        {"gen D --version 7.x", "orva-patch: bad value '7.x' for --version (MAJOR.MINOR.BUILD)\n"},
        {"init D --model", "orva-patch: option '--model' needs a value\n"},
        {"init D --archive-mib 1", "orva-patch: unknown option '--archive-mib' for init\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = Shell("cd " + Quote(dir_) + " && " + Quote(kPatchTool) + " " + c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.out.rfind(c.says, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("usage: orva-patch "), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/D"));
    // A path that is not there is named as such.
    for (const char *cmd : {"list", "verify", "info"}) {
        Ran r = Shell(Quote(kPatchTool) + " " + cmd + " " + Quote(dir_ + "/nothing"));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "orva-patch: " + dir_ + "/nothing: does not exist\n") << cmd;
    }
    std::ofstream(dir_ + "/file") << "x";
    Ran file = Shell(Quote(kPatchTool) + " info " + Quote(dir_ + "/file"));
    EXPECT_EQ(file.out, "orva-patch: " + dir_ + "/file: not a directory\n");
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(dir_ + "/g") + " --updater " +
                    Quote(dir_ + "/no-updater"));
    EXPECT_EQ(gen.status, 1) << gen.out;
    EXPECT_EQ(gen.out, "orva-patch: " + dir_ + "/no-updater: does not exist\n");
}

// The ELF reader on damaged copies of a real program: every prefix and a few overwritten header
// fields give an error or a partial answer, never a read outside the file (the fuzz target
// covers the rest).
TEST(ElfReader, DamagedProgramsAreReadSafely) {
    const std::string program = ReadAll(kUpdater);
    patch::ElfInfo whole = patch::ReadElf(program);
    ASSERT_TRUE(whole.error.empty()) << whole.error;
    EXPECT_FALSE(whole.Static());
    EXPECT_FALSE(whole.max_glibc.empty());
    // Each prefix a buffer of its own, so that a read past its end would see no real bytes.
    for (size_t n : {size_t{0}, size_t{3}}) {
        const std::string part(program, 0, n);
        EXPECT_FALSE(patch::ReadElf(part).elf) << n;
    }
    // Cut in the header, the program headers, or the section headers at the end.
    for (size_t n : {size_t{4}, size_t{20}, size_t{63}, size_t{64}, size_t{200},
                     program.size() / 2}) {
        const std::string part(program, 0, n);
        EXPECT_NE(patch::ReadElf(part).error, "") << n;
    }
    {
        const std::string part(program, 0, program.size() - 1);
        patch::ElfInfo info = patch::ReadElf(part);
        ASSERT_LE(info.needed.size(), whole.needed.size());
        EXPECT_TRUE(std::equal(info.needed.begin(), info.needed.end(), whole.needed.begin()));
    }
    // Section headers pointing past the end, or so far that the offset of a field would wrap
    // around to the file's start; a class that does not exist.
    for (const uint64_t huge : {~uint64_t{0} - 8, ~uint64_t{0} - 3}) {
        std::string far = program;
        memcpy(far.data() + 40, &huge, sizeof huge);
        EXPECT_EQ(patch::ReadElf(far).error, "section header 0 outside the file") << huge;
    }
    std::string bad_class = program;
    bad_class[4] = 7;
    EXPECT_EQ(patch::ReadElf(bad_class).error, "unknown ELF class 7");
    EXPECT_TRUE(patch::GlibcVersionLess("GLIBC_2.9", "GLIBC_2.36"));
    EXPECT_FALSE(patch::GlibcVersionLess("GLIBC_2.36", "GLIBC_2.4"));
}

// A patch written by following orva-patch(5) alone: init for VERSION and the installed system,
// the files the page requires (made with the host's tools: an xz tar as hda1.tgz), extractsize
// from the page's unit (KiB of the unpacked tar), list; it verifies, info has no warning, and it
// installs in the simulator.
TEST_F(PatchTools, PatchWrittenFromTheFormatPageInstalls) {
    const std::string patch = dir_ + "/page";
    Ran init = Shell(Quote(kPatchTool) + " init " + Quote(patch) + " --version 7.2.72001");
    ASSERT_EQ(init.status, 0) << init.out;
#ifdef ORVA_PORTABLE_UPDATER
    const std::string program = kPortable;
#else
    const std::string program = kUpdater;
#endif
    const std::string script = R"(set -e
cd "$P"
head -c 5000 /dev/urandom > zImage
head -c 7000 /dev/urandom > rd.gz
printf 'boot loader checksums\n' > grub_cksum.orva
mkdir -p sys/etc && printf 'system\n' > sys/etc/issue
tar -C sys -cf system.tar . && rm -r sys
kib=$(( ($(stat -c %s system.tar) + 1023) / 1024 ))
xz -c system.tar > hda1.tgz && rm system.tar
sed -i "s/^extractsize=.*/extractsize=\"$kib\"/" VERSION
cp "$U" updater
)";
    std::ofstream(dir_ + "/page.sh") << script;
    Ran make =
        Shell("P=" + Quote(patch) + " U=" + Quote(program) + " sh " + Quote(dir_ + "/page.sh"));
    ASSERT_EQ(make.status, 0) << make.out;
    ASSERT_EQ(Shell(Quote(kPatchTool) + " list " + Quote(patch)).status, 0);
    Ran verify = Shell(Quote(kPatchTool) + " verify " + Quote(patch));
    EXPECT_EQ(verify.status, 0) << verify.out;
    Ran info = Shell(Quote(kPatchTool) + " info " + Quote(patch) + " --strict");
#ifdef ORVA_PORTABLE_UPDATER
    EXPECT_EQ(info.status, 0) << info.out;
#endif
    EXPECT_NE(info.out.find("hda1.tgz: "), std::string::npos) << info.out;
#ifdef ORVA_PORTABLE_UPDATER
    const std::string root = "";  // the static program, on an appliance's root
#else
    const std::string root = " --host-root --fast-clock";
#endif
    Ran sim = Shell(Quote(kSandbox) + " simulate " + Quote(patch) + root + " --system-version " +
                    Quote(patch + ".system/VERSION") + " --orvainfo " +
                    Quote(patch + ".system/orvainfo.conf") + " --timeout 240");
    EXPECT_EQ(sim.status, 0) << sim.out;
    EXPECT_NE(sim.out.find("exit status: 0 (success)"), std::string::npos) << sim.out;
    // init writes only new files.
    Ran again = Shell(Quote(kPatchTool) + " init " + Quote(patch));
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.out.find("exists; init writes only new files"), std::string::npos) << again.out;
}

}  // namespace
