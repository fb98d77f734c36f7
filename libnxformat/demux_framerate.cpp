// Frame-rate estimation from the dts values seen during stream-information
// discovery: every standard rate is tested against the timestamps and the
// one whose frame grid they fit best wins. The same list of standard rates
// snaps average frame rates computed from durations.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "libnxcodec/codec_desc.h"
#include "libnxformat/demux.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

// The table holds 360 steps of 1/12 fps, 30 whole rates, 3 high rates and 6 NTSC rates; the error
// sums have one slot for each.
constexpr int NB_RATES = 399;
// A rate value is frames per second times 12 * 1001.
constexpr int64_t RATE_SCALE = 12 * 1001;
// A candidate whose phase-0 sum of squares reaches this is out of the race.
constexpr double LIVE_LIMIT = 1e10;
// Any value above LIVE_LIMIT would do: the test that skips dead candidates then also skips
// rejected ones.
constexpr double REJECTED = 2e10;

// The scale makes every listed rate a whole number: 25 fps is 25 * 12012 = 300300 and 30000/1001
// fps is 360000. The table is not sorted, as the NTSC rates come last, so its users scan all of
// it.
constexpr std::array<int64_t, NB_RATES> make_rates()
{
    std::array<int64_t, NB_RATES> r{};
    for (int j = 0; j < 360; j++)
        r[j] = (j + 1) * 1001; // 1/12 to 30 fps in steps of 1/12
    for (int j = 360; j < 390; j++)
        r[j] = (j - 329) * RATE_SCALE; // 31 to 60 fps
    const int64_t high[] = {80, 120, 240};
    for (int j = 0; j < 3; j++)
        r[390 + j] = high[j] * RATE_SCALE;
    const int64_t ntsc[] = {24, 30, 60, 12, 15, 48}; // times 1000/1001
    for (int j = 0; j < 6; j++)
        r[393 + j] = ntsc[j] * 12000;
    return r;
}
constexpr std::array<int64_t, NB_RATES> rates = make_rates();

// The error sums: [phase][0: deviations, 1: squares][candidate].
using ErrorSums = double[2][2][NB_RATES];

// Views the flat allocation as a three-dimensional array. duration_error must have been allocated,
// with the size of ErrorSums.
ErrorSums &sums(KRStreamInfo *info)
{
    return *reinterpret_cast<ErrorSums *>(info->duration_error);
}

double q2d(NXRational q)
{
    return static_cast<double>(q.num) / q.den;
}

// The mean is taken out, so timestamps with a constant offset from the frame grid still fit it
// perfectly and only their jitter counts. n must not be 0.
double variance(const ErrorSums &e, int k, int j, int n)
{
    const double mean = e[k][0][j] / n;
    return e[k][1][j] / n - mean * mean;
}

} // namespace

// Adds one dts to the statistics that kr_rfps_calculate later judges. Just a step forward is
// measured, but last_dts moves in either case, so after a jump back counting goes on from the new
// position. Only a failed allocation returns an error.
int kr_rfps_add_frame(NXFormatContext *, NXStream *st, int64_t dts)
{
    KRStreamInfo *info = kr_sti(st)->info;
    if (!info || dts == NX_NOPTS_VALUE)
        return 0;
    const int64_t last = info->last_dts;
    if (last != NX_NOPTS_VALUE && dts > last &&
        static_cast<uint64_t>(dts) - static_cast<uint64_t>(last) < static_cast<uint64_t>(INT64_MAX)) {
        // The large base of relative timestamps is removed because it would use up the precision
        // of the double below.
        const int64_t abs_dts = kr_is_relative(dts) ? dts - KR_RELATIVE_TS_BASE : dts;
        const double t = static_cast<double>(abs_dts) * q2d(st->time_base);
        const int64_t step = dts - last;

        if (!info->duration_error) {
            // The sums must start at zero. They are allocated at the first usable step and freed
            // by kr_rfps_calculate.
            info->duration_error = static_cast<double *>(nx_mallocz(sizeof(ErrorSums)));
            if (!info->duration_error)
                return NXERROR(ENOMEM);
        }
        ErrorSums &e = sums(info);
        for (int j = 0; j < NB_RATES; j++) {
            if (e[0][1][j] >= LIVE_LIMIT)
                continue;
            // The time is expressed in frames of the candidate: 0.04 s is 1.0 frame at 25 fps, a
            // perfect fit, but 1.2 frames at 30 fps, which is off by 0.2.
            const double frames = t * static_cast<double>(rates[j]) / RATE_SCALE;
            for (int k = 0; k < 2; k++) {
                // Phase 1 measures from the middle between two frames. Times of 1.49 and 1.51
                // frames deviate by +0.49 and -0.49 in phase 0, which looks like heavy jitter, but
                // by -0.01 and +0.01 in phase 1.
                const double dev = frames - std::nearbyint(frames + k * 0.5) + k * 0.5;
                e[k][0][j] += dev;
                e[k][1][j] += dev * dev;
            }
        }

        int64_t sum;
        // A step that would overflow the sum is left out of the count as well, so the mean step
        // stays right.
        if (!__builtin_add_overflow(info->rfps_duration_sum, step, &sum)) {
            info->duration_count++;
            info->rfps_duration_sum = sum;
        }

        const int n = info->duration_count;
        if (n > 0 && n % 10 == 0) {
            for (int j = 0; j < NB_RATES; j++) {
                if (e[0][1][j] >= LIVE_LIMIT)
                    continue;
                // Evenly scattered deviations have a variance of 1/12, about 0.083, so more than
                // 0.04 in both phases means no fit. Rejecting every ten steps saves work on later
                // frames.
                if (variance(e, 0, j, n) > 0.04 && variance(e, 1, j, n) > 0.04) {
                    e[0][1][j] = REJECTED;
                    e[1][1][j] = REJECTED;
                }
            }
        }

        // Relative and real timestamps do not share a grid.
        if (n >= 4 && kr_is_relative(dts) == kr_is_relative(last))
            info->duration_gcd = nx_gcd(info->duration_gcd, step);
    }
    info->last_dts = dts;
    return 0;
}

// Tells whether the nominal frame duration is a poor guide to the real rate: it implies 101 or
// more, or fewer than 5, frames per second, or the codec is one of those listed. A time base of
// 1/90000 without a codec rate is unreliable; a codec rate of 25 is not, unless the codec is
// listed.
int kr_time_base_is_unreliable(NXFormatContext *ic, NXStream *st)
{
    const KRStreamInternal *sti = kr_sti(st);
    const bool fields = sti->codec_desc && (sti->codec_desc->props & NX_CODEC_PROP_FIELDS);
    // For a codec with the fields property the rate is doubled, so 25 is judged as 50.
    const NXRational fr = nx_mul_q(sti->avctx->framerate, NXRational{fields ? 2 : 1, 1});
    NXRational dur;
    if (fr.num)
        dur = NXRational{fr.den, fr.num};
    else if ((ic->ctx_flags & NXFMTCTX_NOHEADER) ||
             st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO)
        dur = NXRational{0, 1};
    else
        dur = st->time_base;

    const NXCodecID id = st->codecpar->codec_id;
    // The tag is packed with its first character in the lowest byte.
    const uint32_t mp4v = 'm' | 'p' << 8 | '4' << 16 | static_cast<uint32_t>('v') << 24;
    return static_cast<int64_t>(dur.den) >= 101LL * dur.num ||
           static_cast<int64_t>(dur.den) < 5LL * dur.num || st->codecpar->codec_tag == mp4v ||
           id == NX_CODEC_ID_MPEG2VIDEO || id == NX_CODEC_ID_GIF || id == NX_CODEC_ID_HEVC ||
           id == NX_CODEC_ID_H264;
}

// Sets the real frame rate of each video stream, first from the common divisor of its steps and,
// failing that, from the best fit in the table. It then releases the error sums, so it belongs
// after the last kr_rfps_add_frame of a discovery.
void kr_rfps_calculate(NXFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        NXStream *st = ic->streams[i];
        KRStreamInfo *info = kr_sti(st)->info;
        if (st->codecpar->codec_type != NXMEDIA_TYPE_VIDEO || !info)
            continue;
        const NXRational tb = st->time_base;
        // Both ways of guessing below require this. For the first, steps with a divisor of 3600 in
        // a time base of 1/90000 give 90000 / 3600 = 25 fps; the divisor must exceed 180 there,
        // which keeps out rates of 500 and more.
        const bool unreliable = kr_time_base_is_unreliable(ic, st);

        // Timestamps that all step by a common divisor give the rate exactly.
        if (unreliable && info->duration_count > 15 && tb.num > 0 &&
            info->duration_gcd > std::max<int64_t>(1, tb.den / (500LL * tb.num)) &&
            !st->r_frame_rate.num && info->duration_gcd < INT64_MAX / tb.num)
            nx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, tb.den,
                      tb.num * info->duration_gcd, INT_MAX);

        if (info->duration_count > 1 && !st->r_frame_rate.num && unreliable &&
            info->duration_error) {
            const ErrorSums &e = sums(info);
            const int n = info->duration_count;
            const double mean_step = q2d(tb) * static_cast<double>(info->rfps_duration_sum) / n;
            double best_error = 0.01;
            int64_t winner = 0;
            for (int j = 0; j < NB_RATES; j++) {
                const double rate = static_cast<double>(rates[j]);
                // Skips a candidate whose single frame lasts longer than the duration seen, with
                // about 4% of slack: 25 fps needs at least 0.0383 s.
                if (info->codec_info_duration &&
                    static_cast<double>(info->codec_info_duration) * q2d(tb) < 11511.5 / rate)
                    continue;
                // Without such a duration, rates below 1 fps are not considered.
                if (!info->codec_info_duration && rates[j] < RATE_SCALE)
                    continue;
                // Drops candidates too slow for the steps seen: the mean step must be at least 0.8
                // of a frame, which is 0.032 s for 25 fps.
                if (mean_step < 9609.6 / rate)
                    continue;
                for (int k = 0; k < 2; k++) {
                    const double error = variance(e, k, j, n);
                    // Once a fit is nearly exact, later candidates cannot replace it. Otherwise 50
                    // fps could displace 25 fps, since its grid contains every frame time of the
                    // slower rate.
                    if (error < best_error && best_error > 1e-9) {
                        best_error = error;
                        winner = rates[j];
                    }
                    if (error < 0.02)
                        nx_log(ic, NX_LOG_DEBUG, "rfps: %f %f\n", rate / 12 / 1001, error);
                }
            }
            // The winner may not be finer than the time base can express.
            if (winner && (!tb.den || static_cast<double>(winner) / RATE_SCALE <
                                          1.01 * static_cast<double>(tb.den) / tb.num))
                nx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, winner, RATE_SCALE,
                          INT_MAX);
        }

        // The average rate is borrowed only when one frame of the real rate is within one tick of
        // the mean step: at 25 fps and a time base of 1/1000, a mean of 39 to 41 ticks.
        if (!st->avg_frame_rate.num && st->r_frame_rate.num && st->r_frame_rate.den &&
            info->rfps_duration_sum && info->codec_info_duration <= 0 &&
            info->duration_count > 2 &&
            std::fabs(1.0 / (q2d(st->r_frame_rate) * q2d(tb)) -
                      static_cast<double>(info->rfps_duration_sum) / info->duration_count) <= 1.0) {
            nx_log(ic, NX_LOG_DEBUG, "Setting avg frame rate based on r frame rate\n");
            st->avg_frame_rate = st->r_frame_rate;
        }

        // Freeing also clears the pointer, so a later kr_rfps_add_frame allocates new, zeroed
        // sums.
        nx_freep(&info->duration_error);
        info->last_dts = NX_NOPTS_VALUE;
        info->duration_count = 0;
        info->rfps_duration_sum = 0;
    }
}

// Picks the table rate with the smallest relative error, which must be below 1%. An average of
// 23.98 is nearer to 24000/1001 than to 24 and becomes 24000/1001.
void kr_snap_avg_frame_rate(NXFormatContext *ic, NXStream *st)
{
    const NXRational codec_fr = kr_sti(st)->avctx->framerate;
    const bool use_codec = ic->iformat &&
                           (ic->iformat->flags_internal & KR_FMT_FLAG_PREFER_CODEC_FRAMERATE) &&
                           codec_fr.num >= 1 && codec_fr.den >= 1;
    // A zero denominator means there is no average yet, and dividing by it below would be
    // meaningless.
    if (!st->avg_frame_rate.den)
        return;
    double best_error = 0.01;
    int64_t winner = 0;
    for (int j = 0; j < NB_RATES; j++) {
        const double std_rate = static_cast<double>(rates[j]) / RATE_SCALE;
        double error = std::fabs(q2d(st->avg_frame_rate) / std_rate - 1);
        if (error < best_error) {
            best_error = error;
            winner = rates[j];
        }
        if (use_codec) {
            // The codec's rate competes under the same best error, so the table rate closest to
            // either of the two wins.
            error = std::fabs(q2d(codec_fr) / std_rate - 1);
            if (error < best_error) {
                best_error = error;
                winner = rates[j];
            }
        }
    }
    // Without a standard rate within 1% the average stays as it was.
    if (winner)
        nx_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den, winner, RATE_SCALE, INT_MAX);
}
