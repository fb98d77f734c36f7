// The Matroska/WebM demuxer: descriptor, probe, the file header up to the
// first Cluster (EBML header, seek head, segment information, tracks,
// attachments, chapters, cues and tags) and close.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/matroskadec_seek_hold.h"
#include "libnxformat/metadata.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek.h"
#include "libnxformat/codec_tags.h"
#include "libnxcodec/picture_header.h"
#include "libnxcodec/vorbis_parser.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

namespace {

const NXMetadataConv matroska_metadata_conv[] = {
    {"LEAD_PERFORMER", "performer"},
    {"PART_NUMBER", "track"},
    {nullptr, nullptr},
};

const char *const matroska_doctypes[] = {"matroska", "webm"};

bool memfind(const uint8_t *buf, int size, const char *needle)
{
    const int len = (int)strlen(needle);
    for (int i = 0; i + len <= size; i++)
        if (!memcmp(buf + i, needle, len))
            return true;
    return false;
}

void add_attachments(NXFormatContext *s, KRMatroskaDemuxContext *matroska, int *err)
{
    KRMatroskaAttachment *attachments = static_cast<KRMatroskaAttachment *>(matroska->attachments.elem);
    for (int j = 0; j < matroska->attachments.nb_elem; j++) {
        KRMatroskaAttachment *attachment = &attachments[j];
        if (!attachment->filename || !attachment->mime || !attachment->bin.data ||
            attachment->bin.size < 1) {
            nx_log(s, NX_LOG_ERROR, "incomplete attachment\n");
            continue;
        }
        NXStream *st = nx_format_new_stream(s, nullptr);
        if (!st)
            break;
        nx_dict_set(&st->metadata, "filename", attachment->filename, 0);
        nx_dict_set(&st->metadata, "mimetype", attachment->mime, 0);
        if (attachment->description)
            nx_dict_set(&st->metadata, "title", attachment->description, 0);
        st->codecpar->codec_id = NX_CODEC_ID_NONE;
        attachment->stream = st;

        // The bytes name a JPEG or PNG picture better than a MIME type does
        // ("image/jpg", "application/octet-stream" on a cover are common).
        NXCodecID image_id = kr_picture_codec_sniff(attachment->bin.data,
                                                    static_cast<size_t>(attachment->bin.size));
        if (image_id == NX_CODEC_ID_NONE)
            image_id = kr_matroska_codec_from_id(kr_mkv_image_mime_tags, attachment->mime, 0);
        // A picture labelled as another kind is the kind its bytes are; so
        // is a BMP under a picture type the table does not name, which a
        // cover can be. (Others stay files: a WebM copy leaves a file out,
        // where it refuses a picture.)
        if (image_id != NX_CODEC_ID_NONE || !strncmp(attachment->mime, "image/", 6)) {
            const NXCodecID kind = kr_picture_kind_sniff(attachment->bin.data,
                                                         static_cast<size_t>(attachment->bin.size));
            if (kind != NX_CODEC_ID_NONE && (image_id != NX_CODEC_ID_NONE || kind == NX_CODEC_ID_BMP))
                image_id = kind;
        }
        if (image_id != NX_CODEC_ID_NONE) {
            st->codecpar->codec_id = image_id;
            // The picture takes the file data's buffer over.
            const int res = kr_add_attached_pic(s, st, nullptr, &attachment->bin.buf, 0);
            if (res < 0) {
                *err = res;
                return;
            }
            attachment->bin.data = nullptr;
            attachment->bin.size = 0;
        } else {
            st->codecpar->codec_type = NXMEDIA_TYPE_ATTACHMENT;
            if (kr_alloc_extradata(st->codecpar, attachment->bin.size) < 0)
                break;
            memcpy(st->codecpar->extradata, attachment->bin.data, attachment->bin.size);
            st->codecpar->codec_id = kr_matroska_codec_from_id(kr_mkv_mime_tags, attachment->mime, 0);
        }
    }
}

bool chapter_listed(const KRMatroskaChapter &c)
{
    return c.start != (uint64_t)NX_NOPTS_VALUE && c.uid;
}

// Whether a chapter's start is damaged: past the file's end and after the
// start of the chapter that follows it. Kept, it would drop every later
// chapter (they must start after it); a chapter past the end but in order
// is kept as written.
bool chapter_start_damaged(const KRMatroskaDemuxContext *matroska, const KRMatroskaChapter *chapters, int i)
{
    const double end_ns = matroska->duration * (double)matroska->time_scale;
    if (!(end_ns > 0) || (double)chapters[i].start <= end_ns)
        return false;
    for (int j = i + 1; j < matroska->chapters.nb_elem; j++)
        if (chapter_listed(chapters[j]))
            return chapters[j].start < chapters[i].start;
    return false;
}

void add_chapters(NXFormatContext *s, KRMatroskaDemuxContext *matroska)
{
    KRMatroskaChapter *chapters = static_cast<KRMatroskaChapter *>(matroska->chapters.elem);
    uint64_t max_start = 0;
    for (int i = 0; i < matroska->chapters.nb_elem; i++) {
        KRMatroskaChapter *c = &chapters[i];
        if (chapter_listed(*c) && chapter_start_damaged(matroska, chapters, i)) {
            const double start = (double)c->start / 1e9, end = matroska->duration * (double)matroska->time_scale / 1e9;
            nx_log(s, NX_LOG_WARNING,
                   "Chapter %d (UID %" PRIu64 "): its start (%.3f s) lies past the end of the file (%.3f s) "
                   "and after the next chapter's; it is damaged and left out.\n",
                   i + 1, c->uid, start, end);
            kr_format_damage_lost(s, -1,
                                  "chapter %d (UID %" PRIu64 ") is lost: its ChapterTimeStart (%.3f s) "
                                  "lies past the end of the file (%.3f s)",
                                  i + 1, c->uid, start, end);
            continue;
        }
        if (chapter_listed(*c) && (max_start == 0 || c->start > max_start)) {
            c->chapter = kr_new_chapter(s, (int64_t)c->uid, NXRational{1, 1000000000}, (int64_t)c->start,
                                        (int64_t)c->end, c->title);
            max_start = c->start;
        }
    }
}

// Copies a Tag's SimpleTags into the metadata of the first record of the
// list whose uid matches and that has somewhere to put them; logs when
// none has. A uid names one record: records that share one (damage) do
// not each take a copy, which would cost the tags times the records.
template <typename T, typename Metadata>
void tags_to_matching(NXFormatContext *s, int index, KREbmlList *records, uint64_t uid,
                      KREbmlList *tags, const char *kind, Metadata metadata)
{
    T *r = static_cast<T *>(records->elem);
    bool found = false;
    for (int j = 0; j < records->nb_elem && !found; j++) {
        NXDictionary **m = r[j].uid == uid ? metadata(r[j]) : nullptr;
        if (m) {
            kr_matroska_convert_tags(s, tags, m, nullptr);
            found = true;
        }
    }
    if (!found)
        // A UID is unsigned: a damaged one must not print as a negative number.
        nx_log(s, NX_LOG_WARNING, "The tags at index %d refer to a non-existent %s %" PRIu64 ".\n",
               index, kind, uid);
}

} // namespace

void kr_matroska_tags_to_metadata(NXFormatContext *s, KRMatroskaDemuxContext *matroska, int first)
{
    KRMatroskaTag *tags = static_cast<KRMatroskaTag *>(matroska->tags.elem);
    for (int i = first; i < matroska->tags.nb_elem; i++) {
        KRMatroskaTag *tag = &tags[i];
        if (tag->target.attachuid) {
            tags_to_matching<KRMatroskaAttachment>(
                s, i, &matroska->attachments, tag->target.attachuid, &tag->tag, "attachment",
                [](KRMatroskaAttachment &a) { return a.stream ? &a.stream->metadata : nullptr; });
        } else if (tag->target.chapteruid) {
            tags_to_matching<KRMatroskaChapter>(
                s, i, &matroska->chapters, tag->target.chapteruid, &tag->tag, "chapter",
                [](KRMatroskaChapter &c) { return c.chapter ? &c.chapter->metadata : nullptr; });
        } else if (tag->target.trackuid) {
            tags_to_matching<KRMatroskaTrack>(
                s, i, &matroska->tracks, tag->target.trackuid, &tag->tag, "track",
                [](KRMatroskaTrack &t) {
                    NXStream *st = t.stream ? t.stream : t.listed;
                    return st ? &st->metadata : nullptr;
                });
        } else {
            kr_matroska_convert_tags(s, &tag->tag, &s->metadata, tag->target.type);
        }
    }
}

int kr_matroska_read_listed(KRMatroskaDemuxContext *matroska, uint32_t id, int64_t pos)
{
    KRMatroskaLevel1Element *elem = kr_matroska_add_level1(matroska, id, pos);
    if (!elem || elem->parsed)
        return 0;
    elem->pos = pos;
    const int ret = kr_matroska_parse_level1_at(matroska, pos);
    if (ret < 0) {
        matroska->seekhead_failed = 1;
        return ret;
    }
    elem->parsed = 1;
    return 1;
}

namespace {

// Follows the seek head to the level-1 elements that come after the first
// Cluster; the Cues are left for the first seek. A file followed as it is
// written does not hold yet what its SeekHead places past its current end
// (Tags, Chapters written when it is finished): waiting for them would hold
// the copy up until the writer is done, so they are not read.
void execute_seekhead(KRMatroskaDemuxContext *matroska)
{
    const int64_t size_now = kr_matroska_followed(matroska) ? nxio_size(matroska->ctx->pb) : -1;
    for (int i = 0; i < matroska->seekhead.nb_elem; i++) {
        // A SeekHead reached from this one adds its entries to the list,
        // which may then move: each entry is read afresh.
        const KRMatroskaSeekhead entry = static_cast<KRMatroskaSeekhead *>(matroska->seekhead.elem)[i];
        const uint64_t target = (uint64_t)matroska->segment_start + entry.pos;
        if (target < (uint64_t)matroska->segment_start || target > INT64_MAX ||
            entry.id >= (1ULL << 32))
            continue;
        const int64_t pos = (int64_t)target;
        if (entry.id == MATROSKA_ID_CUES || (size_now >= 0 && pos >= size_now)) {
            // Only its place is noted: the Cues for the first seek.
            KRMatroskaLevel1Element *elem = kr_matroska_add_level1(matroska, (uint32_t)entry.id, pos);
            if (elem && !elem->parsed)
                elem->pos = pos;
            continue;
        }
        if (kr_matroska_read_listed(matroska, (uint32_t)entry.id, pos) < 0)
            break;
    }
}

// A value the EBML header cannot hold (null when none): sizes past what
// EBML allows, or a version needed to read the file above the version it
// was written with (where the header states it). A file of a later
// version states both higher.
bool header_damage(const KREbmlHeader *ebml, char *why, size_t size)
{
    if (ebml->id_length > 4)
        snprintf(why, size, "its EBMLMaxIDLength is %" PRIu64 " (a Matroska id has at most 4 bytes)",
                 ebml->id_length);
    else if (ebml->max_size > 8)
        snprintf(why, size, "its EBMLMaxSizeLength is %" PRIu64 " (EBML allows 1 to 8)",
                 ebml->max_size);
    else if (ebml->write_version && ebml->version > ebml->write_version)
        snprintf(why, size, "its EBMLReadVersion (%" PRIu64 ") is above its EBMLVersion (%" PRIu64 ")",
                 ebml->version, ebml->write_version);
    else if (ebml->doctype_write_version && ebml->doctype_version > ebml->doctype_write_version)
        snprintf(why, size,
                 "its DocTypeReadVersion (%" PRIu64 ") is above its DocTypeVersion (%" PRIu64 ")",
                 ebml->doctype_version, ebml->doctype_write_version);
    else
        return false;
    return true;
}

} // namespace

int kr_matroska_probe(const NXProbeData *p)
{
    // A Void element in the EBML header's place, a Segment after it: the
    // header was lost and the rest may be whole.
    if (p->buf_size >= 2 && p->buf[0] == EBML_ID_VOID) {
        const int len = 1 + __builtin_clz((unsigned)p->buf[1] << 24 | 0x800000u);
        if (len > 8 || 1 + len > p->buf_size)
            return 0;
        uint64_t size = p->buf[1] & (0xffu >> len);
        for (int i = 1; i < len; i++)
            size = size << 8 | p->buf[1 + i];
        const uint64_t at = 1 + (uint64_t)len + size;
        return at + 4 <= (uint64_t)p->buf_size && NX_RB32(p->buf + at) == MATROSKA_ID_SEGMENT
                   ? NXPROBE_SCORE_EXTENSION
                   : 0;
    }
    if (p->buf_size < 5 || (p->buf[0] << 24 | p->buf[1] << 16 | p->buf[2] << 8 | p->buf[3]) !=
                               (int)EBML_ID_HEADER)
        return 0;

    // The EBML header size, an EBML number.
    uint64_t total = p->buf[4];
    int len_mask = 0x80, size = 1;
    while (size <= 8 && !(total & len_mask)) {
        size++;
        len_mask >>= 1;
    }
    if (size > 8)
        return 0;
    total &= len_mask - 1;
    int n = 1;
    while (n < size && 4 + n < p->buf_size)
        total = (total << 8) | p->buf[4 + n++];
    if (n < size)
        return 0;

    if (total + 1 == 1ULL << (7 * size)) {
        total = (uint64_t)(p->buf_size - 4 - size);
    } else if ((uint64_t)p->buf_size < 4 + size + total) {
        return 0;
    }

    const uint8_t *hdr = p->buf + 4 + size;
    for (const char *doctype : matroska_doctypes) {
        const int probelen = (int)strlen(doctype);
        if (total < (uint64_t)probelen)
            continue;
        if (memfind(hdr, (int)total, doctype))
            return 100;
    }
    // A plausible EBML file of unknown document type.
    return 50;
}

void kr_matroska_convert_tags(NXFormatContext *s, KREbmlList *list, NXDictionary **metadata,
                              const char *prefix)
{
    KRMatroskaSimpleTag *tags = static_cast<KRMatroskaSimpleTag *>(list->elem);
    char key[1024];
    for (int i = 0; i < list->nb_elem; i++) {
        const int lang = tags[i].lang && strcmp(tags[i].lang, "und");
        if (!tags[i].name) {
            nx_log(s, NX_LOG_WARNING, "Skipping invalid tag with no TagName.\n");
            continue;
        }
        if (prefix)
            snprintf(key, sizeof(key), "%s/%s", prefix, tags[i].name);
        else
            nx_strlcpy(key, tags[i].name, sizeof(key));
        if (lang) {
            if (tags[i].def) {
                nx_dict_set(metadata, key, tags[i].string, 0);
                if (tags[i].sub.nb_elem)
                    kr_matroska_convert_tags(s, &tags[i].sub, metadata, key);
            }
            nx_strlcat(key, "-", sizeof(key));
            nx_strlcat(key, tags[i].lang, sizeof(key));
        }
        nx_dict_set(metadata, key, tags[i].string, 0);
        if (tags[i].sub.nb_elem)
            kr_matroska_convert_tags(s, &tags[i].sub, metadata, key);
    }
    kr_metadata_conv(metadata, nullptr, matroska_metadata_conv);
}

namespace {

// Whether the lookup tables were made for the tracks as they now are.
bool tracks_indexed(const KRMatroskaDemuxContext *matroska)
{
    return matroska->track_order && matroska->track_order_elem == matroska->tracks.elem &&
           matroska->nb_track_order == matroska->tracks.nb_elem;
}

} // namespace

int kr_matroska_index_tracks(KRMatroskaDemuxContext *matroska)
{
    const KRMatroskaTrack *tracks = static_cast<const KRMatroskaTrack *>(matroska->tracks.elem);
    const int n = matroska->tracks.nb_elem;
    const NXFormatContext *s = matroska->ctx;
    nx_freep(&matroska->track_order);
    nx_freep(&matroska->track_of_stream);
    nx_freep(&matroska->track_of_num);
    matroska->nb_track_order = 0;
    matroska->nb_track_of_stream = 0;
    matroska->nb_track_of_num = 0;
    matroska->track_order_elem = nullptr;
    if (n <= 0)
        return 0;
    uint64_t max_num = 0;
    for (int i = 0; i < n; i++)
        max_num = std::max(max_num, tracks[i].num);
    const uint64_t num_limit = std::max<uint64_t>(KR_MATROSKA_SMALL_TRACK_NUMS, 4 * (uint64_t)n + 1);
    const unsigned nb_of_num = (unsigned)(max_num < num_limit ? max_num + 1 : num_limit);
    int *order = static_cast<int *>(nx_malloc_array((size_t)n, sizeof(*order)));
    int *of_stream = s->nb_streams ? static_cast<int *>(nx_malloc_array(s->nb_streams, sizeof(*of_stream))) : nullptr;
    int *of_num = static_cast<int *>(nx_malloc_array(nb_of_num, sizeof(*of_num)));
    if (!order || (s->nb_streams && !of_stream) || !of_num) {
        nx_free(order);
        nx_free(of_stream);
        nx_free(of_num);
        return NXERROR(ENOMEM);
    }
    for (int i = 0; i < n; i++)
        order[i] = i;
    // By number, then by place: the first track of a number is found, as
    // a walk through the Tracks finds it.
    std::stable_sort(order, order + n, [tracks](int a, int b) { return tracks[a].num < tracks[b].num; });
    for (unsigned i = 0; i < s->nb_streams; i++)
        of_stream[i] = -1;
    for (int i = n - 1; i >= 0; i--)
        if (tracks[i].stream && tracks[i].stream->index >= 0 && (unsigned)tracks[i].stream->index < s->nb_streams)
            of_stream[tracks[i].stream->index] = i;
    for (unsigned i = 0; i < nb_of_num; i++)
        of_num[i] = -1;
    for (int i = n - 1; i >= 0; i--)
        if (tracks[i].num < nb_of_num)
            of_num[tracks[i].num] = i;
    matroska->track_of_num = of_num;
    matroska->nb_track_of_num = nb_of_num;
    matroska->track_order = order;
    matroska->nb_track_order = n;
    matroska->track_order_elem = matroska->tracks.elem;
    matroska->track_of_stream = of_stream;
    matroska->nb_track_of_stream = s->nb_streams;
    return 0;
}

KRMatroskaTrack *kr_matroska_track_of_num(KRMatroskaDemuxContext *matroska, uint64_t num)
{
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    if (!tracks_indexed(matroska)) {
        for (int i = 0; i < matroska->tracks.nb_elem; i++) {
            matroska->track_lookup_steps++;
            if (tracks[i].num == num)
                return &tracks[i];
        }
        return nullptr;
    }
    if (num < matroska->nb_track_of_num) {
        matroska->track_lookup_steps++;
        const int i = matroska->track_of_num[num];
        return i >= 0 ? &tracks[i] : nullptr;
    }
    const int *order = matroska->track_order;
    int lo = 0, hi = matroska->nb_track_order;
    while (lo < hi) {
        matroska->track_lookup_steps++;
        const int mid = lo + (hi - lo) / 2;
        if (tracks[order[mid]].num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < matroska->nb_track_order && tracks[order[lo]].num == num ? &tracks[order[lo]] : nullptr;
}

KRMatroskaTrack *kr_matroska_track_of_stream(KRMatroskaDemuxContext *matroska, int stream_index)
{
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);
    matroska->track_lookup_steps++;
    if (tracks_indexed(matroska) && stream_index >= 0 && (unsigned)stream_index < matroska->nb_track_of_stream) {
        const int i = matroska->track_of_stream[stream_index];
        KRMatroskaTrack *track = i >= 0 ? &tracks[i] : nullptr;
        if (!track || (track->stream && track->stream->index == stream_index))
            return track;
    }
    // Streams made since the tables were: the tracks are walked.
    for (int i = 0; i < matroska->tracks.nb_elem; i++) {
        matroska->track_lookup_steps++;
        if (tracks[i].stream && tracks[i].stream->index == stream_index)
            return &tracks[i];
    }
    return nullptr;
}

KRMatroskaTrack *kr_matroska_find_track_by_num(KRMatroskaDemuxContext *matroska, uint64_t num)
{
    KRMatroskaTrack *track = kr_matroska_track_of_num(matroska, num);
    if (!track)
        nx_log(matroska->ctx, NX_LOG_ERROR, "Invalid track number %" PRIu64 "\n", num);
    return track;
}

namespace {

// A cue's entry in its stream's index, its time as the index keeps it.
struct CueEntry {
    int stream;
    int64_t timestamp;
    int64_t pos;
};

int add_entry(KRStreamInternal *sti, int64_t pos, int64_t timestamp, int size, int distance, int flags)
{
    return kr_add_index_entry(&sti->index_entries, &sti->nb_index_entries, &sti->index_entries_allocated_size,
                              pos, timestamp, size, distance, flags);
}

// Puts one stream's cue entries, sorted by time (equal times in the
// file's order), into its index, which is kept sorted: after the entries
// it holds they are appended, else the two runs are merged, the entry it
// held first at an equal time, so that each time keeps the entry that
// inserting the cues one by one in the file's order would leave.
void merge_cue_entries(NXStream *st, const CueEntry *cues, size_t n)
{
    KRStreamInternal *sti = kr_sti(st);
    const int had = sti->nb_index_entries;
    KRIndexEntry *old = nullptr;
    if (had && cues[0].timestamp <= sti->index_entries[had - 1].timestamp) {
        old = static_cast<KRIndexEntry *>(nx_malloc_array((size_t)had, sizeof(*old)));
        if (!old) {
            // Without room for the merge the entries go in one by one.
            for (size_t k = 0; k < n; k++)
                add_entry(sti, cues[k].pos, cues[k].timestamp, 0, 0, NX_INDEX_FLAG_KEYFRAME);
            return;
        }
        memcpy(old, sti->index_entries, (size_t)had * sizeof(*old));
        sti->nb_index_entries = 0;
    }
    // Every entry added is at or after the last one: an append, or the
    // last entry replaced as an entry of the same time replaces it.
    int i = 0;
    size_t k = 0;
    while ((old && i < had) || k < n) {
        if (old && i < had && (k == n || old[i].timestamp <= cues[k].timestamp)) {
            add_entry(sti, old[i].pos, old[i].timestamp, (int)old[i].size, old[i].min_distance, (int)old[i].flags);
            i++;
        } else {
            add_entry(sti, cues[k].pos, cues[k].timestamp, 0, 0, NX_INDEX_FLAG_KEYFRAME);
            k++;
        }
    }
    nx_free(old);
}

} // namespace

// The cues go into their streams' indexes sorted once per stream, so that
// their cost follows their count whatever their order in the file (each
// inserted in order one by one moved the entries after it: quadratic for
// cues out of order).
void kr_matroska_add_index_entries(KRMatroskaDemuxContext *matroska)
{
    KRMatroskaIndex *index = static_cast<KRMatroskaIndex *>(matroska->index.elem);
    if (matroska->ctx->flags & NXFMT_FLAG_IGNIDX)
        return;
    if (matroska->index.nb_elem < 2)
        return;
    if (index[1].time > 1E14 / matroska->time_scale) {
        nx_log(matroska->ctx, NX_LOG_WARNING, "Dropping apparently-broken index.\n");
        return;
    }
    size_t count = 0;
    for (int i = 0; i < matroska->index.nb_elem; i++)
        count += (size_t)index[i].pos.nb_elem;
    if (!count)
        return;
    CueEntry *entries = static_cast<CueEntry *>(nx_malloc_array(count, sizeof(CueEntry)));
    if (!entries) {
        nx_log(matroska->ctx, NX_LOG_ERROR, "No memory for the index of %zu cues.\n", count);
        return;
    }
    size_t n = 0;
    for (int i = 0; i < matroska->index.nb_elem; i++) {
        KRMatroskaIndexPos *pos = static_cast<KRMatroskaIndexPos *>(index[i].pos.elem);
        for (int j = 0; j < index[i].pos.nb_elem; j++) {
            KRMatroskaTrack *track = kr_matroska_find_track_by_num(matroska, pos[j].track);
            if (!track || !track->stream)
                continue;
            // The time as the index would keep it; no time is refused.
            int64_t ts = kr_unwrap_timestamp(track->stream, (int64_t)index[i].time);
            if (ts == NX_NOPTS_VALUE)
                continue;
            if (kr_is_relative(ts))
                ts -= KR_RELATIVE_TS_BASE;
            entries[n++] = CueEntry{track->stream->index, ts,
                                    (int64_t)((uint64_t)matroska->segment_start + pos[j].pos)};
        }
    }
    std::stable_sort(entries, entries + n, [](const CueEntry &a, const CueEntry &b) {
        return a.stream != b.stream ? a.stream < b.stream : a.timestamp < b.timestamp;
    });
    for (size_t start = 0, end; start < n; start = end) {
        for (end = start + 1; end < n && entries[end].stream == entries[start].stream; end++)
            ;
        merge_cue_entries(matroska->ctx->streams[entries[start].stream], entries + start, end - start);
    }
    nx_free(entries);
}

// Whether a Void element holds the EBML header's place with a Segment
// after it (the header was lost, the Segment may be whole); the input is
// then left at the Segment.
bool header_voided(NXFormatContext *s, int64_t start)
{
    NXIOContext *pb = s->pb;
    uint32_t id;
    int64_t size;
    if (nxio_seek(pb, start, SEEK_SET) < 0 || !kr_matroska_read_id(pb, &id) || id != EBML_ID_VOID ||
        !kr_matroska_read_size(pb, &size) || size < 0 || nxio_skip(pb, size) < 0)
        return false;
    const int64_t segment = nxio_tell(pb);
    return kr_matroska_read_id(pb, &id) && id == MATROSKA_ID_SEGMENT &&
           nxio_seek(pb, segment, SEEK_SET) >= 0;
}

namespace {

constexpr uint64_t DEFAULT_TIME_SCALE = 1000000;

void name_info_lost(NXFormatContext *s)
{
    nx_log(s, NX_LOG_ERROR,
           "The Segment has no Info element: its timestamps are read with the default "
           "TimestampScale (1 ms), which may not be the file's.\n");
    kr_format_damage_lost(s, -1,
                          "its Info element (the segment information) is lost: the timestamps were "
                          "read with the default TimestampScale (1 ms), which may not be the file's");
}

// Where the SeekHead places an Info that is still to come: past the read
// position on input read in one pass, past the end a followed file has
// reached (0: none; -1: anywhere, where a SeekHead still to come may place
// it, as an editor that writes a second one after the Clusters does).
int64_t info_to_come(NXFormatContext *s, KRMatroskaDemuxContext *matroska)
{
    NXIOContext *pb = s->pb;
    const bool followed = kr_matroska_followed(matroska);
    if ((pb->seekable & NXIO_SEEKABLE_NORMAL) && !followed)
        return 0;
    const int64_t reached = followed ? nxio_size(pb) : nxio_tell(pb);
    const KRMatroskaSeekhead *entries = static_cast<const KRMatroskaSeekhead *>(matroska->seekhead.elem);
    for (int i = 0; i < matroska->seekhead.nb_elem; i++) {
        const uint64_t target = (uint64_t)matroska->segment_start + entries[i].pos;
        if (entries[i].id == MATROSKA_ID_INFO && target >= (uint64_t)matroska->segment_start &&
            target <= INT64_MAX && reached >= 0 && (int64_t)target >= reached)
            return (int64_t)target;
    }
    for (int i = 0; i < matroska->seekhead.nb_elem; i++) {
        const uint64_t target = (uint64_t)matroska->segment_start + entries[i].pos;
        if (entries[i].id == MATROSKA_ID_SEEKHEAD && target >= (uint64_t)matroska->segment_start &&
            target <= INT64_MAX && reached >= 0 && (int64_t)target >= reached)
            return -1;
    }
    return 0;
}

// What the Info says of the file as a whole, as metadata.
void info_metadata(NXFormatContext *s, const KRMatroskaDemuxContext *matroska)
{
    if (matroska->title)
        nx_dict_set(&s->metadata, "title", matroska->title, 0);
    if (matroska->muxingapp)
        nx_dict_set(&s->metadata, "encoder", matroska->muxingapp, 0);
    if (matroska->date_utc.size == 8) {
        // Nanoseconds since 2001-01-01; the division keeps the sum in range.
        const int64_t date = (int64_t)NX_RB64(matroska->date_utc.data);
        kr_dict_set_timestamp(&s->metadata, "creation_time", date / 1000 + 978307200000000LL);
    }
}

} // namespace

// The Info element is mandatory: without it the timestamps are read with
// the default scale (1 ms), which may not be the file's, so it is named;
// where the SeekHead places it after the Clusters on input that cannot go
// there first, it is awaited instead.
void info_lost(NXFormatContext *s, KRMatroskaDemuxContext *matroska)
{
    // A SeekHead entry counts as parsed whatever it pointed to: where the
    // input can be read back, the element found there must be an Info.
    NXIOContext *pb = s->pb;
    for (int i = 0; i < matroska->num_level1_elems; i++) {
        const KRMatroskaLevel1Element *elem = &matroska->level1_elems[i];
        if (elem->id != MATROSKA_ID_INFO || !elem->parsed)
            continue;
        if (!(pb->seekable & NXIO_SEEKABLE_NORMAL))
            return;
        const int64_t back = nxio_tell(pb);
        uint32_t id = 0;
        const bool found = nxio_seek(pb, elem->pos, SEEK_SET) >= 0 && kr_matroska_read_id(pb, &id) &&
                           id == MATROSKA_ID_INFO;
        nxio_seek(pb, back, SEEK_SET);
        if (found)
            return;
    }
    matroska->info_awaited = info_to_come(s, matroska);
    if (!matroska->info_awaited)
        name_info_lost(s);
}

int kr_matroska_read_late_info(KRMatroskaDemuxContext *matroska, bool *read)
{
    NXFormatContext *s = matroska->ctx;
    *read = false;
    uint32_t id;
    if (kr_matroska_next_id(matroska, &id) < 0)
        return NXERROR(EIO);
    if (id != MATROSKA_ID_INFO)
        return 0;
    *read = true;
    matroska->info_awaited = 0;
    const uint64_t scale = matroska->time_scale;
    matroska->time_scale = 0;
    const int res = kr_ebml_parse_element(matroska, kr_matroska_late_info, matroska);
    const uint64_t late = matroska->time_scale ? matroska->time_scale : DEFAULT_TIME_SCALE;
    // The streams' time bases stay those of the scale the header set.
    matroska->time_scale = scale;
    if (res < 0) {
        name_info_lost(s);
        return res;
    }
    if (std::isnan(matroska->duration))
        matroska->duration = 0;
    info_metadata(s, matroska);
    s->event_flags |= NXFMT_EVENT_FLAG_METADATA_UPDATED | NXFMT_EVENT_FLAG_METADATA_LATE;
    if (late == scale)
        return res;
    // The blocks still to be read take the file's scale; those read already
    // had the default one.
    matroska->late_time_scale = late;
    if (matroska->blocks_timed && matroska->info_past_hold) {
        // Nothing of the file was damaged: the input could not hold it all.
        nx_log(s, NX_LOG_ERROR,
               "The segment information (Info) of this file follows its media data (the Clusters) by "
               "more than the %.3g MiB that an input that cannot seek holds (-seek_hold): the blocks "
               "before it were timed with the default TimestampScale (1 ms), not its %" PRIu64
               " ns; read it from a file.\n",
               kr_matroska_seek_hold(matroska) / 1048576.0, late);
        if (!matroska->end_error)
            matroska->end_error = NXERROR(ESPIPE);
    } else if (matroska->blocks_timed) {
        nx_log(s, NX_LOG_ERROR,
               "The Info element came after Clusters, with a TimestampScale of %" PRIu64
               " ns: the blocks read before it were timed with the default one (1 ms).\n",
               late);
        kr_format_damage_lost(s, -1,
                              "its Info element (the segment information) is lost: the timestamps were "
                              "read with the default TimestampScale (1 ms), which may not be the file's");
    }
    return res;
}

void kr_matroska_late_info_lost(KRMatroskaDemuxContext *matroska)
{
    matroska->info_awaited = 0;
    name_info_lost(matroska->ctx);
}

int kr_matroska_read_header(NXFormatContext *s)
{
    KRMatroskaDemuxContext *matroska = static_cast<KRMatroskaDemuxContext *>(s->priv_data);
    NXIOContext *pb = s->pb;
    KREbmlHeader ebml{};
    int res;

    matroska->ctx = s;
    matroska->cues_parsing_deferred = 1;
    matroska->mark_read_last = -1;
    kr_matroska_keep_read_ahead(matroska, nxio_tell(pb), false);

    // The EBML header.
    const int64_t header_start = nxio_tell(pb);
    res = kr_ebml_parse_element(matroska, kr_ebml_header_syntax, &ebml);
    const bool header_lost = (res || !ebml.doctype) && header_voided(s, header_start);
    if (header_lost) {
        // Read as a Matroska file, the document type unknown.
        kr_ebml_free(kr_ebml_header_syntax, &ebml);
        ebml = KREbmlHeader{};
        matroska->num_levels = 0;
        matroska->current_id = 0;
        nx_log(s, NX_LOG_ERROR, "The EBML header is lost (a Void element holds its place); the "
               "Segment after it is read.\n");
        kr_format_damage_lost(s, -1, "the EBML header is lost (a Void element holds its place)");
    } else if (res || !ebml.doctype) {
        nx_log(s, NX_LOG_ERROR, "EBML header parsing failed\n");
        kr_ebml_free(kr_ebml_header_syntax, &ebml);
        return NXERROR_INVALIDDATA;
    }
    char why[128];
    if (header_lost) {
        // Nothing of the header is left to check.
    } else if (header_damage(&ebml, why, sizeof(why))) {
        // Only damage gives such a value, and the reader needs none of
        // them: the file is read with the limits of every Matroska file,
        // and the damage named.
        nx_log(s, NX_LOG_ERROR, "The EBML header is damaged: %s.\n", why);
        kr_format_damage_lost(s, -1, "the EBML header is damaged: %s", why);
    } else if (ebml.version > 1 || ebml.doctype_version > 3) {
        nxpriv_request_sample(s, "EBML version %" PRIu64 ", doctype %s, doc version %" PRIu64,
                              ebml.version, ebml.doctype, ebml.doctype_version);
        kr_ebml_free(kr_ebml_header_syntax, &ebml);
        return NXERROR_PATCHWELCOME;
    }
    if (ebml.doctype_version == 3) {
        nx_log(s, NX_LOG_WARNING,
               "EBML header using unsupported features\n(EBML version %" PRIu64
               ", doctype %s, doc version %" PRIu64 ")\n",
               ebml.version, ebml.doctype, ebml.doctype_version);
    }
    bool known_doctype = header_lost;
    for (const char *doctype : matroska_doctypes)
        if (ebml.doctype && !strcmp(ebml.doctype, doctype))
            known_doctype = true;
    if (!known_doctype) {
        nx_log(s, NX_LOG_WARNING, "Unknown EBML doctype '%s'\n", ebml.doctype);
        if (s->error_recognition & NX_EF_EXPLODE) {
            kr_ebml_free(kr_ebml_header_syntax, &ebml);
            return NXERROR_INVALIDDATA;
        }
    }
    matroska->is_webm = ebml.doctype && !strcmp(ebml.doctype, "webm");
    kr_ebml_free(kr_ebml_header_syntax, &ebml);

    matroska->pkt = kr_fci(s)->parse_pkt;

    // The Segment, up to the first Cluster.
    int64_t pos = nxio_tell(pb);
    res = kr_ebml_parse_element(matroska, kr_matroska_segments, matroska);
    if (res == NXERROR(EIO))
        return res;
    while (res != KR_EBML_STOP) {
        res = kr_matroska_resync(matroska, pos);
        if (res < 0)
            return res;
        pos = nxio_tell(pb);
        res = kr_ebml_parse_element(matroska, kr_matroska_segment, matroska);
        if (res == NXERROR(EIO))
            return res;
    }
    const bool at_cluster = matroska->current_id == MATROSKA_ID_CLUSTER;
    if (at_cluster)
        kr_fci(s)->data_offset = nxio_tell(pb) - 4;
    kr_matroska_keep_read_ahead(matroska, at_cluster ? kr_fci(s)->data_offset : -1, true);

    if (pb->seekable & NXIO_SEEKABLE_NORMAL)
        execute_seekhead(matroska);
    else if (at_cluster && (res = kr_matroska_read_moved_elements(matroska, kr_fci(s)->data_offset)) < 0)
        return res;
    info_lost(s, matroska);

    // Segment information.
    if (!matroska->time_scale)
        matroska->time_scale = DEFAULT_TIME_SCALE;
    if (std::isnan(matroska->duration))
        matroska->duration = 0;
    if (matroska->duration) {
        // A duration that does not fit the microsecond count is left unset.
        const double us = (double)matroska->time_scale * matroska->duration * 1000 / 1000000;
        if (us > -9.2e18 && us < 9.2e18)
            s->duration = (int64_t)us;
    }
    info_metadata(s, matroska);

    res = kr_matroska_parse_tracks(s);
    if (res < 0)
        return res;
    // Clusters whose tracks nothing declares: the Tracks element is lost,
    // and every block with it.
    if (at_cluster && !matroska->tracks.nb_elem)
        kr_format_damage_lost(s, -1, "it has Clusters but no Tracks element: no block can be read");

    res = 0;
    add_attachments(s, matroska, &res);
    if (res < 0)
        return res;
    add_chapters(s, matroska);
    res = kr_matroska_index_tracks(matroska);
    if (res < 0)
        return res;
    kr_matroska_add_index_entries(matroska);
    kr_matroska_tags_to_metadata(s, matroska, 0);
    return 0;
}

int kr_matroska_read_close(NXFormatContext *s)
{
    KRMatroskaDemuxContext *matroska = static_cast<KRMatroskaDemuxContext *>(s->priv_data);
    KRMatroskaTrack *tracks = static_cast<KRMatroskaTrack *>(matroska->tracks.elem);

    kr_packet_list_free(&matroska->queue);
    nx_freep(&matroska->track_order);
    nx_freep(&matroska->track_of_stream);
    nx_freep(&matroska->track_of_num);
    for (int n = 0; n < matroska->tracks.nb_elem; n++)
        if (tracks[n].type == MATROSKA_TRACK_TYPE_AUDIO) {
            nx_freep(&tracks[n].audio.sub_packets);
            nx_freep(&tracks[n].audio.buf);
            nx_vorbis_parser_free(&tracks[n].vorbis_parser);
        }
    kr_ebml_free(kr_matroska_cluster_parsing, &matroska->current_cluster);
    for (int i = 0; i < matroska->nb_held; i++)
        kr_ebml_free(kr_matroska_blockgroup, &matroska->held[i]);
    nx_freep(&matroska->held);
    matroska->nb_held = 0;
    nx_buffer_unref(&matroska->held_chunk);
    // Buffers still held by packets keep the pool until they come back.
    nx_buffer_pool_uninit(&matroska->small_blocks);
    nx_freep(&matroska->cued_clusters);
    nx_freep(&matroska->cued_blocks);
    nx_freep(&matroska->cued_times);
    nx_freep(&matroska->late_voids);
    nx_freep(&matroska->key_checked);
    nx_freep(&matroska->cluster_marks);
    kr_matroska_listed_tags_free(matroska);
    kr_ebml_free(kr_matroska_segment, matroska);
    return 0;
}

const NXInputFormat kr_matroska_demuxer = {
    .name = "matroska,webm",
    .long_name = "Matroska / WebM",
    .flags = 0,
    .extensions = "mkv,mk3d,mka,mks,webm",
    .codec_tag = nullptr,
    .priv_class = nullptr,
    .mime_type = "audio/webm,audio/x-matroska,video/webm,video/x-matroska",
    .raw_codec_id = NX_CODEC_ID_NONE,
    .priv_data_size = sizeof(KRMatroskaDemuxContext),
    .flags_internal = KR_FMT_FLAG_INIT_CLEANUP,
    .read_probe = kr_matroska_probe,
    .read_header = kr_matroska_read_header,
    .read_packet = kr_matroska_read_packet,
    .read_close = kr_matroska_read_close,
    .read_seek = kr_matroska_read_seek,
    .read_timestamp = nullptr,
    .read_play_state = nullptr,
    .read_command = nullptr,
    .read_seek2 = nullptr,
    .get_device_list = nullptr,
};
