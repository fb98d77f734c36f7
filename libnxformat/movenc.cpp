// MP4 / QuickTime muxer: output descriptors, options, deinit, the bitstream
// check and the small operations that several box writers share.
#include "libnxformat/movenc.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/iamf.h"
#include "libnxformat/internal.h"
#include "libnxformat/isom.h"
#include "libnxformat/mux.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/table_mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

// Defines the MP4 and QuickTime output formats and helpers for their box writers. Both formats use
// one private context, KRMovMuxContext, one option table and the same callbacks apart from
// query_codec. Options are stored in the context by offset, kr_mov_check_bitstream decides whether
// packets need a filter, and kr_mov_deinit frees the tracks at the end. The duration and bit rate
// helpers read the tracks' sample tables, so their results reflect the samples recorded up to the
// call.
NX_ASSERT_CLASS_FIRST(KRMovMuxContext, class_record);

namespace {

constexpr int E = NX_OPT_FLAG_ENCODING_PARAM;

// Options are written at this byte offset into the context, so a field's type has to match the
// option type in its row.
#define OFFSET(x) static_cast<int>(offsetof(KRMovMuxContext, x))
// A named value for the option with the same unit string. Constants have no storage, so their
// offset and range are 0.
#define MOVFLAG(name, value, help)                                                             \
    {name, help, 0, NX_OPT_TYPE_CONST, {.i64 = value}, 0, 0, E, "movflags"}
// The same scheme for rtpflags: latm and send_bye together give 1 + 16 = 17.
#define RTPFLAG(name, value, help)                                                             \
    {name, help, 0, NX_OPT_TYPE_CONST, {.i64 = value}, 0, 0, E, "rtpflags"}

// The row with the null name ends the table and must stay last. In the boolean rows a default of
// -1 marks a setting the user left open, distinct from 0 and 1. The range of the two flag sets
// starts at INT32_MIN so that bit 31 can be set as well.
const NXOption mov_mux_options[] = {
    {"brand", "Override major brand", OFFSET(brand), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     E, nullptr},
    {"empty_hdlr_name",
     "write zero-length name string in hdlr atoms within mdia and minf atoms",
     OFFSET(empty_hdlr_name), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    // Key and key id stay out of every message and serialisation.
    {"encryption_key", "The media encryption key (hex)", OFFSET(encryption_key),
     NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, E | NX_OPT_FLAG_SECRET, nullptr},
    {"encryption_kid", "The media encryption key identifier (hex)", OFFSET(encryption_kid),
     NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, E | NX_OPT_FLAG_SECRET, nullptr},
    {"encryption_scheme",
     "Configures the encryption scheme, allowed values are none, cenc-aes-ctr",
     OFFSET(encryption_scheme), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, E, nullptr},
    {"frag_duration", "Maximum fragment duration", OFFSET(frag_duration), NX_OPT_TYPE_INT,
     {.i64 = 0}, 0, INT32_MAX, E, nullptr},
    {"frag_interleave",
     "Interleave samples within fragments (max number of consecutive samples, lower is "
     "tighter interleaving, but with more overhead)",
     OFFSET(frag_interleave), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, E, nullptr},
    {"frag_size", "Maximum fragment size", OFFSET(frag_size), NX_OPT_TYPE_INT, {.i64 = 0}, 0,
     INT32_MAX, E, nullptr},
    {"fragment_index", "Fragment number of the next fragment", OFFSET(fragment_index),
     NX_OPT_TYPE_INT, {.i64 = 1}, 1, INT32_MAX, E, nullptr},
    {"iods_audio_profile", "iods audio profile atom.", OFFSET(iods_audio_profile),
     NX_OPT_TYPE_INT, {.i64 = -1}, -1, 255, E, nullptr},
    {"iods_video_profile", "iods video profile atom.", OFFSET(iods_video_profile),
     NX_OPT_TYPE_INT, {.i64 = -1}, -1, 255, E, nullptr},
    {"ism_lookahead", "Number of lookahead entries for ISM files", OFFSET(ism_lookahead),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, 255, E, nullptr},
    {"movflags", "MOV muxer flags", OFFSET(movflags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, INT32_MIN,
     INT32_MAX, E, "movflags"},
    MOVFLAG("cmaf", KR_MOV_FLAG_CMAF, "Write CMAF compatible fragmented MP4"),
    MOVFLAG("dash", KR_MOV_FLAG_DASH, "Write DASH compatible fragmented MP4"),
    MOVFLAG("default_base_moof", KR_MOV_FLAG_DEFAULT_BASE_MOOF,
            "Set the default-base-is-moof flag in tfhd atoms"),
    MOVFLAG("delay_moov", KR_MOV_FLAG_DELAY_MOOV,
            "Delay writing the initial moov until the first fragment is cut, or until the "
            "first fragment flush"),
    MOVFLAG("disable_chpl", KR_MOV_FLAG_DISABLE_CHPL, "Disable Nero chapter atom"),
    MOVFLAG("empty_moov", KR_MOV_FLAG_EMPTY_MOOV, "Make the initial moov atom empty"),
    MOVFLAG("faststart", KR_MOV_FLAG_FASTSTART,
            "Run a second pass to put the index (moov atom) at the beginning of the file"),
    MOVFLAG("frag_custom", KR_MOV_FLAG_FRAG_CUSTOM, "Flush fragments on caller requests"),
    MOVFLAG("frag_discont", KR_MOV_FLAG_FRAG_DISCONT,
            "Signal that the next fragment is discontinuous from earlier ones"),
    MOVFLAG("frag_every_frame", KR_MOV_FLAG_FRAG_EVERY_FRAME, "Fragment at every frame"),
    MOVFLAG("frag_keyframe", KR_MOV_FLAG_FRAG_KEYFRAME, "Fragment at video keyframes"),
    MOVFLAG("global_sidx", KR_MOV_FLAG_GLOBAL_SIDX,
            "Write a global sidx index at the start of the file"),
    MOVFLAG("isml", KR_MOV_FLAG_ISML,
            "Create a live smooth streaming feed (for pushing to a publishing point)"),
    {"moov_size", "maximum moov size so it can be placed at the begin", OFFSET(moov_size),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, E, nullptr},
    MOVFLAG("negative_cts_offsets", KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS,
            "Use negative CTS offsets (reducing the need for edit lists)"),
    MOVFLAG("omit_tfhd_offset", KR_MOV_FLAG_OMIT_TFHD_OFFSET,
            "Omit the base data offset in tfhd atoms"),
    MOVFLAG("prefer_icc", KR_MOV_FLAG_PREFER_ICC,
            "If writing colr atom prioritise usage of ICC profile if it exists in stream "
            "packet side data"),
    MOVFLAG("rtphint", KR_MOV_FLAG_RTP_HINT, "Add RTP hint tracks"),
    MOVFLAG("separate_moof", KR_MOV_FLAG_SEPARATE_MOOF,
            "Write separate moof/mdat atoms for each track"),
    MOVFLAG("skip_sidx", KR_MOV_FLAG_SKIP_SIDX, "Skip writing of sidx atom"),
    MOVFLAG("skip_trailer", KR_MOV_FLAG_SKIP_TRAILER,
            "Skip writing the mfra/tfra/mfro trailer for fragmented files"),
    MOVFLAG("use_metadata_tags", KR_MOV_FLAG_USE_MDTA, "Use mdta atom for metadata."),
    MOVFLAG("write_colr", KR_MOV_FLAG_WRITE_COLR,
            "Write colr atom even if the color info is unspecified (Experimental, may be "
            "renamed or changed, do not use from scripts)"),
    MOVFLAG("write_gama", KR_MOV_FLAG_WRITE_GAMA, "Write deprecated gama atom"),
    MOVFLAG("hybrid_fragmented", KR_MOV_FLAG_HYBRID_FRAGMENTED,
            "For recoverability, write a fragmented file that is converted to "
            "non-fragmented at the end."),
    {"min_frag_duration", "Minimum fragment duration", OFFSET(min_frag_duration),
     NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, E, nullptr},
    {"mov_gamma", "gamma value for gama atom", OFFSET(mov_gamma), NX_OPT_TYPE_FLOAT,
     {.dbl = 0.0}, 0.0, 10, E, nullptr},
    {"movie_timescale", "set movie timescale", OFFSET(movie_timescale), NX_OPT_TYPE_INT,
     {.i64 = 1000}, 1, INT32_MAX, E, nullptr},
    {"rtpflags", "RTP muxer flags", OFFSET(rtpflags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, INT32_MIN,
     INT32_MAX, E, "rtpflags"},
    RTPFLAG("latm", 1, "Use MP4A-LATM packetization instead of MPEG4-GENERIC for AAC"),
    RTPFLAG("rfc2190", 2, "Use RFC 2190 packetization instead of RFC 4629 for H.263"),
    RTPFLAG("skip_rtcp", 4, "Don't send RTCP sender reports"),
    RTPFLAG("h264_mode0", 8, "Use mode 0 for H.264 in RTP"),
    RTPFLAG("send_bye", 16, "Send RTCP BYE packets when finishing"),
    {"skip_iods", "Skip writing iods atom.", OFFSET(skip_iods), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0,
     1, E, nullptr},
    {"use_editlist", "use edit list", OFFSET(use_editlist), NX_OPT_TYPE_BOOL, {.i64 = -1}, -1,
     1, E, nullptr},
    {"use_stream_ids_as_track_ids", "use stream ids as track ids",
     OFFSET(use_stream_ids_as_track_ids), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {"video_track_timescale", "set timescale of all video tracks",
     OFFSET(video_track_timescale), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, E, nullptr},
    {"write_btrt", "force or disable writing btrt", OFFSET(write_btrt), NX_OPT_TYPE_BOOL,
     {.i64 = -1}, -1, 1, E, nullptr},
    {"write_prft", "Write producer reference time box with specified time source",
     OFFSET(write_prft), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2, E, "prft"},
    {"pts", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, E, "prft"},
    {"wallclock", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, E, "prft"},
    {"write_tmcd", "force or disable writing tmcd", OFFSET(write_tmcd), NX_OPT_TYPE_BOOL,
     {.i64 = -1}, -1, 1, E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef RTPFLAG
#undef MOVFLAG
#undef OFFSET

const NXClass mov_mux_class = {
    .class_name = "mov/mp4/tgp/psp/tg2/ipod/ismv/f4v muxer",
    .item_name = nx_default_item_name,
    .option = mov_mux_options,
    .version = LIBNXUTIL_VERSION_INT,
};

// Null ends these lists. The same lists go into the output formats and the codec queries, which
// keeps the two in agreement about tags.
const NXCodecTag *const mp4_tag_tables[] = {kr_codec_mp4_tags, nullptr};
const NXCodecTag *const mov_tag_tables[] = {kr_codec_movvideo_tags, kr_codec_movaudio_tags,
                                            kr_codec_movsubtitle_tags, nullptr};

// The boxes hold 32-bit rates: a larger one is written as the largest,
// never cut to its low bits; a negative one (unknown) as 0.
uint32_t saturate_u32(int64_t v)
{
    // For example, -1 gives 0, 96000 stays as it is, and 5000000000 gives 4294967295.
    return v <= 0 ? 0 : v > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(v);
}

// What a track set-up refuses although the tag tables name it, so that the
// formats' answer to "do you take this codec" is the one a run meets.
int mp4_query_codec(NXCodecID id, int std_compliance)
{
    if (id == NX_CODEC_ID_VP8 || id == NX_CODEC_ID_APV)
        return 0;
    // TrueHD gets past this point when the compliance level is experimental or lower, and then
    // still needs a tag.
    if (id == NX_CODEC_ID_TRUEHD && std_compliance > NX_COMPLIANCE_EXPERIMENTAL)
        return 0;
    // The lookup gives 0 for a codec without a tag; the double negation turns a tag into 1.
    return !!nx_codec_get_tag(mp4_tag_tables, id);
}

int mov_query_codec(NXCodecID id, int std_compliance)
{
    (void)std_compliance;
    // QuickTime refuses more than MP4: TrueHD is turned down whatever the compliance level, and
    // VP9, AV1, FLAC and Opus are refused here, while MP4 leaves them to its tag table.
    if (id == NX_CODEC_ID_VP8 || id == NX_CODEC_ID_APV || id == NX_CODEC_ID_VP9 ||
        id == NX_CODEC_ID_AV1 || id == NX_CODEC_ID_FLAC || id == NX_CODEC_ID_TRUEHD ||
        id == NX_CODEC_ID_OPUS)
        return 0;
    return !!nx_codec_get_tag(mov_tag_tables, id);
}

} // namespace

namespace {

// Both muxers share every callback and the option class; they differ only in
// their names, the tag tables they accept and the codecs they take.
constexpr NXOutputFormat mov_family_muxer(const char *name, const char *long_name,
                                          const char *mime_type, const char *extensions,
                                          const NXCodecTag *const *tags,
                                          int (*query_codec)(NXCodecID, int))
{
    // tags must be the list that query_codec searches. priv_data_size gives the size of the
    // context that kr_mov_deinit later finds in priv_data. C++ requires the designators in
    // declaration order.
    return {
        .name = name,
        .long_name = long_name,
        .mime_type = mime_type,
        .extensions = extensions,
        .audio_codec = NX_CODEC_ID_AAC,
        .video_codec = NX_CODEC_ID_MPEG4,
        .subtitle_codec = NX_CODEC_ID_NONE,
        .flags = NXFMT_GLOBALHEADER | NXFMT_VARIABLE_FPS | NXFMT_TS_NEGATIVE,
        .codec_tag = tags,
        .priv_class = &mov_mux_class,
        .priv_data_size = sizeof(KRMovMuxContext),
        .flags_internal = KR_FMT_FLAG_ALLOW_FLUSH,
        .write_header = kr_mov_write_header,
        .write_packet = kr_mov_write_packet,
        .write_trailer = kr_mov_write_trailer,
        .query_codec = query_codec,
        .init = kr_mov_init,
        .deinit = kr_mov_deinit,
        .check_bitstream = kr_mov_check_bitstream,
        .metadata_written = kr_mov_metadata_written,
    };
}

} // namespace

const NXOutputFormat kr_mp4_muxer =
    mov_family_muxer("mp4", "MP4 (MPEG-4 Part 14)", "video/mp4", "mp4", mp4_tag_tables,
                     mp4_query_codec);

const NXOutputFormat kr_mov_muxer =
    mov_family_muxer("mov", "QuickTime / MOV", nullptr, "mov", mov_tag_tables,
                     mov_query_codec);

int kr_mov_check_bitstream(NXFormatContext *s, NXStream *st, const NXPacket *pkt)
{
    (void)s;
    // MP4 keeps the AAC configuration once in the description, so packets with ADTS headers are
    // converted. The mask keeps the twelve sync bits: FF F1 gives 0xFFF0 and matches, 21 10 gives
    // 0x2110 and does not. Packets of two bytes or fewer are not tested.
    if (st->codecpar->codec_id == NX_CODEC_ID_AAC) {
        // An ADTS header starts with twelve one bits.
        if (pkt->size > 2 && ((pkt->data[0] << 8 | pkt->data[1]) & 0xfff0) == 0xfff0)
            return kr_stream_add_bitstream_filter(st, "aac_adtstoasc", nullptr);
    } else if (st->codecpar->codec_id == NX_CODEC_ID_VP9) {
        // Added without a look at the packet: the filter joins hidden frames with a shown one, so
        // that a sample holds one displayed picture.
        return kr_stream_add_bitstream_filter(st, "vp9_superframe", nullptr);
    }
    // The packet can go in as it is, which includes AAC without an ADTS header.
    return 1;
}

void kr_mov_deinit(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovMuxContext *>(s->priv_data);

    // The tracks own their memory; the generic stream teardown must not see it.
    for (unsigned i = 0; i < s->nb_streams; i++)
        s->streams[i]->priv_data = nullptr;

    // Set-up may have stopped early, so the context and then the track array are tested before
    // use.
    if (!mov)
        return;
    nx_packet_destroy(&mov->scratch_packet);
    if (!mov->tracks)
        return;

    // Index 0 stands for no chapter track. The parameters freed in this function are those of the
    // chapter track and, below, of timecode tracks; other tracks' parameters are left alone.
    if (mov->chapter_track)
        nx_codec_params_destroy(&mov->tracks[mov->chapter_track].par);

    // A pass of its own: hint tracks are closed while the sample tables of all tracks still exist,
    // since the next loop frees them.
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *track = &mov->tracks[i];
        if (track->tag == KR_MOV_TAG('r', 't', 'p', ' '))
            kr_mov_close_hinting(track);
        if (track->tag == KR_MOV_TAG('t', 'm', 'c', 'd') && mov->nb_meta_tmcd)
            nx_codec_params_destroy(&track->par);
    }
    for (int i = 0; i < mov->nb_tracks; i++) {
        KRMovMuxTrack *track = &mov->tracks[i];
        // Sample tables are released with the table allocator's own function, not with nx_freep.
        nx_table_freep(&track->samples);
        nx_table_freep(&track->written_samples);
        nx_freep(&track->frag_info);
        nx_packet_destroy(&track->cover_image);
        // The packet goes first, as its pointer lives in the structure freed next.
        if (track->eac3_info) {
            nx_packet_destroy(&track->eac3_info->pkt);
            nx_freep(&track->eac3_info);
        }
        if (track->extradata) {
            // stsd_count bounds the per-description copies, which are freed before the array that
            // points to them.
            for (int j = 0; j < track->stsd_count; j++)
                nx_freep(&track->extradata[j]);
        }
        nx_freep(&track->extradata);
        nx_freep(&track->extradata_size);
        kr_cenc_free(&track->cenc);
        krio_free_dyn_buf(&track->mdat_buf);
        krio_free_dyn_buf(&track->iamf_buf);
        // The contents are released before the structure that refers to them.
        if (track->iamf)
            kr_iamf_uninit_context(track->iamf);
        nx_freep(&track->iamf);
        kr_packet_list_free(&track->squashed_packets);
    }
    // Freed after the loops, which reach the tracks through this array.
    nx_freep(&mov->tracks);
    krio_free_dyn_buf(&mov->mdat_buf);
}

KRMovBitrates kr_mov_track_bitrates(const KRMovMuxTrack *track)
{
    KRMovBitrates br = {};
    const NXCPBProperties *props = nullptr;
    // A track without a stream has no side data. props points into the stream's data and is not
    // owned here.
    if (track->st) {
        const NXPacketSideData *sd =
            nx_side_data_array_get(track->st->codecpar->coded_side_data,
                                   track->st->codecpar->nb_coded_side_data,
                                   NX_PKT_DATA_CPB_PROPERTIES);
        if (sd)
            props = reinterpret_cast<const NXCPBProperties *>(sd->data);
    }
    const int64_t par_rate = track->par && track->par->bit_rate > 0 ? track->par->bit_rate : 0;

    uint32_t avg = 0;
    // Measured average: 1000000 bytes over 900000 ticks at a time scale of 90000 give 800000
    // bit/s. A duration of 0 is excluded because it is the divisor. The cap at INT64_MAX keeps a
    // huge quotient from turning negative in the cast and saturating to 0.
    if (track->track_duration && track->entry_count > 0) {
        uint64_t total = 0;
        for (int i = 0; i < track->entry_count; i++)
            total += track->samples[i].size;
        avg = saturate_u32(static_cast<int64_t>(std::min<uint64_t>(
            total * 8 * track->timescale / static_cast<uint64_t>(track->track_duration),
            INT64_MAX)));
    }
    // Reached when nothing is recorded yet or the measured rate rounds down to 0. Declared figures
    // are then tried in order: the CPB average, the parameters' rate, the CPB maximum.
    if (!avg) {
        if (props && props->average_bitrate)
            avg = saturate_u32(props->average_bitrate);
        else if (par_rate)
            avg = saturate_u32(par_rate);
        else if (props)
            avg = saturate_u32(props->max_bitrate);
    }
    br.avg_bit_rate = avg;
    // Taken before the average may be cleared below, so the maximum still covers it.
    br.max_bit_rate = saturate_u32(std::max<int64_t>(par_rate, avg));
    if (props) {
        // Side data without an average sets the reported average to 0, even where one was
        // measured. With no samples, a parameter rate of 2000000 and a CPB maximum of 3000000, the
        // result is average 0 and maximum 3000000.
        if (!props->average_bitrate)
            br.avg_bit_rate = 0;
        // Side data can raise the maximum but not lower it.
        if (props->max_bitrate > br.max_bit_rate)
            br.max_bit_rate = saturate_u32(props->max_bitrate);
        // Bits become bytes: 1835008 gives 229376.
        br.buffer_size = saturate_u32(props->buffer_size / 8);
    }
    return br;
}

bool kr_mov_duration_fits(int64_t dts, int64_t end)
{
    int64_t d;
    // The builtin reports overflow instead of wrapping, so extreme timestamps give false. With dts
    // 100, an end of 100 fits and an end of 99 does not. The upper bound is one below the limit
    // asserted in kr_mov_sample_duration.
    return !__builtin_sub_overflow(end, dts, &d) && d >= 0 && d <= INT32_MAX - 1;
}

int32_t kr_mov_sample_duration(const KRMovMuxTrack *track, int i)
{
    // Past the table there is no sample and the result is 0; i must not be negative.
    if (i >= track->entry_count)
        return 0;
    // The last sample has no successor, so the track's end is used. With dts 0, 1024 and 2048,
    // start_dts 0 and track_duration 3072, sample 2 lasts 3072 - 2048 = 1024. track_duration must
    // therefore cover the last sample.
    const int64_t next_dts = i + 1 < track->entry_count
                                 ? track->samples[i + 1].dts
                                 : track->start_dts + track->track_duration;
    const int64_t d = next_dts - track->samples[i].dts;
    // Falling timestamps or a gap beyond 31 bits fail the assertions, so no truncated duration is
    // returned.
    nx_assert0(d >= 0);
    nx_assert0(d <= 0x7fffffff);
    return static_cast<int32_t>(d);
}

void kr_mov_assign_track_ids(KRMovMuxContext *mov)
{
    // In a fragmented file samples may come after the ids are needed, so empty tracks are numbered
    // too; otherwise they are passed over.
    const bool fragmented = mov->movflags & KR_MOV_FLAG_FRAGMENT;
    if (mov->use_stream_ids_as_track_ids) {
        // The highest stream id is found first because the tracks after the stream tracks are
        // numbered above it: ids 256 and 257 are followed by 258.
        int next = 0;
        for (int i = 0; i < mov->nb_stream_tracks && i < mov->nb_tracks; i++) {
            if (mov->tracks[i].st && mov->tracks[i].st->id > next)
                next = mov->tracks[i].st->id;
        }
        // Declared outside the loop so that the second loop goes on where the stream tracks end.
        int i = 0;
        for (; i < mov->nb_stream_tracks && i < mov->nb_tracks; i++) {
            KRMovMuxTrack *t = &mov->tracks[i];
            if (t->entry_count || fragmented)
                t->track_id = t->st ? t->st->id : 0;
        }
        for (; i < mov->nb_tracks; i++) {
            KRMovMuxTrack *t = &mov->tracks[i];
            if (t->entry_count || fragmented)
                t->track_id = ++next;
        }
    } else {
        // An id is one more than the larger of the stream index and the last id, so ids rise and
        // do not repeat. Streams 0 and 2 get 1 and 3; a track without a stream at position 2 then
        // gets max(2, 3) + 1 = 4.
        int last = 0;
        for (int i = 0; i < mov->nb_tracks; i++) {
            KRMovMuxTrack *t = &mov->tracks[i];
            if (!t->entry_count && !fragmented)
                continue;
            const int base = t->st ? t->st->index : i;
            last = (base > last ? base : last) + 1;
            t->track_id = last;
        }
    }
    mov->track_ids_ok = 1;
}

NXDictionaryEntry *kr_mov_find_lang_metadata(NXFormatContext *s, const char *key, int *lang)
{
    *lang = 0;
    // The plain key must exist; a value stored under a language suffix alone is not found.
    NXDictionaryEntry *t = nx_dict_get(s->metadata, key, nullptr, 0);
    if (!t)
        return nullptr;
    // Room for a key of up to 14 characters, the dash and the terminator.
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "%s-", key);
    // Key, dash and three letters: title gives 9, as in title-eng, whose code starts at 9 - 3 = 6.
    const size_t want_len = strlen(key) + 4;
    const NXDictionaryEntry *t2 = nullptr;
    // Passing t2 back in continues after the previous match. An entry counts when its length fits
    // and its value equals the plain one's, which tells the language of the plain text.
    while ((t2 = nx_dict_get(s->metadata, prefix, t2, NX_DICT_IGNORE_SUFFIX))) {
        if (strlen(t2->key) != want_len || strcmp(t2->value, t->value))
            continue;
        const int code = kr_mov_iso639_to_lang(t2->key + want_len - 3, 1);
        // A negative result means an unknown code, and the search goes on; the first known one
        // ends it.
        if (code >= 0) {
            *lang = code;
            break;
        }
    }
    // The plain entry is returned in either case, with *lang at 0 when no language matched.
    return t;
}

// The lengths are constants because the payload is one byte: 4 + 4 + 4 + 4 + 1 = 17 for the inner
// box, and 8 + 17 = 25 with the outer header. A key missing from the metadata writes nothing.
void kr_mov_write_int8_metadata(NXFormatContext *s, NXIOContext *pb, const char *name,
                                const char *key)
{
    const NXDictionaryEntry *t = nx_dict_get(s->metadata, key, nullptr, 0);
    if (!t)
        return;
    // Text that does not start with a number gives 0.
    const long num = strtol(t->value, nullptr, 10);
    nxio_wb32(pb, 25);
    // Four bytes are written without a terminator, so name must have at least four characters.
    nxio_write(pb, reinterpret_cast<const uint8_t *>(name), 4);
    nxio_wb32(pb, 17);
    nxio_wl32(pb, KR_MOV_TAG('d', 'a', 't', 'a'));
    nxio_wb32(pb, 21);
    nxio_wb32(pb, 0);
    // The value is cut to its low byte: 300 is written as 44 and -1 as 255.
    nxio_w8(pb, static_cast<int>(num & 0xff));
}
