// Regular files of a directory handed to the program.
#include "lib/core/file_regular.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern "C" int OLIBCFileRegularWithin(const char *path, const char *dir) {
    if (path == nullptr || dir == nullptr) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 1;
    if (!S_ISLNK(st.st_mode)) return 0;
    char real_dir[PATH_MAX];
    char real_path[PATH_MAX];
    if (realpath(dir, real_dir) == nullptr || realpath(path, real_path) == nullptr) return 0;
    // Inside means below the directory at a component boundary: "/patch2/x" is not in
    // "/patch", and the directory itself is not one of its files.
    size_t len = strlen(real_dir);
    if (strncmp(real_path, real_dir, len) != 0) return 0;
    bool boundary = real_path[len] == '/' || (len > 0 && real_dir[len - 1] == '/');
    if (!boundary || real_path[len] == '\0') return 0;
    return stat(real_path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
