// MP4 / QuickTime muxer initialisation: movie flags, track count and order,
// sample-entry types, languages and time scales.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/raw.h"
#include "libnxformat/codec_tags.h"
#include "libnxformat/iamf.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/movenc.h"
#include "libnxformat/riff.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/timecode.h"

namespace {

// Pairs a cover picture's codec with the number track_tag returns for it. That number is a small
// type code, not a four-character tag, so track->tag means something different for covers than for
// other tracks.
struct CoverType {
    NXCodecID id;
    uint32_t type;
};
constexpr CoverType cover_types[] = {
    {NX_CODEC_ID_MJPEG, 13},
    {NX_CODEC_ID_PNG, 14},
    {NX_CODEC_ID_BMP, 27},
};

// One pixel format that raw video can be stored in, with its sample-entry tag and the bits per
// coded sample written back to the stream. Rows sharing a tag are told apart by bps: 'raw ' stands
// for RGB555BE at 16, RGB24 at 24 and ARGB at 32.
struct RawTag {
    int pix_fmt;
    uint32_t tag;
    int bps;
};
// Row order matters where a format appears twice, because raw_video_tag keeps the last match
// unless an earlier row equals the tag asked for. YUYV422 with no tag ends as 'yuvs'; asked for as
// 'yuv2', it stops at the first row.
constexpr RawTag mov_raw_tags[] = {
    {NX_PIX_FMT_YUYV422, KR_MOV_TAG('y', 'u', 'v', '2'), 0},
    {NX_PIX_FMT_YUYV422, KR_MOV_TAG('y', 'u', 'v', 's'), 0},
    {NX_PIX_FMT_UYVY422, KR_MOV_TAG('2', 'v', 'u', 'y'), 0},
    {NX_PIX_FMT_VYU444, KR_MOV_TAG('v', '3', '0', '8'), 0},
    {NX_PIX_FMT_UYVA, KR_MOV_TAG('v', '4', '0', '8'), 0},
    {NX_PIX_FMT_V30XLE, KR_MOV_TAG('v', '4', '1', '0'), 0},
    {NX_PIX_FMT_RGB555BE, KR_MOV_TAG('r', 'a', 'w', ' '), 16},
    {NX_PIX_FMT_RGB555LE, KR_MOV_TAG('L', '5', '5', '5'), 16},
    {NX_PIX_FMT_RGB565LE, KR_MOV_TAG('L', '5', '6', '5'), 16},
    {NX_PIX_FMT_RGB565BE, KR_MOV_TAG('B', '5', '6', '5'), 16},
    {NX_PIX_FMT_GRAY16BE, KR_MOV_TAG('b', '1', '6', 'g'), 16},
    {NX_PIX_FMT_RGB24, KR_MOV_TAG('r', 'a', 'w', ' '), 24},
    {NX_PIX_FMT_BGR24, KR_MOV_TAG('2', '4', 'B', 'G'), 24},
    {NX_PIX_FMT_ARGB, KR_MOV_TAG('r', 'a', 'w', ' '), 32},
    {NX_PIX_FMT_BGRA, KR_MOV_TAG('B', 'G', 'R', 'A'), 32},
    {NX_PIX_FMT_RGBA, KR_MOV_TAG('R', 'G', 'B', 'A'), 32},
    {NX_PIX_FMT_ABGR, KR_MOV_TAG('A', 'B', 'G', 'R'), 32},
    {NX_PIX_FMT_RGB48BE, KR_MOV_TAG('b', '4', '8', 'r'), 48},
};

bool is_cover_image(const NXStream *st)
{
    // This is an equality test, not a bit test: a stream that carries another disposition besides
    // the attached picture is handled as ordinary video.
    return st->disposition == NX_DISPOSITION_ATTACHED_PIC;
}

bool is_iamf_group(const NXStreamGroup *stg)
{
    return stg->type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT ||
           stg->type == NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION;
}

int frame_rate_int(const NXStream *st)
{
    // The quotient is cut to a whole number, so 25/1 gives 25 and 30000/1001 gives 29. A zero
    // denominator gives 0, a rate that no filled entry of the scan tables uses.
    const NXRational r = st->avg_frame_rate;
    return r.den ? r.num / r.den : 0;
}

bool interlaced(const NXStream *st)
{
    // Values below 2 choose the progressive column in scan_lookup, the rest the interlaced one.
    return st->codecpar->field_order >= 2;
}

// Besides choosing the tag, this overwrites bits_per_coded_sample in the stream's own parameters.
// A format without a row keeps the caller's tag; if that is 0, setup_stream_track refuses the
// stream.
uint32_t raw_video_tag(KRMovMuxContext *mov, NXStream *st)
{
    NXCodecParameters *par = st->codecpar;
    uint32_t tag = par->codec_tag;
    for (const RawTag &row : mov_raw_tags) {
        if (row.pix_fmt != par->format)
            continue;
        // A match is provisional: the loop goes on, and a later row for the same format replaces
        // it unless this row is the tag the caller named.
        tag = row.tag;
        par->bits_per_coded_sample = row.bps;
        if (row.tag == par->codec_tag)
            break;
    }
    // 'raw ' names no pixel layout, so a reader has to derive it from the bit depth. The depth is
    // looked up here as a reader would do it, and a format that does not come back the same is
    // reported without failing the stream.
    if (tag == KR_MOV_TAG('r', 'a', 'w', ' ') && par->format != NX_PIX_FMT_NONE &&
        par->format != NX_PIX_FMT_GRAY &&
        par->format != kr_raw_pix_fmt_find(KR_PIX_FMT_LIST_MOV,
                                           static_cast<uint32_t>(par->bits_per_coded_sample)))
        nx_log(mov->fc, NX_LOG_ERROR,
               "%s rawvideo cannot be written to mov, output file will be unreadable\n",
               nx_get_pix_fmt_name(par->format));
    return tag;
}

// Picks the DV variant from frame size, pixel format and time base. The time base must still be
// the caller's, so this has to run before setup_stream_track sets the track's own with
// kr_set_pts_info.
uint32_t dv_tag(KRMovMuxContext *mov, const NXStream *st)
{
    const NXCodecParameters *par = st->codecpar;
    if (par->width == 720 && par->height == 480)
        return par->format == NX_PIX_FMT_YUV422P ? KR_MOV_TAG('d', 'v', '5', 'n')
                                                 : KR_MOV_TAG('d', 'v', 'c', ' ');
    // 480 lines were dealt with above, so every other height at this width lands here. The width
    // tests come before the height tests; 720x576 in YUV420P gives 'dvcp'.
    if (par->width == 720) {
        if (par->format == NX_PIX_FMT_YUV422P)
            return KR_MOV_TAG('d', 'v', '5', 'p');
        if (par->format == NX_PIX_FMT_YUV420P)
            return KR_MOV_TAG('d', 'v', 'c', 'p');
        return KR_MOV_TAG('d', 'v', 'p', 'p');
    }
    // Two tags share this height and the time base separates them: a denominator of 50 gives
    // 'dvhq', any other value 'dvhp'.
    if (par->height == 720)
        return st->time_base.den == 50 ? KR_MOV_TAG('d', 'v', 'h', 'q')
                                        : KR_MOV_TAG('d', 'v', 'h', 'p');
    if (par->height == 1080)
        return st->time_base.den == 25 ? KR_MOV_TAG('d', 'v', 'h', '5')
                                       : KR_MOV_TAG('d', 'v', 'h', '6');
    nx_log(mov->fc, NX_LOG_ERROR, "unsupported height for dv codec\n");
    // Zero means no tag, which setup_stream_track turns into EINVAL for this stream.
    return 0;
}

// One row of the rate-and-scan tables: tags by frame rate, progressive or
// interlaced. A zero entry keeps the default.
struct ScanRow {
    int pix_fmt;
    int width, height;
    // rate is in whole frames per second, as frame_rate_int returns it. Unlisted entries are
    // zero-initialised, and the array sizes cap a row at five progressive and three interlaced
    // rates.
    struct {
        int rate;
        uint32_t tag;
    } prog[5], inter[3];
};

// Finds the row for the stream's pixel format and exact size, then the tag for its rate and scan
// type. def is returned when the size, the format or the rate is not listed.
uint32_t scan_lookup(const ScanRow *rows, size_t n, const NXStream *st, uint32_t def)
{
    const NXCodecParameters *par = st->codecpar;
    const int rate = frame_rate_int(st);
    for (size_t i = 0; i < n; i++) {
        const ScanRow &r = rows[i];
        if (r.pix_fmt != par->format || r.width != par->width || r.height != par->height)
            continue;
        if (interlaced(st)) {
            // The tag test skips unfilled entries. Their rate is 0, so without it a stream of
            // unknown rate, also 0, would match one and get tag 0 instead of def.
            for (const auto &e : r.inter)
                if (e.tag && e.rate == rate)
                    return e.tag;
        } else {
            for (const auto &e : r.prog)
                if (e.tag && e.rate == rate)
                    return e.tag;
        }
        // The first row that fits decides alone, so a format and size split over two rows would
        // have its second row ignored.
        return def;
    }
    return def;
}

// A short name for the two tables below, undefined again after them so that it cannot clash with
// later code.
#define T KR_MOV_TAG
// Tags for MPEG-2 video. For example, YUV420P at 1920x1080, interlaced at 25 frames per second,
// gives 'xdvc', while the same picture in progressive scan gives 'xdve'. The 1280x720 rows have no
// interlaced entries, so such streams keep the default.
const ScanRow xdcam_rows[] = {
    {NX_PIX_FMT_YUV420P, 1280, 720,
     {{24, T('x', 'd', 'v', '4')}, {25, T('x', 'd', 'v', '5')}, {30, T('x', 'd', 'v', '1')},
      {50, T('x', 'd', 'v', 'a')}, {60, T('x', 'd', 'v', '9')}},
     {}},
    {NX_PIX_FMT_YUV420P, 1440, 1080,
     {{24, T('x', 'd', 'v', '6')}, {25, T('x', 'd', 'v', '7')}, {30, T('x', 'd', 'v', '8')}},
     {{25, T('x', 'd', 'v', '3')}, {30, T('x', 'd', 'v', '2')}}},
    {NX_PIX_FMT_YUV420P, 1920, 1080,
     {{24, T('x', 'd', 'v', 'd')}, {25, T('x', 'd', 'v', 'e')}, {30, T('x', 'd', 'v', 'f')}},
     {{25, T('x', 'd', 'v', 'c')}, {30, T('x', 'd', 'v', 'b')}}},
    {NX_PIX_FMT_YUV422P, 1280, 720,
     {{24, T('x', 'd', '5', '4')}, {25, T('x', 'd', '5', '5')}, {30, T('x', 'd', '5', '1')},
      {50, T('x', 'd', '5', 'a')}, {60, T('x', 'd', '5', '9')}},
     {}},
    {NX_PIX_FMT_YUV422P, 1920, 1080,
     {{24, T('x', 'd', '5', 'd')}, {25, T('x', 'd', '5', 'e')}, {30, T('x', 'd', '5', 'f')}},
     {{25, T('x', 'd', '5', 'c')}, {30, T('x', 'd', '5', 'b')}}},
};

// Tags for H.264 streams that pass the profile test in avci_tag. At 720 lines one tag serves 24,
// 30 and 60 frames per second and another 25 and 50, so the rates are grouped by tag rather than
// sorted.
const ScanRow avci_rows[] = {
    {NX_PIX_FMT_YUV420P10LE, 960, 720,
     {{24, T('a', 'i', '5', 'p')}, {30, T('a', 'i', '5', 'p')}, {60, T('a', 'i', '5', 'p')},
      {25, T('a', 'i', '5', 'q')}, {50, T('a', 'i', '5', 'q')}},
     {}},
    {NX_PIX_FMT_YUV420P10LE, 1440, 1080,
     {{24, T('a', 'i', '5', '3')}, {25, T('a', 'i', '5', '2')}, {30, T('a', 'i', '5', '3')}},
     {{50, T('a', 'i', '5', '5')}, {60, T('a', 'i', '5', '6')}}},
    {NX_PIX_FMT_YUV422P10LE, 1280, 720,
     {{24, T('a', 'i', '1', 'p')}, {30, T('a', 'i', '1', 'p')}, {60, T('a', 'i', '1', 'p')},
      {25, T('a', 'i', '1', 'q')}, {50, T('a', 'i', '1', 'q')}},
     {}},
    {NX_PIX_FMT_YUV422P10LE, 1920, 1080,
     {{24, T('a', 'i', '1', '3')}, {25, T('a', 'i', '1', '2')}, {30, T('a', 'i', '1', '3')}},
     {{25, T('a', 'i', '1', '5')}, {50, T('a', 'i', '1', '5')}, {60, T('a', 'i', '1', '6')}}},
};
#undef T

uint32_t avci_tag(const NXStream *st, uint32_t def)
{
    const NXCodecParameters *par = st->codecpar;
    // The unknown value is compared by itself first, since its bits are no profile and must not
    // reach the mask test. Streams without the 0x800 bit keep the default whatever their size.
    if (par->profile == NX_PROFILE_UNKNOWN || !(par->profile & 0x800))
        return def;
    // These three sizes share one tag at any rate or scan type, so they are settled before the
    // table, which has no rows for them.
    if (par->format == NX_PIX_FMT_YUV422P10LE &&
        ((par->width == 2048 && par->height == 1080) ||
         (par->width == 3840 && par->height == 2160) ||
         (par->width == 4096 && par->height == 2160)))
        return KR_MOV_TAG('a', 'i', 'v', 'x');
    return scan_lookup(avci_rows, std::size(avci_rows), st, def);
}

// Accepts a stream in MP4 mode when its codec and tag appear together in the output format's
// tables. The tags are compared through kr_toupper4 and the table's own spelling is returned, so a
// caller's tag that differs in letter case is still written in the listed form.
uint32_t mp4_tag(const NXFormatContext *s, const NXCodecParameters *par)
{
    // The list of tables ends with a null pointer and each table with an NX_CODEC_ID_NONE row;
    // both loops rely on these terminators, as no lengths are passed.
    for (const NXCodecTag *const *table = s->oformat->codec_tag; table && *table; table++) {
        for (const NXCodecTag *row = *table; row->id != NX_CODEC_ID_NONE; row++) {
            if (row->id == par->codec_id &&
                kr_toupper4(row->tag) == kr_toupper4(par->codec_tag))
                return row->tag;
        }
    }
    return 0;
}

// Chooses the QuickTime sample-entry tag: first the caller's own tag if it may stand, then the
// rules for particular codecs, then lookup tables by media type. A result of 0 means the codec
// cannot be stored.
uint32_t mov_tag(KRMovMuxContext *mov, NXStream *st)
{
    NXCodecParameters *par = st->codecpar;
    uint32_t tag = par->codec_tag;
    // A tag of 'rtp ' is treated as no tag, so the early return below cannot take it as the
    // caller's choice.
    if (tag == KR_MOV_TAG('r', 't', 'p', ' '))
        tag = 0;
    const NXCodecID id = par->codec_id;
    // The tag of these codecs depends on size, rate, pixel format or profile, so the caller's
    // value is not taken on trust at normal strictness. Codecs with a fixed number of bits per
    // sample are treated likewise in the next test.
    const bool special = id == NX_CODEC_ID_MPEG2VIDEO || id == NX_CODEC_ID_H263 ||
                         id == NX_CODEC_ID_RAWVIDEO || id == NX_CODEC_ID_DVVIDEO ||
                         id == NX_CODEC_ID_H264 || id == NX_CODEC_ID_DNXHD;
    // Below normal compliance any non-zero tag is passed through unchanged, even for the codecs
    // listed above.
    if (tag && (mov->fc->strict_std_compliance < NX_COMPLIANCE_NORMAL ||
                (!special && !nx_bits_per_sample(id))))
        return tag;

    switch (id) {
    case NX_CODEC_ID_DVVIDEO:
        return dv_tag(mov, st);
    case NX_CODEC_ID_RAWVIDEO:
        return raw_video_tag(mov, st);
    case NX_CODEC_ID_MPEG2VIDEO:
        return scan_lookup(xdcam_rows, std::size(xdcam_rows), st,
                           par->codec_tag ? par->codec_tag : KR_MOV_TAG('m', '2', 'v', '1'));
    case NX_CODEC_ID_H264:
        return avci_tag(st, par->codec_tag ? par->codec_tag : KR_MOV_TAG('a', 'v', 'c', 'i'));
    case NX_CODEC_ID_EVC:
        return KR_MOV_TAG('e', 'v', 'c', '1');
    case NX_CODEC_ID_APV:
        return KR_MOV_TAG('a', 'p', 'v', '1');
    case NX_CODEC_ID_DNXHD:
        // An unset or zero profile keeps 'AVdn'; any other profile is tagged 'AVdh'.
        return par->profile == NX_PROFILE_UNKNOWN || par->profile == 0
                   ? KR_MOV_TAG('A', 'V', 'd', 'n')
                   : KR_MOV_TAG('A', 'V', 'd', 'h');
    default:
        break;
    }
    if (par->codec_type == NXMEDIA_TYPE_VIDEO) {
        // QuickTime's own table is tried first. The RIFF table is a fallback that gets a warning,
        // since a player may not know such a tag in a MOV file.
        tag = kr_codec_get_tag(kr_codec_movvideo_tags, id);
        if (!tag) {
            tag = kr_codec_get_tag(kr_riff_video_tags, id);
            if (tag)
                nx_log(mov->fc, NX_LOG_WARNING,
                       "Using MS style video codec tag, the file may be unplayable!\n");
        }
        return tag;
    }
    if (par->codec_type == NXMEDIA_TYPE_AUDIO) {
        tag = kr_codec_get_tag(kr_codec_movaudio_tags, id);
        if (!tag) {
            const uint32_t ms = kr_codec_get_tag(kr_riff_audio_tags, id);
            // The RIFF audio number has to fit in the last two bytes of the tag, high byte first:
            // 0x0055 becomes 'm', 's', 0x00, 0x55. A larger number leaves the tag at 0.
            if (ms && ms <= 0xffff) {
                tag = KR_MOV_TAG('m', 's', ms >> 8, ms & 0xff);
                nx_log(mov->fc, NX_LOG_WARNING,
                       "Using MS style audio codec tag, the file may be unplayable!\n");
            }
        }
        return tag;
    }
    if (par->codec_type == NXMEDIA_TYPE_SUBTITLE)
        return kr_codec_get_tag(kr_codec_movsubtitle_tags, id);
    return 0;
}

// Covers are settled first in both modes, because they get a picture type instead of a
// sample-entry tag. An unlisted picture codec gives 0, which setup_stream_track accepts for a
// cover and for nothing else.
uint32_t track_tag(KRMovMuxContext *mov, NXStream *st)
{
    if (is_cover_image(st)) {
        for (const CoverType &c : cover_types)
            if (c.id == st->codecpar->codec_id)
                return c.type;
        return 0;
    }
    if (mov->mode == KR_MOV_MODE_MP4)
        return mp4_tag(mov->fc, st->codecpar);
    return mov_tag(mov, st);
}

// The parsed result is thrown away and only success counts. The text is checked against the
// stream's own frame rate, so one timecode can be valid for one stream and not for another.
bool has_valid_timecode(const NXStream *st, const char *text, void *logctx)
{
    NXTimecode tc;
    return nx_timecode_init_from_string(&tc, st->avg_frame_rate, text, logctx) >= 0;
}

// Returns how many timecode tracks to create from metadata, one for each video stream with a
// usable timecode. An entry on the whole file takes precedence over one on the stream.
int count_meta_timecodes(KRMovMuxContext *mov)
{
    NXFormatContext *s = mov->fc;
    const NXDictionaryEntry *global = nx_dict_get(s->metadata, "timecode", nullptr, 0);
    int count = 0;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXStream *st = s->streams[i];
        if (st->codecpar->codec_type != NXMEDIA_TYPE_VIDEO)
            continue;
        const NXDictionaryEntry *t =
            global ? global : nx_dict_get(st->metadata, "timecode", nullptr, 0);
        if (t && has_valid_timecode(st, t->value, s))
            count++;
    }
    // A copied 'tmcd' stream already supplies a timecode track, so finding one drops the count to
    // 0 and kr_mov_init reserves no extra tracks.
    if (count) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            if (s->streams[i]->codecpar->codec_tag == KR_MOV_TAG('t', 'm', 'c', 'd')) {
                nx_log(s, NX_LOG_WARNING,
                       "You requested a copy of the original timecode track so timecode "
                       "metadata are now ignored\n");
                count = 0;
            }
        }
    }
    return count;
}

// Turns the requested options into a consistent set before any track exists. The steps depend on
// their order: the first ones add implied flags, and the later ones test flags that may have been
// added rather than asked for.
int settle_movflags(KRMovMuxContext *mov)
{
    NXFormatContext *s = mov->fc;
    int &f = mov->movflags;

    // This has to precede the next test, which derives FRAGMENT from EMPTY_MOOV. DELAY_MOOV alone
    // thus ends as DELAY_MOOV, EMPTY_MOOV and FRAGMENT.
    if (f & KR_MOV_FLAG_DELAY_MOOV)
        f |= KR_MOV_FLAG_EMPTY_MOOV;
    if (mov->frag_duration || mov->frag_size ||
        (f & (KR_MOV_FLAG_FRAG_EVERY_FRAME | KR_MOV_FLAG_FRAG_CUSTOM |
              KR_MOV_FLAG_FRAG_KEYFRAME | KR_MOV_FLAG_EMPTY_MOOV)))
        f |= KR_MOV_FLAG_FRAGMENT;
    if ((f & KR_MOV_FLAG_HYBRID_FRAGMENTED) && (f & KR_MOV_FLAG_FASTSTART)) {
        nx_log(s, NX_LOG_ERROR, "Setting both hybrid_fragmented and faststart is not supported.\n");
        return NXERROR(EINVAL);
    }
    if (f & KR_MOV_FLAG_HYBRID_FRAGMENTED)
        f |= KR_MOV_FLAG_FRAGMENT;
    if (f & KR_MOV_FLAG_DASH)
        f |= KR_MOV_FLAG_DEFAULT_BASE_MOOF | KR_MOV_FLAG_EMPTY_MOOV | KR_MOV_FLAG_FRAGMENT;
    if (f & KR_MOV_FLAG_CMAF)
        f |= KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS | KR_MOV_FLAG_DEFAULT_BASE_MOOF |
             KR_MOV_FLAG_EMPTY_MOOV | KR_MOV_FLAG_FRAGMENT;
    // Placed after the DASH and CMAF steps because both turn EMPTY_MOOV on. The flag is cleared in
    // the format context itself, so the change holds beyond this function.
    if ((f & KR_MOV_FLAG_EMPTY_MOOV) && (s->flags & NXFMT_FLAG_AUTO_BSF)) {
        nx_log(s, NX_LOG_VERBOSE, "Empty MOOV enabled; disabling automatic bitstream filtering\n");
        s->flags &= ~NXFMT_FLAG_AUTO_BSF;
    }
    if ((f & KR_MOV_FLAG_GLOBAL_SIDX) && (f & KR_MOV_FLAG_SKIP_SIDX)) {
        nx_log(s, NX_LOG_WARNING, "Global SIDX enabled; Ignoring skip_sidx option\n");
        f &= ~KR_MOV_FLAG_SKIP_SIDX;
    }
    if (f & KR_MOV_FLAG_FASTSTART)
        mov->moov_size = -1;
    // A negative value means the caller left the choice open. Edit lists are then on, except in
    // fragmented output without a delayed moov whose timestamps are shifted anyway. With just
    // frag_keyframe and automatic shifting, use_editlist becomes 0.
    if (mov->use_editlist < 0) {
        mov->use_editlist = 1;
        if ((f & KR_MOV_FLAG_FRAGMENT) && !(f & KR_MOV_FLAG_DELAY_MOOV) &&
            (s->avoid_negative_ts == NXFMT_AVOID_NEG_TS_AUTO ||
             s->avoid_negative_ts == NXFMT_AVOID_NEG_TS_MAKE_ZERO))
            mov->use_editlist = 0;
    }
    if (mov->use_editlist == 1 && (f & KR_MOV_FLAG_EMPTY_MOOV) && !(f & KR_MOV_FLAG_DELAY_MOOV))
        nx_log(s, NX_LOG_WARNING,
               "No meaningful edit list will be written when using empty_moov without "
               "delay_moov\n");
    // Without an edit list nothing in the file can describe a start before zero, so automatic
    // handling is fixed to shifting the timestamps to zero. Negative composition offsets are the
    // exception.
    if (mov->use_editlist == 0 && s->avoid_negative_ts == NXFMT_AVOID_NEG_TS_AUTO &&
        !(f & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS))
        s->avoid_negative_ts = NXFMT_AVOID_NEG_TS_MAKE_ZERO;
    // Dropping the weaker flag here, before the interleave test, means that frag_interleave is not
    // refused because of an OMIT_TFHD_OFFSET that no longer applies.
    if ((f & KR_MOV_FLAG_DEFAULT_BASE_MOOF) && (f & KR_MOV_FLAG_OMIT_TFHD_OFFSET))
        f &= ~KR_MOV_FLAG_OMIT_TFHD_OFFSET;
    if (mov->frag_interleave &&
        (f & (KR_MOV_FLAG_OMIT_TFHD_OFFSET | KR_MOV_FLAG_SEPARATE_MOOF))) {
        nx_log(s, NX_LOG_ERROR,
               "Sample interleaving in fragments is mutually exclusive with omit_tfhd_offset "
               "and separate_moof\n");
        return NXERROR(EINVAL);
    }
    if (!s->pb->seekable && (f & KR_MOV_FLAG_FRAGMENT) && mov->ism_lookahead) {
        nx_log(s, NX_LOG_ERROR, "muxer does not support non seekable output\n");
        return NXERROR(EINVAL);
    }
    if (!s->pb->seekable && !(f & KR_MOV_FLAG_FRAGMENT)) {
        // The index goes after the media and its offsets are written back,
        // unless the file is cut into fragments that each carry their own.
        nx_log(s, NX_LOG_ERROR,
               "%s needs a seekable output: to write to a pipe or FIFO, use -movflags "
               "frag_keyframe+empty_moov (or WebM)\n",
               s->oformat->name);
        return NXERROR(ESPIPE);
    }
    return 0;
}

// An Opus track's edit ends where its end padding starts, a point in
// samples that a movie time scale of milliseconds rounds: unless one was
// asked for, the movie counts in Opus samples (48 kHz), so that the edit
// presents each sample the input did and no more.
void settle_movie_timescale(const NXFormatContext *s, KRMovMuxContext *mov,
                            const std::vector<char> &iamf_member)
{
    // The option's value is compared, not whether it was set, so an explicit 1000 counts as not
    // asked for.
    constexpr int default_timescale = 1000;
    if (mov->movie_timescale != default_timescale)
        return;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXCodecParameters *par = s->streams[i]->codecpar;
        // Members of an IAMF element are passed over, since they share the 'iamf' track and get no
        // Opus track of their own.
        if (!iamf_member[i] && par->codec_type == NXMEDIA_TYPE_AUDIO &&
            par->codec_id == NX_CODEC_ID_OPUS) {
            // An edit of 312 samples lasts 6.5 ms, which a scale of 1000 would have to round; at
            // 48000 it is exactly 312 units. This is set before the tracks are prepared, because
            // setup_stream_track copies it for streams of other media types.
            mov->movie_timescale = 48000;
            return;
        }
    }
}

// Sets the time scale and refuses codecs and sizes that the container cannot hold. track->tag must
// be set already, because the IMX and raw video checks read it.
int setup_video(KRMovMuxContext *mov, KRMovMuxTrack *track, NXStream *st)
{
    NXFormatContext *s = mov->fc;
    const NXCodecParameters *par = st->codecpar;
    static const uint32_t imx_tags[] = {
        KR_MOV_TAG('m', 'x', '3', 'n'), KR_MOV_TAG('m', 'x', '4', 'n'),
        KR_MOV_TAG('m', 'x', '5', 'n'), KR_MOV_TAG('m', 'x', '3', 'p'),
        KR_MOV_TAG('m', 'x', '4', 'p'), KR_MOV_TAG('m', 'x', '5', 'p'),
    };
    for (uint32_t t : imx_tags) {
        if (track->tag != t)
            continue;
        if (par->width != 720 || (par->height != 608 && par->height != 512)) {
            nx_log(s, NX_LOG_ERROR, "D-10/IMX must use 720x608 or 720x512 video resolution\n");
            return NXERROR(EINVAL);
        }
        // The tag's last character sits in the top byte: 'n' gives 486 lines and 'p' 576. An
        // 'mx3n' stream coded as 720x512 therefore gets a track height of 486, which
        // setup_stream_track keeps because the height is no longer 0.
        track->height = (t >> 24) == 'n' ? 486 : 576;
    }

    // A time scale chosen by the caller is used as it stands, without the doubling below.
    if (mov->video_track_timescale) {
        track->timescale = static_cast<uint32_t>(mov->video_track_timescale);
    } else {
        int64_t ts = st->time_base.den;
        // Doubling keeps every input timestamp exact while giving finer units: 25 becomes 12800
        // after nine steps, and 90000 is left alone. The test for a positive value stops a
        // denominator of 0 from looping forever; that 0 is refused later in setup_stream_track.
        while (ts > 0 && ts < 10000)
            ts *= 2;
        track->timescale = static_cast<uint32_t>(ts);
    }
    // A cover is kept as its bytes, whatever size its header states.
    if (!is_cover_image(st) && (par->width > 65535 || par->height > 65535)) {
        nx_log(s, NX_LOG_ERROR, "Resolution %dx%d too large for mov/mp4\n", par->width,
               par->height);
        return NXERROR(EINVAL);
    }
    if (mov->mode == KR_MOV_MODE_MOV) {
        if (track->timescale > 100000)
            nx_log(s, NX_LOG_WARNING,
                   "WARNING codec timebase is very high. If duration is too long,\n"
                   "file may not be playable by quicktime. Specify a shorter timebase\n"
                   "or choose different container.\n");
        // 'raw ' covers several layouts, and the track is marked for those listed here. Returning
        // early skips nothing that matters, since the checks that follow concern other codecs.
        if (par->codec_id == NX_CODEC_ID_RAWVIDEO && track->tag == KR_MOV_TAG('r', 'a', 'w', ' ')) {
            const int f = par->format;
            if (f == NX_PIX_FMT_RGB24 || f == NX_PIX_FMT_BGR24 || f == NX_PIX_FMT_PAL8 ||
                f == NX_PIX_FMT_GRAY || f == NX_PIX_FMT_MONOW || f == NX_PIX_FMT_MONOB ||
                (f == NX_PIX_FMT_NONE && par->bits_per_coded_sample == 1))
                track->is_unaligned_qt_rgb = 1;
            return 0;
        }
        if (par->codec_id == NX_CODEC_ID_VP9) {
            nx_log(s, NX_LOG_ERROR, "%s only supported in MP4.\n", nx_codec_name(par->codec_id));
            return NXERROR(EINVAL);
        }
        if (par->codec_id == NX_CODEC_ID_AV1) {
            nx_log(s, NX_LOG_ERROR, "%s only supported in MP4 and AVIF.\n",
                   nx_codec_name(par->codec_id));
            return NXERROR(EINVAL);
        }
    }
    // Unlike VP9 and AV1, which are refused in MOV alone, VP8 is refused in both modes.
    if (par->codec_id == NX_CODEC_ID_VP8) {
        nx_log(s, NX_LOG_ERROR, "VP8 muxing is currently not supported.\n");
        return NXERROR_PATCHWELCOME;
    }
    if (par->codec_id == NX_CODEC_ID_APV) {
        // No coded-bitstream support exists for APV, so its configuration
        // state cannot be built.
        nx_log(s, NX_LOG_ERROR, "%s is not supported in MP4 or MOV.\n",
               nx_codec_name(par->codec_id));
        return NXERROR(EINVAL);
    }
    return 0;
}

// Sets the time scale to the sample rate and decides how packets are measured: by a fixed
// sample_size in bytes, by audio_vbr, or by both. The container's codec limits are checked last.
int setup_audio(KRMovMuxContext *mov, KRMovMuxTrack *track, NXStream *st)
{
    NXFormatContext *s = mov->fc;
    const NXCodecParameters *par = st->codecpar;
    const NXCodecID id = par->codec_id;
    // One time unit is one audio sample. A missing sample rate gives 0 here and is refused by the
    // zero check in setup_stream_track.
    track->timescale = static_cast<uint32_t>(par->sample_rate);
    if (!par->frame_size && !nx_bits_per_sample(id)) {
        nx_log(s, NX_LOG_WARNING, "track %d: codec frame size is not set\n", st->index);
        track->audio_vbr = 1;
    } else if (id == NX_CODEC_ID_ADPCM_MS || id == NX_CODEC_ID_ADPCM_IMA_WAV ||
               id == NX_CODEC_ID_ILBC) {
        if (!par->block_align) {
            nx_log(s, NX_LOG_ERROR, "track %d: codec block align is not set for adpcm\n",
                   st->index);
            return NXERROR(EINVAL);
        }
        // These codecs pack samples into blocks, so the size comes from the block and not from
        // bits per sample. A zero block size is refused above because it would leave the track
        // without a usable size.
        track->sample_size = par->block_align;
    } else if (par->frame_size > 1) {
        // A frame of several samples is a compressed packet whose length may vary, so no fixed
        // size is recorded.
        track->audio_vbr = 1;
    } else {
        // Bytes for one sample across all channels: 16-bit stereo gives (16 >> 3) * 2 = 4. The
        // cast widens the product before it is multiplied by the channel count.
        track->sample_size =
            static_cast<int64_t>(nx_bits_per_sample(id) >> 3) * par->ch_layout.nb_channels;
    }
    // This comes after the size selection, so iLBC can end up with both its block size and the
    // variable-size mark.
    if (id == NX_CODEC_ID_ADPCM_IMA_QT || id == NX_CODEC_ID_ILBC)
        track->audio_vbr = 1;

    if (mov->mode == KR_MOV_MODE_MP4) {
        // At 11025 Hz, for instance, MP3 is refused at normal strictness or above and passes with
        // a warning below it.
        if (id == NX_CODEC_ID_MP3 && par->sample_rate < 16000) {
            if (s->strict_std_compliance >= NX_COMPLIANCE_NORMAL) {
                nx_log(s, NX_LOG_ERROR,
                       "track %d: muxing mp3 at %dhz is not standard, to mux anyway set strict "
                       "to -1\n",
                       st->index, par->sample_rate);
                return NXERROR(EINVAL);
            }
            nx_log(s, NX_LOG_WARNING, "track %d: muxing mp3 at %dhz is not standard in MP4\n",
                   st->index, par->sample_rate);
        }
        if (id == NX_CODEC_ID_TRUEHD && s->strict_std_compliance > NX_COMPLIANCE_EXPERIMENTAL) {
            nx_log(s, NX_LOG_ERROR,
                   "%s in MP4 support is experimental, add '-strict %d' if you want to use "
                   "it.\n",
                   nx_codec_name(id), NX_COMPLIANCE_EXPERIMENTAL);
            return NXERROR_EXPERIMENTAL;
        }
    } else if (id == NX_CODEC_ID_FLAC || id == NX_CODEC_ID_TRUEHD || id == NX_CODEC_ID_OPUS) {
        nx_log(s, NX_LOG_ERROR, "%s only supported in MP4.\n", nx_codec_name(id));
        return NXERROR(EINVAL);
    }
    return 0;
}

// Subtitles keep the stream's time base denominator as their time scale, without the doubling that
// video gets. Only TTML needs the further checks.
int setup_subtitle(KRMovMuxContext *mov, KRMovMuxTrack *track, NXStream *st)
{
    NXFormatContext *s = mov->fc;
    const NXCodecParameters *par = st->codecpar;
    track->timescale = static_cast<uint32_t>(st->time_base.den);
    if (par->codec_id != NX_CODEC_ID_TTML)
        return 0;
    static const char ttml_marker[] = "nxcd-ttmlenc";
    // The marker is 12 characters long, so the size test makes sure that 12 bytes can be read
    // before they are compared. The terminating null is not part of the comparison.
    if (par->extradata_size > 11 && !memcmp(par->extradata, ttml_marker, 12))
        track->squash_fragment_samples = 1;
    // The 'dfxp' tag is accepted only when compliance is set below normal.
    if (par->codec_tag == KR_MOV_TAG('d', 'f', 'x', 'p') &&
        s->strict_std_compliance >= NX_COMPLIANCE_NORMAL) {
        nx_log(s, NX_LOG_ERROR,
               "ISMV style TTML support with the 'dfxp' tag in non-ISMV formats is not "
               "officially supported. Add '-strict unofficial' if you want to use it.\n");
        return NXERROR_EXPERIMENTAL;
    }
    return 0;
}

// Only video and audio sample entries declare their protection ("encv",
// "enca" with "sinf"); samples of other tracks are left clear, since a
// reader would take encrypted bytes under a clear entry for plain data.
int setup_encryption(KRMovMuxContext *mov, KRMovMuxTrack *track, const NXStream *st)
{
    const int type = st->codecpar->codec_type;
    // The aes_ctr test matters for a track shared by IAMF members: setup_stream_track runs once
    // for each member, and the cipher must not be set up a second time.
    if ((type != NXMEDIA_TYPE_VIDEO && type != NXMEDIA_TYPE_AUDIO) || track->cenc.aes_ctr)
        return 0;
    const NXCodecID id = st->codecpar->codec_id;
    // For these video codecs kr_cenc_init is asked to work with subsamples, meaning that a sample
    // is split into clear and encrypted ranges instead of being encrypted whole.
    const int subsamples = id == NX_CODEC_ID_H264 || id == NX_CODEC_ID_HEVC ||
                           id == NX_CODEC_ID_VVC || id == NX_CODEC_ID_AV1;
    const int ret = kr_cenc_init(&track->cenc, mov->encryption_key, subsamples, id,
                                 mov->fc->flags & NXFMT_FLAG_BITEXACT);
    // AV1 samples are encrypted tile by tile, which needs the AV1 bitstream
    // reader; this build has none.
    if (ret == NXERROR(EINVAL) && id == NX_CODEC_ID_AV1)
        nx_log(mov->fc, NX_LOG_ERROR,
               "Stream #%d: cenc-aes-ctr encryption of av1 is not supported: "
               "this build cannot read AV1 tiles\n",
               st->index);
    return ret;
}

// Prepares a track for one stream: tag, language, time scale, cover packet and encryption. It runs
// several times on a track shared by IAMF members, so the stream, tag and height are filled in
// only while still unset.
int setup_stream_track(KRMovMuxContext *mov, KRMovMuxTrack *track, NXStream *st)
{
    NXFormatContext *s = mov->fc;
    // For a shared track the first member stays the one that represents it.
    if (!track->st) {
        track->st = st;
        track->par = st->codecpar;
    }
    const NXDictionaryEntry *lang = nx_dict_get(st->metadata, "language", nullptr, 0);
    // Without a language entry the code is "und". A longer value is cut to three letters by the
    // buffer size, so "english" becomes "eng".
    char code[4] = {'u', 'n', 'd', 0};
    if (lang)
        snprintf(code, sizeof(code), "%s", lang->value);
    track->language = kr_mov_iso639_to_lang(code, mov->mode != KR_MOV_MODE_MOV);
    // A negative result means that the language has no code in this container; 0x7fff is stored in
    // its place so that the field holds a usable value.
    if (track->language < 0)
        track->language = 0x7fff;
    track->mode = mov->mode;
    // kr_mov_init has already tagged an IAMF track 'iamf', and deriving a tag from the member's
    // codec would overwrite it.
    if (!track->tag)
        track->tag = track_tag(mov, st);
    // A cover's bytes type it, once they are known: a picture of another
    // kind is left out then, not the song with it.
    if (!track->tag && !is_cover_image(st)) {
        nx_log(s, NX_LOG_ERROR,
               "Could not find tag for codec %s in stream #%d, codec not currently supported in "
               "container\n",
               nx_codec_name(st->codecpar->codec_id), st->index);
        return NXERROR(EINVAL);
    }
    track->hint_track = -1;
    // These four start as "no timestamp" rather than 0, because 0 is a valid time for a first
    // packet.
    track->start_dts = NX_NOPTS_VALUE;
    track->start_cts = NX_NOPTS_VALUE;
    track->end_pts = NX_NOPTS_VALUE;
    track->dts_shift = NX_NOPTS_VALUE;

    int ret = 0;
    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        ret = setup_video(mov, track, st);
        break;
    case NXMEDIA_TYPE_AUDIO:
        ret = setup_audio(mov, track, st);
        break;
    case NXMEDIA_TYPE_SUBTITLE:
        ret = setup_subtitle(mov, track, st);
        break;
    case NXMEDIA_TYPE_DATA:
        track->timescale = static_cast<uint32_t>(st->time_base.den);
        break;
    default:
        // Streams of other media types take the movie's time scale, which settle_movie_timescale
        // has fixed by now.
        track->timescale = static_cast<uint32_t>(mov->movie_timescale);
        break;
    }
    if (ret < 0)
        return ret;
    if (!track->timescale) {
        // A zero time scale would divide by zero in every duration.
        nx_log(s, NX_LOG_ERROR, "track %d: invalid time scale 0\n", st->index);
        return NXERROR(EINVAL);
    }
    // The packet is created empty for every cover. It is filled at this point only in fragmented
    // output, and only if the stream already states its picture.
    if (is_cover_image(st)) {
        track->cover_image = nx_packet_create();
        if (!track->cover_image)
            return NXERROR(ENOMEM);
        // A fragmented file's header goes out before any packet: the
        // picture the stream states is written there.
        if ((mov->movflags & KR_MOV_FLAG_FRAGMENT) && st->attached_pic.size > 0 &&
            (ret = kr_mov_take_cover(s, track, &st->attached_pic)) < 0)
            return ret;
    }
    // A height already set for an IMX tag must survive, so the coded height is used only as a
    // default.
    if (!track->height)
        track->height = st->codecpar->height;
    // From here on the stream's time base is one unit of the track's time scale. Anything that
    // needs the caller's own time base, such as dv_tag or the doubling in setup_video, has to come
    // earlier. At 12800 units, a frame of 1/25 second lasts 512.
    kr_set_pts_info(st, 64, 1, track->timescale);
    if (mov->encryption_scheme_id == 1)
        return setup_encryption(mov, track, st);
    return 0;
}

// Marks the streams of IAMF audio element groups; a stream belongs to one
// group at most. Returns 1 when there is such a group, else 0, or an error.
int mark_iamf_members(NXFormatContext *s, std::vector<char> &member)
{
    int found = 0;
    for (unsigned i = 0; i < s->nb_stream_groups; i++) {
        const NXStreamGroup *stg = s->stream_groups[i];
        if (stg->type != NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT)
            continue;
        found = 1;
        for (unsigned j = 0; j < stg->nb_streams; j++) {
            const int idx = stg->streams[j]->index;
            // member is indexed by the stream's index in the output, so it must hold one entry for
            // each stream. An entry already set means that two groups, or one group twice, list
            // the same stream.
            if (member[static_cast<size_t>(idx)]) {
                nx_log(s, NX_LOG_ERROR,
                       "Stream %d is present in more than one Stream Group of type IAMF Audio "
                       "Element\n",
                       static_cast<int>(j));
                return NXERROR(EINVAL);
            }
            member[static_cast<size_t>(idx)] = 1;
        }
    }
    return found;
}

// The IAMF descriptor state of the output's IAMF stream groups, with the
// lowest and highest stream index of their audio elements; *out stays null
// without such groups.
int setup_iamf(NXFormatContext *s, KRIAMFContext **out, int *first, int *last)
{
    // The groups are counted and checked before anything is allocated, so a refused combination
    // needs no cleanup. One element with one mix passes; three elements, or a mix without an
    // element, do not.
    int elements = 0, mixes = 0, others = 0;
    for (unsigned i = 0; i < s->nb_stream_groups; i++) {
        const int type = s->stream_groups[i]->type;
        elements += type == NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT;
        mixes += type == NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION;
        others += !is_iamf_group(s->stream_groups[i]);
    }
    if (!elements && !mixes)
        return 0;
    if (elements < 1 || elements > 2 || mixes < 1) {
        nx_log(s, NX_LOG_ERROR,
               "There must be >= 1 and <= 2 IAMF_AUDIO_ELEMENT and at least one "
               "IAMF_MIX_PRESENTATION stream groups to write a IMAF track\n");
        return NXERROR(EINVAL);
    }
    if (others) {
        // The IAMF track takes the output's stream groups as its own.
        nx_log(s, NX_LOG_ERROR,
               "IAMF stream groups cannot be combined with stream groups of other types\n");
        return NXERROR(EINVAL);
    }
    auto *c = static_cast<KRIAMFContext *>(nx_mallocz(sizeof(KRIAMFContext)));
    if (!c)
        return NXERROR(ENOMEM);
    int ret = 0;
    for (unsigned i = 0; ret >= 0 && i < s->nb_stream_groups; i++) {
        const NXStreamGroup *stg = s->stream_groups[i];
        if (stg->type == NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION) {
            ret = kr_iamf_add_mix_presentation(c, stg, s);
            continue;
        }
        ret = kr_iamf_add_audio_element(c, stg, s);
        for (unsigned j = 0; j < stg->nb_streams; j++) {
            const int idx = stg->streams[j]->index;
            // The caller starts both bounds at -1, and the negative test lets the first index seen
            // replace that. Elements with streams 2, 3 and 0, 1 give a range of 0 to 3.
            if (*first < 0 || idx < *first)
                *first = idx;
            if (idx > *last)
                *last = idx;
        }
    }
    if (ret < 0) {
        // The context belongs to this function until it is stored in *out. On failure its contents
        // are released before the structure itself, and *out is left untouched.
        kr_iamf_uninit_context(c);
        nx_free(c);
        return ret;
    }
    *out = c;
    return 0;
}

// Decides which tracks a player turns on by default, media type by media type. It needs every
// stream track to have its st set, so it runs after the setup loop in kr_mov_init.
void enable_tracks(KRMovMuxContext *mov)
{
    int first[NXMEDIA_TYPE_NB];
    int enabled[NXMEDIA_TYPE_NB] = {};
    for (int &f : first)
        f = -1;
    // The bound leaves out the chapter, hint and timecode tracks, which come after the stream
    // tracks in the array.
    for (int i = 0; i < mov->nb_stream_tracks; i++) {
        KRMovMuxTrack *track = &mov->tracks[i];
        const NXStream *st = track->st;
        if (!st || is_cover_image(st))
            continue;
        const int type = st->codecpar->codec_type;
        if (type < 0 || type >= NXMEDIA_TYPE_NB)
            continue;
        if (first[type] < 0)
            first[type] = i;
        if (st->disposition & NX_DISPOSITION_DEFAULT) {
            track->flags |= KR_MOV_TRACK_ENABLED;
            enabled[type]++;
        }
    }
    for (int type : {NXMEDIA_TYPE_VIDEO, NXMEDIA_TYPE_AUDIO, NXMEDIA_TYPE_SUBTITLE}) {
        // Several enabled tracks of one type switch on per_stream_grouping for the whole file.
        if (enabled[type] > 1)
            mov->per_stream_grouping = 1;
        // With no default stream of a type, its first track is enabled: of two audio streams
        // without the default disposition, the first is turned on and the second is not.
        if (!enabled[type] && first[type] >= 0)
            mov->tracks[first[type]].flags |= KR_MOV_TRACK_ENABLED;
    }
}

} // namespace

// Runs the whole initialisation: it settles the options, counts the tracks, allocates them in one
// array and then binds each stream to its track. Counting and binding must follow the same rules,
// because the array is sized by the first and filled by the second. Allocations are stored in mov
// as they are made, so an early return leaves them reachable there.
int kr_mov_init(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);
    mov->fc = s;
    // A packet of the muxer's own: the format context's spare packets may hold
    // the very packet being written when the muxer builds a synthetic one.
    mov->scratch_packet = nx_packet_create();
    if (!mov->scratch_packet)
        return NXERROR(ENOMEM);
    // Any output format not named "mov" is handled as MP4.
    mov->mode = strcmp(s->oformat->name, "mov") ? KR_MOV_MODE_MP4 : KR_MOV_MODE_MOV;

    int ret = settle_movflags(mov);
    if (ret < 0)
        return ret;

    // The members of all IAMF audio elements share one track.
    std::vector<char> iamf_member(s->nb_streams, 0);
    if ((ret = mark_iamf_members(s, iamf_member)) < 0)
        return ret;
    // The one track shared by all IAMF members is counted here, and the loop below skips those
    // members. A video stream with two IAMF streams thus gives two tracks, not three.
    if (ret)
        mov->nb_tracks = 1;

    // Stream tracks first, then the chapter, hint and timecode tracks.
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const NXCodecID id = s->streams[i]->codecpar->codec_id;
        if (id == NX_CODEC_ID_TIMED_ID3 && !(mov->movflags & KR_MOV_FLAG_FRAGMENT)) {
            // Event message boxes are written where the output stands, which
            // in a plain file is inside the media data, uncounted by its size.
            nx_log(s, NX_LOG_ERROR, "Timed ID3 metadata needs fragmented output\n");
            return NXERROR(EINVAL);
        }
        // Timed ID3 streams are written as event messages and own no track. The setup loop skips
        // them in the same way, which keeps the count and the assignment in step.
        if (!iamf_member[i] && id != NX_CODEC_ID_TIMED_ID3)
            mov->nb_tracks++;
    }
    // Taken before the additional tracks are counted, because enable_tracks uses it as the end of
    // the stream tracks.
    mov->nb_stream_tracks = mov->nb_tracks;
    settle_movie_timescale(s, mov, iamf_member);
    // The old count is the index of the new track: with three stream tracks the chapter track is
    // number 3 and the count becomes 4.
    if (s->nb_chapters)
        mov->chapter_track = mov->nb_tracks++;
    if (mov->movflags & KR_MOV_FLAG_RTP_HINT) {
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const NXStream *st = s->streams[i];
            const int type = st->codecpar->codec_type;
            // One hint track is reserved for each video or audio stream, and none for a cover.
            if ((type == NXMEDIA_TYPE_VIDEO || type == NXMEDIA_TYPE_AUDIO) && !is_cover_image(st))
                mov->nb_tracks++;
        }
    }
    // A negative value means automatic: on for MP4 and off for MOV.
    if (mov->write_btrt < 0)
        mov->write_btrt = mov->mode == KR_MOV_MODE_MP4;
    if (mov->write_tmcd == -1 || mov->write_tmcd == 1) {
        mov->nb_meta_tmcd = count_meta_timecodes(mov);
        mov->nb_tracks += mov->nb_meta_tmcd;
    }

    mov->tracks = static_cast<KRMovMuxTrack *>(
        nx_calloc(static_cast<size_t>(mov->nb_tracks) + 1, sizeof(*mov->tracks)));
    // The array is allocated after all counting, so nb_tracks must not grow past this point
    // without a new allocation. The additional zeroed element also keeps the request non-empty
    // when there are no tracks.
    if (!mov->tracks)
        return NXERROR(ENOMEM);
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *track = &mov->tracks[i];
        // Every track starts with one sample description and one zeroed slot for its extradata and
        // size, including tracks that have no stream.
        track->stsd_count = 1;
        track->extradata = static_cast<uint8_t **>(nx_calloc(1, sizeof(*track->extradata)));
        track->extradata_size =
            static_cast<int32_t *>(nx_calloc(1, sizeof(*track->extradata_size)));
        if (!track->extradata || !track->extradata_size)
            return NXERROR(ENOMEM);
    }

    // A missing scheme and the name "none" both leave the output unencrypted.
    if (mov->encryption_scheme && strcmp(mov->encryption_scheme, "none")) {
        if (strcmp(mov->encryption_scheme, "cenc-aes-ctr")) {
            nx_log(s, NX_LOG_ERROR, "unsupported encryption scheme %s\n", mov->encryption_scheme);
            return NXERROR(EINVAL);
        }
        // setup_stream_track compares this number with 1 to decide on encryption, so it has to be
        // set before the setup loop.
        mov->encryption_scheme_id = 1;
        // AES-128 takes a key of exactly 16 bytes.
        if (mov->encryption_key_len != 16) {
            nx_log(s, NX_LOG_ERROR, "Invalid encryption key len %d expected %d\n",
                   mov->encryption_key_len, 16);
            return NXERROR(EINVAL);
        }
        if (mov->encryption_kid_len != 16) {
            nx_log(s, NX_LOG_ERROR, "Invalid encryption kid len %d expected %d\n",
                   mov->encryption_kid_len, 16);
            return NXERROR(EINVAL);
        }
        // The fragments keep the auxiliary information of their samples; the
        // movie box that makes the file plain at the end would have none, so
        // its samples could not be decrypted.
        if (mov->movflags & KR_MOV_FLAG_HYBRID_FRAGMENTED) {
            nx_log(s, NX_LOG_ERROR, "Encryption is not supported with hybrid_fragmented\n");
            return NXERROR(EINVAL);
        }
    }

    KRIAMFContext *iamf = nullptr;
    int first_iamf = -1, last_iamf = -1;
    if ((ret = setup_iamf(s, &iamf, &first_iamf, &last_iamf)) < 0)
        return ret;

    // next advances only when a new track is taken, so it can fall behind the stream index.
    // Skipped ID3 streams and later IAMF members use no entry.
    int next = 0;
    KRMovMuxTrack *iamf_track = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st = s->streams[i];
        if (st->codecpar->codec_id == NX_CODEC_ID_TIMED_ID3)
            continue;
        KRMovMuxTrack *track;
        if (iamf_member[i] && iamf_track) {
            track = iamf_track;
        } else {
            track = &mov->tracks[next++];
            if (iamf_member[i]) {
                iamf_track = track;
                track->iamf = iamf;
                // The track owns the context from here on. Clearing the local pointer keeps the
                // release after the loop from freeing what the track still uses.
                iamf = nullptr;
                track->first_iamf_idx = first_iamf;
                track->last_iamf_idx = last_iamf;
                // Set before setup_stream_track is called, which leaves an existing tag alone.
                track->tag = KR_MOV_TAG('i', 'a', 'm', 'f');
                if ((ret = nxio_open_dyn_buf(&track->iamf_buf)) < 0)
                    return ret;
            }
        }
        // Links the stream to its track for later lookups. All members of the IAMF elements point
        // to the same one, so the track cannot be told from its stream one to one.
        st->priv_data = track;
        ret = setup_stream_track(mov, track, st);
        if (ret < 0)
            return ret;
    }
    if (iamf) {
        // Groups whose streams are not in this output.
        kr_iamf_uninit_context(iamf);
        nx_free(iamf);
    }

    enable_tracks(mov);
    return 0;
}
