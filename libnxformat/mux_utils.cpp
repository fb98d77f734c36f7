// Muxer services around the mux core: opening the output, creation times,
// writing into chained contexts, timestamp offsets and moving written data.
#include <cstdio>
#include <cstring>

#include "libnxformat/mux.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/parseutils.h"

// Supports writing an output: opens its I/O context through the io_open callback, normalises the
// creation_time tag, passes packets of one context on to another, computes a stream's timestamp
// offset and moves written bytes towards the end of the file. The functions keep no state of their
// own and work on the NXFormatContext they are given, reporting errors as negative codes. A format
// flagged NXFMT_NOFILE gets no I/O context here, and that counts as success.
int kr_format_output_open(NXFormatContext *s, const char *url, NXDictionary **options)
{
    if (!s->oformat)
        return NXERROR(EINVAL);
    if (s->oformat->flags & NXFMT_NOFILE)
        return 0;
    return s->io_open(s, &s->pb, url, NXIO_FLAG_WRITE, options);
}

// Returns 1 when *timestamp was set, 0 when there is no tag and a negative code when the tag
// cannot be parsed; the last two leave *timestamp untouched.
int kr_parse_creation_time_metadata(NXFormatContext *s, int64_t *timestamp, int return_seconds)
{
    const NXDictionaryEntry *entry = nx_dict_get(s->metadata, "creation_time", nullptr, 0);
    int64_t parsed_timestamp;
    if (!entry)
        return 0;
    const int ret = nx_parse_time(&parsed_timestamp, entry->value, 0);
    if (ret < 0) {
        nx_log(s, NX_LOG_WARNING, "Failed to parse creation_time %s\n", entry->value);
        return ret;
    }
    *timestamp = return_seconds ? parsed_timestamp / 1000000 : parsed_timestamp;
    return 1;
}

int kr_standardize_creation_time(NXFormatContext *s)
{
    int64_t timestamp;
    const int ret = kr_parse_creation_time_metadata(s, &timestamp, 0);
    if (ret == 1)
        return kr_dict_set_timestamp(&s->metadata, "creation_time", timestamp);
    return ret;
}

int kr_write_chained(NXFormatContext *dst, int dst_stream, NXPacket *pkt, NXFormatContext *src,
                     int interleave)
{
    const int64_t pts = pkt->pts, dts = pkt->dts, duration = pkt->duration;
    const int stream_index = pkt->stream_index;
    const NXRational time_base = pkt->time_base;

    pkt->stream_index = dst_stream;
    nx_packet_rescale_ts(pkt, src->streams[stream_index]->time_base,
                         dst->streams[dst_stream]->time_base);

    if (interleave)
        return nx_interleaved_write_frame(dst, pkt);

    const int ret = nx_write_frame(dst, pkt);
    // The caller keeps the packet here, so the fields saved on entry are put back. The interleaved
    // path returns without doing so.
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
    pkt->stream_index = stream_index;
    pkt->time_base = time_base;
    return ret;
}

int kr_get_muxer_ts_offset(NXFormatContext *s, int stream_index, int64_t *offset)
{
    if (stream_index < 0 || stream_index >= static_cast<int>(s->nb_streams))
        return NXERROR(EINVAL);
    const NXStream *st = s->streams[stream_index];
    *offset = kr_sti(st)->mux_ts_offset;
    // output_ts_offset counts microseconds: 500000 adds 45000 for a stream with time base 1/90000.
    if (s->output_ts_offset)
        *offset += nx_rescale_q(s->output_ts_offset, NXRational{1, 1000000}, st->time_base);
    return 0;
}

int kr_format_shift_data(NXFormatContext *s, int64_t read_start, int shift_size)
{
    int ret;
    int64_t pos, pos_end;
    uint8_t *buf, *read_buf[2];
    int read_buf_id = 0;
    int read_size[2];
    NXIOContext *read_pb;

    buf = static_cast<uint8_t *>(nx_malloc_array(static_cast<size_t>(shift_size), 2));
    if (!buf)
        return NXERROR(ENOMEM);
    read_buf[0] = buf;
    read_buf[1] = buf + shift_size;

    // The file is read again from where it was written, ahead of the writer.
    nxio_flush(s->pb);
    ret = s->io_open(s, &read_pb, s->url, NXIO_FLAG_READ, nullptr);
    if (ret < 0) {
        nx_log(s, NX_LOG_ERROR, "Unable to re-open %s output file for shifting data\n", s->url);
        nx_free(buf);
        return ret;
    }

    // The old end bounds the loop, because the reader can later run into bytes that were already
    // shifted.
    pos_end = nxio_tell(s->pb);
    nxio_seek(s->pb, read_start + shift_size, SEEK_SET);
    nxio_seek(read_pb, read_start, SEEK_SET);
    pos = nxio_tell(read_pb);

    auto read_block = [&]() {
        read_size[read_buf_id] = nxio_read(read_pb, read_buf[read_buf_id], shift_size);
        if (read_size[read_buf_id] < 0)
            read_size[read_buf_id] = 0;
        read_buf_id ^= 1;
    };
    read_block();
    do {
        // Keeps one block read ahead, so the writer overwrites only what is already in memory.
        // With shift_size 4 and data ABCDEFGHIJ, EFGH is read before ABCD is written over it.
        read_block();
        const int n = read_size[read_buf_id];
        if (n <= 0)
            break;
        nxio_write(s->pb, read_buf[read_buf_id], n);
        pos += n;
    } while (pos < pos_end);
    ret = kr_format_io_close(s, &read_pb);
    nx_free(buf);
    return ret;
}
