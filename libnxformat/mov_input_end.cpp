// The end of an input whose size is not known while it is read: a stream
// read without seeking (a pipe, a FIFO) ends where its bytes stop, and a
// file followed as it is written ends when it stops growing. Once the end
// is met, the input is judged as a file of that size would be.
#include <cinttypes>
#include <cstdio>

#include "libnxformat/input_follow.h"
#include "libnxformat/mov.h"
#include "libnxutil/error.h"

namespace {

// KRMovContext::followed of a followed file that has stopped growing: it
// is read as a file of its size, with what was read of it while it grew.
constexpr int kStoppedGrowing = 3;

} // namespace

bool kr_mov_input_ended(KRMovContext *c, NXIOContext *pb)
{
    if (!pb || !pb->eof_reached)
        return false;
    int64_t end;
    if (kr_mov_followed(c)) {
        // The URL layer gives up waiting for more bytes with an I/O error:
        // anything else is no end.
        if (pb->error != NXERROR(EIO))
            return false;
        c->followed = kStoppedGrowing;
        kr_input_stopped_growing(c->fc, pb);
        end = nxio_size(pb);
        if (end < 0)
            return false;
    } else if (c->followed == kStoppedGrowing) {
        // Read as it was while it grew, from fragment to fragment: a
        // seek past its end is its end.
        end = nxio_size(pb);
        if (end < 0)
            return false;
    } else if (!(pb->seekable & NXIO_SEEKABLE_NORMAL) && (!pb->error || pb->error == NXERROR_EOF)) {
        // Read forward only, the bytes read so far run up to the end.
        end = c->stream_end = pb->pos;
    } else {
        return false;
    }
    if (c->root_box_at < end && c->root_box_end > end && !c->cut_box_at)
        c->cut_box_at = c->root_box_at + 1;
    return true;
}

void kr_mov_stop_following(KRMovContext *c, NXIOContext *pb)
{
    if (kr_mov_followed(c)) {
        c->followed = kStoppedGrowing;
        kr_input_finish_following(pb);
    }
}

int64_t kr_mov_stream_end(const KRMovContext *c)
{
    return c->stream_end;
}

bool kr_mov_closed_by_mfra(NXIOContext *pb, int64_t size)
{
    const int64_t back = nxio_tell(pb);
    bool closed = false;
    if (size >= 16 && nxio_seek(pb, size - 4, SEEK_SET) == size - 4) {
        const int64_t mfra_size = nxio_rb32(pb);
        const int64_t at = size - mfra_size;
        closed = mfra_size >= 16 && mfra_size <= size && nxio_seek(pb, at, SEEK_SET) == at &&
                 nxio_rb32(pb) == mfra_size && nxio_rl32(pb) == kr_mov_tag("mfra") &&
                 !pb->eof_reached;
    }
    nxio_seek(pb, back, SEEK_SET);
    return closed;
}

int kr_mov_await_end(KRMovContext *c, NXIOContext *pb)
{
    const int64_t back = nxio_tell(pb);
    int ret = 0;
    while (kr_mov_followed(c)) {
        const int64_t size = nxio_size(pb);
        if (size < 0) {
            ret = static_cast<int>(size);
            break;
        }
        if (kr_mov_closed_by_mfra(pb, size)) {
            kr_mov_stop_following(c, pb);
            break;
        }
        // A read at the end waits for the file to grow, up to -rw_timeout.
        if (nxio_seek(pb, size, SEEK_SET) != size) {
            ret = NXERROR(EIO);
            break;
        }
        nxio_r8(pb);
        if (pb->eof_reached && !kr_mov_input_ended(c, pb)) {
            ret = pb->error ? pb->error : NXERROR_EOF;
            break;
        }
    }
    if (nxio_seek(pb, back, SEEK_SET) != back && ret >= 0)
        ret = NXERROR(EIO);
    return ret;
}
