// Test helper: a byte I/O context over a growable in-memory resource with
// read, write and seek callbacks, so readers see a seekable input of known
// size and writers leave bytes that tests can inspect.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

// Backs an NXIOContext with a byte vector and one position. The constructor opens the context for
// reading, and make_writer() replaces it with a writing one over the same bytes, leaving data and
// pos as they are. The callbacks find the object through the opaque pointer, so the object must
// stay at its address while the context lives, which is why copying is deleted.
struct MemFile {
    std::vector<uint8_t> data;
    size_t pos = 0;
    NXIOContext *pb = nullptr;

    explicit MemFile(std::vector<uint8_t> bytes = {}, bool seekable = true)
        : data(std::move(bytes))
    {
        auto *buf = static_cast<uint8_t *>(nx_malloc(4096));
        // Without a seek callback the context stands for a pipe: the bytes can be read in order
        // but not revisited.
        pb = nxio_alloc_context(buf, 4096, 0, this, read, write, seekable ? seek : nullptr);
    }
    ~MemFile() { close(); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    // Opens for writing instead of reading.
    void make_writer()
    {
        close();
        auto *buf = static_cast<uint8_t *>(nx_malloc(4096));
        pb = nxio_alloc_context(buf, 4096, 1, this, read, write, seek);
    }
    void close()
    {
        if (!pb)
            return;
        // The buffer is reached through the context, so it has to go before the context does.
        nx_freep(&pb->buffer_start);
        krio_context_free(&pb);
    }

    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *f = static_cast<MemFile *>(opaque);
        if (f->pos >= f->data.size())
            return NXERROR_EOF;
        const size_t n = std::min<size_t>(static_cast<size_t>(size), f->data.size() - f->pos);
        memcpy(buf, f->data.data() + f->pos, n);
        f->pos += n;
        return static_cast<int>(n);
    }
    static int write(void *opaque, const uint8_t *buf, int size)
    {
        auto *f = static_cast<MemFile *>(opaque);
        // Writing 4 bytes at position 8 of 10 grows the data to 12; a write inside the data keeps
        // the tail.
        if (f->pos + size > f->data.size())
            f->data.resize(f->pos + size);
        memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(size));
        f->pos += static_cast<size_t>(size);
        return size;
    }
    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *f = static_cast<MemFile *>(opaque);
        // A size query leaves the position alone.
        if (whence == NXSEEK_SIZE)
            return static_cast<int64_t>(f->data.size());
        whence &= ~NXSEEK_FORCE;
        int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(f->pos)
                       : whence == SEEK_END ? static_cast<int64_t>(f->data.size())
                                            : 0;
        if (base + offset < 0)
            return NXERROR(EINVAL);
        // A position beyond the end is accepted: read() then reports end of file, and write()
        // fills the gap with zeros.
        f->pos = static_cast<size_t>(base + offset);
        return static_cast<int64_t>(f->pos);
    }
};
