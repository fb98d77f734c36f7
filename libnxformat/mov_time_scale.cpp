// The time scale of an audio track whose media header ('mdhd') is lost:
// taken from its description's sample rate when the track's sample
// durations say the same, every sample one frame of its codec at that
// rate; otherwise the track cannot be timed and is named.
#include <cstdio>

#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/log.h"

namespace {

// A time scale and the duration of one frame in it.
struct FrameTiming {
    int rate;
    unsigned frame;
};

// AAC's frame length from its configuration: the rate it gives and, with
// SBR, the doubled rate of twice as many samples a frame.
int aac_frame_timings(const NXCodecParameters *par, FrameTiming out[2])
{
    KRMPEG4AudioConfig cfg = {};
    if (!par->extradata ||
        kr_mpeg4audio_get_config(&cfg, par->extradata, par->extradata_size, 1, nullptr) < 0) {
        out[0] = {par->sample_rate, 1024};
        return 1;
    }
    if (cfg.sample_rate <= 0)
        return 0;
    // The low-delay object types (ER AAC LD, ER AAC ELD).
    const bool low_delay = cfg.object_type == 23 || cfg.object_type == 39;
    const unsigned frame =
        low_delay ? (cfg.frame_length_short ? 480 : 512) : (cfg.frame_length_short ? 960 : 1024);
    int n = 0;
    if (cfg.ext_sample_rate == 2 * cfg.sample_rate)
        out[n++] = {cfg.ext_sample_rate, 2 * frame};
    out[n++] = {cfg.sample_rate, frame};
    return n;
}

// The timings the description allows, 0 when the codec's frames have no
// fixed length.
int frame_timings(const NXCodecParameters *par, FrameTiming out[2])
{
    if (par->sample_rate <= 0)
        return 0;
    unsigned frame = 0;
    // Raw samples: one media sample a sample frame.
    if (nx_exact_bits_per_sample(par->codec_id) >= 8)
        frame = 1;
    switch (par->codec_id) {
    case NX_CODEC_ID_MP1:
        frame = 384;
        break;
    case NX_CODEC_ID_MP2:
        frame = 1152;
        break;
    case NX_CODEC_ID_MP3:
        // The lower rates are MPEG-2 and 2.5, of half-length frames.
        frame = par->sample_rate < 32000 ? 576 : 1152;
        break;
    case NX_CODEC_ID_AC3:
    case NX_CODEC_ID_EAC3:
        frame = 1536;
        break;
    case NX_CODEC_ID_AAC:
        return aac_frame_timings(par, out);
    default:
        break;
    }
    if (!frame)
        return 0;
    out[0] = {par->sample_rate, frame};
    return 1;
}

// Every sample of the track's stts lasts one frame, but for single ones
// at its ends that last less (an encoder's delay at the start, the end of
// the stream); true for a fragmented file's empty table, whose fragments
// are checked as they are read.
bool stts_agrees(const KRMovTrack *sc, unsigned frame)
{
    bool seen = false;
    for (unsigned i = 0; i < sc->stts_count; i++) {
        const KRMovStts &e = sc->stts_data[i];
        if (!e.count)
            continue;
        if (e.duration == frame) {
            seen = true;
            continue;
        }
        const bool at_an_end = i < 2 || i + 1 == sc->stts_count;
        if (!at_an_end || e.count != 1 || e.duration > frame)
            return false;
    }
    return seen || !sc->stts_count;
}

} // namespace

bool kr_mov_recover_time_scale(KRMovContext *c, NXStream *st, KRMovTrack *sc, char *why,
                               size_t len)
{
    const int number = st->id > 0 ? st->id : st->index + 1;
    FrameTiming timing[2];
    const int n = frame_timings(st->codecpar, timing);
    for (int i = 0; i < n; i++) {
        if (!stts_agrees(sc, timing[i].frame))
            continue;
        sc->time_scale = timing[i].rate;
        if (!sc->stts_count)
            sc->recovered_frame = timing[i].frame;
        nx_log(c->fc, NX_LOG_WARNING,
               "Track %d (audio) has no media header ('mdhd'): its time scale is taken from its "
               "sample rate, %d Hz, at which its samples last one %s frame (%u) each.\n",
               number, timing[i].rate, nx_codec_name(st->codecpar->codec_id), timing[i].frame);
        return true;
    }
    if (n)
        snprintf(why, len,
                 "'mdhd' (media header) is missing, and the durations in its 'stts' do not fit "
                 "its sample rate (%d Hz)",
                 st->codecpar->sample_rate);
    else
        snprintf(why, len,
                 "'mdhd' (media header) is missing, and its description gives no time scale "
                 "to replace it");
    return false;
}

bool kr_mov_fragment_duration_agrees(KRMovContext *c, NXStream *st, KRMovTrack *sc,
                                     uint32_t duration, bool last)
{
    if (!sc->recovered_frame || duration == sc->recovered_frame ||
        (last && duration < sc->recovered_frame))
        return true;
    char why[160];
    snprintf(why, sizeof(why),
             "'mdhd' (media header) is missing, and the durations in its fragments do not fit "
             "its sample rate (%d Hz)",
             st->codecpar->sample_rate);
    sc->lost = 1;
    kr_format_track_lost(c->fc, st->index, static_cast<uint64_t>(st->id > 0 ? st->id : st->index + 1),
                         "audio", why);
    return false;
}
