// Demux helpers used by the tag readers: chapters, attached pictures and
// extradata read from the input.
#include <cinttypes>

#include "libnxcodec/defs.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

NXChapter *kr_new_chapter(NXFormatContext *s, int64_t id, NXRational time_base,
                          int64_t start, int64_t end, const char *title)
{
    KRFormatContextInternal *fci = kr_fci(s);
    NXChapter *chapter = nullptr;

    if (end != NX_NOPTS_VALUE && start > end) {
        nx_log(s, NX_LOG_ERROR, "Chapter end time %" PRId64 " before start %" PRId64 "\n", end,
               start);
        return nullptr;
    }

    if (!s->nb_chapters) {
        fci->chapter_ids_monotonic = 1;
    } else if (!fci->chapter_ids_monotonic || s->chapters[s->nb_chapters - 1]->id >= id) {
        for (unsigned i = 0; i < s->nb_chapters; i++)
            if (s->chapters[i]->id == id)
                chapter = s->chapters[i];
        if (!chapter)
            fci->chapter_ids_monotonic = 0;
    }

    if (!chapter) {
        chapter = static_cast<NXChapter *>(nx_mallocz(sizeof(NXChapter)));
        if (!chapter)
            return nullptr;
        int nb = static_cast<int>(s->nb_chapters);
        if (nx_dynarray_add_nofree(&s->chapters, &nb, chapter) < 0) {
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
        pkt->size = static_cast<int>((*buf)->size) - NX_INPUT_BUFFER_PADDING_SIZE;
        *buf = nullptr;
    } else {
        const int ret = nx_get_packet(pb, pkt, size);
        if (ret < 0) {
            if (!st0)
                kr_remove_stream(s, st);
            return ret;
        }
    }
    st->disposition |= NX_DISPOSITION_ATTACHED_PIC;
    st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
    pkt->stream_index = st->index;
    pkt->flags |= NX_PKT_FLAG_KEY;
    return 0;
}

int kr_read_extradata(void *logctx, NXCodecParameters *par, NXIOContext *pb, int size)
{
    int ret = kr_alloc_extradata(par, size);
    if (ret < 0)
        return ret;
    ret = krio_read_size(pb, par->extradata, size);
    if (ret < 0) {
        nx_freep(&par->extradata);
        par->extradata_size = 0;
        nx_log(logctx, NX_LOG_ERROR, "Failed to read extradata of size %d\n", size);
        return ret;
    }
    return ret;
}

int kr_queue_stream_pictures(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        if (!(st->disposition & NX_DISPOSITION_ATTACHED_PIC) || st->discard >= NX_DISCARD_ALL)
            continue;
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
