// Shell commands. The mount helpers run in the appliance sandbox
// (tests/e2e/bootlock_cmd_test.cc).
#include "base/cmd.h"

#include <gtest/gtest.h>

namespace {

TEST(UPDTExecute, ExitStatusDecides) {
    struct Row {
        const char *cmd;
        int result;
    } rows[] = {
        {"true", 0},
        {"exit 0", 0},
        {"exit 3", -1},
        {"false", -1},
        {"/nonexistent/bootlock/program", -1},
        // Killed by a signal: a failure, not the exit status 0 of the raw status / 256.
        {"kill -KILL $$", -1},
        {"kill -TERM $$", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cmd);
        EXPECT_EQ(UPDTExecute(row.cmd), row.result);
    }
}

TEST(UPDTExecute, NullCommandFails) { EXPECT_EQ(UPDTExecute(nullptr), -1); }

}  // namespace
