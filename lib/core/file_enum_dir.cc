// Listing a directory's entries by kind and name.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/owned.h"

// Lists the entries of dir other than "." and ".." into *list, keeping only those whose kind is
// wanted and whose name passes the pattern. It returns the list's count afterwards, so entries the
// list held before the call are counted too.
extern "C" int OLIBCFileEnumDir(const char *dir, const char *pattern, SzList **list, int flags) {
    if (list == nullptr || *list == nullptr || flags < 0 || dir == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva::UniqueDir d(opendir(dir));
    if (!d) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    // Neither kind flag set means both: flags 0 lists directories and regular files alike.
    if ((flags & (OLIBC_ENUM_DIR | OLIBC_ENUM_REG)) == 0) flags |= OLIBC_ENUM_DIR | OLIBC_ENUM_REG;
    char path[4096];
    while (const dirent *entry = readdir(d.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const int n = snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        // A cut path would name another file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        struct stat st {};
        // stat follows links, so a link to a directory counts as a directory, and an entry that
        // cannot be resolved, such as a dangling link, is skipped.
        if (stat(path, &st) != 0) continue;
        const bool wanted = (S_ISDIR(st.st_mode) && (flags & OLIBC_ENUM_DIR)) ||
                            (S_ISREG(st.st_mode) && (flags & OLIBC_ENUM_REG));
        if (!wanted) continue;
        // The same flags word goes to the matcher, so any match bits in it apply to the name here.
        if (pattern != nullptr && OLIBCFileLineMatch(entry->d_name, pattern, flags) != 1) continue;
        // A failed append loses this entry only; the listing goes on.
        (void)OLIBCSzListPush(list, entry->d_name);
    }
    return (*list)->count;
}
