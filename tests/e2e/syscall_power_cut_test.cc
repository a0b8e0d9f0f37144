// System-call power cuts during the default update run. One traced clean run lists every point
// where the files of the factory partition, the boot partition and the data volume (a real ext4
// filesystem on a loop device) are changed or made durable: every rename, unlink, fsync,
// fdatasync, syncfs and sync, and the first write to each file, of the program or of any program
// it starts. At each point, before the call and after it, the power goes on a fresh appliance.
// Then, in the power-cut view (what each medium held) and on the live partitions after the
// reboot:
//   - the factory and the boot partition each hold their old set or their new one, whole, with
//     a list that verifies;
//   - once the run recorded "C", 100, the staged archive and its list on the volume are whole
//     and verify in the power-cut view;
//   - the same update run again succeeds.
// The one exception is a cut between two renames of one set, where the partition may hold some
// files of each set (each whole): the test prints these points as the remaining window.
//
// Sleeps of the traced runs return at once, and the points run in worker processes, one per
// processor (the appliances are independent). Needs root, namespaces, loop devices, and e2fsck
// and debugfs on the host.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox.h"
#include "sandbox/syscall_cut.h"
#include "tests/e2e/e2e_support.h"

namespace fs = std::filesystem;

namespace {

using sandbox::Appliance;
using sandbox::CutPoint;
using sandbox::RunResult;

constexpr char kFactory[] = "/dev/orvaboot1";
constexpr char kBoot[] = "/dev/orvaboot2";
constexpr char kVolume[] = "/volume1";
constexpr char kVolumeDevice[] = "/dev/orvavol1";
constexpr char kStaged[] = "OrvaUpgrade.tar";
const std::vector<std::string> kArgs = {"-x", "-v", "/volume1"};
const std::vector<std::string> kDevices = {kFactory, kBoot, kVolumeDevice};

// The files of a partition by name (directories and lost+found left out).
using Files = std::map<std::string, std::string>;

// Fresh appliances with the installed system and the patch, the patch built once.
struct Appliances {
    patch::SystemSpec system;
    sandbox::HostTempDir patch_dir{"orva-syscall-cut-patch"};
    patch::BuiltPatch built =
        patch::WritePatchDir(patch_dir.path(), patch::PatchSpec{}, Appliance::UpdaterPath());

    std::unique_ptr<Appliance> Make() const {
        sandbox::Options o = patch::SystemOptions(system);
        o.volume_devices[kVolume] = kVolumeDevice;
        auto box = std::make_unique<Appliance>(o);
        patch::WriteSystem(*box, system);
        for (const auto &e : fs::recursive_directory_iterator(patch_dir.path())) {
            const std::string inside =
                patch::SandboxPatchPath(e.path().lexically_relative(patch_dir.path()).string());
            if (e.is_directory())
                box->Mkdir(inside);
            else
                box->CopyIn(e.path(), inside);
        }
        return box;
    }
};

std::vector<std::string> Argv() {
    std::vector<std::string> argv = {patch::SandboxPatchPath("updater")};
    argv.insert(argv.end(), kArgs.begin(), kArgs.end());
    return argv;
}

Files FilesOf(const std::string &dir) {
    Files files;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) files[e.path().filename()] = sandbox::HostFileText(e.path());
    return files;
}

// What one view of a partition holds: "old", "new", "old=new", "mixed" (each file of one set
// or the other), or what is wrong with it; and whether its list verifies.
struct Holds {
    std::string set;
    std::string list;  // "" when the list verifies (or neither set has one)
    bool Sound() const {
        return (set.rfind("old", 0) == 0 || set.rfind("new", 0) == 0) && list.empty();
    }
    bool Torn() const { return set.rfind("torn", 0) == 0; }
    std::string Text(bool details = true) const {
        if (list.empty()) return set + (set.rfind("torn", 0) == 0 ? "" : ", list verifies");
        return set + ", list does not verify" + (details ? ": " + list : "");
    }
};

Holds Judge(const std::string &dir, const Files &old_set, const Files &new_set) {
    Holds h;
    const Files now = FilesOf(dir);
    // Files of neither set (a copy not yet renamed) are the run's temporaries: they do not
    // change what the partition boots, and the next run removes them.
    std::set<std::string> names;
    for (const auto *set : {&old_set, &new_set})
        for (const auto &[name, content] : *set) names.insert(name);
    size_t temporaries = 0;
    for (const auto &[name, content] : now) temporaries += names.count(name) == 0;
    // The list is judged by whether it verifies: each list samples its own random positions.
    names.erase("checksum.orva");
    bool all_old = true, all_new = true;
    std::string torn;
    for (const std::string &name : names) {
        auto in = [&](const Files &set) {
            auto a = set.find(name), b = now.find(name);
            return a == set.end() ? b == now.end() : b != now.end() && a->second == b->second;
        };
        bool is_old = in(old_set), is_new = in(new_set);
        all_old = all_old && is_old;
        all_new = all_new && is_new;
        if (!is_old && !is_new) torn += " " + name;
    }
    h.set = all_old && all_new ? "old=new"
            : all_old          ? "old"
            : all_new          ? "new"
            : torn.empty()     ? "mixed"
                               : "torn:" + torn;
    if (temporaries > 0) h.set += " +" + std::to_string(temporaries) + " temporary";
    if (old_set.count("checksum.orva") || new_set.count("checksum.orva"))
        h.list = patch::ListProblems(dir);
    return h;
}

struct Reference {
    Files factory_old, factory_new, boot_old, boot_new;
};

struct Outcome {
    std::string name;
    std::string progress;
    std::map<std::string, std::string> holds;  // "boot view", "boot live", ... -> Holds::Text
    std::vector<std::string> failures;         // what broke the rules (window aside)
};

Outcome CutOnce(const Appliances &factory, const Reference &ref, const CutPoint &point, bool after,
                bool in_window) {
    Outcome out;
    out.name = sandbox::CutName(point, after);
    // A write after the cut (another test's sync(2), the kernel's writeback) spoils the views:
    // the point runs again on a fresh appliance.
    std::unique_ptr<Appliance> box;
    RunResult r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        box = factory.Make();
        r = sandbox::CutRun(*box, Argv(), {point, after, kDevices}, std::chrono::seconds(120),
                            kVolume);
        if (!box->PowerCutStruck() || box->PowerCutDisturbed().empty()) break;
    }
    if (!box->PowerCutStruck()) {
        out.failures.push_back("the cut was not reached: " + ::testing::PrintToString(r));
        return out;
    }
    out.progress = box->Exists("/tmp/update.progress") ? box->ReadFile("/tmp/update.progress") : "";
    while (!out.progress.empty() && out.progress.back() == ' ') out.progress.pop_back();
    sandbox::HostTempDir work("orva-syscall-cut");
    auto judge = [&](const std::string &label, const std::string &image, const Files &old_set,
                     const Files &new_set, bool live = false) {
        std::string dir = work.path() + "/" + label;
        if (std::string e = live ? sandbox::ExtractClean(image, work.path(), dir)
                                 : sandbox::ExtractImage(image, work.path(), dir);
            !e.empty()) {
            out.failures.push_back(label + ": " + e);
            return;
        }
        Holds h = Judge(dir, old_set, new_set);
        out.holds[label] = h.Text(false);
        // Between two renames of a set: whole files of both sets, the list of one of them.
        if (!h.Sound() && !(in_window && !h.Torn()))
            out.failures.push_back(label + " holds " + h.Text());
    };
    judge("factory view", box->PowerCutImage(kFactory), ref.factory_old, ref.factory_new);
    judge("boot view", box->PowerCutImage(kBoot), ref.boot_old, ref.boot_new);
    if (out.progress == "C:100:" || out.progress.rfind("R:0:", 0) == 0) {
        const std::string dir = work.path() + "/volume view";
        if (std::string e = sandbox::ExtractImage(box->PowerCutImage(kVolumeDevice), work.path(), dir);
            !e.empty()) {
            out.failures.push_back("volume view: " + e);
        } else {
            if (sandbox::HostFileText(dir + "/" + kStaged) != factory.built.archive_data)
                out.failures.push_back(std::string("volume view: ") + kStaged + " is not whole");
            if (std::string e2 = patch::ListProblems(dir); !e2.empty())
                out.failures.push_back("volume view: the staged list: " + e2);
        }
    }
    box->Reboot();
    // The live partitions, as the kernel left them (the reboot unmounted what the run mounted).
    judge("factory live", box->HostPath(kFactory), ref.factory_old, ref.factory_new, true);
    judge("boot live", box->HostPath(kBoot), ref.boot_old, ref.boot_new, true);
    RunResult again = sandbox::QuickRun(*box, Argv(), std::chrono::seconds(120), kVolume);
    if (again.exit_status != 0) out.failures.push_back("the re-run: " + ::testing::PrintToString(again));
    for (const std::string &name : box->PartitionList(kBoot))
        if (name.rfind(".orva-new.", 0) == 0) out.failures.push_back("after the re-run: " + name);
    box.reset();
    return out;
}

bool IsRename(const CutPoint &p) { return p.call.rfind("rename", 0) == 0; }

// The directory a rename's target lies in.
std::string TargetDir(const CutPoint &p) {
    std::string to = p.path.substr(p.path.find(" -> ") + 4);
    return to.substr(0, to.find_last_of('/'));
}

// An outcome as a worker process sends it back: each text preceded by its length.
void Put(std::string &out, const std::string &text) {
    out += std::to_string(text.size()) + ":" + text;
}

bool Take(const std::string &in, size_t &pos, std::string *text) {
    const size_t colon = in.find(':', pos);
    if (colon == std::string::npos) return false;
    const size_t n = std::stoul(in.substr(pos, colon - pos));
    if (colon + 1 + n > in.size()) return false;
    *text = in.substr(colon + 1, n);
    pos = colon + 1 + n;
    return true;
}

std::string Encode(size_t job, const Outcome &o) {
    std::string out;
    Put(out, std::to_string(job));
    Put(out, o.name);
    Put(out, o.progress);
    Put(out, std::to_string(o.holds.size()));
    for (const auto &[label, text] : o.holds) {
        Put(out, label);
        Put(out, text);
    }
    Put(out, std::to_string(o.failures.size()));
    for (const std::string &f : o.failures) Put(out, f);
    return out;
}

// Fills outcomes[job] from each record of `in`; false if a record is cut short.
bool Decode(const std::string &in, std::vector<Outcome> &outcomes) {
    size_t pos = 0;
    std::string job, n, key, value;
    while (pos < in.size()) {
        if (!Take(in, pos, &job)) return false;
        Outcome &o = outcomes.at(std::stoul(job));
        if (!Take(in, pos, &o.name) || !Take(in, pos, &o.progress) || !Take(in, pos, &n))
            return false;
        for (size_t i = std::stoul(n); i > 0; --i) {
            if (!Take(in, pos, &key) || !Take(in, pos, &value)) return false;
            o.holds[key] = value;
        }
        if (!Take(in, pos, &n)) return false;
        for (size_t i = std::stoul(n); i > 0; --i) {
            if (!Take(in, pos, &value)) return false;
            o.failures.push_back(value);
        }
    }
    return true;
}

TEST(SyscallPowerCut, EveryCutLeavesWholeSetsAndStagedFilesAndTheRerunSucceeds) {
    const std::string missing = sandbox::ImageToolsMissing();
    ASSERT_EQ(missing, "") << "the power-cut views need these host tools";
    const auto start = std::chrono::steady_clock::now();
    Appliances factory;
    factory.system.orvainfo["supportraid"] = "yes";

    // The clean run, traced: the matrix and the two sets of each partition.
    Reference ref;
    std::vector<CutPoint> points;
    {
        std::unique_ptr<Appliance> box = factory.Make();
        ref.factory_old = e2e::PartitionFiles(*box, kFactory);
        ref.boot_old = e2e::PartitionFiles(*box, kBoot);
        RunResult clean = sandbox::TracedRun(*box, Argv(), kDevices, &points,
                                             std::chrono::seconds(120), kVolume);
        ASSERT_EQ(clean.exit_status, 0) << clean;
        ref.factory_new = e2e::PartitionFiles(*box, kFactory);
        ref.boot_new = e2e::PartitionFiles(*box, kBoot);
    }
    ASSERT_FALSE(points.empty());
    // The trace saw the commit of the boot partition's new set (the factory partition's files
    // are the same in this patch: nothing to commit there).
    EXPECT_TRUE(std::any_of(points.begin(), points.end(), [](const CutPoint &p) {
        return IsRename(p) && TargetDir(p) == "/tmp/bootmnt";
    })) << "no rename into /tmp/bootmnt";

    // The window: between two renames into one directory that follow each other (a set's
    // commit), i.e. after each but the last, before each but the first.
    struct Job {
        size_t point;
        bool after;
        bool window;
    };
    std::vector<Job> jobs;
    std::map<std::string, int> per_call;
    for (size_t i = 0; i < points.size(); ++i) {
        ++per_call[points[i].call];
        auto joined = [&](size_t a, size_t b) {
            return IsRename(points[a]) && IsRename(points[b]) &&
                   TargetDir(points[a]) == TargetDir(points[b]);
        };
        bool next = i + 1 < points.size() && joined(i, i + 1);
        bool prev = i > 0 && joined(i - 1, i);
        jobs.push_back({i, false, prev});
        jobs.push_back({i, true, next});
    }
    const size_t all_cuts = jobs.size();
    const e2e::MatrixShare share = e2e::MatrixShard();
    if (share.n > 1) {
        std::vector<Job> mine;
        for (size_t j = 0; j < jobs.size(); ++j)
            if (share.Runs(j)) mine.push_back(jobs[j]);
        jobs = std::move(mine);
    }

    // Worker processes, one per processor, forked while this process runs no other thread: each
    // makes and destroys its appliances on its own and writes its outcomes to a file. (Threads
    // would not do under AddressSanitizer: its allocator is not reset in a forked child, so a
    // child forked by one thread while another allocates waits for that allocation for ever.)
    std::vector<Outcome> outcomes(jobs.size());
    auto cut = [&](size_t j) {
        try {
            return CutOnce(factory, ref, points[jobs[j].point], jobs[j].after, jobs[j].window);
        } catch (const std::exception &e) {
            Outcome o;
            o.name = sandbox::CutName(points[jobs[j].point], jobs[j].after);
            o.failures.push_back(e.what());
            return o;
        }
    };
    const size_t workers = std::max<long>(2, sysconf(_SC_NPROCESSORS_ONLN));
    sandbox::HostTempDir results("orva-syscall-cut-results");
    std::vector<pid_t> pids;
    for (size_t w = 0; w < workers; ++w) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << "fork";
        if (pid == 0) {
            std::string out;
            for (size_t j = w; j < jobs.size(); j += workers) out += Encode(j, cut(j));
            std::ofstream(results.path() + "/" + std::to_string(w)) << out;
            _exit(0);  // no test teardown in a worker
        }
        pids.push_back(pid);
    }
    for (size_t w = 0; w < workers; ++w) {
        int status = 0;
        while (waitpid(pids[w], &status, 0) < 0 && errno == EINTR) {
        }
        const std::string file = results.path() + "/" + std::to_string(w);
        const bool read = fs::exists(file) && Decode(sandbox::HostFileText(file), outcomes);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && read)
            << "worker " << w << " ended with status " << status;
    }
    for (size_t j = 0; j < jobs.size(); ++j)
        if (outcomes[j].name.empty()) {
            outcomes[j].name = sandbox::CutName(points[jobs[j].point], jobs[j].after);
            outcomes[j].failures.push_back("no outcome: its worker did not finish");
        }

    std::string table = "cut points (" + std::to_string(points.size()) + " calls, " +
                        std::to_string(all_cuts) + " cuts" +
                        (share.n > 1 ? ", " + std::to_string(jobs.size()) + " run: share " +
                                           std::to_string(share.k) + "/" + std::to_string(share.n)
                                     : std::string()) +
                        "):";
    for (const auto &[call, n] : per_call) table += " " + call + " " + std::to_string(n);
    std::string window;
    size_t window_cuts = 0;
    for (size_t j = 0; j < jobs.size(); ++j) {
        Outcome &o = outcomes[j];
        for (const std::string &f : o.failures) ADD_FAILURE() << o.name << " [" << o.progress << "]: " << f;
        if (jobs[j].window) {
            ++window_cuts;
            window += "  " + o.name + ": boot view " + o.holds["boot view"] + "; factory view " +
                      o.holds["factory view"] + "\n";
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s\nremaining window (%zu cuts between two renames of one set):\n%s(%.1f s)\n",
           table.c_str(), window_cuts, window.c_str(), seconds);
}

}  // namespace

// What a cut finds of the run's progress is a step the program recorded, not a sample that
// depends on how fast the other processes ran: the program samples the growing output of its
// decompressor each second until the decompressor ends; under the tracer it samples it once, as
// it starts. Here the decompressor waits two seconds after its output is whole (a real wait: the
// tracer ends sleeps at once), and a cut after it ended and before the program records the
// end of decompression ("C", 70) finds the stage's first record, as on a fast machine, not the
// sample "C", 70 taken while the decompressor waited.
TEST(SyscallPowerCut, ACutAfterASlowDecompressionFindsTheStagesRecordNotASampleOfIt) {
    const std::string missing = sandbox::ImageToolsMissing();
    ASSERT_EQ(missing, "") << "the power-cut views need these host tools";
    Appliances factory;
    factory.system.orvainfo["supportraid"] = "yes";
    std::unique_ptr<Appliance> box = factory.Make();
    box->CopyIn("/usr/bin/xz", "/usr/bin/xz.real");
    box->WriteFile("/usr/bin/xz",
                   "#!/bin/sh\n"
                   "/usr/bin/xz.real \"$@\" || exit\n"
                   "mkfifo /tmp/.slow-xz && exec 3<> /tmp/.slow-xz && timeout 2 cat <&3\n"
                   "exit 0\n",
                   0755);
    const CutPoint point{patch::SandboxPatchPath("updater"), "fsync",
                         std::string(kVolume) + "/.orva-new.checksum.orva", 1};
    RunResult r = sandbox::CutRun(*box, Argv(), {point, false, kDevices},
                                  std::chrono::seconds(120), kVolume);
    ASSERT_TRUE(box->PowerCutStruck()) << r;
    std::string progress = box->ReadFile("/tmp/update.progress");
    while (!progress.empty() && progress.back() == ' ') progress.pop_back();
    EXPECT_EQ(progress, "C:0:") << r;
}
