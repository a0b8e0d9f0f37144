// Owners for what the C library hands out: descriptors, stdio streams, directory streams,
// malloc'ed memory and the objects of our own C interfaces that have a release function, plus
// a scope guard for any other undo step.
//
// Each owner releases on destruction, silently and without changing errno, so that an error
// report made before the scope ends survives it. Where a release can lose data (close or
// fclose of a file that was written), the owner has an explicit Close that says whether it
// worked; call it on the path that commits the data and look at the result.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace orva {

// A unique_ptr deleter calling a C release function (its result, if any, is ignored), so
// that an owner of a C object is one alias: std::unique_ptr<SzList, Releaser<OLIBCSzListFree>>.
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T *p) const {
        const int saved = errno;
        (void)Release(p);
        errno = saved;
    }
};

// Memory from malloc, strdup, getline and the like.
template <class T = char>
using MallocPtr = std::unique_ptr<T, Releaser<::free>>;

// A directory stream from opendir or fdopendir.
using UniqueDir = std::unique_ptr<DIR, Releaser<::closedir>>;

// Writes all of buf to fd, retrying interrupted and partial writes. False on failure (a write
// that takes nothing counts as one).
inline bool WriteAll(int fd, const char *buf, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Owns one file descriptor; -1 means none.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller (for a stream that takes it over, say).
    [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the current descriptor silently and owns fd instead.
    void Reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            const int saved = errno;
            (void)::close(old);
            errno = saved;
        }
    }
    // Closes now: 0, or -1 with errno from close (a write that never reached the file shows
    // here). The owner is empty afterwards either way; Linux frees the number even when close
    // fails, so it must not be closed again. An empty owner has nothing to lose: 0.
    [[nodiscard]] int Close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 ? 0 : ::close(fd);
    }

  private:
    int fd_ = -1;
};

// Owns a stdio stream. Close with Close after writing: fclose flushes the buffer, and its
// failure is the only report of data that never reached the file.
class UniqueFile {
  public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *file) noexcept : file_(file) {}
    UniqueFile(UniqueFile &&other) noexcept : file_(other.Release()) {}
    UniqueFile &operator=(UniqueFile &&other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    ~UniqueFile() { Reset(); }

    FILE *Get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    [[nodiscard]] FILE *Release() noexcept { return std::exchange(file_, nullptr); }
    // Closes the current stream silently and owns file instead.
    void Reset(FILE *file = nullptr) noexcept {
        FILE *old = std::exchange(file_, file);
        if (old != nullptr) {
            const int saved = errno;
            (void)fclose(old);
            errno = saved;
        }
    }
    // Flushes and closes now: 0, or EOF with errno from the failing write or close. The owner
    // is empty afterwards either way. An empty owner: 0.
    [[nodiscard]] int Close() noexcept {
        FILE *file = std::exchange(file_, nullptr);
        return file == nullptr ? 0 : fclose(file);
    }

  private:
    FILE *file_ = nullptr;
};

// Runs a callable when the scope ends, unless dismissed: the undo step of a sequence whose
// success path keeps what it did.
template <class F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F undo) noexcept(std::is_nothrow_move_constructible_v<F>)
        : undo_(std::move(undo)) {}
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    ~ScopeGuard() {
        if (armed_) undo_();
    }
    void Dismiss() noexcept { armed_ = false; }

  private:
    F undo_;
    bool armed_ = true;
};

}  // namespace orva
