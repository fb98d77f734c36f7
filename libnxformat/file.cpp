// The "file" and "pipe" protocols: plain POSIX descriptor I/O, plus access
// checks, deletion, renaming and directory listing for files.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/file_open.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"
#include "libnxutil/time.h"
#include "libnxutil/version.h"

namespace {

struct KRFileContext {
    const NXClass *klass;
    int fd;
    int trunc;
    int blocksize;
    int pkt_size;
    int follow;
    int seekable;
    DIR *dir;
    // A pipe, FIFO, socket or terminal: reads wait in slices so that the
    // interrupt callback is polled while no data comes. Such an input is
    // read as on pipe:, with no size and no position to seek to: a FIFO's
    // or a device's stat size is 0 whatever comes through it.
    int wait_in_slices;
    // The byte that showed a FIFO's writer at opening, -1 when none.
    int pending_byte;
    // A followed file found at its end: since when its size last grew
    // (0: it is not at its end), and that size.
    int64_t end_since;
    int64_t end_size;
};
NX_ASSERT_CLASS_FIRST(KRFileContext, klass);

// Files written to a regular file go out in pieces of at least this size.
constexpr int FILE_WRITE_PACKET_SIZE = 262144;
// Longest stretch a read blocks before the interrupt callback is asked
// again, and the pause between two tries to open a FIFO.
constexpr int WAIT_SLICE_MS = 100;
constexpr unsigned FIFO_RETRY_US = 20000;

constexpr int E = NX_OPT_FLAG_ENCODING_PARAM;
constexpr int D = NX_OPT_FLAG_DECODING_PARAM;

#define OFFSET(x) static_cast<int>(offsetof(KRFileContext, x))

const NXOption file_options[] = {
    {"truncate", "truncate existing files on write", OFFSET(trunc), NX_OPT_TYPE_BOOL,
     {.i64 = 1}, 0, 1, E, nullptr},
    {"blocksize", "set I/O operation maximum block size", OFFSET(blocksize), NX_OPT_TYPE_INT,
     {.i64 = INT_MAX}, 1, INT_MAX, E, nullptr},
    {"follow", "Follow a file as it is being written", OFFSET(follow), NX_OPT_TYPE_INT,
     {.i64 = 0}, 0, 1, D, nullptr},
    {"seekable", "Sets if the file is seekable", OFFSET(seekable), NX_OPT_TYPE_INT, {.i64 = -1},
     -1, 0, D | E, nullptr},
    {"pkt_size", "Maximum packet size", OFFSET(pkt_size), NX_OPT_TYPE_INT, {.i64 = 0}, 0,
     INT_MAX, D | E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const NXOption pipe_options[] = {
    {"blocksize", "set I/O operation maximum block size", OFFSET(blocksize), NX_OPT_TYPE_INT,
     {.i64 = INT_MAX}, 1, INT_MAX, E, nullptr},
    {"fd", "set file descriptor", OFFSET(fd), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, E,
     nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const NXClass file_class = {
    .class_name = "file",
    .item_name = nx_default_item_name,
    .option = file_options,
    .version = LIBNXUTIL_VERSION_INT,
};

const NXClass pipe_class = {
    .class_name = "pipe",
    .item_name = nx_default_item_name,
    .option = pipe_options,
    .version = LIBNXUTIL_VERSION_INT,
};

KRFileContext *file_of(URLContext *h) { return static_cast<KRFileContext *>(h->priv_data); }

const char *strip_file_prefix(const char *filename)
{
    nx_strstart(filename, "file:", &filename);
    return filename;
}

// A followed file at its end: try again, unless its size has not grown for
// the whole time-out. The URL layer then gives up with an I/O error, and
// every later read at the end fails so at once rather than after another
// whole wait, until the file grows. Growth is the file's size, wherever the
// read stands: a read placed past the end (an element the finished file
// will hold) waits as long as the writer keeps writing.
int followed_end(URLContext *h, KRFileContext *c)
{
    const int64_t now = nx_gettime_relative();
    struct stat st;
    const int64_t size = fstat(c->fd, &st) ? -1 : (int64_t)st.st_size;
    if (!c->end_since || size > c->end_size) {
        c->end_since = now;
        c->end_size = size;
    } else if (h->rw_timeout > 0 && now - c->end_since > h->rw_timeout) {
        return NXERROR(EIO);
    }
    return NXERROR(EAGAIN);
}

bool waits_without_end(int fd)
{
    struct stat st;
    return !fstat(fd, &st) &&
           (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode));
}

int kr_file_read(URLContext *h, uint8_t *buf, int size)
{
    KRFileContext *c = file_of(h);
    if (c->pending_byte >= 0 && size > 0) {
        buf[0] = static_cast<uint8_t>(c->pending_byte);
        c->pending_byte = -1;
        return 1;
    }
    if (c->wait_in_slices) {
        // Nothing yet: try again, so the URL layer asks its interrupt
        // callback instead of this thread sleeping in read() for good.
        struct pollfd p = {c->fd, POLLIN, 0};
        const int n = poll(&p, 1, WAIT_SLICE_MS);
        if (n == 0 || (n < 0 && errno == EINTR))
            return NXERROR(EAGAIN);
    }
    const ssize_t ret = read(c->fd, buf, NXMIN(size, c->blocksize));
    if (ret == 0)
        return c->follow ? followed_end(h, c) : NXERROR_EOF;
    return ret < 0 ? NXERROR(errno) : (int)ret;
}

int kr_file_write(URLContext *h, const uint8_t *buf, int size)
{
    KRFileContext *c = file_of(h);
    const ssize_t ret = write(c->fd, buf, NXMIN(size, c->blocksize));
    return ret < 0 ? NXERROR(errno) : (int)ret;
}

int kr_file_write_pair(URLContext *h, const uint8_t *a, int a_size, const uint8_t *b, int b_size)
{
    KRFileContext *c = file_of(h);
    if (a_size >= c->blocksize)
        return kr_file_write(h, a, a_size);
    iovec v[2] = {{const_cast<uint8_t *>(a), static_cast<size_t>(a_size)},
                  {const_cast<uint8_t *>(b), static_cast<size_t>(NXMIN(b_size, c->blocksize - a_size))}};
    const ssize_t ret = writev(c->fd, v, 2);
    return ret < 0 ? NXERROR(errno) : (int)ret;
}

int kr_file_get_handle(URLContext *h)
{
    return file_of(h)->fd;
}

int kr_file_check(URLContext *h, int mask)
{
    const char *filename = strip_file_prefix(h->filename);
    if (access(filename, F_OK) < 0)
        return NXERROR(errno);
    int ret = 0;
    if ((mask & NXIO_FLAG_READ) && access(filename, R_OK) >= 0)
        ret |= NXIO_FLAG_READ;
    if ((mask & NXIO_FLAG_WRITE) && access(filename, W_OK) >= 0)
        ret |= NXIO_FLAG_WRITE;
    return ret;
}

int kr_file_delete(URLContext *h)
{
    const char *filename = strip_file_prefix(h->filename);
    int ret = rmdir(filename);
    if (ret < 0 && errno == ENOTDIR)
        ret = unlink(filename);
    return ret < 0 ? NXERROR(errno) : 0;
}

int kr_file_move(URLContext *h_src, URLContext *h_dst)
{
    if (rename(strip_file_prefix(h_src->filename), strip_file_prefix(h_dst->filename)) < 0)
        return NXERROR(errno);
    return 0;
}

bool is_fifo(const char *path)
{
    struct stat st;
    return !stat(path, &st) && S_ISFIFO(st.st_mode);
}

// Clears O_NONBLOCK again; closes fd on failure (-1 with errno).
int make_blocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) >= 0)
        return fd;
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Opening a FIFO blocks until the other end opens it, which may be never:
// wait for it in slices, asking the interrupt callback in between. Returns
// the descriptor, blocking again, -1 with errno, or a negative code.
int open_fifo(URLContext *h, const char *path, int access_mode)
{
    const bool reader = (access_mode & O_ACCMODE) == O_RDONLY;
    int fd;
    // A writer finds no reader yet (ENXIO) until one opens the other end.
    while ((fd = kr_open_cloexec(path, access_mode | O_NONBLOCK, 0666)) == -1) {
        if (reader || errno != ENXIO)
            return -1;
        if (kr_check_interrupt(&h->interrupt_callback))
            return NXERROR_EXIT;
        nx_usleep(FIFO_RETRY_US);
    }
    // A reader opens at once. Without a writer a read gives end of file,
    // with one it gives data (kept for the first read) or "try again".
    while (reader) {
        uint8_t byte;
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1) {
            file_of(h)->pending_byte = byte;
            break;
        }
        if (n < 0 && errno == EAGAIN)
            break;
        if (n < 0 && errno != EINTR) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (kr_check_interrupt(&h->interrupt_callback)) {
            close(fd);
            return NXERROR_EXIT;
        }
        nx_usleep(FIFO_RETRY_US);
    }
    return make_blocking(fd);
}

int kr_file_open(URLContext *h, const char *filename, int flags)
{
    KRFileContext *c = file_of(h);
    c->pending_byte = -1;
    filename = strip_file_prefix(filename);

    int access_mode;
    if ((flags & NXIO_FLAG_WRITE) && (flags & NXIO_FLAG_READ))
        access_mode = O_CREAT | O_RDWR | (c->trunc ? O_TRUNC : 0);
    else if (flags & NXIO_FLAG_WRITE)
        access_mode = O_CREAT | O_WRONLY | (c->trunc ? O_TRUNC : 0);
    else
        access_mode = O_RDONLY;

    const int fd = (access_mode & O_ACCMODE) == O_RDWR || !is_fifo(filename)
                       ? kr_open_cloexec(filename, access_mode, 0666)
                       : open_fifo(h, filename, access_mode);
    if (fd < 0)
        return fd == -1 ? NXERROR(errno) : fd;
    c->fd = fd;
    c->wait_in_slices = !(flags & NXIO_FLAG_WRITE) && waits_without_end(fd);

    struct stat st;
    if (c->wait_in_slices || (!fstat(fd, &st) && S_ISFIFO(st.st_mode))) {
        h->streamed = 1;
        if (c->pkt_size)
            h->max_packet_size = c->pkt_size;
    } else {
        h->streamed = 0;
        if (c->pkt_size) {
            h->max_packet_size = c->pkt_size;
            if (flags & NXIO_FLAG_WRITE)
                h->min_packet_size = c->pkt_size;
        } else if (flags & NXIO_FLAG_WRITE) {
            // Large write-outs help throughput, above all on network file systems.
            h->max_packet_size = h->min_packet_size = FILE_WRITE_PACKET_SIZE;
        }
    }
    if (!c->seekable)
        h->streamed = 1;
    // A followed file's wait ends when it stops growing, not when a read
    // placed past its end has seen no byte for the time-out.
    h->times_own_waits = c->follow && !c->wait_in_slices;
    return 0;
}

int64_t kr_file_seek(URLContext *h, int64_t pos, int whence)
{
    KRFileContext *c = file_of(h);
    if (c->wait_in_slices)
        return NXERROR(ENOSYS);
    if (whence == NXSEEK_SIZE) {
        struct stat st;
        if (fstat(c->fd, &st) < 0)
            return NXERROR(errno);
        return S_ISFIFO(st.st_mode) ? 0 : (int64_t)st.st_size;
    }
    const off_t ret = lseek(c->fd, pos, whence);
    return ret < 0 ? NXERROR(errno) : (int64_t)ret;
}

int kr_file_close(URLContext *h)
{
    KRFileContext *c = file_of(h);
    // A context that only listed a directory holds no descriptor.
    if (c->fd < 0)
        return 0;
    const int ret = close(c->fd);
    c->fd = -1;
    return ret == -1 ? NXERROR(errno) : 0;
}

int kr_file_open_dir(URLContext *h)
{
    KRFileContext *c = file_of(h);
    c->fd = -1;
    c->dir = opendir(strip_file_prefix(h->filename));
    if (!c->dir)
        return NXERROR(errno);
    return 0;
}

int entry_type_of(mode_t mode)
{
    if (S_ISBLK(mode))
        return KRIO_ENTRY_BLOCK_DEVICE;
    if (S_ISCHR(mode))
        return KRIO_ENTRY_CHARACTER_DEVICE;
    if (S_ISDIR(mode))
        return KRIO_ENTRY_DIRECTORY;
    if (S_ISFIFO(mode))
        return KRIO_ENTRY_NAMED_PIPE;
    if (S_ISLNK(mode))
        return KRIO_ENTRY_SYMBOLIC_LINK;
    if (S_ISSOCK(mode))
        return KRIO_ENTRY_SOCKET;
    if (S_ISREG(mode))
        return KRIO_ENTRY_FILE;
    return KRIO_ENTRY_UNKNOWN;
}

int kr_file_read_dir(URLContext *h, KRIODirEntry **next)
{
    KRFileContext *c = file_of(h);
    KRIODirEntry *entry = *next = kr_alloc_dir_entry();
    if (!entry)
        return NXERROR(ENOMEM);

    struct dirent *dir;
    do {
        errno = 0;
        dir = readdir(c->dir);
        if (!dir) {
            nx_freep(next);
            return NXERROR(errno);
        }
    } while (!strcmp(dir->d_name, ".") || !strcmp(dir->d_name, ".."));

    char *fullpath = nx_append_path_component(strip_file_prefix(h->filename), dir->d_name);
    if (fullpath) {
        struct stat st;
        if (!lstat(fullpath, &st)) {
            entry->type = entry_type_of(st.st_mode);
            entry->group_id = st.st_gid;
            entry->user_id = st.st_uid;
            entry->size = st.st_size;
            entry->filemode = st.st_mode & 0777;
            entry->modification_timestamp = INT64_C(1000000) * st.st_mtime;
            entry->access_timestamp = INT64_C(1000000) * st.st_atime;
            entry->status_change_timestamp = INT64_C(1000000) * st.st_ctime;
        }
        nx_free(fullpath);
    }
    entry->name = nx_strdup(dir->d_name);
    if (!entry->name) {
        nx_freep(next);
        return NXERROR(ENOMEM);
    }
    return 0;
}

int kr_file_close_dir(URLContext *h)
{
    KRFileContext *c = file_of(h);
    closedir(c->dir);
    c->dir = nullptr;
    return 0;
}

int kr_pipe_open(URLContext *h, const char *filename, int flags)
{
    KRFileContext *c = file_of(h);
    c->pending_byte = -1;
    if (c->fd < 0) {
        nx_strstart(filename, "pipe:", &filename);
        int fd;
        if (!*filename) {
            fd = (flags & NXIO_FLAG_WRITE) ? 1 : 0;
        } else {
            char *final;
            errno = 0;
            const long v = strtol(filename, &final, 10);
            // Digits only, and a number that is a descriptor, not one that
            // wraps onto another.
            if (*final || final == filename || errno || v < INT_MIN || v > INT_MAX)
                return NXERROR(EINVAL);
            fd = (int)v;
        }
        c->fd = fd;
    }
    // The duplicate is close-on-exec from the start.
    c->fd = fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    if (c->fd == -1)
        return NXERROR(errno);
    c->wait_in_slices = !(flags & NXIO_FLAG_WRITE) && waits_without_end(c->fd);
    h->streamed = 1;
    return 0;
}

}  // namespace

const KRURLProtocol kr_file_protocol = {
    .name = "file",
    .open = kr_file_open,
    .read = kr_file_read,
    .write = kr_file_write,
    .seek = kr_file_seek,
    .close = kr_file_close,
    .get_file_handle = kr_file_get_handle,
    .priv_class = &file_class,
    .priv_data_size = sizeof(KRFileContext),
    .check = kr_file_check,
    .open_dir = kr_file_open_dir,
    .read_dir = kr_file_read_dir,
    .close_dir = kr_file_close_dir,
    .delete_resource = kr_file_delete,
    .move = kr_file_move,
    .default_whitelist = "file,crypto,data",
    .write_pair = kr_file_write_pair,
};

const KRURLProtocol kr_pipe_protocol = {
    .name = "pipe",
    .open = kr_pipe_open,
    .read = kr_file_read,
    .write = kr_file_write,
    .close = kr_file_close,
    .get_file_handle = kr_file_get_handle,
    .priv_class = &pipe_class,
    .priv_data_size = sizeof(KRFileContext),
    .check = kr_file_check,
    .default_whitelist = "crypto,data",
    .write_pair = kr_file_write_pair,
};
