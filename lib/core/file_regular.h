// Whether a file handed to the program inside a directory (a patch) may be read or copied as
// one of that directory's regular files.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when path is a regular file, or a symbolic link that resolves to a regular file inside
// dir (a directory may link one of its files to another); 0 for anything else: a FIFO (whose
// reader would block), a device, a socket, a directory, a link that leads out of dir or
// nowhere, or a path that cannot be examined. Sets no error state.
[[nodiscard]] int OLIBCFileRegularWithin(const char *path, const char *dir);

#ifdef __cplusplus
}
#endif
