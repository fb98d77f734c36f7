// Opening files with close-on-exec set, and temporary files.
#pragma once

#include <cstdio>

// open() with O_CLOEXEC added to the flags; a third argument, the
// permission bits, is read when the flags contain O_CREAT. Returns the
// descriptor, or -1 with errno set.
int kr_open_cloexec(const char *path, int oflags, ...);

// fopen() with close-on-exec. The mode starts with 'r', 'w' or 'a', each
// further '+' opens for reading and writing, 'b' is ignored; anything else
// fails with errno EINVAL. Returns null on failure.
FILE *kr_fopen_cloexec(const char *path, const char *mode);

// Creates a new file "/tmp/<prefix>XXXXXX" with a unique suffix, stores its
// allocated name in *filename and returns the open descriptor. On failure
// logs an error (through a "TEMPFILE" context whose parent is log_ctx),
// leaves *filename null and returns a negative error code.
int kr_tempfile(const char *prefix, char **filename, int log_offset, void *log_ctx);
