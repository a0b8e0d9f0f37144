// How a mount-table entry becomes the state and type of an FS_INFO record; shared by the
// readers of the mount table and their tests.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lib/core/sz_list.h"
#include "lib/storage/fs_info.h"

namespace orva::fs {

// FS_STATE_RO when the options begin with "ro" or contain "corrupt", else FS_STATE_RW.
uint32_t StateOf(const char *options);
// The type code decided by the entry's own type name, if the name decides.
bool CodeByName(const char *type, uint32_t *code);
// The type code of a statfs magic number; false for a magic number not in the table.
bool CodeByMagic(uint64_t magic, uint32_t *code);
// FSInfoGetAll on an open mount table (a stream of mount entries); paths and prgpFSInfo are
// not null, *prgpFSInfo is null on entry.
int InfoFromTable(FILE *table, const SzList *paths, FS_INFO ***prgpFSInfo);

}  // namespace orva::fs
