// Running the appliance's checksum program. The only place in this family that starts a
// child process.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/cksum/cksum_internal.h"

extern char **environ;

namespace cksum_internal {

// The child gets the pipe as standard output and /dev/null as standard input and error.
bool ProgramRun::Start(const char *file) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    UniqueFd rd(fds[0]);
    UniqueFd wr(fds[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions, wr.get(), 1) == 0 &&
              posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    char *argv[] = {const_cast<char *>(kProgram), const_cast<char *>("-o"), const_cast<char *>("3"),
                    const_cast<char *>(file), nullptr};
    pid_t pid = -1;
    ok = ok && posix_spawn(&pid, kProgram, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) return false;
    pid_ = pid;
    wr.Close();
    out_ = fdopen(rd.get(), "r");
    if (out_ == nullptr) {
        rd.Close();
        Finish();
        return false;
    }
    rd.Release();
    return true;
}

char *ProgramRun::ReadLine(char *buf, int size) {
    if (out_ == nullptr) return nullptr;
    char *line;
    do {
        errno = 0;
        line = fgets(buf, size, out_);
    } while (line == nullptr && errno == EINTR && !feof(out_));
    return line;
}

bool ProgramRun::Finish() {
    if (out_ != nullptr) {
        fclose(out_);
        out_ = nullptr;
    }
    if (pid_ < 0) return false;
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid_ = -1;
    return got >= 0 && status == 0;
}

ProgramRun::~ProgramRun() { Finish(); }

}  // namespace cksum_internal
