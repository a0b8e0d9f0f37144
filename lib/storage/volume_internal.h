// Pieces of the volume family that the unit tests and the fuzz target reach directly.
#pragma once

#include "lib/storage/volume.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parses one line of the volume table into *row (zeroed first). 0, or -1 for a line that is
// not a row: the wrong number of columns, or an unknown location (OERR_VOLTAB_ROW). Messages
// at debug priority.
[[nodiscard]] int volume_table_row_parse(const char *line, VOL_TAB *row);
// volume_table_enum over the table at path.
[[nodiscard]] int volume_table_enum_file(const char *path, VOL_TAB **out,
                                         const VOL_TAB_FILTER *filter);

#ifdef __cplusplus
}
#endif
