// The MOV/MP4 demuxer: option class and descriptor, the box walk with its
// reader table, the readers of the structure boxes (moov, trak, mvhd, tkhd,
// mdhd, hdlr, ftyp, mdat, cmov, free, tmcd, sbas), the routines the other
// readers share, and the freeing of tracks and of the context.
#include "libnxformat/mov.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#include "libnxformat/codec_tags.h"
#include "libnxformat/demux.h"
#include "libnxformat/iamf.h"
#include "libnxformat/id3v1.h"
#include "libnxformat/isom.h"
#include "libnxformat/mov_byte_claims.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxformat/riff.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/encryption_info.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/log_wanted.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"
#include "libnxutil/version.h"

namespace {

// The table of box readers: first match wins.
const KRMovBoxReader mov_default_parse_table[] = {
    {kr_mov_tag("ACLR"), kr_mov_read_aclr},
    {kr_mov_tag("APRG"), kr_mov_read_aprg},
    {kr_mov_tag("AALP"), kr_mov_read_aprg},
    {kr_mov_tag("ARES"), kr_mov_read_ares},
    {kr_mov_tag("avss"), kr_mov_read_avss},
    {kr_mov_tag("av1C"), kr_mov_read_glbl},
    {kr_mov_tag("co64"), kr_mov_read_stco},
    {kr_mov_tag("colr"), kr_mov_read_colr},
    {kr_mov_tag("ctts"), kr_mov_read_ctts},
    {kr_mov_tag("dinf"), kr_mov_read_default},
    {kr_mov_tag("DpxE"), kr_mov_read_dpxe},
    {kr_mov_tag("dref"), kr_mov_read_dref},
    {kr_mov_tag("edts"), kr_mov_read_default},
    {kr_mov_tag("elst"), kr_mov_read_elst},
    {kr_mov_tag("enda"), kr_mov_read_enda},
    {kr_mov_tag("fiel"), kr_mov_read_fiel},
    {kr_mov_tag("ftyp"), kr_mov_read_ftyp},
    {kr_mov_tag("glbl"), kr_mov_read_glbl},
    {kr_mov_tag("hdlr"), kr_mov_read_hdlr},
    {kr_mov_tag("jp2h"), kr_mov_read_jp2h},
    {kr_mov_tag("mdat"), kr_mov_read_mdat},
    {kr_mov_tag("mdhd"), kr_mov_read_mdhd},
    {kr_mov_tag("mdia"), kr_mov_read_default},
    {kr_mov_tag("minf"), kr_mov_read_default},
    {kr_mov_tag("mfhd"), kr_mov_read_mfhd},
    {kr_mov_tag("moof"), kr_mov_read_moof},
    {kr_mov_tag("moov"), kr_mov_read_moov},
    {kr_mov_tag("mvex"), kr_mov_read_default},
    {kr_mov_tag("mvhd"), kr_mov_read_mvhd},
    {kr_mov_tag("SMI "), kr_mov_read_smi},
    {kr_mov_tag("alac"), kr_mov_read_alac},
    {kr_mov_tag("avcC"), kr_mov_read_glbl},
    {kr_mov_tag("pasp"), kr_mov_read_pasp},
    {kr_mov_tag("clap"), kr_mov_read_clap},
    {kr_mov_tag("sbas"), kr_mov_read_sbas},
    {kr_mov_tag("sidx"), kr_mov_read_sidx},
    {kr_mov_tag("stbl"), kr_mov_read_default},
    {kr_mov_tag("stco"), kr_mov_read_stco},
    {kr_mov_tag("stps"), kr_mov_read_stps},
    {kr_mov_tag("strf"), kr_mov_read_strf},
    {kr_mov_tag("stsc"), kr_mov_read_stsc},
    {kr_mov_tag("stsd"), kr_mov_read_stsd},
    {kr_mov_tag("stss"), kr_mov_read_stss},
    {kr_mov_tag("stsz"), kr_mov_read_stsz},
    {kr_mov_tag("stts"), kr_mov_read_stts},
    {kr_mov_tag("stz2"), kr_mov_read_stsz},
    {kr_mov_tag("sdtp"), kr_mov_read_sdtp},
    {kr_mov_tag("tkhd"), kr_mov_read_tkhd},
    {kr_mov_tag("tfdt"), kr_mov_read_tfdt},
    {kr_mov_tag("tfhd"), kr_mov_read_tfhd},
    {kr_mov_tag("trak"), kr_mov_read_trak},
    {kr_mov_tag("traf"), kr_mov_read_traf},
    {kr_mov_tag("tref"), kr_mov_read_default},
    {kr_mov_tag("tmcd"), kr_mov_read_tmcd},
    {kr_mov_tag("trex"), kr_mov_read_trex},
    {kr_mov_tag("trun"), kr_mov_read_trun},
    {kr_mov_tag("udta"), kr_mov_read_default},
    {kr_mov_tag("wave"), kr_mov_read_wave},
    {kr_mov_tag("esds"), kr_mov_read_esds},
    {kr_mov_tag("dac3"), kr_mov_read_dac3},
    {kr_mov_tag("dec3"), kr_mov_read_dec3},
    {kr_mov_tag("ddts"), kr_mov_read_ddts},
    {kr_mov_tag("wide"), kr_mov_read_wide},
    {kr_mov_tag("wfex"), kr_mov_read_wfex},
    {kr_mov_tag("cmov"), kr_mov_read_cmov},
    {kr_mov_tag("chan"), kr_mov_read_chan},
    {kr_mov_tag("chnl"), kr_mov_read_chnl},
    {kr_mov_tag("dvc1"), kr_mov_read_dvc1},
    {kr_mov_tag("sgpd"), kr_mov_read_sgpd},
    {kr_mov_tag("sbgp"), kr_mov_read_sbgp},
    {kr_mov_tag("hvcC"), kr_mov_read_glbl},
    {kr_mov_tag("vvcC"), kr_mov_read_glbl},
    {kr_mov_tag("uuid"), kr_mov_read_uuid},
    {NXMKTAG_LE('C', 'i', 'n', 0x8e), kr_mov_read_cin8e},
    {kr_mov_tag("free"), kr_mov_read_free},
    {kr_mov_tag("sinf"), kr_mov_read_default},
    {kr_mov_tag("frma"), kr_mov_read_frma},
    {kr_mov_tag("senc"), kr_mov_read_senc},
    {kr_mov_tag("saiz"), kr_mov_read_saiz},
    {kr_mov_tag("saio"), kr_mov_read_saio},
    {kr_mov_tag("pssh"), kr_mov_read_pssh},
    {kr_mov_tag("schm"), kr_mov_read_schm},
    {kr_mov_tag("schi"), kr_mov_read_default},
    {kr_mov_tag("tenc"), kr_mov_read_tenc},
    {kr_mov_tag("dfLa"), kr_mov_read_dfla},
    {kr_mov_tag("st3d"), kr_mov_read_st3d},
    {kr_mov_tag("sv3d"), kr_mov_read_sv3d},
    {kr_mov_tag("vexu"), kr_mov_read_vexu},
    {kr_mov_tag("hfov"), kr_mov_read_hfov},
    {kr_mov_tag("dOps"), kr_mov_read_dops},
    {kr_mov_tag("dmlp"), kr_mov_read_dmlp},
    {kr_mov_tag("SmDm"), kr_mov_read_smdm},
    {kr_mov_tag("CoLL"), kr_mov_read_coll},
    {kr_mov_tag("vpcC"), kr_mov_read_vpcc},
    {kr_mov_tag("mdcv"), kr_mov_read_mdcv},
    {kr_mov_tag("clli"), kr_mov_read_clli},
    {kr_mov_tag("dvcC"), kr_mov_read_dvcc_dvvc},
    {kr_mov_tag("dvvC"), kr_mov_read_dvcc_dvvc},
    {kr_mov_tag("dvwC"), kr_mov_read_dvcc_dvvc},
    {kr_mov_tag("kind"), kr_mov_read_kind},
    {kr_mov_tag("SA3D"), kr_mov_read_sa3d},
    {kr_mov_tag("SAND"), kr_mov_read_sand},
    {kr_mov_tag("iloc"), kr_mov_read_iloc},
    {kr_mov_tag("pitm"), kr_mov_read_pitm},
    {kr_mov_tag("idat"), kr_mov_read_idat},
    {kr_mov_tag("imir"), kr_mov_read_imir},
    {kr_mov_tag("iref"), kr_mov_read_iref},
    {kr_mov_tag("ispe"), kr_mov_read_ispe},
    {kr_mov_tag("irot"), kr_mov_read_irot},
    {kr_mov_tag("iprp"), kr_mov_read_iprp},
    {kr_mov_tag("iinf"), kr_mov_read_iinf},
    {kr_mov_tag("pcmC"), kr_mov_read_pcmc},
    {kr_mov_tag("evcC"), kr_mov_read_glbl},
    {kr_mov_tag("amve"), kr_mov_read_amve},
    {kr_mov_tag("lhvC"), kr_mov_read_lhvc},
    {kr_mov_tag("lvcC"), kr_mov_read_glbl},
    {kr_mov_tag("apvC"), kr_mov_read_glbl},
    {kr_mov_tag("srat"), kr_mov_read_srat},
    {kr_mov_tag("meta"), kr_mov_read_meta},
    {kr_mov_tag("ilst"), kr_mov_read_ilst},
    {kr_mov_tag("----"), kr_mov_read_custom},
    {kr_mov_tag("chpl"), kr_mov_read_chpl},
    {kr_mov_tag("chap"), kr_mov_read_chap},
    {kr_mov_tag("iacb"), kr_mov_read_iacb},
    {0, nullptr},
};

// The reader of a box type, the table's first entry of that type: looked
// up among the table's entries sorted by type (made once), since every box
// of every fragment passes here.
KRMovReadFn box_reader(uint32_t type)
{
    static const std::vector<KRMovBoxReader> sorted = [] {
        std::vector<KRMovBoxReader> v;
        for (int i = 0; mov_default_parse_table[i].type; i++)
            v.push_back(mov_default_parse_table[i]);
        auto by_type = [](const KRMovBoxReader &a, const KRMovBoxReader &b) {
            return a.type < b.type;
        };
        std::stable_sort(v.begin(), v.end(), by_type);
        v.erase(std::unique(v.begin(), v.end(),
                            [](const KRMovBoxReader &a, const KRMovBoxReader &b) {
                                return a.type == b.type;
                            }),
                v.end());
        return v;
    }();
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), type,
                                     [](const KRMovBoxReader &e, uint32_t t) { return e.type < t; });
    return it != sorted.end() && it->type == type ? it->parse : nullptr;
}

const char *fourcc_text(char buf[NX_FOURCC_MAX_STRING_SIZE], uint32_t t)
{
    return nx_fourcc_make_string(buf, t);
}

NXStream *last_stream(KRMovContext *c)
{
    return kr_mov_last_stream(c, nullptr);
}

// Mac OS Roman code points 0x80..0xFF.
constexpr uint16_t mac_to_unicode[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4,
    0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF,
    0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020,
    0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4,
    0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202,
    0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1,
    0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3,
    0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A,
    0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC,
    0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF,
    0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

constexpr int V = NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_DECODING_PARAM;
constexpr int D = NX_OPT_FLAG_DECODING_PARAM;

#define OFFSET(x) static_cast<int>(offsetof(KRMovContext, x))

const NXOption mov_options[] = {
    {"use_absolute_path",
     "allow using absolute path when opening alias, this is a possible security issue",
     OFFSET(use_absolute_path), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, V, nullptr},
    {"seek_streams_individually", "Seek each stream individually to the closest point",
     OFFSET(seek_individually), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, V, nullptr},
    {"ignore_editlist", "Ignore the edit list atom.", OFFSET(ignore_editlist),
     NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, V, nullptr},
    {"advanced_editlist",
     "Modify the NXIndex according to the editlists. Use this option to decode in the order "
     "specified by the edits.",
     OFFSET(advanced_editlist), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, V, nullptr},
    {"ignore_chapters", "", OFFSET(ignore_chapters), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, V,
     nullptr},
    {"use_mfra_for", "use mfra for fragment timestamps", OFFSET(use_mfra_for),
     NX_OPT_TYPE_INT, {.i64 = -1}, -1, 2, V, "use_mfra_for"},
    {"auto", "auto", 0, NX_OPT_TYPE_CONST, {.i64 = -1}, 0, 0, V, "use_mfra_for"},
    {"dts", "dts", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, V, "use_mfra_for"},
    {"pts", "pts", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, V, "use_mfra_for"},
    {"use_tfdt", "use tfdt for fragment timestamps", OFFSET(use_tfdt), NX_OPT_TYPE_BOOL,
     {.i64 = 1}, 0, 1, V, nullptr},
    {"export_all", "Export unrecognized metadata entries", OFFSET(export_all),
     NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, V, nullptr},
    {"export_xmp", "Export full XMP metadata", OFFSET(export_xmp), NX_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, V, nullptr},
    {"decryption_key", "The default media decryption key (hex)", OFFSET(decryption_key),
     NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, D | NX_OPT_FLAG_SECRET, nullptr},
    {"decryption_keys", "The media decryption keys by KID (hex)", OFFSET(decryption_keys),
     NX_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, D | NX_OPT_FLAG_SECRET, nullptr},
    {"enable_drefs", "Enable external track support.", OFFSET(enable_drefs),
     NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, V, nullptr},
    {"max_stts_delta", "treat offsets above this value as invalid", OFFSET(max_stts_delta),
     NX_OPT_TYPE_INT, {.i64 = UINT_MAX - 48000 * 10}, 0, UINT_MAX, D, nullptr},
    {"interleaved_read", "Interleave packets from multiple tracks at demuxer level",
     OFFSET(interleaved_read), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET

const NXClass mov_class = {
    .class_name = "mov,mp4,m4a,3gp,3g2,mj2",
    .item_name = nx_default_item_name,
    .option = mov_options,
    .version = LIBNXUTIL_VERSION_INT,
};

} // namespace

const NXInputFormat kr_mov_demuxer = {
    .name = "mov,mp4,m4a,3gp,3g2,mj2",
    .long_name = "QuickTime / MOV",
    .flags = NXFMT_SHOW_IDS | NXFMT_NO_BYTE_SEEK | NXFMT_SEEK_TO_PTS,
    .extensions = "mov,mp4,m4a,3gp,3g2,mj2,psp,m4b,ism,ismv,isma,f4v,avif,heic,heif",
    .codec_tag = nullptr,
    .priv_class = &mov_class,
    .mime_type = nullptr,
    .raw_codec_id = NX_CODEC_ID_NONE,
    .priv_data_size = sizeof(KRMovContext),
    .flags_internal = KR_FMT_FLAG_INIT_CLEANUP,
    .read_probe = kr_mov_probe,
    .read_header = kr_mov_read_header,
    .read_packet = kr_mov_read_packet,
    .read_close = kr_mov_read_close,
    .read_seek = kr_mov_read_seek,
    .read_timestamp = nullptr,
    .read_play_state = nullptr,
    .read_command = nullptr,
    .read_seek2 = nullptr,
    .get_device_list = nullptr,
    .read_stream_done = kr_mov_read_stream_done,
};

NXStream *kr_mov_last_stream(KRMovContext *c, KRMovTrack **sc)
{
    NXFormatContext *fc = c->fc;
    if (sc)
        *sc = nullptr;
    if (!fc || fc->nb_streams < 1)
        return nullptr;
    NXStream *st = fc->streams[fc->nb_streams - 1];
    if (sc) {
        *sc = static_cast<KRMovTrack *>(st->priv_data);
        if (!*sc)
            return nullptr;
    }
    return st;
}

namespace {

// Keeps the first box of a track (or of the movie) whose size is 0, too
// small for its header or beyond its parent's end: the box then covers
// what follows it, or breaks off, and the boxes after it are lost.
void note_box_damage(KRMovContext *c, uint32_t type, uint32_t parent, int64_t size)
{
    char *note = c->trak_index >= 0 ? c->box_damage : c->movie_box_damage;
    const size_t len = c->trak_index >= 0 ? sizeof(c->box_damage) : sizeof(c->movie_box_damage);
    if (note[0])
        return;
    char tb[NX_FOURCC_MAX_STRING_SIZE], pbuf[NX_FOURCC_MAX_STRING_SIZE];
    if (size == 0 || size >= 8)
        snprintf(note, len, "its '%s' box has size %" PRId64 ", %s its parent '%s'",
                 fourcc_text(tb, type), size, size ? "larger than what is left of" : "inside",
                 fourcc_text(pbuf, parent));
    else
        snprintf(note, len, "its '%s' box has size %" PRId64 ", less than its header",
                 fourcc_text(tb, type), size);
}

// The first sample table a track with chunks cannot do without that is
// missing or empty.
const char *missing_table(const KRMovTrack *sc)
{
    if (!sc->chunk_count)
        return "'stco' (chunk offsets)";
    if (!sc->stts_count)
        return "'stts' (sample times)";
    if (!sc->stsc_count)
        return "'stsc' (samples per chunk)";
    if (!sc->sample_size && (!sc->sample_count || !sc->sample_sizes))
        return "'stsz' (sample sizes)";
    return "its sample tables";
}

// How a track is named in the log: its number and media type.
int track_number(const NXStream *st, const char **type)
{
    *type = nx_get_media_type_string(st->codecpar->codec_type);
    if (!*type || st->codecpar->codec_type == NXMEDIA_TYPE_DATA)
        *type = "of unknown type";
    return st->id > 0 ? st->id : st->index + 1;
}

// Names a track the file declares but that cannot be read: the loss is
// its stream's, or the file's when the stream is to be removed.
void track_lost(KRMovContext *c, NXStream *st, const char *why, bool removed = false)
{
    const char *type;
    const int number = track_number(st, &type);
    if (auto *sc = static_cast<KRMovTrack *>(st->priv_data))
        sc->lost = 1;
    kr_format_track_lost(c->fc, removed ? -1 : st->index, (uint64_t)number, type, why);
}

// Takes a stream that goes out of every group that lists it (an IAMF
// track's groups are made while its boxes are read, before it can be
// found unreadable). A group left without streams describes nothing and
// goes too, and so does one whose parameters count its streams by place.
void leave_stream_groups(NXFormatContext *fc, const NXStream *st)
{
    unsigned kept = 0;
    for (unsigned i = 0; i < fc->nb_stream_groups; i++) {
        NXStreamGroup *stg = fc->stream_groups[i];
        NXStream **end = std::remove(stg->streams, stg->streams + stg->nb_streams, st);
        const auto left = static_cast<unsigned>(end - stg->streams);
        const bool by_place = stg->type == NX_STREAM_GROUP_PARAMS_TILE_GRID ||
                              stg->type == NX_STREAM_GROUP_PARAMS_LCEVC;
        const bool gone = left < stg->nb_streams && (!left || by_place);
        stg->nb_streams = left;
        if (gone) {
            kr_format_free_stream_group(&fc->stream_groups[i]);
            continue;
        }
        stg->index = kept;
        fc->stream_groups[kept++] = stg;
    }
    fc->nb_stream_groups = kept;
}

// Names a track that cannot be read and removes its streams (its own, and
// those made for it after it, one per substream of an IAMF track), so that
// it takes nothing else with it. When a stream of another track follows
// (a 'trak' nested in this one), every stream stays: this track is named
// and left unread. A track whose loss costs no sample (`harmless`) is
// named in a warning only.
int drop_track(KRMovContext *c, NXStream *st, const char *why, bool harmless = false)
{
    NXFormatContext *fc = c->fc;
    const unsigned index = st->index;
    bool last = index < fc->nb_streams && fc->streams[index] == st;
    for (unsigned i = index + 1; last && i < fc->nb_streams; i++)
        last = fc->streams[i]->priv_data == st->priv_data;
    if (harmless) {
        const char *type;
        const int number = track_number(st, &type);
        nx_log(fc, NX_LOG_WARNING, "Track %d (%s) lists no sample, and %s; it is left out.\n",
               number, type, why);
        if (auto *sc = static_cast<KRMovTrack *>(st->priv_data))
            sc->lost = 1;
    } else {
        track_lost(c, st, why, last);
    }
    if (!last)
        return 0;
    while (fc->nb_streams > index)
        kr_mov_remove_stream(fc, fc->nb_streams - 1);
    return 0;
}

// Top-level boxes a fragmented file may hold between fragments that carry
// no samples' description: skipping one loses no fragment.
bool fragment_neutral(uint32_t type)
{
    return type == kr_mov_tag("mdat") || type == kr_mov_tag("free") ||
           type == kr_mov_tag("skip") || type == kr_mov_tag("styp") ||
           type == kr_mov_tag("sidx") || type == kr_mov_tag("prft") ||
           type == kr_mov_tag("emsg");
}

// Says that the box at header_pos, whose size is damaged, ends where the
// box of type `covered` at `at`, which it seemed to hold, starts.
void say_box_covers(KRMovContext *c, uint32_t type, int64_t header_pos, uint32_t covered,
                    int64_t at)
{
    char tb[NX_FOURCC_MAX_STRING_SIZE], nb[NX_FOURCC_MAX_STRING_SIZE];
    nx_log(c->fc, NX_LOG_WARNING,
           "The '%s' box at 0x%" PRIx64 " has a damaged size that covers the '%s' box at 0x%" PRIx64
           ": that box is read as the next one, nothing is skipped.\n",
           fourcc_text(tb, type), header_pos, fourcc_text(nb, covered), at);
}

// A top-level moof whose size cannot be right, read from its payload: it
// ends where its boxes stop, at its mdat or the next moof, as when its size
// covered them. Returns its size from header_pos, or 0 when its boxes do
// not say (an input read forward only that ends among them sets *input_end
// to its end).
int64_t moof_ends_at_its_boxes(KRMovContext *c, NXIOContext *pb, int64_t header_pos,
                               uint32_t type, int64_t file_size, int64_t *input_end = nullptr)
{
    if (type != kr_mov_tag("moof"))
        return 0;
    uint32_t covered = 0;
    const int64_t at = kr_mov_moof_boxes_end(c, pb, file_size, &covered, input_end);
    if (at <= header_pos)
        return 0;
    say_box_covers(c, type, header_pos, covered, at);
    return at - header_pos;
}

// A top-level box of a fragmented file whose size cannot be right (0, below
// its header, or past the end of the file) while a movie fragment follows
// it: the box is taken to end there, so that reading goes on with that
// fragment instead of ending the file. Returns the box's size from
// header_pos, or 0 to keep the size read.
int64_t resync_top_level_box(KRMovContext *c, NXIOContext *pb, int64_t header_pos, uint32_t type,
                             int64_t size, int64_t file_size)
{
    if (!c->found_moov || !c->trex_data || header_pos < 0 || header_pos >= file_size)
        return 0;
    if (size >= 8 && size <= file_size - header_pos)
        return 0;
    if (const int64_t boxes = moof_ends_at_its_boxes(c, pb, header_pos, type, file_size))
        return boxes;
    const int64_t next = kr_mov_find_next_moof(c, pb, header_pos + 8, file_size);
    if (next <= header_pos)
        return 0;
    kr_mov_box_ends_at_fragment(c, header_pos, type, size, next);
    return next - header_pos;
}

// A box of moov, before any track and any movie header, whose type differs
// from "mvhd" in one byte while its size and version byte are those of a
// movie header: the header with a damaged type, read as such (the movie's
// time scale, which edit lists need, is in it). The read position is kept.
bool damaged_mvhd(KRMovContext *c, NXIOContext *pb, KRMovBox a, int64_t header_pos)
{
    if (c->time_scale || (c->fc && c->fc->nb_streams) || (a.size != 100 && a.size != 112))
        return false;
    const uint32_t mvhd = kr_mov_tag("mvhd");
    int differ = 0;
    for (int i = 0; i < 4; i++)
        differ += ((a.type >> (8 * i)) & 0xff) != ((mvhd >> (8 * i)) & 0xff);
    if (differ != 1)
        return false;
    const int version = nxio_r8(pb);
    nxio_seek(pb, -1, SEEK_CUR);
    if (version != (a.size == 112 ? 1 : 0))
        return false;
    char tb[NX_FOURCC_MAX_STRING_SIZE];
    nx_log(c->fc, NX_LOG_WARNING,
           "The box at 0x%" PRIx64 " (type '%s') has the size and version of a movie header "
           "('mvhd') and no other is present: it is read as one, its type damaged.\n",
           header_pos, fourcc_text(tb, a.type));
    return true;
}

// After a box of the top level or of moov was read: a trak or mdat met
// inside it. When that box's size is damaged (0, or past its parent), or
// the one met runs past the end of the box that held it, the box met is a
// sibling: its position is returned and the walk goes on there. Otherwise
// it is lost with the error of old, and 0 is returned.
int64_t resume_at_nested_box(KRMovContext *c, NXIOContext *pb, KRMovBox a, int64_t header_pos,
                             int64_t start_pos, bool size_damaged)
{
    const int64_t at = c->nested_box_at;
    const uint32_t type = c->nested_box_type;
    const int64_t size = c->nested_box_size;
    c->nested_box_at = 0;
    if (at <= start_pos || at - start_pos >= a.size) {
        nx_log(c->fc, NX_LOG_ERROR, "Broken file, trak/mdat not at top-level\n");
        return 0;
    }
    const bool runs_past = size >= 8 && size > a.size - (at - start_pos);
    if ((!size_damaged && !runs_past) || nxio_seek(pb, at, SEEK_SET) != at) {
        nx_log(c->fc, NX_LOG_ERROR, "Broken file, trak/mdat not at top-level\n");
        return 0;
    }
    say_box_covers(c, a.type, header_pos, type, at);
    return at;
}

// Where the first box of a type lies among the boxes from `start` to
// `end`: -1 when none does, or a size that cannot be right hides the rest.
// The read position is kept.
int64_t box_among(NXIOContext *pb, int64_t start, int64_t end, uint32_t wanted)
{
    const int64_t back = nxio_tell(pb);
    int64_t found = -1;
    int64_t at = start;
    while (at <= end - 8 && nxio_seek(pb, at, SEEK_SET) == at) {
        uint64_t size = nxio_rb32(pb);
        const uint32_t type = nxio_rl32(pb);
        if (nxio_feof(pb))
            break;
        if (type == wanted) {
            found = at;
            break;
        }
        if (size == 1)
            size = nxio_rb64(pb);
        // A size that cannot be right hides where the boxes stop.
        if (size < 8 || size > static_cast<uint64_t>(end - at))
            break;
        at += static_cast<int64_t>(size);
    }
    nxio_seek(pb, back, SEEK_SET);
    return found;
}

// Where the boxes of a moov box whose payload runs from `start` to `end`
// stop: at an mdat box among them (the moov's size is damaged and covers
// the media data after it), else at `end`. The read position is kept.
int64_t moov_boxes_end(NXIOContext *pb, int64_t start, int64_t end)
{
    const int64_t mdat = box_among(pb, start, end, kr_mov_tag("mdat"));
    return mdat >= 0 ? mdat : end;
}

// Whether the movie declares fragments: a 'trex' read already, or an
// 'mvex' box ahead among the boxes of the moov being read, on an input
// that can look. The read position is kept.
bool movie_declares_fragments(KRMovContext *c, NXIOContext *pb)
{
    if (c->trex_data)
        return true;
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL))
        return false;
    const int64_t here = nxio_tell(pb);
    for (int i = 0; i < c->nb_header_boxes; i++) {
        const KRMovHeaderBox *b = &c->header_boxes[i];
        if (b->type != kr_mov_tag("moov") || here <= b->start || here > b->end)
            continue;
        if (nxio_seek(pb, b->start, SEEK_SET) != b->start)
            break;
        const int64_t payload = b->start + (nxio_rb32(pb) == 1 ? 16 : 8);
        nxio_seek(pb, here, SEEK_SET);
        return box_among(pb, payload, b->end, kr_mov_tag("mvex")) >= 0;
    }
    return false;
}

// A track whose tables list no sample, in a movie that declares no
// fragments, loses nothing with its description: an entry typed 'free'
// there holds the place of one. (Fragments that name it all the same are
// named lost where they are read.)
bool lists_no_sample(KRMovContext *c, NXIOContext *pb, const KRMovTrack *sc)
{
    return sc->stsd_count && !sc->chunk_count && !sc->sample_count && !sc->stts_count &&
           !c->box_damage[0] && !movie_declares_fragments(c, pb);
}

// Notes a top-level box that the walk reads as the file's header (ftyp,
// moov): a chunk starting inside it holds no media data. A box whose size
// cannot be right, or a moov that cannot be looked through first, is
// noted open. Null for other boxes, or no room left.
KRMovHeaderBox *note_header_box(KRMovContext *c, NXIOContext *pb, uint32_t type, int64_t start,
                                int64_t payload, int64_t end, bool open)
{
    if (type != kr_mov_tag("ftyp") && type != kr_mov_tag("moov"))
        return nullptr;
    if (type == kr_mov_tag("moov")) {
        if (pb->seekable & NXIO_SEEKABLE_NORMAL)
            end = moov_boxes_end(pb, payload, end);
        else
            open = true;
    }
    KRMovHeaderBox *b = c->header_boxes;
    // A walk read again from the start meets the same boxes.
    while (b < c->header_boxes + c->nb_header_boxes && b->start != start)
        b++;
    if (b == c->header_boxes + std::size(c->header_boxes))
        return nullptr;
    if (b == c->header_boxes + c->nb_header_boxes)
        c->nb_header_boxes++;
    *b = {start, end, type, open};
    return b;
}

// What the demuxer keeps by stream index, once the stream at `index` is
// gone: those of the streams after it move down one.
void renumber_after_removal(KRMovContext *c, int index)
{
    KRMovFragmentIndex *fi = &c->frag_index;
    for (int i = 0; i < fi->nb_info; i++)
        if (fi->info[i].stream_index > index)
            fi->info[i].stream_index--;
    if (c->pending_loss.moof && c->pending_loss.stream > index)
        c->pending_loss.stream--;
    else if (c->pending_loss.moof && c->pending_loss.stream == index)
        c->pending_loss.stream = -1;
    // The track ids' list is made again from the streams as they now are.
    nx_freep(&c->stream_ids);
    c->nb_stream_ids = 0;
    c->stream_ids_count = 0;
}

// A followed file's random-access box, which ends at `end`: true once its
// last byte has come (the file is finished and is read from here on as a
// file of its size, the read position at its end), false when the file
// stopped growing first (the box is then cut).
bool mfra_came_whole(KRMovContext *c, NXIOContext *pb, int64_t end)
{
    if (!kr_mov_followed(c) || end < 1)
        return true;
    // A read of its last byte waits for it, up to -rw_timeout.
    if (nxio_seek(pb, end - 1, SEEK_SET) == end - 1) {
        nxio_r8(pb);
        if (!pb->eof_reached) {
            kr_mov_stop_following(c, pb);
            return true;
        }
    }
    kr_mov_input_ended(c, pb);
    return false;
}

} // namespace

void kr_mov_remove_stream(NXFormatContext *s, unsigned index)
{
    NXStream *st = s->streams[index];
    leave_stream_groups(s, st);
    // A loss kept for the stream is the file's once it goes.
    KRFormatContextInternal *fci = kr_fci(s);
    const int number = static_cast<int>(index) + 1;
    if (fci->damage_stream == number)
        fci->damage_stream = 0;
    else if (fci->damage_stream > number)
        fci->damage_stream--;
    kr_mov_chunk_owner_removed(static_cast<KRMovContext *>(s->priv_data), static_cast<int>(index));
    kr_mov_free_stream_context(s, st);
    kr_format_free_stream(&st);
    for (unsigned i = index; i + 1 < s->nb_streams; i++) {
        NXStream *next = s->streams[i + 1];
        s->streams[i] = next;
        next->index = static_cast<int>(i);
        // A picture read before the removal (a cover, a video chapter
        // track's first frame) is given as a packet of its stream.
        if (next->attached_pic.stream_index == static_cast<int>(i) + 1)
            next->attached_pic.stream_index = static_cast<int>(i);
        // Streams that share a track (an IAMF track's) name the first.
        if (auto *t = kr_mov_track(next); t && t->stream_index == static_cast<int>(i) + 1)
            t->stream_index = static_cast<int>(i);
    }
    s->nb_streams--;
    renumber_after_removal(static_cast<KRMovContext *>(s->priv_data), static_cast<int>(index));
}

void kr_mov_box_ends_at_fragment(KRMovContext *c, int64_t header_pos, uint32_t type,
                                 int64_t size, int64_t next)
{
    char tb[NX_FOURCC_MAX_STRING_SIZE];
    const char *what = size == 0 ? "size 0" : size < 8 ? "a size below its header"
                                                        : "a size past the end of the file";
    if (fragment_neutral(type)) {
        nx_log(c->fc, NX_LOG_WARNING,
               "The '%s' box at 0x%" PRIx64 " has %s: it is read up to the next fragment "
               "('moof') at 0x%" PRIx64 ".\n",
               fourcc_text(tb, type), header_pos, what, next);
    } else {
        nx_log(c->fc, NX_LOG_WARNING,
               "The box at 0x%" PRIx64 " (type '%s') has %s: the bytes up to the next fragment "
               "('moof') at 0x%" PRIx64 " are skipped.\n",
               header_pos, fourcc_text(tb, type), what, next);
        kr_format_damage_lost(c->fc, -1,
                              "the box at 0x%" PRIx64 " (type '%s') has %s, and the fragment "
                              "it held is lost up to the next one at 0x%" PRIx64,
                              header_pos, fourcc_text(tb, type), what, next);
    }
}

bool kr_mov_samples_elsewhere(const KRMovTrack *sc)
{
    return static_cast<unsigned>(sc->dref_id - 1) < sc->drefs_count &&
           sc->drefs[sc->dref_id - 1].path;
}

int64_t kr_mov_file_size(KRMovContext *c, NXIOContext *pb, uint64_t reach)
{
    if (c->known_file_size <= 0 || reach > static_cast<uint64_t>(c->known_file_size))
        c->known_file_size = nxio_size(pb);
    return c->known_file_size;
}

const KRMovHeaderBox *kr_mov_header_box_at(KRMovContext *c, int64_t offset)
{
    for (int i = 0; i < c->nb_header_boxes; i++) {
        const KRMovHeaderBox *b = &c->header_boxes[i];
        // A box of damaged size covers what the walk has read so far.
        const int64_t end =
            b->open && c->fc && c->fc->pb ? std::min(b->end, nxio_tell(c->fc->pb)) : b->end;
        if (offset >= b->start && offset < end)
            return b;
    }
    return nullptr;
}

int kr_mov_read_default(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (c->atom_depth > 10) {
        nx_log(c->fc, NX_LOG_ERROR, "Atoms too deeply nested\n");
        return NXERROR_INVALIDDATA;
    }
    c->atom_depth++;

    if (atom.size < 0)
        atom.size = INT64_MAX;
    int64_t total_size = 0;
    if (atom.size >= 8) {
        const bool root = atom.type == kr_mov_tag("root");
        const bool not_top = !root && atom.type != kr_mov_tag("moov");
        const bool user_data = atom.type == kr_mov_tag("udta") || atom.type == kr_mov_tag("ilst");
        // A file followed as it is written has no final size to check
        // top-level sizes against.
        const bool followed = root && kr_mov_followed(c);
        // The file's size, against which top-level sizes are checked.
        const int64_t file_size =
            root && (pb->seekable & NXIO_SEEKABLE_NORMAL) && !followed ? nxio_size(pb) : -1;
        const int64_t payload_start = nxio_tell(pb);

        while (total_size <= atom.size - 8) {
            const int64_t header_pos = nxio_tell(pb);
            // The input ended before this box: the box before it, whose end
            // was not reached, is judged against where it ended.
            if (root && pb->eof_reached && kr_mov_input_ended(c, pb))
                break;
            if (root) {
                c->root_box_at = header_pos;
                c->root_box_end = header_pos + 8;
            }
            // A followed file's fragments are waited for; any other file
            // followed is read up to its size now, its movie header saying
            // what it holds (or it has none yet).
            if (followed && !(c->found_moov && c->trex_data) && header_pos >= nxio_size(pb))
                break;
            KRMovBox a = {0, 0};
            a.size = nxio_rb32(pb);
            a.type = nxio_rl32(pb);
            // An input of no size yet that ended here: between two boxes, or
            // cut in this one's header.
            if (root && pb->eof_reached && kr_mov_input_ended(c, pb))
                break;
            if (nxio_feof(pb)) {
                // Some bytes of a header, then the end: the file is cut.
                if (file_size > 0 && header_pos < file_size && !c->cut_box_at)
                    c->cut_box_at = header_pos + 1;
                break;
            }
            const NXFormatContext *fc = c->fc;
            // An input read forward only has no second walk: an index
            // typed 'free' is noted on the first, to be named.
            const bool lost_moov_noted = root && !c->lost_moov_at && !(pb->seekable & NXIO_SEEKABLE_NORMAL) &&
                                         a.size >= 16 &&
                                         (a.type == kr_mov_tag("free") || a.type == kr_mov_tag("skip"));
            if (((a.type == kr_mov_tag("free") && c->moov_retry) || a.type == kr_mov_tag("hoov") || lost_moov_noted) &&
                a.size >= 8 && fc && fc->strict_std_compliance < NX_COMPLIANCE_STRICT) {
                nxio_skip(pb, 4);
                const uint32_t inner = nxio_rl32(pb);
                if (nxio_feof(pb))
                    break;
                nxio_seek(pb, -8, SEEK_CUR);
                if (lost_moov_noted && a.type != kr_mov_tag("hoov")) {
                    if (inner == kr_mov_tag("mvhd") || inner == kr_mov_tag("cmov")) {
                        c->lost_moov_at = header_pos;
                        c->lost_moov_type = a.type;
                        c->lost_moov_after_media = c->found_mdat;
                    }
                } else if (inner == kr_mov_tag("mvhd") || inner == kr_mov_tag("cmov")) {
                    nx_log(c->fc, NX_LOG_ERROR, "Detected moov in a free or hoov atom.\n");
                    a.type = kr_mov_tag("moov");
                }
            }
            if (not_top && (a.type == kr_mov_tag("trak") || a.type == kr_mov_tag("mdat"))) {
                // The walk of the top level decides what this means (the
                // error, or a damaged size of the box that held it).
                c->nested_box_at = header_pos;
                c->nested_box_type = a.type;
                c->nested_box_size = a.size;
                nxio_skip(pb, -8);
                c->atom_depth--;
                return 0;
            }
            if (atom.type == kr_mov_tag("moov") && a.type == kr_mov_tag("mdat") &&
                !c->mdat_in_moov_at)
                c->mdat_in_moov_at = header_pos;
            total_size += 8;
            if (a.size == 1 && total_size + 8 <= atom.size) {
                // No file reaches 2^63 bytes: a larger size is as far past
                // the end as the largest, and stays so with its header added
                // back. One below the header wraps to a negative size.
                const uint64_t large = std::min<uint64_t>(nxio_rb64(pb), INT64_MAX);
                a.size = static_cast<int64_t>(large - 8);
                total_size += 8;
            }
            // A size that runs to the end of a fragmented file, or that
            // cannot be right, on an input whose end is not known yet: the
            // box is judged as on a file of the same bytes.
            int64_t judged_size = file_size;
            if (root && file_size < 0 && c->found_moov && c->trex_data &&
                (a.size == 0 || (a.size > 1 && a.size < 8))) {
                if (followed) {
                    const int ret = kr_mov_await_end(c, pb);
                    if (ret < 0) {
                        c->atom_depth--;
                        return ret;
                    }
                    judged_size = nxio_size(pb);
                } else if (!(pb->seekable & NXIO_SEEKABLE_NORMAL)) {
                    int64_t input_end = -1, boxes = 0;
                    if (a.size == 0 && a.type == kr_mov_tag("mdat")) {
                        // An mdat's samples come first; a fragment after
                        // them is looked for once they are read.
                        c->open_mdat_at = header_pos;
                    } else if ((boxes = moof_ends_at_its_boxes(c, pb, header_pos, a.type, -1,
                                                               &input_end)) > 0) {
                        // A moof ends where its boxes do, looked through
                        // as they come.
                        a.size = boxes - (nxio_tell(pb) - header_pos - 8);
                    } else if (input_end > 0) {
                        // The input ends among them: it is judged as a
                        // file of its bytes.
                        judged_size = input_end;
                    } else {
                        bool at_index;
                        const int64_t next = kr_mov_read_up_to_next_moof(pb, &at_index);
                        if (next < 0) {
                            kr_mov_input_ended(c, pb);
                            break;
                        }
                        // No fragment after it: it runs to the end of the
                        // fragments, as from disk, and the index after
                        // them is read.
                        if (!at_index)
                            kr_mov_box_ends_at_fragment(c, header_pos, a.type, a.size, next);
                        total_size += next - header_pos - 8;
                        continue;
                    }
                }
            }
            if (judged_size > 0) {
                const int64_t ext = nxio_tell(pb) - header_pos - 8;
                const int64_t resync =
                    resync_top_level_box(c, pb, header_pos, a.type, a.size ? a.size + ext : 0,
                                         judged_size);
                if (resync > 0)
                    a.size = resync - ext;
                else if (a.size >= 8 && a.size + ext > judged_size - header_pos && !c->cut_box_at)
                    c->cut_box_at = header_pos + 1;
            }
            if (root)
                c->root_box_end = a.size >= 8 ? nx_sat_add64(nxio_tell(pb) - 8, a.size) : -1;
            // Every box passes here: its names are written only for a line
            // that is kept.
            if (nx_log_wanted(c->fc, NX_LOG_TRACE)) {
                char tb[NX_FOURCC_MAX_STRING_SIZE], pbuf[NX_FOURCC_MAX_STRING_SIZE];
                nx_log(c->fc, NX_LOG_TRACE, "type:'%s' parent:'%s' sz: %" PRId64 " %" PRId64
                       " %" PRId64 "\n", fourcc_text(tb, a.type), fourcc_text(pbuf, atom.type),
                       a.size, total_size, atom.size);
            }
            const bool overruns = a.size >= 8 && a.size - 8 > atom.size - total_size;
            // A size that cannot be right, or runs past the parent: a track
            // box held inside is then a sibling, not a child.
            const bool size_damaged = a.size < 8 || overruns;
            if (!root && size_damaged)
                note_box_damage(c, a.type, atom.type, a.size);
            if (root && atom.size != INT64_MAX && overruns)
                c->root_overrun = 1;
            if (a.size == 0)
                a.size = atom.size - total_size + 8;
            if (a.size < 0)
                break;
            a.size -= 8;
            if (a.size < 0)
                break;
            a.size = std::min(a.size, atom.size - total_size);

            KRMovReadFn parse = box_reader(a.type);
            if (atom.type == kr_mov_tag("moov") &&
                (!parse || a.type == kr_mov_tag("free") || a.type == kr_mov_tag("skip")))
                kr_mov_note_lost_trak(c, pb, header_pos, a.type, a.size);

            if (!parse && atom.type == kr_mov_tag("moov") && damaged_mvhd(c, pb, a, header_pos))
                parse = kr_mov_read_mvhd;
            if (!parse && user_data)
                parse = kr_mov_read_udta_string;
            if (!parse && c->found_hdlr_mdta && atom.type == kr_mov_tag("meta") &&
                a.type == kr_mov_tag("keys") && c->meta_keys_count == 0)
                parse = kr_mov_read_keys;

            if (!parse) {
                // A box of no meaning in a fragment, where a damaged type may
                // hide what it held ('free' boxes tell it themselves).
                if (atom.type == kr_mov_tag("moof") || atom.type == kr_mov_tag("traf") ||
                    (root && c->trex_data))
                    kr_mov_witness_unknown_box(c, pb, atom.type, header_pos, a.type, a.size);
                int64_t left = a.size;
                // An index that comes after the fragments it lists.
                if (root && a.type == kr_mov_tag("mfra") && !c->have_read_mfra_size &&
                    c->trex_data && (followed || !(pb->seekable & NXIO_SEEKABLE_NORMAL))) {
                    const int64_t at = nxio_tell(pb);
                    if (kr_mov_read_mfra_in_stream(c, pb, header_pos, a.size) < 0)
                        nx_log(c->fc, NX_LOG_VERBOSE, "the mfra box is damaged\n");
                    left -= nxio_tell(pb) - at;
                }
                nxio_skip(pb, left);
                // The random-access box closes a fragmented file: a followed
                // one has nothing to wait for once the box has all come,
                // which is waited for as for any other.
                if (followed && a.type == kr_mov_tag("mfra") &&
                    !mfra_came_whole(c, pb, c->root_box_end))
                    break;
            } else {
                const int64_t start_pos = nxio_tell(pb);
                KRMovHeaderBox *header =
                    root ? note_header_box(c, pb, a.type, header_pos, start_pos,
                                           nx_sat_add64(start_pos, a.size), size_damaged)
                         : nullptr;
                const int err = parse(c, pb, a);
                if (err < 0) {
                    // A box that an input of no size yet cuts: what it
                    // lacks is no error of its own, and the walk ends there
                    // as a file's ends at its size.
                    if (root && kr_mov_input_ended(c, pb) &&
                        (err == NXERROR_EOF || c->cut_box_at == header_pos + 1))
                        break;
                    c->atom_depth--;
                    return err;
                }
                if (header) {
                    // Read through: what it holds is known, up to an mdat
                    // met inside it on an input that could not look first.
                    header->open = 0;
                    if (c->mdat_in_moov_at > header->start)
                        header->end = std::min(header->end, c->mdat_in_moov_at);
                }
                if (!not_top && c->nested_box_at) {
                    // No moof holds media data: one that seems to has a
                    // damaged size, past the end of a file read forward
                    // only, say.
                    const bool moof_over_mdat = root && a.type == kr_mov_tag("moof") &&
                                                c->nested_box_type == kr_mov_tag("mdat");
                    const int64_t at = resume_at_nested_box(c, pb, a, header_pos, start_pos,
                                                          size_damaged || moof_over_mdat);
                    if (at > start_pos) {
                        if (header)
                            header->end = at;
                        total_size = at - payload_start;
                        continue;
                    }
                }
                if (c->found_moov && c->found_mdat &&
                    (a.size <= INT64_MAX - start_pos ||
                     (c->open_mdat_at && c->open_mdat_at == header_pos))) {
                    const int64_t end =
                        a.size <= INT64_MAX - start_pos ? start_pos + a.size : INT64_MAX;
                    const bool unseekable = !(pb->seekable & NXIO_SEEKABLE_NORMAL);
                    const bool ignidx = fc && (fc->flags & NXFMT_FLAG_IGNIDX);
                    // A followed file's fragments are read one by one, as
                    // they come.
                    if (unseekable || ignidx || c->frag_index.complete ||
                        (followed && c->trex_data)) {
                        c->next_root_atom = end;
                        c->atom_depth--;
                        return 0;
                    }
                    // The file's size is asked once, not a system call a
                    // box, but for a followed file, which grows.
                    const bool file = fc && pb == fc->pb && !kr_mov_followed(c);
                    const int64_t size = file_size >= 0 ? file_size
                                         : file         ? kr_mov_file_size(c, pb, end)
                                                        : nxio_size(pb);
                    if (end == size) {
                        c->atom_depth--;
                        return 0;
                    }
                }
                const int64_t left = a.size - nxio_tell(pb) + start_pos;
                if (left > 0) {
                    nxio_skip(pb, left);
                } else if (left < 0) {
                    char tb2[NX_FOURCC_MAX_STRING_SIZE];
                    nx_log(c->fc, NX_LOG_WARNING, "overread end of atom '%s' by %" PRId64
                           " bytes\n", fourcc_text(tb2, a.type), -left);
                    nxio_seek(pb, left, SEEK_CUR);
                }
            }
            total_size += a.size;
        }
        // Fewer bytes left than a header: the file is cut in one.
        if (file_size > 0 && total_size < atom.size && atom.size == file_size - payload_start &&
            !c->cut_box_at)
            c->cut_box_at = payload_start + total_size + 1;
    }

    if (total_size < atom.size && atom.size < 0x7ffff)
        nxio_skip(pb, atom.size - total_size);

    c->atom_depth--;
    return 0;
}

int kr_mov_read_moov(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    if (c->found_moov) {
        nx_log(c->fc, NX_LOG_WARNING, "Found duplicated MOOV Atom. Skipped it\n");
        nxio_skip(pb, atom.size);
        return 0;
    }
    const int ret = kr_mov_read_default(c, pb, atom);
    if (ret < 0)
        return ret;
    c->found_moov = 1;
    return 0;
}

int kr_mov_read_trak(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = nx_format_new_stream(c->fc, nullptr);
    if (!st)
        return NXERROR(ENOMEM);
    st->id = -1;
    auto *sc = static_cast<KRMovTrack *>(nx_mallocz(sizeof(KRMovTrack)));
    if (!sc)
        return NXERROR(ENOMEM);
    st->priv_data = sc;
    st->codecpar->codec_type = NXMEDIA_TYPE_DATA;
    sc->sample_entry_filter = -1;
    sc->stream_index = st->index;
    sc->refcount = 1;
    sc->tref_flags = 0;
    sc->tref_id = -1;
    sc->last_stsd_index = 0;
    c->trak_index = st->index;
    c->box_damage[0] = 0;

    const int ret = kr_mov_read_default(c, pb, atom);
    if (ret < 0)
        return ret;
    c->trak_index = -1;

    // A fragmented file's empty tables.
    if (!sc->chunk_count && !sc->stts_count && sc->stsc_count) {
        sc->stsc_count = 0;
        nx_freep(&sc->stsc_data);
    }

    const int check = kr_mov_sanity_checks(c->fc, sc, st->index);
    // Tables that contradict each other because a damaged box size hid
    // some of them: the track is lost, not the file.
    if (check && c->box_damage[0]) {
        track_lost(c, st, c->box_damage);
        return 0;
    }
    if (check == 1) {
        char why[160];
        snprintf(why, sizeof(why), "%s is missing or empty", missing_table(sc));
        track_lost(c, st, why);
        return 0;
    }
    if (check)
        return NXERROR_INVALIDDATA;

    // Without a sample description nothing can read the samples (those it
    // lists, or its fragments'): the track is named and gets no stream. An
    // entry typed 'free' is one lost.
    if (!sc->stsd_count || sc->format == kr_mov_tag("free")) {
        if (lists_no_sample(c, pb, sc))
            return drop_track(c, st, "its sample description is typed 'free'", true);
        return drop_track(c, st,
                          c->box_damage[0] ? c->box_damage
                                           : "'stsd' (sample descriptions) is missing or empty");
    }
    // An 'mp4a' entry names its codec and configuration in its 'esds'; one
    // without it is taken for AAC with none, which nothing decodes and no
    // muxer writes: kept, it would fail the output that carries the others.
    if (sc->format == kr_mov_tag("mp4a") && st->codecpar->codec_id == NX_CODEC_ID_AAC &&
        !st->codecpar->extradata)
        return drop_track(c, st,
                          "'esds' (the codec configuration) is missing from its 'mp4a' description");
    if (sc->time_scale <= 0 && st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO) {
        char why[192];
        if (!kr_mov_recover_time_scale(c, st, sc, why, sizeof(why))) {
            track_lost(c, st, why);
            return 0;
        }
    }
    if (sc->time_scale <= 0) {
        nx_log(c->fc, NX_LOG_WARNING, "stream %d, timescale not set\n", st->index);
        sc->time_scale = c->time_scale > 0 ? c->time_scale : 1;
    }
    kr_set_pts_info(st, 64, 1, static_cast<unsigned>(sc->time_scale));

    if (!sc->stts_count && c->advanced_editlist) {
        nx_log(c->fc, NX_LOG_VERBOSE,
               "advanced_editlist does not work with fragmented MP4. disabling.\n");
        c->advanced_editlist = 0;
        c->advanced_editlist_forced = 1;
    }

    const int built = kr_mov_build_index(c, st);
    if (built < 0)
        return built;
    // A box whose size broke the track's structure, and not one sample
    // left: the track is lost (an empty track of a fragmented file has
    // intact boxes).
    if (c->box_damage[0] && !kr_sti(st)->nb_index_entries)
        track_lost(c, st, c->box_damage);

    if (sc->iamf) {
        const int shared = kr_mov_iamf_share_index(c->fc, st);
        if (shared < 0)
            return shared;
    }

    if (kr_mov_samples_elsewhere(sc)) {
        // Samples in another file: the track has no I/O unless the
        // reference is allowed and opens.
        const KRMovDref *dref = &sc->drefs[sc->dref_id - 1];
        if (!c->enable_drefs) {
            nx_log(c->fc, NX_LOG_WARNING,
                   "Skipped opening external track: stream %d, alias: path='%s', dir='%s', "
                   "filename='%s', volume='%s', nlvl_from=%d, nlvl_to=%d.Set enable_drefs to "
                   "allow this.\n",
                   st->index, dref->path, dref->dir ? dref->dir : "", dref->filename,
                   dref->volume, dref->nlvl_from, dref->nlvl_to);
        } else if (kr_mov_open_dref(c, sc, c->fc->url ? c->fc->url : "", dref) < 0) {
            nx_log(c->fc, NX_LOG_ERROR,
                   "stream %d, error opening alias: path='%s', dir='%s', filename='%s', "
                   "volume='%s', nlvl_from=%d, nlvl_to=%d\n",
                   st->index, dref->path, dref->dir ? dref->dir : "", dref->filename,
                   dref->volume, dref->nlvl_from, dref->nlvl_to);
        }
    } else {
        sc->io = c->fc->pb;
        sc->io_shared = 1;
    }

    NXCodecParameters *par = st->codecpar;
    if (par->codec_type == NXMEDIA_TYPE_VIDEO) {
        if (sc->h_spacing && sc->v_spacing)
            nx_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den,
                      sc->h_spacing, sc->v_spacing, INT_MAX);
        if (!st->sample_aspect_ratio.num && par->width && par->height && sc->height &&
            sc->width && (par->width != sc->width || par->height != sc->height)) {
            nx_reduce(&st->sample_aspect_ratio.num, &st->sample_aspect_ratio.den,
                      static_cast<int64_t>(par->height) * sc->width,
                      static_cast<int64_t>(par->width) * sc->height, INT_MAX);
        }
        if (sc->stts_count && sc->timing_entries && sc->tts_count > 0) {
            bool constant = true;
            for (unsigned i = 1; i + 1 < sc->tts_count; i++) {
                if (sc->timing_entries[i].duration != sc->timing_entries[0].duration) {
                    constant = false;
                    break;
                }
            }
            if (constant && sc->timing_entries[0].duration)
                nx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, sc->time_scale,
                          sc->timing_entries[0].duration, INT_MAX);
        }
    }

    if (par->codec_id == NX_CODEC_ID_MP3 && par->sample_rate == sc->time_scale &&
        sc->stts_count && sc->timing_entries) {
        for (unsigned i = 1; i < sc->tts_count; i++) {
            if (sc->timing_entries[i].duration != sc->timing_entries[0].duration) {
                kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_FULL);
                break;
            }
        }
    }

    nx_freep(&sc->chunk_offsets);
    nx_freep(&sc->sample_sizes);
    nx_freep(&sc->keyframes);
    nx_freep(&sc->stps_data);
    nx_freep(&sc->elst_data);
    nx_freep(&sc->rap_group);
    nx_freep(&sc->sync_group);
    nx_freep(&sc->sgpd_sync);
    return 0;
}

int kr_mov_sanity_checks(void *logctx, KRMovTrack *sc, int index)
{
    if ((sc->chunk_count &&
         (!sc->stts_count || !sc->stsc_count ||
          (!sc->sample_size && (!sc->sample_count || !sc->sample_sizes)))) ||
        (!sc->chunk_count && sc->sample_count)) {
        nx_log(logctx, NX_LOG_ERROR, "stream %d, missing mandatory atoms, broken header\n",
               index);
        return 1;
    }
    if (sc->stsc_count &&
        static_cast<unsigned>(sc->stsc_data[sc->stsc_count - 1].first) > sc->chunk_count) {
        nx_log(logctx, NX_LOG_ERROR, "stream %d, contradictionary STSC and STCO\n", index);
        return 2;
    }
    return 0;
}

void kr_mov_metadata_creation_time(KRMovContext *c, NXIOContext *pb, NXDictionary **metadata,
                                   int version)
{
    int64_t t;
    if (version == 1) {
        t = static_cast<int64_t>(nxio_rb64(pb));
        nxio_rb64(pb);
        if (t < 0) {
            nx_log(c->fc, NX_LOG_DEBUG, "creation_time is negative\n");
            return;
        }
    } else {
        t = nxio_rb32(pb);
        nxio_rb32(pb);
        if (t > 0 && t < 2082844800) {
            nx_log(c->fc, NX_LOG_WARNING,
                   "Detected creation time before 1970, parsing as unix timestamp.\n");
            goto store;
        }
    }
    if (!t)
        return;
    t -= 2082844800;
store:
    if (t > INT64_MAX / 1000000 || t < INT64_MIN / 1000000) {
        nx_log(c->fc, NX_LOG_DEBUG, "creation_time is not representable\n");
        return;
    }
    kr_dict_set_timestamp(metadata, "creation_time", t * 1000000);
}

int kr_mov_read_mvhd(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    kr_mov_metadata_creation_time(c, pb, &c->fc->metadata, version);
    c->time_scale = static_cast<int>(nxio_rb32(pb));
    if (c->time_scale <= 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid mvhd time scale %d, defaulting to 1\n",
               c->time_scale);
        c->time_scale = 1;
    }
    nx_log(c->fc, NX_LOG_TRACE, "time scale = %i\n", c->time_scale);
    c->duration = version == 1 ? static_cast<int64_t>(nxio_rb64(pb)) : nxio_rb32(pb);
    nxio_rb32(pb); // preferred rate
    nxio_rb16(pb); // preferred volume
    nxio_skip(pb, 10);
    for (int i = 0; i < 3; i++) {
        c->movie_display_matrix[i][0] = static_cast<int32_t>(nxio_rb32(pb));
        c->movie_display_matrix[i][1] = static_cast<int32_t>(nxio_rb32(pb));
        c->movie_display_matrix[i][2] = static_cast<int32_t>(nxio_rb32(pb));
    }
    for (int i = 0; i < 7; i++)
        nxio_rb32(pb);
    return 0;
}

int kr_mov_read_tkhd(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    if (st->id != -1)
        return NXERROR_INVALIDDATA;

    const int version = nxio_r8(pb);
    const int flags = static_cast<int>(nxio_rb24(pb));
    st->disposition |= (flags & 1) ? NX_DISPOSITION_DEFAULT : 0;
    if (version == 1) {
        nxio_rb64(pb);
        nxio_rb64(pb);
    } else {
        nxio_rb32(pb);
        nxio_rb32(pb);
    }
    st->id = static_cast<int>(nxio_rb32(pb));
    sc->id = st->id;
    nxio_rb32(pb);
    if (version == 1)
        nxio_rb64(pb);
    else
        nxio_rb32(pb);
    nxio_rb32(pb);
    nxio_rb32(pb);
    nxio_rb16(pb); // layer
    nxio_rb16(pb); // alternate group
    nxio_rb16(pb); // volume
    nxio_rb16(pb);

    int32_t m[3][3];
    for (int i = 0; i < 3; i++) {
        m[i][0] = static_cast<int32_t>(nxio_rb32(pb));
        m[i][1] = static_cast<int32_t>(nxio_rb32(pb));
        m[i][2] = static_cast<int32_t>(nxio_rb32(pb));
    }
    const int width = static_cast<int>(nxio_rb32(pb) >> 16);
    const int height = static_cast<int>(nxio_rb32(pb) >> 16);
    sc->width = width;
    sc->height = height;

    int32_t res[3][3];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            int64_t sum = 0;
            for (int e = 0; e < 3; e++) {
                const int64_t prod =
                    static_cast<int64_t>(m[i][e]) * c->movie_display_matrix[e][j];
                sum += e == 2 ? prod >> 30 : prod >> 16;
            }
            res[i][j] = static_cast<int32_t>(sum);
        }
    }
    const bool identity = res[0][0] == 65536 && res[1][1] == 65536 &&
                          res[2][2] == 1 << 30 && !res[0][1] && !res[0][2] && !res[1][0] &&
                          !res[1][2] && !res[2][0] && !res[2][1];
    if (!identity) {
        nx_freep(&sc->display_matrix);
        sc->display_matrix = static_cast<int32_t *>(nx_malloc(9 * sizeof(int32_t)));
        if (!sc->display_matrix)
            return NXERROR(ENOMEM);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                sc->display_matrix[i * 3 + j] = res[i][j];
    }
    if (!width || !height)
        return 0;
    if (sc->display_matrix) {
        const int32_t *d = sc->display_matrix;
        const double a = std::hypot(d[0], d[3]);
        const double b = std::hypot(d[1], d[4]);
        if (a > 1 && b > 1 && a < (1 << 24) && b < (1 << 24) && std::fabs(a / b - 1) > 0.01)
            st->sample_aspect_ratio = nx_d2q(a / b, INT_MAX);
    }
    return 0;
}

int kr_mov_read_mdhd(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    if (sc->time_scale) {
        nx_log(c->fc, NX_LOG_ERROR, "Multiple mdhd?\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    if (version > 1) {
        nxpriv_report_missing_feature(c->fc, "Version %d", version);
        return NXERROR_PATCHWELCOME;
    }
    nxio_rb24(pb);
    kr_mov_metadata_creation_time(c, pb, &st->metadata, version);
    sc->time_scale = static_cast<int>(nxio_rb32(pb));
    if (sc->time_scale <= 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid mdhd time scale %d, defaulting to 1\n",
               sc->time_scale);
        sc->time_scale = 1;
    }
    st->duration = version == 1 ? static_cast<int64_t>(nxio_rb64(pb)) : nxio_rb32(pb);
    if ((version == 1 && st->duration == -1) || (version != 1 && st->duration == UINT32_MAX))
        st->duration = 0;
    const unsigned lang = nxio_rb16(pb);
    char language[4] = {0};
    if (kr_mov_lang_to_iso639(lang, language))
        nx_dict_set(&st->metadata, "language", language, 0);
    nxio_rb16(pb); // quality
    return 0;
}

int kr_mov_read_hdlr(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    nxio_r8(pb);
    nxio_rb24(pb);
    const uint32_t ctype = nxio_rl32(pb);
    const uint32_t type = nxio_rl32(pb);
    char b1[NX_FOURCC_MAX_STRING_SIZE], b2[NX_FOURCC_MAX_STRING_SIZE];
    nx_log(c->fc, NX_LOG_TRACE, "ctype=%s\n", fourcc_text(b1, ctype));
    nx_log(c->fc, NX_LOG_TRACE, "stype=%s\n", fourcc_text(b2, type));

    if (c->trak_index < 0) {
        if (type == kr_mov_tag("mdta"))
            c->found_hdlr_mdta = 1;
        return 0;
    }
    NXStream *st = last_stream(c);
    if (!st)
        return 0;
    if (type == kr_mov_tag("vide"))
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
    else if (type == kr_mov_tag("soun"))
        st->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
    else if (type == kr_mov_tag("m1a "))
        st->codecpar->codec_id = NX_CODEC_ID_MP2;
    else if (type == kr_mov_tag("subp") || type == kr_mov_tag("clcp"))
        st->codecpar->codec_type = NXMEDIA_TYPE_SUBTITLE;

    nxio_rb32(pb);
    nxio_rb32(pb);
    nxio_rb32(pb);

    const int64_t title_size = atom.size - 24;
    if (title_size > 0) {
        if (title_size > INT_MAX)
            return NXERROR_INVALIDDATA;
        const int n = static_cast<int>(title_size);
        auto *title = static_cast<char *>(nx_mallocz(static_cast<size_t>(n) + 1));
        if (!title)
            return NXERROR(ENOMEM);
        const int ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(title), n);
        if (ret < 0) {
            nx_free(title);
            return ret;
        }
        title[n] = 0;
        if (title[0]) {
            const int off = (!c->isom && static_cast<uint8_t>(title[0]) == n - 1) ? 1 : 0;
            nx_dict_set(&st->metadata, "handler_name", title + off, NX_DICT_NO_OVERWRITE);
        }
        nx_free(title);
    }
    return 0;
}

int kr_mov_read_ftyp(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    uint8_t type[5] = {0};
    int ret = krio_read_size(pb, type, 4);
    if (ret < 0)
        return ret;
    if (c->fc->nb_streams) {
        if (c->fc->strict_std_compliance > NX_COMPLIANCE_NORMAL)
            return NXERROR_INVALIDDATA;
        nx_log(c->fc, NX_LOG_DEBUG, "Ignoring duplicate FTYP\n");
        return 0;
    }
    if (memcmp(type, "qt  ", 4))
        c->isom = 1;
    nx_log(c->fc, NX_LOG_DEBUG, "ISO: File Type Major Brand: %.4s\n",
           reinterpret_cast<const char *>(type));
    nx_dict_set(&c->fc->metadata, "major_brand", reinterpret_cast<const char *>(type), 0);
    const unsigned minor_ver = nxio_rb32(pb);
    nx_dict_set_int(&c->fc->metadata, "minor_version", minor_ver, 0);

    const int64_t comp_brand_size = atom.size - 8;
    if (comp_brand_size < 0 || comp_brand_size >= INT_MAX)
        return NXERROR_INVALIDDATA;
    const int n = static_cast<int>(comp_brand_size);
    // A box larger than the rest of the file cannot be read whole: fail as
    // the short read would, without first allocating what it claims.
    const int64_t file_size = nxio_size(pb);
    if (file_size >= 0 && n > file_size - nxio_tell(pb))
        return NXERROR_INVALIDDATA;
    // Of unknown size (a pipe), the list grows only as its bytes arrive.
    constexpr int kChunk = 1 << 16;
    char *brands = nullptr;
    for (int have = 0;;) {
        const int chunk = std::min(n - have, kChunk);
        auto *grown = static_cast<char *>(nx_realloc(brands, static_cast<size_t>(have) + chunk + 1));
        if (!grown) {
            nx_free(brands);
            return NXERROR(ENOMEM);
        }
        brands = grown;
        ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(brands) + have, chunk);
        if (ret < 0) {
            nx_free(brands);
            return ret;
        }
        have += chunk;
        if (have == n)
            break;
    }
    brands[n] = 0;
    nx_dict_set(&c->fc->metadata, "compatible_brands", brands, NX_DICT_KEEP_VALUE);
    return 0;
}

int kr_mov_read_mdat(KRMovContext *c, NXIOContext *, KRMovBox atom)
{
    if (atom.size == 0)
        return 0;
    c->found_mdat = 1;
    return 0;
}

int kr_mov_read_cmov(KRMovContext *c, NXIOContext *, KRMovBox)
{
    nx_log(c->fc, NX_LOG_ERROR, "this file requires zlib support compiled in\n");
    return NXERROR(ENOSYS);
}

int kr_mov_read_free(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    // A box of a fragmented file typed 'free' may be a damaged one.
    if (c->trex_data)
        kr_mov_witness_unknown_box(c, pb, 0, nxio_tell(pb) - 8, atom.type, atom.size);
    if (atom.size < 8)
        return 0;
    uint8_t content[16];
    const int n = static_cast<int>(std::min<int64_t>(atom.size, 16));
    const int ret = krio_read_size(pb, content, n);
    if (ret < 0)
        return ret;
    static const uint8_t marker[8] = {0x41, 0x6E, 0x65, 0x76, 0x69, 0x61, 0x1A, 0x1A};
    if (!c->found_moov && !c->found_mdat && !memcmp(content, marker, 8) &&
        c->use_mfra_for < 0)
        c->use_mfra_for = 2;
    return 0;
}

int kr_mov_read_tmcd(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    NXStream *st = last_stream(c);
    if (!st || !st->priv_data)
        return NXERROR_INVALIDDATA;
    static_cast<KRMovTrack *>(st->priv_data)->timecode_track = static_cast<int>(nxio_rb32(pb));
    return 0;
}

int kr_mov_read_sbas(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = last_stream(c);
    if (!st || !st->priv_data)
        return 0;
    if (atom.size > 4) {
        nx_log(c->fc, NX_LOG_ERROR, "Only a single tref of type sbas is supported\n");
        return NXERROR_PATCHWELCOME;
    }
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    sc->tref_id = static_cast<int>(nxio_rb32(pb));
    sc->tref_flags |= 1;
    return 0;
}

NXCodecID kr_mov_codec_id(NXStream *st, uint32_t format)
{
    NXCodecParameters *par = st->codecpar;
    NXCodecID id = kr_codec_get_id(kr_codec_movaudio_tags, format);
    if (id <= NX_CODEC_ID_NONE && ((format & 0xFFFF) == ('m' + ('s' << 8)) ||
                                   (format & 0xFFFF) == ('T' + ('S' << 8))))
        id = kr_codec_get_id(kr_riff_audio_tags, __builtin_bswap32(format) & 0xFFFF);

    if (par->codec_type != NXMEDIA_TYPE_VIDEO && id > NX_CODEC_ID_NONE) {
        par->codec_type = NXMEDIA_TYPE_AUDIO;
    } else if (par->codec_type != NXMEDIA_TYPE_AUDIO && format &&
               format != kr_mov_tag("mp4s")) {
        id = kr_codec_get_id(kr_codec_movvideo_tags, format);
        if (id <= NX_CODEC_ID_NONE)
            id = kr_codec_get_id(kr_riff_video_tags, format);
        if (id > NX_CODEC_ID_NONE) {
            par->codec_type = NXMEDIA_TYPE_VIDEO;
        } else if (par->codec_type == NXMEDIA_TYPE_DATA ||
                   (par->codec_type == NXMEDIA_TYPE_SUBTITLE &&
                    par->codec_id == NX_CODEC_ID_NONE)) {
            id = kr_codec_get_id(kr_codec_movsubtitle_tags, format);
            if (id > NX_CODEC_ID_NONE) {
                par->codec_type = NXMEDIA_TYPE_SUBTITLE;
            } else if (format == kr_mov_tag("stpp") || format == kr_mov_tag("dfxp")) {
                id = NX_CODEC_ID_TTML;
                par->codec_type = NXMEDIA_TYPE_SUBTITLE;
            } else {
                id = kr_codec_get_id(kr_codec_movdata_tags, format);
            }
        }
    }
    par->codec_tag = format;
    return id;
}

int kr_mov_read_mac_string(NXIOContext *pb, int len, char *dst, int dstlen)
{
    char *p = dst;
    char *end = dst + dstlen - 1;
    for (int i = 0; i < len; i++) {
        const uint8_t ch = static_cast<uint8_t>(nxio_r8(pb));
        if (ch < 0x80) {
            if (p < end)
                *p++ = static_cast<char>(ch);
        } else {
            const uint32_t u = mac_to_unicode[ch - 0x80];
            uint8_t bytes[3];
            int nb;
            if (u < 0x800) {
                bytes[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
                bytes[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
                nb = 2;
            } else {
                bytes[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
                bytes[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
                bytes[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
                nb = 3;
            }
            for (int k = 0; k < nb; k++)
                if (p < end)
                    *p++ = static_cast<char>(bytes[k]);
        }
    }
    if (dstlen > 0)
        *p = 0;
    return static_cast<int>(p - dst);
}

int kr_mov_metadata_gnre(KRMovContext *c, NXIOContext *pb, const char *key)
{
    nxio_r8(pb);
    const int genre = nxio_r8(pb);
    if (genre >= 1 && genre <= KR_ID3V1_GENRE_MAX) {
        c->fc->event_flags |= NXFMT_EVENT_FLAG_METADATA_UPDATED;
        nx_dict_set(&c->fc->metadata, key, kr_id3v1_genre_str[genre - 1], 0);
    }
    return 0;
}

namespace {

using FragItem = KRMovFragmentIndexItem;

FragItem new_frag_item(int64_t offset)
{
    FragItem item{};
    item.moof_offset = offset;
    item.current = -1;
    item.first_info = -1;
    return item;
}

// The first of n items at or after offset (at once past the last, where
// the fragments of a file read in order go).
int frag_item_at(const FragItem *item, int from, int n, int64_t offset)
{
    if (from >= n || item[n - 1].moof_offset < offset)
        return n;
    if (item[n - 1].moof_offset == offset)
        return n - 1; // the offsets are each once in the index
    return static_cast<int>(std::lower_bound(item + from, item + n, offset,
                                             [](const FragItem &e, int64_t v) {
                                                 return e.moof_offset < v;
                                             }) -
                            item);
}

// The n items of src and an item at each of the `added` offsets not among
// them, in order, written forwards from dst (dst may be src moved down by
// `added`); the items of src moved are counted in *moved.
void merge_forwards(const FragItem *src, int n, const int64_t *offsets, int count, int added,
                    FragItem *dst, uint64_t *moved)
{
    int r = 0;
    for (int i = 0; i < count && added; i++) {
        if (i && offsets[i] == offsets[i - 1])
            continue;
        for (; r < n && src[r].moof_offset < offsets[i]; r++, (*moved)++)
            *dst++ = src[r];
        if (r == n || src[r].moof_offset != offsets[i]) {
            *dst++ = new_frag_item(offsets[i]);
            added--;
        }
    }
    // In place, the items after the last one added stay where they are.
    if (dst != src + r)
        for (; r < n; r++, (*moved)++)
            *dst++ = src[r];
}

// The same in place from the back, the items growing up by `added`.
void merge_backwards(FragItem *item, int n, const int64_t *offsets, int count, int added,
                     uint64_t *moved)
{
    int r = n - 1, w = n + added - 1;
    for (int i = count - 1; i >= 0 && w > r; i--) {
        if (i && offsets[i] == offsets[i - 1])
            continue;
        for (; r >= 0 && item[r].moof_offset > offsets[i]; r--, w--, (*moved)++)
            item[w] = item[r];
        if (r < 0 || item[r].moof_offset != offsets[i])
            item[w--] = new_frag_item(offsets[i]);
    }
}

} // namespace

int kr_mov_frag_index_add_sorted(KRMovContext *c, const int64_t *offsets, int count, int *indices)
{
    KRMovFragmentIndex *fi = &c->frag_index;
    const int n = fi->nb_items;
    const size_t cap = fi->allocated_size / sizeof(FragItem);
    // A fragment after all the others, as a file read in order gives them,
    // where there is room after them.
    if (count == 1 && (!n || fi->item[n - 1].moof_offset < offsets[0]) &&
        static_cast<size_t>(fi->item_front) + static_cast<size_t>(n) < cap) {
        fi->item[n] = new_frag_item(offsets[0]);
        indices[0] = fi->nb_items++;
        return 0;
    }
    // The offsets not in the index yet (each once), and the first and the
    // last place among the items where they go.
    int added = 0, first = n, last = 0;
    for (int i = 0, j = 0; i < count; i++) {
        if (i && offsets[i] == offsets[i - 1])
            continue;
        j = frag_item_at(fi->item, j, n, offsets[i]);
        if (j < n && fi->item[j].moof_offset == offsets[i])
            continue;
        first = std::min(first, j);
        last = j;
        added++;
    }
    if (added) {
        // The items kept room before and after them: added from the front
        // the items before the last place move down, from the back those
        // after the first move up, whichever are fewer. A chain of segment
        // indexes listed from the last costs what it adds, as one listed
        // from the first does.
        const size_t front = static_cast<size_t>(fi->item_front);
        const size_t back = cap - front - static_cast<size_t>(n);
        const bool down = last < n - first;
        if (down ? front < static_cast<size_t>(added) : back < static_cast<size_t>(added)) {
            // Moved whole to a larger allocation, with as much room again
            // on the side it grows.
            const size_t total = static_cast<size_t>(n) + static_cast<size_t>(added);
            const size_t new_front = down ? total : front;
            const size_t new_cap = new_front + total + (down ? back : total);
            if (new_cap > INT_MAX / 2 || new_cap * sizeof(FragItem) > UINT_MAX)
                return -1;
            auto *base = static_cast<FragItem *>(nx_malloc_array(new_cap, sizeof(FragItem)));
            if (!base)
                return -1;
            merge_forwards(fi->item, n, offsets, count, added, base + new_front, &fi->items_moved);
            nx_free(fi->item ? fi->item - front : nullptr);
            fi->item = base + new_front;
            fi->item_front = static_cast<int>(new_front);
            fi->allocated_size = static_cast<unsigned>(new_cap * sizeof(FragItem));
        } else if (down) {
            merge_forwards(fi->item, n, offsets, count, added, fi->item - added, &fi->items_moved);
            fi->item -= added;
            fi->item_front -= added;
        } else {
            merge_backwards(fi->item, n, offsets, count, added, &fi->items_moved);
        }
        fi->nb_items += added;
    }
    for (int i = 0, j = 0; i < count; i++)
        indices[i] = j = frag_item_at(fi->item, j, fi->nb_items, offsets[i]);
    return 0;
}

int kr_mov_frag_index_add(KRMovContext *c, int64_t offset)
{
    int index;
    return kr_mov_frag_index_add_sorted(c, &offset, 1, &index) < 0 ? -1 : index;
}

void kr_mov_frag_index_free(KRMovFragmentIndex *fi)
{
    for (int j = 0; j < fi->nb_info; j++)
        kr_mov_free_encryption_index(&fi->info[j].encryption_index);
    nx_freep(&fi->info);
    fi->nb_info = 0;
    fi->info_allocated = 0;
    nx_free(fi->item ? fi->item - fi->item_front : nullptr);
    fi->item = nullptr;
    fi->item_front = 0;
    fi->nb_items = 0;
    fi->allocated_size = 0;
    fi->indexed_end = 0;
}

void kr_mov_free_stream_context(NXFormatContext *s, NXStream *st)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    if (!sc)
        return;
    if (--sc->refcount > 0) {
        st->priv_data = nullptr;
        return;
    }
    for (unsigned i = 0; i < sc->drefs_count; i++) {
        nx_freep(&sc->drefs[i].path);
        nx_freep(&sc->drefs[i].dir);
    }
    nx_freep(&sc->drefs);
    sc->drefs_count = 0;
    if (!sc->io_shared && sc->io)
        kr_format_io_close(s, &sc->io);
    sc->io = nullptr;

    nx_freep(&sc->chunk_offsets);
    nx_freep(&sc->stsc_data);
    nx_freep(&sc->sample_sizes);
    nx_freep(&sc->keyframes);
    nx_freep(&sc->stts_data);
    nx_freep(&sc->sdtp_data);
    nx_freep(&sc->ctts_data);
    nx_freep(&sc->timing_entries);
    nx_freep(&sc->stps_data);
    nx_freep(&sc->elst_data);
    nx_freep(&sc->rap_group);
    nx_freep(&sc->sync_group);
    nx_freep(&sc->sgpd_sync);
    nx_freep(&sc->sample_offsets);
    nx_freep(&sc->open_key_samples);
    nx_freep(&sc->display_matrix);
    nx_freep(&sc->index_ranges);
    if (sc->extradata)
        for (int i = 0; i < sc->stsd_count; i++)
            nx_freep(&sc->extradata[i]);
    nx_freep(&sc->extradata);
    nx_freep(&sc->extradata_size);
    nx_freep(&sc->stsd_encrypted);
    kr_mov_free_encryption_index(&sc->cenc.encryption_index);
    nx_encryption_info_free(sc->cenc.default_encrypted_sample);
    sc->cenc.default_encrypted_sample = nullptr;
    nx_freep(&sc->cenc.aes_ctr);
    nx_freep(&sc->cenc.aes_ctx);
    nx_freep(&sc->stereo3d);
    nx_freep(&sc->spherical);
    nx_freep(&sc->mastering);
    nx_freep(&sc->coll);
    nx_freep(&sc->ambient);
    if (sc->iamf) {
        kr_iamf_demux_close(sc->iamf);
        nx_freep(&sc->iamf);
    }
}

int kr_mov_read_close(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    for (unsigned i = 0; i < s->nb_streams; i++)
        kr_mov_free_stream_context(s, s->streams[i]);

    if (mov->meta_keys) {
        for (unsigned i = 1; i < mov->meta_keys_count; i++)
            nx_freep(&mov->meta_keys[i]);
        nx_freep(&mov->meta_keys);
    }
    nx_freep(&mov->trex_data);
    nx_freep(&mov->bitrates);
    kr_packet_pools_uninit(&mov->packet_pools);
    kr_mov_frag_index_free(&mov->frag_index);
    nx_freep(&mov->chapter_tracks);
    kr_mov_free_heif(mov);
    kr_mov_free_chunk_map(mov);
    kr_mov_free_byte_claims(mov);
    kr_mov_free_moof_walks(mov);
    kr_mov_free_fragment_witness(mov);
    kr_mov_free_sample_order(mov);
    delete mov->unsized_counted;
    mov->unsized_counted = nullptr;
    return 0;
}
