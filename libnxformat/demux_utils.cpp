// Demux helpers used by the demuxers, the tag readers and the transcoder:
// chapters, attached pictures, extradata read from the input or generated,
// parameter-change side data, stream lookups and the play, pause and command
// pass-throughs.
#include <cinttypes>
#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/parser.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

namespace {

// AVC-Intra streams carry no parameter sets; these are the sequence and
// picture parameter sets (Annex B) for each coded width and field order.
constexpr uint8_t avci_1920i[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x7a, 0x10, 0x29, 0xb6, 0xd4, 0x20, 0x22,
    0x33, 0x19, 0xc6, 0x63, 0x23, 0x21, 0x01, 0x11, 0x98, 0xce, 0x33, 0x19,
    0x18, 0x21, 0x03, 0x3a, 0x46, 0x65, 0x6a, 0x65, 0x24, 0xad, 0xe9, 0x12,
    0x32, 0x14, 0x1a, 0x26, 0x34, 0xad, 0xa4, 0x41, 0x82, 0x23, 0x01, 0x50,
    0x2b, 0x1a, 0x24, 0x69, 0x48, 0x30, 0x40, 0x2e, 0x11, 0x12, 0x08, 0xc6,
    0x8c, 0x04, 0x41, 0x28, 0x4c, 0x34, 0xf0, 0x1e, 0x01, 0x13, 0xf2, 0xe0,
    0x3c, 0x60, 0x20, 0x20, 0x28, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00,
    0x03, 0x01, 0x94, 0x20, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x33, 0x48,
    0xd0,
};
// Used only if the field order is exactly FIELD_PROGRESSIVE. Any other value, an unset one
// included, takes the interlaced table of the same width.
constexpr uint8_t avci_1920p[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x7a, 0x10, 0x29, 0xb6, 0xd4, 0x20, 0x22,
    0x33, 0x19, 0xc6, 0x63, 0x23, 0x21, 0x01, 0x11, 0x98, 0xce, 0x33, 0x19,
    0x18, 0x21, 0x02, 0x56, 0xb9, 0x3d, 0x7d, 0x7e, 0x4f, 0xe3, 0x3f, 0x11,
    0xf1, 0x9e, 0x08, 0xb8, 0x8c, 0x54, 0x43, 0xc0, 0x78, 0x02, 0x27, 0xe2,
    0x70, 0x1e, 0x30, 0x10, 0x10, 0x14, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00,
    0x00, 0x03, 0x00, 0xca, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x68, 0xce, 0x33, 0x48, 0xd0,
};
constexpr uint8_t avci_1440i[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x6e, 0x10, 0x28, 0xa6, 0xd4, 0x20, 0x32,
    0x33, 0x0c, 0x71, 0x18, 0x88, 0x62, 0x10, 0x19, 0x19, 0x86, 0x38, 0x8c,
    0x44, 0x30, 0x21, 0x02, 0x56, 0x4e, 0x6e, 0x61, 0x87, 0x3e, 0x73, 0x4d,
    0x98, 0x0c, 0x03, 0x06, 0x9c, 0x0b, 0x73, 0xe6, 0xc0, 0xb5, 0x18, 0x63,
    0x0d, 0x39, 0xe0, 0x5b, 0x02, 0xd4, 0xc6, 0x19, 0x1a, 0x79, 0x8c, 0x32,
    0x34, 0x24, 0xf0, 0x16, 0x81, 0x13, 0xf7, 0xff, 0x80, 0x02, 0x00, 0x01,
    0xf1, 0x80, 0x80, 0x80, 0xa0, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00,
    0x06, 0x50, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0x68, 0xee, 0x31, 0x12,
    0x11,
};
constexpr uint8_t avci_1440p[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x6e, 0x10, 0x28, 0xa6, 0xd4, 0x20, 0x32,
    0x33, 0x0c, 0x71, 0x18, 0x88, 0x62, 0x10, 0x19, 0x19, 0x86, 0x38, 0x8c,
    0x44, 0x30, 0x21, 0x02, 0x56, 0x4e, 0x6f, 0x37, 0xcd, 0xf9, 0xbf, 0x81,
    0x6b, 0xf3, 0x7c, 0xde, 0x6e, 0x6c, 0xd3, 0x3c, 0x05, 0xa0, 0x22, 0x7e,
    0x5f, 0xfc, 0x00, 0x0c, 0x00, 0x13, 0x8c, 0x04, 0x04, 0x05, 0x00, 0x00,
    0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x84, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x68, 0xee, 0x31, 0x12, 0x11,
};
// This width and 960 have a single table, which serves whatever the field order is.
constexpr uint8_t avci_1280[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x7a, 0x10, 0x29, 0xb6, 0xd4, 0x20, 0x2a,
    0x33, 0x1d, 0xc7, 0x62, 0xa1, 0x08, 0x40, 0x54, 0x66, 0x3b, 0x8e, 0xc5,
    0x42, 0x02, 0x10, 0x25, 0x64, 0x2c, 0x89, 0xe8, 0x85, 0xe4, 0x21, 0x4b,
    0x90, 0x83, 0x06, 0x95, 0xd1, 0x06, 0x46, 0x97, 0x20, 0xc8, 0xd7, 0x43,
    0x08, 0x11, 0xc2, 0x1e, 0x4c, 0x91, 0x0f, 0x01, 0x40, 0x16, 0xec, 0x07,
    0x8c, 0x04, 0x04, 0x05, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03,
    0x00, 0x64, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x68, 0xce, 0x31, 0x12, 0x11,
};
constexpr uint8_t avci_960[] = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x6e, 0x10, 0x20, 0xa6, 0xd4, 0x20, 0x32,
    0x33, 0x0c, 0x71, 0x18, 0x88, 0x62, 0x10, 0x19, 0x19, 0x86, 0x38, 0x8c,
    0x44, 0x30, 0x21, 0x02, 0x56, 0x4e, 0x6f, 0x37, 0xcd, 0xf9, 0xbf, 0x81,
    0x6b, 0xf3, 0x7c, 0xde, 0x6e, 0x6c, 0xd3, 0x3c, 0x0f, 0x01, 0x6e, 0xff,
    0xc0, 0x00, 0xc0, 0x01, 0x38, 0xc0, 0x40, 0x40, 0x50, 0x00, 0x00, 0x03,
    0x00, 0x10, 0x00, 0x00, 0x06, 0x48, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x68, 0xee, 0x31, 0x12, 0x11,
};

// Compared directly with the field_order of the codec parameters, so it must keep the same
// numbering.
constexpr int FIELD_PROGRESSIVE = 1;

} // namespace

// Adds a chapter, or updates the one that already has this id, so that repeated ids do not create
// duplicates. The chapter belongs to the context's list, and the returned pointer is only for
// further editing. Null means an invalid range or a failed allocation.
NXChapter *kr_new_chapter(NXFormatContext *s, int64_t id, NXRational time_base,
                          int64_t start, int64_t end, const char *title)
{
    KRFormatContextInternal *fci = kr_fci(s);
    NXChapter *chapter = nullptr;

    // An end that is not known yet is allowed, and so is a chapter of zero length.
    if (end != NX_NOPTS_VALUE && start > end) {
        nx_log(s, NX_LOG_ERROR, "Chapter end time %" PRId64 " before start %" PRId64 "\n", end,
               start);
        return nullptr;
    }

    if (!s->nb_chapters) {
        fci->chapter_ids_monotonic = 1;
    } else if (!fci->chapter_ids_monotonic || s->chapters[s->nb_chapters - 1]->id >= id) {
        // While ids have only risen, a larger id cannot be a duplicate and this search is skipped.
        // After 1, 2 and 5, an id of 3 leads here.
        for (unsigned i = 0; i < s->nb_chapters; i++)
            if (s->chapters[i]->id == id)
                chapter = s->chapters[i];
        // A new id below the last one breaks the rising order, so every later call has to search,
        // even for a larger id.
        if (!chapter)
            fci->chapter_ids_monotonic = 0;
    }

    if (!chapter) {
        chapter = static_cast<NXChapter *>(nx_mallocz(sizeof(NXChapter)));
        if (!chapter)
            return nullptr;
        // The array helper counts in an int while the context holds an unsigned, hence the copy,
        // which is written back only on success.
        int nb = static_cast<int>(s->nb_chapters);
        if (nx_dynarray_add_nofree(&s->chapters, &nb, chapter) < 0) {
            // The list did not take the chapter, so it has to be released here.
            nx_free(chapter);
            return nullptr;
        }
        s->nb_chapters = static_cast<unsigned>(nb);
    }
    nx_dict_set(&chapter->metadata, "title", title, 0);
    chapter->id = id;
    chapter->time_base = time_base;
    chapter->start = start;
    chapter->end = end;
    return chapter;
}

// Stores a picture either from a buffer the caller hands over or by reading size bytes from pb.
// Once a buffer is taken, *buf is set to null and the stream owns it; if creating the stream
// fails, the caller still does. Passing a null st0 creates a new stream for the picture.
int kr_add_attached_pic(NXFormatContext *s, NXStream *st0, NXIOContext *pb,
                        NXBufferRef **buf, int size)
{
    NXStream *st = st0;
    if (!st && !(st = nx_format_new_stream(s, nullptr)))
        return NXERROR(ENOMEM);
    NXPacket *pkt = &st->attached_pic;
    if (buf) {
        nx_packet_clear(pkt);
        pkt->buf = *buf;
        pkt->data = (*buf)->data;
        // The buffer's size includes the input padding, which is not picture data, so the buffer
        // must be at least that large.
        pkt->size = static_cast<int>((*buf)->size) - NX_INPUT_BUFFER_PADDING_SIZE;
        *buf = nullptr;
    } else {
        const int ret = nx_get_packet(pb, pkt, size);
        if (ret < 0) {
            // Only a stream created by this call is removed; one the caller passed in stays.
            if (!st0)
                kr_remove_stream(s, st);
            return ret;
        }
    }
    // The stream is marked as a picture only after its data has arrived, so a failed read leaves
    // an existing stream's type and disposition alone.
    st->disposition |= NX_DISPOSITION_ATTACHED_PIC;
    st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
    pkt->stream_index = st->index;
    pkt->flags |= NX_PKT_FLAG_KEY;
    return 0;
}

int kr_read_extradata(void *logctx, NXCodecParameters *par, NXIOContext *pb, int size)
{
    // A size read from a damaged file must not make us allocate more than
    // the rest of the file can fill.
    const int64_t file_size = nxio_size(pb);
    // With 1000 bytes in the file and the position at 600, a size of 500 is refused because only
    // 400 remain. If the input cannot report its size, the check is skipped and the read itself
    // has to fail.
    if (file_size >= 0 && size > file_size - nxio_tell(pb)) {
        nx_freep(&par->extradata);
        par->extradata_size = 0;
        nx_log(logctx, NX_LOG_ERROR, "Failed to read extradata of size %d\n", size);
        return NXERROR_INVALIDDATA;
    }
    int ret = kr_alloc_extradata(par, size);
    if (ret < 0)
        return ret;
    ret = krio_read_size(pb, par->extradata, size);
    if (ret < 0) {
        // Pointer and size are cleared together, so nobody sees a size without data or a partly
        // filled block.
        nx_freep(&par->extradata);
        par->extradata_size = 0;
        nx_log(logctx, NX_LOG_ERROR, "Failed to read extradata of size %d\n", size);
        return ret;
    }
    return ret;
}

// Queues a reference to each attached picture, so that it comes out like an ordinary packet while
// the stream keeps its own. Streams that are fully discarded are passed over. If queuing fails,
// pictures queued before that point remain in the list.
int kr_queue_stream_pictures(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        if (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC) || st->discard >= NX_DISCARD_ALL)
            continue;
        // An empty picture is not an error for the whole input; the remaining streams are still
        // handled.
        if (st->attached_pic.size <= 0) {
            nx_log(s, NX_LOG_WARNING, "Attached picture on stream %d has invalid size, ignoring\n",
                   i);
            continue;
        }
        int ret = kr_packet_list_put(&fci->raw_packet_buffer, &st->attached_pic, nx_packet_ref, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void kr_stream_set_parsing_mode(NXStream *st, int mode)
{
    kr_sti(st)->need_parsing = mode;
}

namespace {

bool list_holds(const KRPacketList &list, int stream_index)
{
    for (const KRPacketListEntry *e = list.head; e; e = e->next)
        if (e->pkt.stream_index == stream_index)
            return true;
    return false;
}

} // namespace

// Returns true only if the demuxer has finished the stream and none of its packets wait in a
// queue. A false result with *demuxer_done set to true means that nothing more will be read, but
// queued packets are still to be returned.
bool kr_stream_read_all(NXFormatContext *s, int stream_index, bool *demuxer_done)
{
    // Written before any early return, so the caller gets a defined value on every path.
    if (demuxer_done)
        *demuxer_done = false;
    // A demuxer without this callback cannot tell, so the answer is the cautious one: not
    // finished.
    if (!s->iformat || !s->iformat->read_stream_done || stream_index < 0 ||
        (unsigned)stream_index >= s->nb_streams)
        return false;
    const KRStreamInternal *sti = kr_sti(s->streams[stream_index]);
    // A parser of whole frames hands each packet on as it comes; one that
    // splits and joins them may still hold bytes.
    const bool whole_frames =
        sti->need_parsing == KR_STREAM_PARSE_NONE ||
        (sti->need_parsing == KR_STREAM_PARSE_HEADERS &&
         (!sti->parser || (sti->parser->flags & NX_PARSER_FLAG_COMPLETE_FRAMES)));
    if (!whole_frames || !s->iformat->read_stream_done(s, stream_index))
        return false;
    if (demuxer_done)
        *demuxer_done = true;
    // Read ahead while the streams were probed, not yet returned.
    const KRFormatContextInternal *fci = kr_fci(s);
    // A stream's packets can wait in any of three lists, and one left in any of them means the
    // stream is not yet used up.
    return !list_holds(fci->packet_buffer, stream_index) &&
           !list_holds(fci->raw_packet_buffer, stream_index) &&
           !list_holds(fci->parse_queue, stream_index);
}

// Picks the table by coded width and copies it into new extradata. An unlisted width also returns
// 0 but adds nothing, so success alone does not prove that extradata exists.
int kr_h264_intra_extradata(NXStream *st)
{
    const NXCodecParameters *par = st->codecpar;
    const bool progressive = par->field_order == FIELD_PROGRESSIVE;
    const uint8_t *data = nullptr;
    int size = 0;
    switch (par->width) {
    case 1920:
        data = progressive ? avci_1920p : avci_1920i;
        size = progressive ? sizeof(avci_1920p) : sizeof(avci_1920i);
        break;
    case 1440:
        data = progressive ? avci_1440p : avci_1440i;
        size = progressive ? sizeof(avci_1440p) : sizeof(avci_1440i);
        break;
    case 1280:
        data = avci_1280;
        size = sizeof(avci_1280);
        break;
    case 960:
        data = avci_960;
        size = sizeof(avci_960);
        break;
    default:
        return 0;
    }
    // Allocated only after a table was found, so an unlisted width leaves the parameters as they
    // were.
    const int ret = kr_alloc_extradata(st->codecpar, size);
    if (ret < 0)
        return ret;
    memcpy(st->codecpar->extradata, data, static_cast<size_t>(size));
    return 0;
}

// Attaches side data laid out as little-endian 32-bit words: flags, then the sample rate if given,
// then width and height if either is given. A rate and dimensions together take 4 + 4 + 8 = 16
// bytes. The two unnamed parameters are ignored. With nothing to change, a lone flags word of 0 is
// still attached.
int kr_packet_add_param_change(NXPacket *pkt, int32_t, int64_t, int32_t sample_rate,
                               int32_t width, int32_t height)
{
    if (!pkt)
        return NXERROR(EINVAL);
    uint32_t flags = 0;
    size_t size = 4;
    if (sample_rate) {
        flags |= KR_PARAM_CHANGE_SAMPLE_RATE;
        size += 4;
    }
    // Either dimension brings in both, so a zero for the other one is written as it is.
    if (width || height) {
        flags |= KR_PARAM_CHANGE_DIMENSIONS;
        size += 8;
    }
    uint8_t *p = nx_packet_side_data_new(pkt, NX_PKT_DATA_PARAM_CHANGE, size);
    if (!p)
        return NXERROR(ENOMEM);
    NX_WL32(p, flags);
    p += 4;
    // The tests and their order must match the size computation above, or the writes would run
    // past the block or leave part of it unset.
    if (sample_rate) {
        NX_WL32(p, static_cast<uint32_t>(sample_rate));
        p += 4;
    }
    if (width || height) {
        NX_WL32(p, static_cast<uint32_t>(width));
        NX_WL32(p + 4, static_cast<uint32_t>(height));
    }
    return 0;
}

// Returns the position in the stream list, not the id. If several streams share an id the lowest
// position wins, and -1 means none has it.
int kr_stream_index_by_id(const NXFormatContext *s, int id)
{
    for (unsigned i = 0; i < s->nb_streams; i++)
        if (s->streams[i]->id == id)
            return static_cast<int>(i);
    return -1;
}

// The parser still belongs to the stream, so the caller must not free it. The result is null for a
// stream that has none.
NXCodecParserContext *nx_stream_get_parser(const NXStream *st)
{
    return kr_sti(st)->parser;
}

namespace {

// The demuxer's own callback comes first, and its result is final even if it fails. Only without
// one is the request passed to the byte input, and with neither the call reports that it is not
// supported.
int set_play_state(NXFormatContext *s, int pause)
{
    if (s->iformat->read_play_state)
        return s->iformat->read_play_state(s, pause);
    if (s->pb)
        return nxio_pause(s->pb, pause);
    return NXERROR(ENOSYS);
}

// One callback serves both directions: fetch is 0 to send a command and 1 to collect its answer.
int demuxer_command(NXFormatContext *s, int fetch, int id, void *data)
{
    if (!s->iformat->read_command)
        return NXERROR(ENOSYS);
    return s->iformat->read_command(s, fetch, id, data);
}

} // namespace

int nx_input_play(NXFormatContext *s)
{
    return set_play_state(s, 0);
}

int nx_input_pause(NXFormatContext *s)
{
    return set_play_state(s, 1);
}

int nx_input_post_command(NXFormatContext *s, int id, void *data)
{
    return demuxer_command(s, 0, id, data);
}

// Here data is the address of the caller's pointer, passed on as a plain void pointer. A demuxer
// must therefore look at fetch before it decides how to read data.
int nx_input_fetch_command_answer(NXFormatContext *s, int id, void **data)
{
    return demuxer_command(s, 1, id, data);
}
