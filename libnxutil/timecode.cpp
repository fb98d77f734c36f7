// SMPTE timecodes with drop-frame counting, their binary ST 12-1 words and
// their text forms.
#include "libnxutil/timecode.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/nxsscanf.h"
#include "libnxutil/nxstring.h"

namespace {

// Whole-number rates; fractional ones are rounded before the lookup, so 30000/1001 matches 30.
constexpr int supported_fps[] = {24, 25, 30, 48, 50, 60, 100, 120, 150};

// num/den > 30, a zero denominator counting as infinite with the sign of
// the numerator.
bool rate_above_30(NXRational rate)
{
    if (!rate.den)
        return rate.num > 0;
    // Cross-multiplied in 64 bits to avoid rounding: 30000/1001 compares 30000 with 30030 and is
    // not above 30. A negative denominator reverses the comparison.
    const int64_t lhs = rate.num, rhs = int64_t(30) * rate.den;
    return rate.den > 0 ? lhs > rhs : lhs < rhs;
}

bool rate_is_50(NXRational rate)
{
    return rate.den && int64_t(rate.num) == int64_t(50) * rate.den;
}

// Rounds to the nearest whole rate: 30000/1001 gives 30500 / 1001 = 30. The ~0u for an unusable
// rate reads as -1 when cast to int, which check_timecode rejects.
unsigned fps_from_frame_rate(NXRational rate)
{
    if (!rate.den || !rate.num)
        return ~0u;
    return static_cast<unsigned>((int64_t(rate.num) + rate.den / 2) / rate.den);
}

int check_fps(int fps)
{
    for (int f : supported_fps)
        if (f == fps)
            return 0;
    return -1;
}

int check_timecode(void *log_ctx, const NXTimecode *tc)
{
    if (static_cast<int>(tc->fps) <= 0) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Valid timecode frame rate must be specified. Minimum value is 1\n");
        return NXERROR(EINVAL);
    }
    if ((tc->flags & NX_TIMECODE_FLAG_DROPFRAME) && tc->fps % 30 != 0) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "Drop frame is only allowed with multiples of 30000/1001 FPS\n");
        return NXERROR(EINVAL);
    }
    // An unlisted rate is only warned about; nx_timecode_check_rate is the call that reports it as
    // a failure.
    if (check_fps(static_cast<int>(tc->fps)) < 0)
        nx_log(log_ctx, NX_LOG_WARNING, "Using non-standard frame rate %d/%d\n", tc->rate.num,
               tc->rate.den);
    return 0;
}

// BCD field: tens * 10 + units, 0 when the units nibble is not a digit.
unsigned bcd2uint(unsigned bcd)
{
    const unsigned low = bcd & 0xf, high = bcd >> 4;
    if (low > 9)
        return 0;
    return low + 10 * high;
}

// Splits a frame count into fields; a zero fps (an uninitialised record)
// gives all zeros instead of a division fault.
void split_frames(int64_t n, int64_t fps, int64_t *hh, int64_t *mm, int64_t *ss, int64_t *ff)
{
    if (!fps) {
        *hh = *mm = *ss = *ff = 0;
        return;
    }
    *ff = n % fps;
    *ss = n / fps % 60;
    *mm = n / (fps * 60) % 60;
    *hh = n / (fps * 3600);
}

}  // namespace

// Turns a real frame count into the count whose plain split gives drop-frame labels. At 30 fps,
// labels 00 and 01 are skipped each minute except every tenth, so frame 1800 becomes 1802 and
// reads 00:01:00;02. Rates that are not multiples of 30 pass through unchanged.
int nx_timecode_adjust_ntsc_framenum2(int framenum, int fps)
{
    if (!fps || fps % 30 != 0)
        return framenum;
    // Wider arithmetic: a frame number near the 32-bit limit must not
    // overflow on the way; the result wraps to 32 bits as the count does.
    const int64_t drop_frames = fps / 30 * 2;
    // Ten minutes hold 18000 labels at 30 fps, less 9 * 2 skipped ones: 17982 frames.
    const int64_t frames_per_10mins = int64_t(fps / 30) * 17982;
    const int64_t d = framenum / frames_per_10mins;
    const int64_t m = framenum % frames_per_10mins;
    // Each full ten-minute block adds 18 labels at 30 fps. Within a block the first minute has
    // 1800 frames and the others 1798; subtracting drop_frames absorbs that difference, so frame
    // 1799 still adds nothing and frame 1800 adds 2.
    const int64_t r =
        framenum + 9 * drop_frames * d + drop_frames * ((m - drop_frames) / (frames_per_10mins / 10));
    return static_cast<int>(static_cast<uint32_t>(r));
}

uint32_t nx_timecode_get_smpte(NXRational rate, int drop, int hh, int mm, int ss, int ff)
{
    uint32_t tc = 0;
    // The frame field counts pairs above 30 fps, and a separate bit marks the odd frame: bit 7 at
    // 50 fps, bit 23 otherwise. At 60 fps, frame 37 is stored as 18 with bit 23 set.
    if (rate_above_30(rate)) {
        if (ff % 2 == 1) {
            if (rate_is_50(rate))
                tc |= 1u << 7;
            else
                tc |= 1u << 23;
        }
        ff /= 2;
    }
    hh = hh % 24;
    mm = mm < 0 ? 0 : mm > 59 ? 59 : mm;
    ss = ss < 0 ? 0 : ss > 59 ? 59 : ss;
    // The tens digit of the frame field has two bits, so 39 is the largest value it can hold.
    ff = ff % 40;
    // Negative hours or frames have no BCD form; they pack as 0.
    const unsigned uhh = hh < 0 ? 0 : static_cast<unsigned>(hh);
    const unsigned uff = ff < 0 ? 0 : static_cast<unsigned>(ff);
    const unsigned umm = static_cast<unsigned>(mm), uss = static_cast<unsigned>(ss);

    // Each field is packed as BCD, with frames in the top byte and hours in the lowest. At 30 fps,
    // 01:02:03:04 gives 0x04030201, and the drop flag adds 0x40000000.
    tc |= (drop ? 1u : 0u) << 30;
    tc |= (uff / 10) << 28;
    tc |= (uff % 10) << 24;
    tc |= (uss / 10) << 20;
    tc |= (uss % 10) << 16;
    tc |= (umm / 10) << 12;
    tc |= (umm % 10) << 8;
    tc |= (uhh / 10) << 4;
    tc |= (uhh % 10);
    return tc;
}

uint32_t nx_timecode_get_smpte_from_framenum(const NXTimecode *tc, int framenum)
{
    const int drop = tc->flags & NX_TIMECODE_FLAG_DROPFRAME;
    // framenum counts from the timecode's start; the 64-bit sum cannot overflow.
    int64_t n = int64_t(framenum) + tc->start;
    if (drop)
        n = nx_timecode_adjust_ntsc_framenum2(static_cast<int>(static_cast<uint32_t>(n)),
                                              static_cast<int>(tc->fps));
    int64_t hh, mm, ss, ff;
    split_frames(n, static_cast<int>(tc->fps), &hh, &mm, &ss, &ff);
    return nx_timecode_get_smpte(tc->rate, drop, static_cast<int>(hh % 24), static_cast<int>(mm),
                                 static_cast<int>(ss), static_cast<int>(ff));
}

// buf must hold NX_TIMECODE_STR_SIZE bytes; it is also the return value.
char *nx_timecode_make_string(const NXTimecode *tc, char *buf, int framenum_arg)
{
    const int fps = static_cast<int>(tc->fps);
    const int drop = tc->flags & NX_TIMECODE_FLAG_DROPFRAME;
    bool neg = false;
    int64_t framenum = int64_t(framenum_arg) + tc->start;

    if (drop)
        framenum = nx_timecode_adjust_ntsc_framenum2(
            static_cast<int>(static_cast<uint32_t>(framenum)), fps);
    // Split as a magnitude so that no field comes out negative. The minus sign appears only if the
    // flag allows it; otherwise the magnitude is printed alone.
    if (framenum < 0) {
        framenum = -framenum;
        neg = tc->flags & NX_TIMECODE_FLAG_ALLOWNEGATIVE;
    }
    int64_t hh, mm, ss, ff;
    split_frames(framenum, fps, &hh, &mm, &ss, &ff);
    if (tc->flags & NX_TIMECODE_FLAG_24HOURSMAX)
        hh = hh % 24;
    // Wide enough for the highest frame number, fps - 1: 100 fps needs two digits (99), 120 fps
    // needs three (119).
    const int ff_len = fps > 10000 ? 5 : fps > 1000 ? 4 : fps > 100 ? 3 : fps > 10 ? 2 : 1;
    // Formatted in full first: the caller's buffer keeps what fits.
    char text[64];
    snprintf(text, sizeof(text), "%s%02d:%02d:%02d%c%0*d", neg ? "-" : "",
             static_cast<int>(hh), static_cast<int>(mm), static_cast<int>(ss),
             drop ? ';' : ':', ff_len, static_cast<int>(ff));
    nx_strlcpy(buf, text, NX_TIMECODE_STR_SIZE);
    return buf;
}

// Reverses nx_timecode_get_smpte. The masks strip the flag bits that share bytes with the digits,
// such as bit 23 above the seconds and bit 30 above the frames.
void nx_timecode_unpack_smpte(int *drop, unsigned *hh, unsigned *mm, unsigned *ss,
                              unsigned *ff, NXRational rate, uint32_t tcsmpte,
                              int prevent_df, int skip_field)
{
    *hh = bcd2uint(tcsmpte & 0x3f);
    *mm = bcd2uint(tcsmpte >> 8 & 0x7f);
    *ss = bcd2uint(tcsmpte >> 16 & 0x7f);
    *ff = bcd2uint(tcsmpte >> 24 & 0x3f);
    *drop = (tcsmpte & (1u << 30)) && !prevent_df;

    // Restores the pair count to a frame number: a stored 18 with the field bit set becomes 37.
    // With skip_field the result stays at the even frame, 36.
    if (rate_above_30(rate)) {
        *ff <<= 1;
        if (!skip_field) {
            if (rate_is_50(rate))
                *ff += !!(tcsmpte & (1u << 7));
            else
                *ff += !!(tcsmpte & (1u << 23));
        }
    }
}

char *nx_timecode_make_smpte_tc_string2(char *buf, NXRational rate, uint32_t tcsmpte,
                                        int prevent_df, int skip_field)
{
    int drop;
    unsigned hh, mm, ss, ff;
    nx_timecode_unpack_smpte(&drop, &hh, &mm, &ss, &ff, rate, tcsmpte, prevent_df, skip_field);
    snprintf(buf, NX_TIMECODE_STR_SIZE, "%02u:%02u:%02u%c%02u", hh, mm, ss, drop ? ';' : ':', ff);
    return buf;
}

char *nx_timecode_make_smpte_tc_string(char *buf, uint32_t tcsmpte, int prevent_df)
{
    // A rate of exactly 30 is not above 30, so the frame field is printed as stored, without
    // doubling.
    return nx_timecode_make_smpte_tc_string2(buf, NXRational{30, 1}, tcsmpte, prevent_df, 1);
}

// The fields here are plain binary rather than BCD: hours from bit 19, minutes from bit 13,
// seconds from bit 6, frames in the low six bits. Bit 12 is skipped and bit 24 selects the
// drop-frame separator.
char *nx_timecode_make_mpeg_tc_string(char *buf, uint32_t tc25bit)
{
    snprintf(buf, NX_TIMECODE_STR_SIZE, "%02u:%02u:%02u%c%02u", tc25bit >> 19 & 0x1f,
             tc25bit >> 13 & 0x3f, tc25bit >> 6 & 0x3f, tc25bit & (1u << 24) ? ';' : ':',
             tc25bit & 0x3f);
    return buf;
}

int nx_timecode_check_rate(NXRational rate)
{
    if (!rate.num || !rate.den)
        return -1;
    const int64_t fps = (int64_t(rate.num) + rate.den / 2) / rate.den;
    // Tested before the cast, so an out-of-range rate cannot wrap into a supported one.
    if (fps < INT_MIN || fps > INT_MAX)
        return -1;
    return check_fps(static_cast<int>(fps));
}

// The fields are filled before the check, so they stay set even when an error is returned.
int nx_timecode_init(NXTimecode *tc, NXRational rate, int flags, int frame_start, void *log_ctx)
{
    memset(tc, 0, sizeof(*tc));
    tc->start = frame_start;
    tc->flags = static_cast<uint32_t>(flags);
    tc->rate = rate;
    tc->fps = fps_from_frame_rate(rate);
    return check_timecode(log_ctx, tc);
}

int nx_timecode_init_from_components(NXTimecode *tc, NXRational rate, int flags, int hh,
                                     int mm, int ss, int ff, void *log_ctx)
{
    memset(tc, 0, sizeof(*tc));
    tc->flags = static_cast<uint32_t>(flags);
    tc->rate = rate;
    tc->fps = fps_from_frame_rate(rate);
    // Has to pass before fps is used: an unusable rate leaves ~0u there, which would corrupt the
    // start computed below.
    const int ret = check_timecode(log_ctx, tc);
    if (ret < 0)
        return ret;

    const int64_t secs = int64_t(hh) * 3600 + int64_t(mm) * 60 + ss;
    // With seconds and fps both within int range, the product below fits in 64 bits.
    if (secs < INT_MIN || secs > INT_MAX)
        return NXERROR(EINVAL);
    int64_t start = secs * tc->fps + ff;
    if (start < INT_MIN || start > INT_MAX)
        return NXERROR(EINVAL);
    if (tc->flags & NX_TIMECODE_FLAG_DROPFRAME) {
        const int64_t tmins = 60 * int64_t(hh) + mm;
        // Takes out the labels skipped so far, the inverse of nx_timecode_adjust_ntsc_framenum2.
        // For 01:00:00;00 at 30 fps, 60 minutes less 6 tenth ones skip 54 * 2 = 108 labels, so
        // 108000 becomes 107892.
        start -= int64_t(tc->fps / 30 * 2) * (tmins - tmins / 10);
        if (start < INT_MIN || start > INT_MAX)
            return NXERROR(EINVAL);
    }
    tc->start = static_cast<int>(start);
    return 0;
}

int nx_timecode_init_from_string(NXTimecode *tc, NXRational rate, const char *str,
                                 void *log_ctx)
{
    int hh, mm, ss, ff;
    char c;
    // All five items must parse; on failure tc is left untouched.
    if (nx_sscanf(str, "%d:%d:%d%c%d", &hh, &mm, &ss, &c, &ff) != 5) {
        nx_log(log_ctx, NX_LOG_ERROR, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
        return NXERROR_INVALIDDATA;
    }
    // Any separator other than a colon before the frames means drop-frame, so "00:00:10;00" at 25
    // fps is then rejected by check_timecode.
    const int flags = c != ':' ? NX_TIMECODE_FLAG_DROPFRAME : 0;
    return nx_timecode_init_from_components(tc, rate, flags, hh, mm, ss, ff, log_ctx);
}
