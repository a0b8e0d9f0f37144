// Crash states of a disk from its block-write log (see crash_states.h).
#include "sandbox/blocklog/crash_states.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <utility>

namespace sandbox::blocklog {
namespace {

// An image file held open for the span of one Write.
class ImageFd {
  public:
    // Opens with O_CLOEXEC; the mode matters only with O_CREAT. On failure fd_ is -1 and errno is
    // left from open for the caller's message; copying is deleted so only one owner closes the
    // descriptor.
    ImageFd(const std::string &path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC, 0644)) {}
    ~ImageFd() {
        if (fd_ >= 0) close(fd_);
    }
    ImageFd(const ImageFd &) = delete;
    ImageFd &operator=(const ImageFd &) = delete;
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool Fail(std::string *error, const std::string &what) {
    if (error != nullptr) *error = what;
    return false;
}

// Truncates the target, then moves up to 1 GiB per copy_file_range call through both files'
// positions until a call returns 0 at the end of the input.
bool Copy(const std::string &from, const std::string &to, std::string *error) {
    ImageFd in(from, O_RDONLY);
    if (!in) return Fail(error, from + ": " + strerror(errno));
    ImageFd out(to, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out) return Fail(error, to + ": " + strerror(errno));
    for (;;) {
        const ssize_t n = copy_file_range(in.Get(), nullptr, out.Get(), nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error, "copying " + from + " to " + to + ": " + strerror(errno));
        if (n == 0) return true;
    }
}

// Flushes, marks and zero-sector entries change nothing and return true. The image never grows:
// with 512-byte sectors, a write of 2 sectors at sector 2 covers bytes 1024-2047 and needs at
// least 2048 bytes.
bool Apply(const BlockLog &log, const Entry &e, int fd, off_t size, const std::string &path,
           std::string *error) {
    if (!e.changes_disk()) return true;
    const uint64_t offset = e.sector * log.sector_size();
    const uint64_t length = e.sectors * log.sector_size();
    if (offset > static_cast<uint64_t>(size) || length > static_cast<uint64_t>(size) - offset) {
        return Fail(error, path + ": " + log.Describe(e) + " lies beyond the image's " +
                               std::to_string(size) + " bytes");
    }
    std::string zeros;
    std::string_view data = log.Data(e);
    if (e.discard()) {
        // What a discarded range reads as is the device's affair; zeros is one of its answers.
        zeros.assign(length, '\0');
        data = zeros;
    }
    size_t done = 0;
    // pwrite may write less than asked, so the loop resumes at done until the whole span is
    // written.
    while (done < data.size()) {
        const ssize_t n = pwrite(fd, data.data() + done, data.size() - done,
                                 static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(error, path + ": " + strerror(errno));
        done += static_cast<size_t>(n);
    }
    return true;
}

// Applies entries [from, to) but those in skip (ascending) to the image at path.
bool ApplyRange(const BlockLog &log, size_t from, size_t to, const std::vector<size_t> &skip,
                const std::string &path, std::string *error) {
    ImageFd fd(path, O_WRONLY);
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0) return Fail(error, path + ": " + strerror(errno));
    // skip is walked alongside i, so each index costs one step: with skip {3,5} and range [2,6),
    // entries 2 and 4 are applied.
    auto next_skip = skip.begin();
    for (size_t i = from; i < to; ++i) {
        while (next_skip != skip.end() && *next_skip < i) ++next_skip;
        if (next_skip != skip.end() && *next_skip == i) continue;
        if (!Apply(log, log.entries()[i], fd.Get(), st.st_size, path, error)) return false;
    }
    return true;
}

std::string List(const std::vector<size_t> &v) {
    std::string s;
    for (size_t i : v) {
        if (!s.empty()) s.push_back(',');
        s.append(std::to_string(i));
    }
    return s;
}

}  // namespace

const char *StateClassName(StateClass c) {
    switch (c) {
        case StateClass::kFlush: return "flush";
        case StateClass::kPrefix: return "prefix";
        case StateClass::kDropped: return "dropped";
        case StateClass::kSubset: return "subset";
    }
    return "?";
}

// Each flush opens a new epoch that begins with it; the i > first test keeps a flush at an epoch's
// start from closing an empty one. For write, flush, write, flush the epochs are [0,1), [1,3),
// [3,4); an empty log gives one epoch [0,0).
std::vector<Epoch> Epochs(const BlockLog &log) {
    std::vector<Epoch> epochs;
    Epoch current;
    const std::vector<Entry> &entries = log.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].flush() && i > current.first) {
            current.end = i;
            epochs.push_back(current);
            current.first = i;
        }
    }
    current.end = entries.size();
    if (current.end > current.first || epochs.empty()) epochs.push_back(current);
    return epochs;
}

// For a flush-class state, applied is either the epoch end (the log's end or the next flush) or
// one past a FUA entry, which selects the three texts below.
std::string CrashState::Describe(const BlockLog &log) const {
    const std::string head = "epoch " + std::to_string(epoch) + " ";
    switch (kind) {
        case StateClass::kFlush: {
            const std::vector<Entry> &entries = log.entries();
            if (applied == entries.size()) return head + "at the end of the log";
            if (entries[applied].flush()) return head + "at the flush, entry " + std::to_string(applied);
            return head + "after FUA entry " + std::to_string(applied - 1) + " (" +
                   log.Describe(entries[applied - 1]) + ")";
        }
        case StateClass::kPrefix: return head + "prefix up to entry " + std::to_string(applied - 1);
        case StateClass::kDropped:
            if (left_out.size() == 1) {
                return head + "without entry " + std::to_string(left_out[0]) + " (" +
                       log.Describe(log.entries()[left_out[0]]) + ")";
            }
            return head + "without entries " + List(left_out) + " (every write of " +
                   log.Describe(log.entries()[left_out[0]]) + ")";
        case StateClass::kSubset: return head + "without entries " + List(left_out);
    }
    return head;
}

// Per epoch, states come in order: the epoch end and each point after a FUA write, a prefix after
// each change, each non-FUA write left out alone, all writes to one sector range left out
// together, then subsets. seen keeps the first kind that produces a given (applied, left_out) in
// the epoch.
std::vector<CrashState> CrashStates(const BlockLog &log, const CrashStateOptions &options) {
    std::vector<CrashState> states;
    const std::vector<Entry> &entries = log.entries();
    const std::vector<Epoch> epochs = Epochs(log);
    for (size_t k = 0; k < epochs.size(); ++k) {
        const Epoch &epoch = epochs[k];
        std::vector<size_t> changing;
        std::vector<size_t> droppable;
        for (size_t i = epoch.first; i < epoch.end; ++i) {
            if (!entries[i].changes_disk()) continue;
            changing.push_back(i);
            if (!entries[i].fua()) droppable.push_back(i);
        }
        if (changing.empty()) continue;
        std::set<std::pair<size_t, std::vector<size_t>>> seen;
        auto add = [&](StateClass kind, size_t applied, std::vector<size_t> left_out) {
            if (!seen.emplace(applied, left_out).second) return;
            states.push_back(CrashState{kind, k, applied, std::move(left_out)});
        };
        add(StateClass::kFlush, epoch.end, {});
        for (size_t i : changing) {
            if (entries[i].fua()) add(StateClass::kFlush, i + 1, {});
        }
        for (size_t i : changing) add(StateClass::kPrefix, i + 1, {});
        for (size_t i : droppable) add(StateClass::kDropped, epoch.end, {i});
        std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> blocks;
        for (size_t i : droppable) blocks[{entries[i].sector, entries[i].sectors}].push_back(i);
        for (auto &[range, writes] : blocks) {
            if (writes.size() > 1) add(StateClass::kDropped, epoch.end, writes);
        }
        // There are 2^n - n - 1 subsets of two or more: with n = 4 that is 11, so all are
        // enumerated when subsets_per_epoch is at least 11; otherwise random masks are drawn, up
        // to 16 tries per wanted subset, and n < 20 keeps the shift small.
        const size_t n = droppable.size();
        if (n < 3 || options.subsets_per_epoch == 0) continue;
        // Subsets of two or more: every one when there are no more than asked for.
        const bool every = n < 20 && (uint64_t{1} << n) - n - 1 <= options.subsets_per_epoch;
        // The seed is spread by a fixed multiplier and offset by the epoch index, so each epoch
        // draws its own repeatable sequence.
        std::mt19937_64 random(options.seed * 0x9e3779b97f4a7c15ULL + k);
        size_t made = 0;
        const uint64_t tries = every ? (uint64_t{1} << n) : options.subsets_per_epoch * 16;
        for (uint64_t t = 0; t < tries && made < options.subsets_per_epoch; ++t) {
            const uint64_t mask = every ? t : random();
            std::vector<size_t> out;
            for (size_t b = 0; b < n; ++b) {
                if ((mask >> (b % 64)) & 1) out.push_back(droppable[b]);
            }
            if (out.size() < 2) continue;
            const size_t before = states.size();
            add(StateClass::kSubset, epoch.end, std::move(out));
            // Only new states count, so a random mask that repeats an earlier subset uses a try
            // but not the quota.
            if (states.size() > before) ++made;
        }
    }
    return states;
}

// The cache image sits in work and holds base with a prefix of the log applied; Advance makes it
// on first use.
CrashStateImages::CrashStateImages(const BlockLog &log, std::string base, std::string work)
    : log_(log),
      epochs_(Epochs(log)),
      base_(std::move(base)),
      cache_(std::move(work) + "/epoch-start.img") {}

CrashStateImages::~CrashStateImages() {
    if (cache_made_) (void)unlink(cache_.c_str());
}

// cached_ counts the entries applied to the cache. Moving forward applies only [cached_, to);
// moving back recopies the base and starts from 0, so writing states in epoch order applies each
// entry once.
bool CrashStateImages::Advance(size_t to, std::string *error) {
    if (!cache_made_ || to < cached_) {
        if (!Copy(base_, cache_, error)) return false;
        cache_made_ = true;
        cached_ = 0;
    }
    if (!ApplyRange(log_, cached_, to, {}, cache_, error)) {
        cache_made_ = false;  // part-written: made again from the base next time
        (void)unlink(cache_.c_str());
        return false;
    }
    cached_ = to;
    return true;
}

// Refuses a state whose applied lies outside its epoch, then copies the cache at the epoch's start
// and applies the epoch up to applied, skipping left_out, which must be ascending as CrashStates
// builds it.
bool CrashStateImages::Write(const CrashState &state, const std::string &out, std::string *error) {
    if (state.epoch >= epochs_.size() || state.applied > epochs_[state.epoch].end ||
        state.applied < epochs_[state.epoch].first) {
        return Fail(error, "the state does not belong to this log");
    }
    const size_t start = epochs_[state.epoch].first;
    if (!Advance(start, error) || !Copy(cache_, out, error)) return false;
    return ApplyRange(log_, start, state.applied, state.left_out, out, error);
}

}  // namespace sandbox::blocklog
