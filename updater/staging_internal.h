// A piece of the staging stage reached directly by the unit tests.
#pragma once

#include <sys/types.h>

#include <functional>

// Waits for the child that decompresses the system archive, calling progress once a second
// while it runs. True only when the child's status was collected and it exited with status
// 0: a child ended by a signal has not finished the archive, and one whose status is lost
// (reaped elsewhere, not a child of ours) was never seen to finish it.
bool UPDTWaitDecompression(pid_t child, const std::function<void()> &progress);
