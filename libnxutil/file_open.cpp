/*
 * Opens files so that their descriptors are not inherited across exec: as raw descriptors, as
 * stdio streams or as uniquely named temporary files. The stream opener translates its mode string
 * into open flags and builds on the descriptor opener, while temporary files go straight to
 * mkostemp and log failures through a context that lives on the stack for the call.
 */
#include "libnxutil/file_open.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/version.h"

namespace {

struct FileLogContext {
    const NXClass *klass;
    int log_offset;
    void *log_ctx;
};

const NXClass file_log_ctx_class = {
    .class_name = "TEMPFILE",
    .item_name = nx_default_item_name,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = offsetof(FileLogContext, log_offset),
    .parent_log_context_offset = offsetof(FileLogContext, log_ctx),
};

}  // namespace

int kr_open_cloexec(const char *path, int oflags, ...)
{
    // The mode argument is fetched only with O_CREAT, since reading one the caller did not pass is
    // undefined. It is fetched as int because a narrower mode_t is promoted.
    mode_t mode = 0;
    if (oflags & O_CREAT) {
        va_list ap;
        va_start(ap, oflags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    // Set atomically with the open, so no exec in another thread can
    // inherit the descriptor in between.
    return open(path, oflags | O_CLOEXEC, mode);
}

FILE *kr_fopen_cloexec(const char *path, const char *mode)
{
    int access;
    switch (mode[0]) {
    case 'r': access = O_RDONLY; break;
    case 'w': access = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': access = O_WRONLY | O_CREAT | O_APPEND; break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    for (const char *m = mode + 1; *m; m++) {
        if (*m == '+') {
            // The access bits are replaced, not added to, because O_RDWR is a value of its own;
            // "w+" becomes O_RDWR with O_CREAT and O_TRUNC kept.
            access = (access & ~O_ACCMODE) | O_RDWR;
        } else if (*m != 'b') {
            errno = EINVAL;
            return nullptr;
        }
    }
    const int fd = kr_open_cloexec(path, access, 0666);
    if (fd == -1)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (!f) {
        // close may overwrite errno, and the caller needs the fdopen error.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

int kr_tempfile(const char *prefix, char **filename, int log_offset, void *log_ctx)
{
    FileLogContext file_log_ctx = {&file_log_ctx_class, log_offset, log_ctx};
    static const char dir[] = "/tmp/";
    static const char suffix[] = "XXXXXX";
    const size_t prefix_len = strlen(prefix);
    // sizeof(suffix) includes the terminator, which the last memcpy also copies: prefix "abc"
    // needs 5 + 3 + 7 = 15 bytes.
    const size_t len = sizeof(dir) - 1 + prefix_len + sizeof(suffix);
    *filename = prefix_len < len ? static_cast<char *>(nx_malloc(len)) : nullptr;
    if (!*filename) {
        nx_log(&file_log_ctx, NX_LOG_ERROR, "kr_tempfile: Cannot allocate file name\n");
        return NXERROR(ENOMEM);
    }
    // Built by copying, so the prefix is never read as a format.
    memcpy(*filename, dir, sizeof(dir) - 1);
    memcpy(*filename + sizeof(dir) - 1, prefix, prefix_len);
    memcpy(*filename + sizeof(dir) - 1 + prefix_len, suffix, sizeof(suffix));
    // Close-on-exec from creation: no window in which a child inherits it.
    const int fd = mkostemp(*filename, O_CLOEXEC);
    if (fd < 0) {
        // Taken before logging and freeing, which could change errno.
        const int err = NXERROR(errno);
        nx_log(&file_log_ctx, NX_LOG_ERROR, "kr_tempfile: Cannot open temporary file %s\n",
               *filename);
        nx_freep(filename);
        return err;
    }
    return fd;
}
