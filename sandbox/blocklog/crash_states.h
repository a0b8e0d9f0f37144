// The states a disk can be in after a power cut, rebuilt from its block-write log.
//
// A disk with a volatile write cache keeps, after a cut, everything written up to its last
// completed flush, every FUA write that completed, and any subset of the other writes since
// that flush. The writes between two flushes form an epoch; within it they may reach the
// medium in any order or not at all, and a block written twice may keep either version or
// neither. The states enumerated here, per epoch, are:
//   kFlush   at the flush that ends the epoch (everything before it), and after each FUA write;
//   kPrefix  after each write of the epoch in the order the device received them;
//   kDropped the epoch complete but for one write, or but for every write of one block range
//            written more than once in it (neither version of that block);
//   kSubset  a seeded sample of larger subsets left out (count and seed in CrashStateOptions).
// FUA writes are never left out of a kDropped or kSubset state: they completed before the cut.
//
// CrashStateImages rebuilds the disk image of a state from the image the disk started from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sandbox/blocklog/block_log.h"

namespace sandbox::blocklog {

enum class StateClass { kFlush, kPrefix, kDropped, kSubset };
inline constexpr StateClass kStateClasses[] = {StateClass::kFlush, StateClass::kPrefix,
                                               StateClass::kDropped, StateClass::kSubset};
// "flush", "prefix", "dropped", "subset".
const char *StateClassName(StateClass c);

// The entries from `first` up to `end` (the flush that closes the epoch, or the log's end).
struct Epoch {
    size_t first = 0;
    size_t end = 0;
};
// Epochs in order; a flush entry begins the next one (its own data, if any, belongs to it).
std::vector<Epoch> Epochs(const BlockLog &log);

struct CrashState {
    StateClass kind = StateClass::kFlush;
    size_t epoch = 0;                // index into Epochs()
    size_t applied = 0;              // entries [0, applied) are on the medium ...
    std::vector<size_t> left_out;    // ... except these, all of this epoch, ascending
    // "epoch 3 flush (entries 0-41)", "epoch 3 prefix 12/20", "epoch 3 without entry 17 (write
    // 2048+2)", "epoch 3 subset without entries 12,15,19".
    std::string Describe(const BlockLog &log) const;
};

struct CrashStateOptions {
    size_t subsets_per_epoch = 8;  // sampled kSubset states per epoch (at most)
    uint64_t seed = 1;
};

// Every state of the classes above, epoch by epoch. A state equal to one listed before it in
// the same epoch (a prefix that ends on a FUA write, say) is listed once.
std::vector<CrashState> CrashStates(const BlockLog &log, const CrashStateOptions &options);

// Writes states of one log onto copies of the disk's starting image. States are cheapest in
// the order CrashStates lists them (the image at the start of each epoch is kept and moved on).
class CrashStateImages {
  public:
    // base: the image the disk held before the first entry; work: a directory for the cache.
    CrashStateImages(const BlockLog &log, std::string base, std::string work);
    ~CrashStateImages();
    CrashStateImages(const CrashStateImages &) = delete;
    CrashStateImages &operator=(const CrashStateImages &) = delete;

    // Writes the image of state to out (replacing it). False and *error when an image cannot be
    // read or written or a write of the log lies beyond the image's end.
    [[nodiscard]] bool Write(const CrashState &state, const std::string &out, std::string *error);

  private:
    bool Advance(size_t to, std::string *error);

    const BlockLog &log_;
    const std::vector<Epoch> epochs_;
    std::string base_;
    std::string cache_;      // the image with entries [0, cached_) applied
    size_t cached_ = 0;
    bool cache_made_ = false;
};

}  // namespace sandbox::blocklog
