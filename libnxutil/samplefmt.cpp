/*
 * Answers queries about audio sample formats and sizes, lays out, allocates, copies and silences
 * the buffers holding such samples. One constant table indexed by format id feeds the queries, and
 * the buffer code reaches it through those queries or a shared geometry helper. Allocation works
 * out the byte count first, obtains a single block, slices it into planes and then silences it.
 * Packed formats interleave the channels in one plane, while planar formats give each channel its
 * own. No mutable state is kept between calls.
 */
#include "libnxutil/samplefmt.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

struct SampleFmtInfo {
    char name[8];
    int bits;
    int planar;
    NXSampleFormat altform;
};

// Indexed directly by NXSampleFormat, so the rows must stay in enum order. The altform links run
// both ways, s16 to s16p and back. The s64 pair comes after the planar rows, so a counterpart
// cannot be found by adding a fixed offset to the id.
constexpr SampleFmtInfo sample_fmt_info[NX_SAMPLE_FMT_NB] = {
    {"u8", 8, 0, NX_SAMPLE_FMT_U8P},     {"s16", 16, 0, NX_SAMPLE_FMT_S16P},
    {"s32", 32, 0, NX_SAMPLE_FMT_S32P},  {"flt", 32, 0, NX_SAMPLE_FMT_FLTP},
    {"dbl", 64, 0, NX_SAMPLE_FMT_DBLP},  {"u8p", 8, 1, NX_SAMPLE_FMT_U8},
    {"s16p", 16, 1, NX_SAMPLE_FMT_S16},  {"s32p", 32, 1, NX_SAMPLE_FMT_S32},
    {"fltp", 32, 1, NX_SAMPLE_FMT_FLT},  {"dblp", 64, 1, NX_SAMPLE_FMT_DBL},
    {"s64", 64, 0, NX_SAMPLE_FMT_S64P},  {"s64p", 64, 1, NX_SAMPLE_FMT_S64},
};

bool valid_fmt(NXSampleFormat f)
{
    // The cast turns NX_SAMPLE_FMT_NONE (-1) into a huge value, so one comparison rejects negative
    // ids as well.
    return (unsigned)f < (unsigned)NX_SAMPLE_FMT_NB;
}

// Byte geometry shared by copy and silence: number of planes and the bytes
// one sample position occupies in each plane. False for unusable input.
bool plane_geometry(int nb_channels, NXSampleFormat fmt, int *planes, int64_t *block)
{
    if (!valid_fmt(fmt))
        return false;
    // With six channels, s16 gives one plane of 12-byte blocks and s16p gives six planes of 2-byte
    // blocks. nb_channels is not checked here, so callers test both results for zero or less.
    const int planar = sample_fmt_info[fmt].planar;
    const int bps = sample_fmt_info[fmt].bits >> 3;
    *planes = planar ? nb_channels : 1;
    *block = (int64_t)bps * (planar ? 1 : nb_channels);
    return true;
}

} // namespace

const char *nx_get_sample_fmt_name(NXSampleFormat sample_fmt)
{
    if (!valid_fmt(sample_fmt))
        return nullptr;
    return sample_fmt_info[sample_fmt].name;
}

// The match is exact and case-sensitive; null or an unknown name gives NX_SAMPLE_FMT_NONE.
NXSampleFormat nx_get_sample_fmt(const char *name)
{
    if (!name)
        return NX_SAMPLE_FMT_NONE;
    for (int i = 0; i < NX_SAMPLE_FMT_NB; i++)
        if (!strcmp(sample_fmt_info[i].name, name))
            return (NXSampleFormat)i;
    return NX_SAMPLE_FMT_NONE;
}

NXSampleFormat nx_get_alt_sample_fmt(NXSampleFormat sample_fmt, int planar)
{
    if (!valid_fmt(sample_fmt))
        return NX_SAMPLE_FMT_NONE;
    // planar is compared with the table's 0 or 1, so callers must pass exactly one of those.
    if (sample_fmt_info[sample_fmt].planar == planar)
        return sample_fmt;
    return sample_fmt_info[sample_fmt].altform;
}

NXSampleFormat nx_get_packed_sample_fmt(NXSampleFormat sample_fmt)
{
    return nx_get_alt_sample_fmt(sample_fmt, 0);
}

NXSampleFormat nx_get_planar_sample_fmt(NXSampleFormat sample_fmt)
{
    return nx_get_alt_sample_fmt(sample_fmt, 1);
}

// A negative id writes the column heading, a valid id its table row, and an id past the table
// leaves buf untouched. Text longer than buf_size is cut by snprintf.
char *nx_get_sample_fmt_string(char *buf, int buf_size, NXSampleFormat sample_fmt)
{
    if (!buf || buf_size <= 0)
        return buf;
    if (sample_fmt < 0) {
        snprintf(buf, buf_size, "name   depth");
    } else if (sample_fmt < NX_SAMPLE_FMT_NB) {
        const SampleFmtInfo &info = sample_fmt_info[sample_fmt];
        snprintf(buf, buf_size, "%-6s   %2d ", info.name, info.bits);
    }
    return buf;
}

int nx_get_bytes_per_sample(NXSampleFormat sample_fmt)
{
    return valid_fmt(sample_fmt) ? sample_fmt_info[sample_fmt].bits >> 3 : 0;
}

int nx_sample_fmt_is_planar(NXSampleFormat sample_fmt)
{
    return valid_fmt(sample_fmt) ? sample_fmt_info[sample_fmt].planar : 0;
}

// Returns the bytes of all planes together, while linesize receives those of one plane. For s16p
// with 2 channels, 1000 samples and align 32, a plane of 2000 bytes is rounded to 2016 and the
// total is 4032. With align 0 the count becomes 1024 samples, giving 2048 and 4096.
int nx_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples,
                               NXSampleFormat sample_fmt, int align)
{
    const int sample_size = nx_get_bytes_per_sample(sample_fmt);
    const int planar = nx_sample_fmt_is_planar(sample_fmt);

    if (!sample_size || nb_samples < 1 || nb_channels < 1)
        return NXERROR(EINVAL);
    // The rounding below masks with -align, so only powers of two work.
    if (align < 0 || (align & (align - 1)))
        return NXERROR(EINVAL);

    // Rounding to 32 adds at most 31, hence the bound. The padding is then already in the sample
    // count, so align 1 leaves the line as it is.
    if (!align) {
        if (nb_samples > INT_MAX - 31)
            return NXERROR(EINVAL);
        align = 1;
        nb_samples = NXALIGN(nb_samples, 32);
    }

    // The first test keeps align * nb_channels within int, so the second can set aside up to align
    // bytes of rounding per channel. Together they guarantee that the narrowing and the
    // multiplication below fit in int.
    if (nb_channels > INT_MAX / align ||
        (int64_t)nb_channels * nb_samples >
            (INT_MAX - (int64_t)align * nb_channels) / sample_size)
        return NXERROR(EINVAL);

    const int64_t line = planar ? (int64_t)nb_samples * sample_size
                                : (int64_t)nb_samples * sample_size * nb_channels;
    const int line_size = (int)((line + align - 1) & -(int64_t)align);
    if (linesize)
        *linesize = line_size;
    return planar ? line_size * nb_channels : line_size;
}

int nx_samples_fill_arrays(uint8_t **audio_data, int *linesize, const uint8_t *buf,
                           int nb_channels, int nb_samples,
                           NXSampleFormat sample_fmt, int align)
{
    int line_size;
    const int buf_size = nx_samples_get_buffer_size(&line_size, nb_channels, nb_samples,
                                                    sample_fmt, align);
    if (buf_size < 0)
        return buf_size;
    if (linesize)
        *linesize = line_size;

    const int planar = nx_sample_fmt_is_planar(sample_fmt);
    const int planes = planar ? nb_channels : 1;
    // audio_data must have room for one pointer per plane. With a null buf the caller still gets
    // the sizes, and the plane pointers stay null.
    memset(audio_data, 0, planes * sizeof(*audio_data));
    if (!buf)
        return buf_size;

    audio_data[0] = (uint8_t *)buf;
    for (int ch = 1; planar && ch < nb_channels; ch++)
        audio_data[ch] = audio_data[ch - 1] + line_size;
    return buf_size;
}

// All planes share one allocation, so releasing audio_data[0] with nx_free releases every plane.
int nx_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels,
                     int nb_samples, NXSampleFormat sample_fmt, int align)
{
    const int size = nx_samples_get_buffer_size(nullptr, nb_channels, nb_samples,
                                                sample_fmt, align);
    if (size < 0)
        return size;

    uint8_t *buf = (uint8_t *)nx_malloc(size);
    if (!buf)
        return NXERROR(ENOMEM);

    const int ret = nx_samples_fill_arrays(audio_data, linesize, buf, nb_channels,
                                           nb_samples, sample_fmt, align);
    if (ret < 0) {
        nx_free(buf);
        return ret;
    }
    // Covers nb_samples positions only; padding added by the rounding is not written.
    nx_samples_set_silence(audio_data, 0, nb_samples, nb_channels, sample_fmt);
    return size;
}

// On success the caller owns two blocks: the pointer array and the sample block at its first
// entry. When nx_samples_alloc fails it has released its own block, so only the array is left to
// free here.
int nx_samples_alloc_array_and_samples(uint8_t ***audio_data, int *linesize,
                                       int nb_channels, int nb_samples,
                                       NXSampleFormat sample_fmt, int align)
{
    // Checked here as well so that the pointer array is never sized from a
    // count the buffer-size check would reject.
    const int size = nx_samples_get_buffer_size(nullptr, nb_channels, nb_samples,
                                                sample_fmt, align);
    if (size < 0)
        return size;
    const int nb_planes = nx_sample_fmt_is_planar(sample_fmt) ? nb_channels : 1;

    *audio_data = (uint8_t **)nx_calloc(nb_planes, sizeof(**audio_data));
    if (!*audio_data)
        return NXERROR(ENOMEM);
    const int ret = nx_samples_alloc(*audio_data, linesize, nb_channels, nb_samples,
                                     sample_fmt, align);
    if (ret < 0)
        nx_freep(audio_data);
    return ret;
}

int nx_samples_copy(uint8_t *const *dst, uint8_t *const *src, int dst_offset,
                    int src_offset, int nb_samples, int nb_channels,
                    NXSampleFormat sample_fmt)
{
    int planes;
    int64_t block;
    if (!plane_geometry(nb_channels, sample_fmt, &planes, &block) || nb_samples < 0 ||
        dst_offset < 0 || src_offset < 0)
        return NXERROR(EINVAL);
    // No channels means nothing to do, and returning now avoids reading dst[0] from a possibly
    // empty array.
    if (planes <= 0 || block <= 0)
        return 0;

    const size_t dst_off = (size_t)(dst_offset * block);
    const size_t src_off = (size_t)(src_offset * block);
    const size_t count = (size_t)(nb_samples * block);
    const uintptr_t d0 = (uintptr_t)(dst[0] + dst_off);
    const uintptr_t s0 = (uintptr_t)(src[0] + src_off);
    // Two runs of count bytes overlap when their starts are less than count apart. Moving 100
    // stereo s16 positions down by 10 within one buffer gives a distance of 40 against 400 bytes,
    // so memmove is needed.
    const bool overlap = (d0 > s0 ? d0 - s0 : s0 - d0) < count;

    for (int i = 0; i < planes; i++) {
        if (overlap)
            memmove(dst[i] + dst_off, src[i] + src_off, count);
        else
            memcpy(dst[i] + dst_off, src[i] + src_off, count);
    }
    return 0;
}

int nx_samples_set_silence(uint8_t *const *audio_data, int offset, int nb_samples,
                           int nb_channels, NXSampleFormat sample_fmt)
{
    int planes;
    int64_t block;
    if (!plane_geometry(nb_channels, sample_fmt, &planes, &block) || nb_samples < 0 ||
        offset < 0)
        return NXERROR(EINVAL);
    if (planes <= 0 || block <= 0)
        return 0;

    // Unsigned 8-bit samples rest at their midpoint, 0x80; signed integer and floating-point zero
    // are all-zero bytes.
    const int fill = (sample_fmt == NX_SAMPLE_FMT_U8 || sample_fmt == NX_SAMPLE_FMT_U8P)
                         ? 0x80 : 0x00;
    const size_t off = (size_t)(offset * block);
    const size_t count = (size_t)(nb_samples * block);
    for (int i = 0; i < planes; i++)
        memset(audio_data[i] + off, fill, count);
    return 0;
}
