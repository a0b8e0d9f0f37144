// Reading a file's raw lines into a string list.
#include <stdio.h>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"

// Each fgets piece holds at most 1023 characters and keeps its newline, so a longer line becomes
// several entries; *list must already exist.
extern "C" int OLIBCFileReadLines(const char *path, SzList **list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva::UniqueFile file = orva::kv::OpenReader(path);
    if (!file) return -1;
    char piece[1024];
    while (fgets(piece, sizeof piece, file.Get()) != nullptr) {
        if (OLIBCSzListPush(list, piece) < 0) return -1;
    }
    // fgets returns null both at end of file and on a read error; feof tells them apart.
    return feof(file.Get()) ? 0 : -1;
}
