// End-to-end tests of the patch tools as an engineer runs them: orva-patch on patch directories
// of the host, and orva-sandbox simulate on a patch this project did not generate (files,
// VERSION and list written here by hand and with the host's own cksum, the program copied in).
// simulate needs root, namespaces, loop devices and fanotify; it says so and the test fails.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/owned.h"
#include "tests/patch/patch_list.h"

namespace {

using JsonDoc = std::unique_ptr<json_object, orva::Releaser<json_object_put>>;

namespace fs = std::filesystem;

struct Ran {
    int status = -1;
    std::string out;  // standard output and standard error together
};

// Runs a shell command line and collects what it prints.
Ran Shell(const std::string &cmd) {
    Ran r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string Quote(const std::string &s) { return "'" + s + "'"; }

const std::string kPatchTool = ORVA_PATCH_TOOL;
const std::string kSandbox = ORVA_SANDBOX_TOOL;
const std::string kUpdater = ORVA_UPDATER_PROGRAM;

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

    Ran Simulate(const std::string &patch, const std::string &extra = "") {
        return Shell(Quote(kSandbox) + " simulate " + Quote(patch) + " --system-version " +
                     Quote(dir_ + "/VERSION.system") + " --orvainfo " +
                     Quote(dir_ + "/orvainfo.conf") + " --timeout 240 " + extra);
    }

    std::string dir_;
};

json_object *Get(json_object *o, const char *key) {
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

std::string Str(json_object *o) { return o == nullptr ? "" : json_object_get_string(o); }

TEST_F(PatchTools, HandBuiltPatchVerifiesAndInstalls) {
    const std::string patch = HandBuiltPatch();
    Ran verify = Shell(Quote(kPatchTool) + " verify " + Quote(patch));
    EXPECT_EQ(verify.status, 0) << verify.out;

    const std::string json_path = dir_ + "/r.json";
    Ran sim = Simulate(patch, "--json " + Quote(json_path));
    ASSERT_EQ(sim.status, 0) << sim.out;
    EXPECT_NE(sim.out.find("exit status: 0 (success)"), std::string::npos) << sim.out;
    EXPECT_NE(sim.out.find("[expected: the backup of an image the boot partition never held] cp: "
                           "cannot stat '/tmp/bootmnt/hda1.tgz'"),
              std::string::npos)
        << sim.out;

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
    Ran flip = Shell("printf '\\001' | dd of=" + Quote(patch + "/zImage") +
                     " bs=1 seek=100 conv=notrunc status=none");
    ASSERT_EQ(flip.status, 0) << flip.out;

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
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(patch) +
                    " --version 7.3.73000 --model orva_test --archive-mib 1 --updater " +
                    Quote(kUpdater));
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
    EXPECT_EQ(json_object_array_length(Get(root, "warnings")), 0u) << info.out;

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

// A power cut at each step boundary of a generated patch's update: before the first and last
// call of every program, and halfway through each copy onto a boot partition. Every point must
// leave whole, verifying boot partitions in the power-cut view and a re-run that succeeds.
// Needs strace, e2fsck and debugfs on the host as well; takes a few minutes.
TEST_F(PatchTools, GeneratedPatchSurvivesAPowerCutAtEveryStep) {
    const std::string patch = dir_ + "/gen";
    Ran gen = Shell(Quote(kPatchTool) + " gen " + Quote(patch) + " --updater " + Quote(kUpdater));
    ASSERT_EQ(gen.status, 0) << gen.out;
    const std::string json_path = dir_ + "/r.json";
    Ran sim = Shell(Quote(kSandbox) + " simulate " + Quote(patch) + " --power-cuts --json " +
                    Quote(json_path));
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
    EXPECT_TRUE(stage_p && stage_c) << "points while the images are copied and while staging";
    EXPECT_EQ(halfway.size(), 4u);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.orva", "checksum.orva"}) {
        EXPECT_TRUE(std::any_of(halfway.begin(), halfway.end(),
                                [&](const std::string &d) {
                                    return d.rfind("/tmp/bootmnt/", 0) == 0 &&
                                           d.size() > strlen(name) &&
                                           d.compare(d.size() - strlen(name), std::string::npos,
                                                     name) == 0;
                                }))
            << name;
    }
}

TEST_F(PatchTools, SimulatorOwnFailuresHaveTheirOwnStatus) {
    Ran missing = Shell(Quote(kSandbox) + " simulate " + Quote(dir_ + "/nothing"));
    EXPECT_EQ(missing.status, 125) << missing.out;
    EXPECT_NE(missing.out.find("not a directory"), std::string::npos) << missing.out;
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

}  // namespace
