// MP4 / QuickTime muxer: the sample table of a track (descriptions, times,
// sync samples, dependencies, composition offsets, chunks, sizes, chunk
// offsets and roll groups), chunk building and the bit-rate box.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxcodec/codec_desc.h"
#include "libnxformat/movenc_boxes.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

constexpr int aac_profile_usac = 41;
// One byte under 1 MiB. It limits joining, so a single larger entry still forms a chunk by itself.
constexpr uint32_t max_chunk_bytes = 0xFFFFF;

int write_subtitle_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                         KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_sample_entry(pb, track->tag);
    const NXCodecID id = track->par->codec_id;
    if (id == NX_CODEC_ID_DVD_SUBTITLE) {
        kr_mov_write_esds(pb, track);
    } else if (id == NX_CODEC_ID_TTML) {
        if (kr_mov_tag_is(track->tag, "stpp")) {
            nxio_put_str(pb, "http://www.w3.org/ns/ttml");
            // Each zero byte is an empty string, just its terminator. The dfxp tag takes none of
            // these fields.
            nxio_w8(pb, 0); // schema location
            nxio_w8(pb, 0); // auxiliary MIME types
        } else if (!kr_mov_tag_is(track->tag, "dfxp")) {
            char buf[32];
            nx_log(s, NX_LOG_ERROR,
                   "Unknown codec tag '%s' utilized for TTML stream with index %d (track id "
                   "%d)!\n",
                   nx_fourcc_make_string(buf, track->tag), track->st ? track->st->index : -1,
                   track->track_id);
            return NXERROR(EINVAL);
        }
    } else if (kr_mov_cur_extradata_size(track) > 0) {
        nxio_write(pb, kr_mov_cur_extradata(track), kr_mov_cur_extradata_size(track));
    }
    if (mov->write_btrt)
        kr_mov_write_btrt(pb, track);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_tmcd_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxTrack *track)
{
    const NXStream *st = track->st;
    // A track without a stream gets rate 0/0 and fails the next test, which is why st can be used
    // unchecked for the metadata further down.
    const NXRational rate = st ? st->avg_frame_rate : NXRational{0, 0};
    if (!rate.num || !rate.den) {
        nx_log(s, NX_LOG_ERROR, "avg_frame_rate not set for tmcd track.\n");
        return NXERROR(EINVAL);
    }
    // For 30000/1001 and a timescale of 30000 the duration is 1001 ticks, while the rounded rate
    // is 30. Both are worked out before the box is opened, so an error here leaves nothing half
    // written.
    const int64_t frame_duration =
        nx_rescale_rnd(track->timescale, rate.den, rate.num, NX_ROUND_NEAR_INF);
    const long long fps = llround(static_cast<double>(rate.num) / rate.den);
    if (fps > 255 || fps < -255) {
        nx_log(s, NX_LOG_ERROR, "fps %d is too large\n", static_cast<int>(fps));
        return NXERROR(EINVAL);
    }

    const int64_t pos = kr_mov_open_sample_entry(pb, KR_MOV_TAG('t', 'm', 'c', 'd'));
    nxio_wb32(pb, 0);
    nxio_wb32(pb, track->timecode_flags);
    nxio_wb32(pb, track->timescale);
    nxio_wb32(pb, static_cast<uint32_t>(frame_duration));
    nxio_w8(pb, static_cast<int>(fps));
    nxio_w8(pb, 0);

    const NXDictionaryEntry *reel = nx_dict_get(st->metadata, "reel_name", nullptr, 0);
    if (reel && reel->value[0] && track->mode == KR_MOV_MODE_MOV) {
        const size_t len = strlen(reel->value);
        // The name's length field has 16 bits. A longer name is logged and left out, and the entry
        // ends with the same 16-bit zero as one without a name.
        if (len >= 0xFFFF) {
            nx_log(s, NX_LOG_ERROR, "reel_name length %lu is too large\n",
                   static_cast<unsigned long>(len));
            nxio_wb16(pb, 0);
        } else {
            const int64_t name_pos = kr_mov_open_box(pb, "name");
            nxio_wb16(pb, static_cast<unsigned>(len));
            nxio_wb16(pb, static_cast<unsigned>(track->language));
            nxio_write(pb, reinterpret_cast<const uint8_t *>(reel->value), static_cast<int>(len));
            kr_mov_update_size(pb, name_pos);
        }
    } else {
        nxio_wb16(pb, 0);
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_gpmd_entry(NXIOContext *pb)
{
    const int64_t pos = kr_mov_open_sample_entry(pb, KR_MOV_TAG('g', 'p', 'm', 'd'));
    nxio_wb32(pb, 0);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_sample_entry(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                       KRMovMuxTrack *track)
{
    switch (track->par->codec_type) {
    case NXMEDIA_TYPE_VIDEO:
        return kr_mov_write_video_entry(s, pb, mov, track);
    case NXMEDIA_TYPE_AUDIO:
        return kr_mov_write_audio_entry(s, pb, mov, track);
    case NXMEDIA_TYPE_SUBTITLE:
        return write_subtitle_entry(s, pb, mov, track);
    default:
        if (kr_mov_tag_is(track->par->codec_tag, "tmcd"))
            return write_tmcd_entry(s, pb, track);
        if (kr_mov_tag_is(track->par->codec_tag, "gpmd"))
            return write_gpmd_entry(pb);
        return 0;
    }
}

int write_stsd(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov, KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "stsd");
    nxio_wb32(pb, 0); // version, patched below, and flags
    nxio_wb32(pb, static_cast<uint32_t>(track->stsd_count));

    // stsd_index selects the extradata in use, so it is moved along for each description and put
    // back on success and on failure. Left changed, it would make later packets be read against
    // the wrong configuration.
    const int saved = track->stsd_index;
    for (int i = 0; i < track->stsd_count; i++) {
        track->stsd_index = i;
        const int ret = write_sample_entry(s, pb, mov, track);
        if (ret < 0) {
            track->stsd_index = saved;
            return ret;
        }
    }
    track->stsd_index = saved;

    const int64_t end = nxio_tell(pb);
    // The version byte follows the 4-byte size and 4-byte type. entry_version is read after the
    // loop, so a value set while the entries are written is the one stored; the second seek
    // returns to the end before the box size is computed.
    nxio_seek(pb, pos + 8, SEEK_SET);
    nxio_w8(pb, track->entry_version);
    nxio_seek(pb, end, SEEK_SET);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Writes runs of equal values, value(i) for each entry, as (count, value)
// pairs; returns the number of runs.
template <typename F>
uint32_t write_runs(NXIOContext *pb, int count, F value)
{
    // Values 5, 5, 3 come out as (2, 5) and (1, 3), and the result is 2. value is called more than
    // once for some entries, so it must give the same answer each time. Negative values are stored
    // as 32-bit two's complement.
    uint32_t runs = 0;
    int i = 0;
    while (i < count) {
        const int64_t v = value(i);
        int n = 1;
        while (i + n < count && value(i + n) == v)
            n++;
        nxio_wb32(pb, static_cast<uint32_t>(n));
        nxio_wb32(pb, static_cast<uint32_t>(v));
        runs++;
        i += n;
    }
    return runs;
}

// Patches the 32-bit entry count at pos + 12 of a full box.
void patch_count(NXIOContext *pb, int64_t pos, uint32_t count)
{
    const int64_t end = nxio_tell(pb);
    // Skips size, type, and version with flags, four bytes each. The writers put a placeholder
    // there because the number of runs is known only at the end.
    nxio_seek(pb, pos + 12, SEEK_SET);
    nxio_wb32(pb, count);
    nxio_seek(pb, end, SEEK_SET);
}

int write_stts(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "stts");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, 0);
    uint32_t runs = 0;
    // Constant-size audio is described as a single run of samples one tick long, whatever the
    // packet sizes were. Other tracks need a duration for each entry.
    if (track->par->codec_type == NXMEDIA_TYPE_AUDIO && !track->audio_vbr) {
        nxio_wb32(pb, static_cast<uint32_t>(track->media_sample_count));
        nxio_wb32(pb, 1);
        runs = 1;
    } else {
        const bool iamf_opus = track->iamf && track->par->codec_id == NX_CODEC_ID_OPUS &&
                               track->par->sample_rate > 0;
        runs = write_runs(pb, track->entry_count, [&](int i) -> int64_t {
            int64_t d = kr_mov_sample_duration(track, i);
            // Opus in IAMF is timed at 48 kHz: a duration of 480 at a sample rate of 24000 becomes
            // 960.
            if (iamf_opus)
                d = nx_rescale(d, 48000, track->par->sample_rate);
            return d;
        });
    }
    patch_count(pb, pos, runs);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_sdtp(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "sdtp");
    nxio_wb32(pb, 0);
    for (int i = 0; i < track->entry_count; i++) {
        const uint32_t f = track->samples[i].flags;
        // Two-bit fields, where 2 means "does not depend on others" and "no others depend on it",
        // and 0 means unknown. A sync sample gives 0x20 and a disposable non-sync one 0x18.
        const int depends = (f & KR_MOV_SYNC_SAMPLE) ? 2 : 1;
        const int depended = (f & KR_MOV_DISPOSABLE_SAMPLE) ? 2 : 0;
        nxio_w8(pb, depends << 4 | depended << 2);
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_ctts(NXIOContext *pb, const KRMovMuxContext *mov, const KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "ctts");
    // Version 1 makes the offsets signed; in version 0 readers take them as unsigned.
    nxio_w8(pb, (mov->movflags & KR_MOV_FLAG_NEGATIVE_CTS_OFFSETS) ? 1 : 0);
    nxio_wb24(pb, 0);
    nxio_wb32(pb, 0);
    const uint32_t runs =
        write_runs(pb, track->entry_count, [&](int i) -> int64_t { return track->samples[i].cts; });
    patch_count(pb, pos, runs);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Needs the result of kr_mov_build_chunks, where a nonzero chunk_num marks the entry that opens a
// chunk. A row is written when the sample count or description changes: chunks of 5, 5 and 3
// samples give rows for chunks 1 and 3.
int write_stsc(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "stsc");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(track->chunk_count));
    uint32_t runs = 0;
    int32_t last_in_chunk = -1, last_desc = -1;
    for (int i = 0; i < track->entry_count; i++) {
        const KRMovSample &e = track->samples[i];
        if (!e.chunk_num)
            continue;
        if (e.samples_in_chunk != last_in_chunk || e.stsd_index != last_desc) {
            nxio_wb32(pb, static_cast<uint32_t>(e.chunk_num));
            nxio_wb32(pb, static_cast<uint32_t>(e.samples_in_chunk));
            nxio_wb32(pb, static_cast<uint32_t>(e.stsd_index + 1));
            last_in_chunk = e.samples_in_chunk;
            last_desc = e.stsd_index;
            runs++;
        }
    }
    patch_count(pb, pos, runs);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// One entry can hold many samples, as with PCM: 1024 bytes in 256 samples gives 4 each.
uint32_t per_sample_size(const KRMovSample &e)
{
    return e.entries > 0 ? e.size / static_cast<uint32_t>(e.entries) : e.size;
}

// If all sizes agree, the size is stored once with the count and no table follows. An empty track
// takes the other branch and writes a zero count.
int write_stsz(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "stsz");
    nxio_wb32(pb, 0);
    uint64_t count = 0;
    bool equal = track->entry_count > 0;
    const uint32_t first = equal ? per_sample_size(track->samples[0]) : 0;
    for (int i = 0; i < track->entry_count; i++) {
        count += static_cast<uint64_t>(track->samples[i].entries);
        if (per_sample_size(track->samples[i]) != first)
            equal = false;
    }
    if (equal) {
        // A 0 in this field announces a table of sizes, so it cannot be used as the common size
        // here.
        nxio_wb32(pb, first ? first : 1);
        nxio_wb32(pb, static_cast<uint32_t>(count));
    } else {
        nxio_wb32(pb, 0);
        nxio_wb32(pb, static_cast<uint32_t>(count));
        for (int i = 0; i < track->entry_count; i++) {
            const uint32_t size = per_sample_size(track->samples[i]);
            for (int j = 0; j < track->samples[i].entries; j++)
                nxio_wb32(pb, size);
        }
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

int write_stco(NXIOContext *pb, const KRMovMuxTrack *track)
{
    // The box has one offset width for all chunks, so the last entry decides it. This relies on
    // positions rising through the list. data_offset is included because it is added to every
    // offset written.
    const bool wide = track->entry_count &&
                      track->samples[track->entry_count - 1].pos + track->data_offset > UINT32_MAX;
    const int64_t pos = kr_mov_open_box(pb, wide ? "co64" : "stco");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(track->chunk_count));
    for (int i = 0; i < track->entry_count; i++) {
        const KRMovSample &e = track->samples[i];
        if (!e.chunk_num)
            continue;
        const uint64_t offset = static_cast<uint64_t>(e.pos + track->data_offset);
        if (wide)
            nxio_wb64(pb, offset);
        else
            nxio_wb32(pb, static_cast<uint32_t>(offset));
    }
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// A run of count entries with the same distance. index is the 1-based number of its description in
// sgpd, or 0 for entries that belong to no group.
struct RollRun {
    uint32_t count;
    int distance;
    uint32_t index;
};

// Roll distance of entry i: how many earlier entries cover the Opus preroll
// of 80 ms at 48 kHz, 0 when they do not reach it.
int opus_roll_distance(const KRMovMuxTrack *track, int i)
{
    // With 20 ms packets of 960 ticks, four earlier entries use up the 3840, so entries 0 to 3
    // give 0 and later ones give 4. Durations are taken to be in 48 kHz ticks.
    int64_t left = 3840;
    int count = 0;
    for (int j = i - 1; j >= 0 && left > 0; j--) {
        left -= kr_mov_sample_duration(track, j);
        count++;
    }
    return left > 0 ? 0 : count;
}

// Builds the runs first, then writes sgpd and sbgp together. If memory runs out both are left out
// and the caller is not told.
void write_roll_groups(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const NXCodecID id = track->par->codec_id;
    RollRun *runs = nullptr;
    int nb_runs = 0;
    if (id == NX_CODEC_ID_AAC) {
        runs = static_cast<RollRun *>(nx_malloc(sizeof(*runs)));
        if (!runs)
            return;
        runs[0] = {static_cast<uint32_t>(track->media_sample_count), 1, 1};
        nb_runs = 1;
    } else {
        runs = static_cast<RollRun *>(nx_malloc_array(track->entry_count, sizeof(*runs)));
        if (!runs)
            return;
        uint32_t next_index = 1;
        for (int i = 0; i < track->entry_count; i++) {
            const int distance = opus_roll_distance(track, i);
            // The shortest Opus packet, 2.5 ms or 120 ticks, reaches the preroll in exactly 32
            // steps. A larger distance gives up on both boxes.
            if (distance > 32) {
                nx_free(runs);
                return;
            }
            if (nb_runs && runs[nb_runs - 1].distance == distance) {
                runs[nb_runs - 1].count++;
                continue;
            }
            // Runs with a distance take the next description number. For 100 packets of 20 ms the
            // runs are {4, 0, 0} and {96, 4, 1}. There can be no more runs than entries, so the
            // array is large enough.
            runs[nb_runs++] = {1, distance, distance ? next_index++ : 0};
        }
    }

    uint32_t groups = 0;
    for (int i = 0; i < nb_runs; i++)
        groups += runs[i].index ? 1 : 0;
    if (groups) {
        // Six 4-byte fields and two bytes per description; one group gives 26. The sizes are
        // written directly, so a change to the fields must change these sums and the 20 + 8 per
        // run of sbgp.
        nxio_wb32(pb, 24 + 2 * groups);
        kr_mov_put_tag(pb, "sgpd");
        nxio_wb32(pb, 0x01000000);
        kr_mov_put_tag(pb, "roll");
        nxio_wb32(pb, 2);
        nxio_wb32(pb, groups);
        for (int i = 0; i < nb_runs; i++) {
            // The distance is stored as a negative 16-bit number, since decoding has to start
            // before the sample: 4 becomes 0xFFFC.
            if (runs[i].index)
                nxio_wb16(pb, static_cast<unsigned>(-runs[i].distance) & 0xFFFF);
        }
        nxio_wb32(pb, 20 + 8 * static_cast<uint32_t>(nb_runs));
        kr_mov_put_tag(pb, "sbgp");
        nxio_wb32(pb, 0);
        kr_mov_put_tag(pb, "roll");
        nxio_wb32(pb, static_cast<uint32_t>(nb_runs));
        for (int i = 0; i < nb_runs; i++) {
            nxio_wb32(pb, runs[i].count);
            nxio_wb32(pb, runs[i].index);
        }
    }
    nx_free(runs);
}

bool wants_stss(const KRMovMuxTrack *track)
{
    const NXCodecParameters *par = track->par;
    const bool kind = par->codec_type == NXMEDIA_TYPE_VIDEO ||
                      par->codec_id == NX_CODEC_ID_TRUEHD ||
                      par->codec_id == NX_CODEC_ID_MPEGH_3D_AUDIO ||
                      (par->codec_id == NX_CODEC_ID_AAC && par->profile == aac_profile_usac);
    // Without an stss box readers take every sample as a sync sample, so the table is left out
    // when the count of keyframes equals the number of entries.
    return kind && track->has_keyframes && track->has_keyframes < track->entry_count;
}

} // namespace

// Run it once on a finished list, before the stsc and stco writers. samples_in_chunk must already
// hold an entry's own count, because joined entries are added to it and a second run would add
// them again.
void kr_mov_build_chunks(KRMovMuxTrack *trk)
{
    if (!trk->entry_count)
        return;
    KRMovSample *chunk = &trk->samples[0];
    uint64_t chunk_bytes = chunk->size;
    chunk->chunk_num = 1;
    trk->chunk_count = 1;
    for (int i = 1; i < trk->entry_count; i++) {
        KRMovSample *e = &trk->samples[i];
        // An entry joins if it starts where the chunk ends, shares its description and keeps it
        // within the limit. Two adjacent entries of 600000 bytes total 1200000, over 1048575, so
        // the second opens a new chunk.
        if (e->pos == chunk->pos + static_cast<int64_t>(chunk_bytes) &&
            e->stsd_index == chunk->stsd_index && chunk_bytes + e->size <= max_chunk_bytes) {
            chunk_bytes += e->size;
            chunk->samples_in_chunk += e->entries;
        } else {
            e->chunk_num = chunk->chunk_num + 1;
            chunk = e;
            chunk_bytes = e->size;
            trk->chunk_count++;
        }
    }
}

// flag picks both the box type and the samples listed; any flag other than KR_MOV_SYNC_SAMPLE
// gives stps. Sample numbers start at 1, and the count written first is replaced by the number
// listed.
int kr_mov_write_stss(NXIOContext *pb, const KRMovMuxTrack *track, uint32_t flag)
{
    const int64_t pos = kr_mov_open_box(pb, flag == KR_MOV_SYNC_SAMPLE ? "stss" : "stps");
    nxio_wb32(pb, 0);
    nxio_wb32(pb, static_cast<uint32_t>(track->entry_count));
    uint32_t listed = 0;
    for (int i = 0; i < track->entry_count; i++) {
        if (track->samples[i].flags & flag) {
            nxio_wb32(pb, static_cast<uint32_t>(i + 1));
            listed++;
        }
    }
    patch_count(pb, pos, listed);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}

// Returns the bytes written, which is 0 when no rate is known, because the box is then omitted.
int kr_mov_write_btrt(NXIOContext *pb, const KRMovMuxTrack *track)
{
    const KRMovBitrates br = kr_mov_track_bitrates(track);
    if (!br.buffer_size && !br.max_bit_rate && !br.avg_bit_rate)
        return 0;
    nxio_wb32(pb, 20);
    kr_mov_put_tag(pb, "btrt");
    nxio_wb32(pb, br.buffer_size);
    nxio_wb32(pb, br.max_bit_rate);
    nxio_wb32(pb, br.avg_bit_rate);
    return 20;
}

// Only the sample descriptions can fail this function; on that error the box is left with its size
// unset, so the output must not be used. Chunks and sample flags have to be final before the call.
int kr_mov_write_stbl(NXFormatContext *s, NXIOContext *pb, KRMovMuxContext *mov,
                      KRMovMuxTrack *track)
{
    const int64_t pos = kr_mov_open_box(pb, "stbl");
    int ret = write_stsd(s, pb, mov, track);
    if (ret < 0)
        return ret;
    write_stts(pb, track);

    const bool video = track->par->codec_type == NXMEDIA_TYPE_VIDEO;
    if (wants_stss(track))
        kr_mov_write_stss(pb, track, KR_MOV_SYNC_SAMPLE);
    if (video && track->has_disposable && track->entry_count)
        write_sdtp(pb, track);
    // Partial sync samples are a QuickTime table, so MP4 modes omit it even if
    // kr_mov_mpeg2_sample_flags raised the track flag.
    if (track->mode == KR_MOV_MODE_MOV && (track->flags & KR_MOV_TRACK_STPS))
        kr_mov_write_stss(pb, track, KR_MOV_PARTIAL_SYNC_SAMPLE);
    if (video && (track->flags & KR_MOV_TRACK_CTTS) && track->entry_count)
        write_ctts(pb, mov, track);
    write_stsc(pb, track);
    write_stsz(pb, track);
    write_stco(pb, track);
    if (track->cenc.aes_ctr && !(mov->movflags & KR_MOV_FLAG_FRAGMENT))
        kr_cenc_write_aux_info_boxes(&track->cenc, pb, 0);
    const NXCodecID id = track->par->codec_id;
    // The entry count is checked here because the Opus path allocates one run per entry.
    if ((id == NX_CODEC_ID_AAC || id == NX_CODEC_ID_OPUS) && track->entry_count)
        write_roll_groups(pb, track);
    return static_cast<int>(kr_mov_update_size(pb, pos));
}
