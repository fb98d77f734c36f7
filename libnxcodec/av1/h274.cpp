// ITU-T H.274 film-grain synthesis, frequency-filtering model with additive
// blending, by the block method of SMPTE RDD 5-2006: one 64x64 grain
// pattern per pair of cut-off frequency classes, built once per process
// from Gaussian coefficients by an integer inverse transform; every 8x8
// block takes an 8x8 window of the pattern of its intensity interval,
// scaled, and adds it to the picture.
#include "libnxcodec/av1/h274.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/pixfmt.h"

namespace {

// Adds synthetic grain to 8-bit 4:2:0 pictures, plane by plane. kr_h274_add_film_grain copies the
// parameters, adapts the chroma models and runs synthesise, which steps a pseudo-random generator
// once per 16x16 area and asks block_grain for up to four 8x8 windows there. block_grain reads its
// pattern through kr_h274_pattern, which runs generate on first use and keeps the result in a
// store shared between threads. The output plane first holds signed grain and then, in a second
// pass, the finished samples, so input and output must not overlap.
constexpr int kClasses = 13;
constexpr int kPatterns = kClasses * kClasses;
constexpr int kColourOffsets[3] = {0, 85, 170};

// Patterns are generated lazily under the mutex; a set residency bit
// (release store, acquire load) publishes a complete pattern, which is only
// read from then on.
struct GrainDatabase {
    int8_t patterns[kPatterns][64][64];
    // One bit per pattern: 169 patterns take six 32-bit words.
    std::atomic<uint32_t> residency[(kPatterns + 31) / 32];
    // Intermediate of generate, written only while lock is held, so one copy is enough.
    int16_t scratch[64][64];
    std::mutex lock;
};

GrainDatabase database;

struct TransformMatrix {
    int8_t t[64][64];
    // Cosine basis, row = position, column = frequency. The gain 256 / sqrt(32) is about 45.25, so
    // the largest entry is 45 and fits int8_t; column 0 is 32 throughout.
    TransformMatrix()
    {
        const double pi = 3.14159265358979323846;
        for (int y = 0; y < 64; y++)
            for (int p = 0; p < 64; p++) {
                const double c = p ? 1.0 : 1.0 / std::sqrt(2.0);
                const double v = 256.0 / std::sqrt(32.0) * c * std::cos((2 * y + 1) * p * pi / 128);
                t[y][p] = static_cast<int8_t>(std::lround(v));
            }
    }
};

// A function-local static is built on the first call, and the language makes concurrent first
// callers wait for it.
const TransformMatrix &transform()
{
    static const TransformMatrix m;
    return m;
}

// Fills the low frequencies up to fh and fv with Gaussian values, then transforms horizontally
// into scratch and vertically back into pattern. Classes must be 0 to 12; class 12 gives a cut-off
// of 59, inside the 64 columns. scratch needs no clearing, since the second pass reads just what
// the first one wrote.
void generate(int hc, int vc, int8_t (*pattern)[64], int16_t (*scratch)[64])
{
    const int8_t (*T)[64] = transform().t;
    const int fh = 4 * hc + 11, fv = 4 * vc + 11;
    // The coefficient block K is built in the pattern's own storage.
    int8_t(*K)[64] = pattern;
    memset(pattern, 0, 64 * 64);
    // The vertical class is the major index here, while the pattern store uses the horizontal one;
    // both stay below 169.
    uint32_t g = kr_h274_seed_table[13 * vc + hc];
    for (int row = 0; row <= fv; row++)
        for (int col = 0; col <= fh; col += 4) {
            // Runs of four end exactly at fh (class 0: columns 0 to 11). The table repeats its
            // first four values, so a start at 2047 can read up to 2050.
            memcpy(&K[row][col], &kr_h274_gaussian_table[g % 2048], 4);
            g = kr_h274_prng_step(g);
        }
    // Without a constant term the pattern adds no uniform brightness shift.
    K[0][0] = 0;

    // This pass must be complete before the next one writes pattern, because K lies in the same
    // memory.
    for (int a = 0; a < 64; a++)
        for (int k = 0; k <= fv; k++) {
            int32_t sum = 0;
            for (int p = 0; p <= fh; p++)
                sum += T[a][p] * K[k][p];
            scratch[a][k] = static_cast<int16_t>((sum + 128) >> 8);
        }
    for (int b = 0; b < 64; b++)
        for (int a = 0; a < 64; a++) {
            int32_t sum = 0;
            for (int k = 0; k <= fv; k++)
                sum += T[b][k] * scratch[a][k];
            sum = (sum + 128) >> 8;
            pattern[b][a] = static_cast<int8_t>(sum < -127 ? -127 : sum > 127 ? 127 : sum);
        }
    // The first and last row of each group of eight are scaled by d/128. Windows start at
    // multiples of 8 rows, so these rows land on the horizontal block edges.
    const int d = kr_h274_deblock_factors[vc];
    for (int b = 0; b < 64; b++)
        if (b % 8 == 0 || b % 8 == 7)
            for (int a = 0; a < 64; a++)
                pattern[b][a] = static_cast<int8_t>((pattern[b][a] * d) >> 7);
}

// A private copy, so that counts can be clamped and chroma models rescaled without changing the
// caller's record.
struct Params {
    uint64_t seed;
    NXFilmGrainH274Params h;
};

// Grain of one 8x8 sub-block into the scratch, from its mean's interval;
// false when no interval matches (the grain is then zero).
bool block_grain(const Params &P, int c, int mean, int x_offset, int y_offset, bool invert,
                 int8_t g[8][8])
{
    const NXFilmGrainH274Params &h = P.h;
    int i = 0;
    // Bounds are inclusive and the first match wins; with zero intervals the block gets no grain.
    for (; i < h.num_intensity_intervals[c]; i++)
        if (h.intensity_interval_lower_bound[c][i] <= mean &&
            mean <= h.intensity_interval_upper_bound[c][i])
            break;
    if (i >= h.num_intensity_intervals[c]) {
        memset(g, 0, 64);
        return false;
    }
    const int16_t *v = h.comp_model_value[c][i];
    // Cut-offs are clamped to 2..14 and become classes 0..12: 1 gives 0, 8 gives 6, 20 gives 12.
    const auto cls = [](int16_t f) { return (f < 2 ? 2 : f > 14 ? 14 : f) - 2; };
    const int8_t *pattern = kr_h274_pattern(cls(v[1]), cls(v[2]));
    int16_t scale = v[0];
    if (invert)
        scale = static_cast<int16_t>(-scale);
    // With a pattern value of 40, scale 100 and log2_scale_factor 2 the shift is 8, so 4000 gives
    // 15; the inverted scale gives -16, as the shift rounds down.
    const int shift = h.log2_scale_factor + 6;
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++)
            g[r][k] = static_cast<int8_t>((pattern[(y_offset + r) * 64 + x_offset + k] * scale) >>
                                          shift);
    return true;
}

void synthesise(const Params &P, int c, uint32_t s, uint8_t *out, ptrdiff_t out_stride,
                const uint8_t *in, ptrdiff_t in_stride, int w, int h)
{
    for (int y = 0; y < h; y += 16)
        for (int x = 0; x < w; x += 16) {
            // Both offsets are at most 48, so the second sub-block ends at 48 + 8 + 7 = 63, the
            // last row or column of the pattern.
            const int x_offset = static_cast<int>((s >> 16) % 52) & ~3;
            const int y_offset = static_cast<int>((s & 0xFFFF) % 56) & ~7;
            const bool invert = s & 1;
            // Offsets and sign all come from the same s, so the step has to follow them.
            s = kr_h274_prng_step(s);
            for (int yy = 0; yy < 16 && y + yy < h; yy += 8)
                for (int xx = 0; xx < 16 && x + xx < w; xx += 8) {
                    const int bx = x + xx, by = y + yy;
                    // Means cover the whole block, also past the visible
                    // plane (the allocation is rounded up to 8).
                    int sum = 0;
                    for (int r = 0; r < 8; r++)
                        for (int k = 0; k < 8; k++)
                            sum += in[(by + r) * in_stride + bx + k];
                    int8_t g[8][8];
                    const bool grained = block_grain(P, c, sum >> 6, x_offset + xx,
                                                     y_offset + yy, invert, g);
                    const int rows = h - by < 8 ? h - by : 8;
                    const int cols = w - bx < 8 ? w - bx : 8;
                    for (int r = 0; r < rows; r++) {
                        auto *row = reinterpret_cast<int8_t *>(out + (by + r) * out_stride);
                        // Both new values use the old neighbours: l1 = 4, l0 = 8, r0 = -4, r1 = 0
                        // turn l0 into 4 and r0 into 0. g is 8 wide even if one column is visible,
                        // so r1 exists.
                        if (grained && bx > 0) {
                            // Smooth the edge with the block on the left.
                            const int l1 = row[bx - 2], l0 = row[bx - 1];
                            const int r0 = g[r][0], r1 = g[r][1];
                            g[r][0] = static_cast<int8_t>((l0 + 2 * r0 + r1) >> 2);
                            row[bx - 1] = static_cast<int8_t>((r0 + 2 * l0 + l1) >> 2);
                        }
                        memcpy(row + bx, g[r], static_cast<size_t>(cols));
                    }
                }
        }

    for (int y = 0; y < h; y++) {
        uint8_t *o = out + y * out_stride;
        const uint8_t *i = in + y * in_stride;
        for (int x = 0; x < w; x++) {
            // The stored byte is read back as signed: grain -10 on a sample of 5 gives -5, which
            // is clipped to 0.
            const int v = i[x] + static_cast<int8_t>(o[x]);
            o[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

} // namespace

void kr_h274_generate_pattern(int hc, int vc, int8_t dst[64 * 64])
{
    // With its own scratch this needs no lock and leaves the shared store alone.
    int16_t scratch[64][64];
    generate(hc, vc, reinterpret_cast<int8_t(*)[64]>(dst), scratch);
}

const int8_t *kr_h274_pattern(int hc, int vc)
{
    // Classes (2, 7) give index 33, which is bit 1 of word 1.
    const int idx = kClasses * hc + vc;
    std::atomic<uint32_t> &word = database.residency[idx >> 5];
    const uint32_t bit = 1u << (idx & 31);
    if (!(word.load(std::memory_order_acquire) & bit)) {
        std::lock_guard<std::mutex> guard(database.lock);
        // Another thread may have built the pattern while this one waited for the lock.
        if (!(word.load(std::memory_order_acquire) & bit)) {
            generate(hc, vc, database.patterns[idx], database.scratch);
            // Set after generate has finished, or a reader could see a partial pattern; the OR
            // keeps the bits of the other patterns in the word.
            word.fetch_or(bit, std::memory_order_release);
        }
    }
    return &database.patterns[idx][0][0];
}

int kr_h274_add_film_grain(NXFrame *out, const NXFrame *in, const NXFilmGrainParams *params)
{
    if (params->type != NX_FILM_GRAIN_PARAMS_H274)
        return NXERROR(EINVAL); // another kind's record in the union
    Params P;
    P.seed = params->seed;
    memcpy(&P.h, &params->codec.h274, sizeof(P.h));
    if (P.h.model_id != 0 || in->format != NX_PIX_FMT_YUV420P)
        return NXERROR(ENOSYS);

    for (uint16_t &n : P.h.num_intensity_intervals)
        if (n > 256)
            n = 256; // the size of the interval arrays
    for (int c = 0; c < 3; c++) {
        // The sum wraps in the 256-entry table: seed 200 picks entries 200, 29 and 114 for the
        // three planes.
        const uint32_t s =
            kr_h274_seed_table[(static_cast<uint32_t>(P.seed) + kColourOffsets[c]) & 255];
        // Odd sizes round up: a width of 1921 has 961 chroma columns.
        const int w = c ? (out->width + 1) >> 1 : out->width;
        const int h = c ? (out->height + 1) >> 1 : out->height;
        NXFilmGrainH274Params &hp = P.h;
        if (c > 0 && hp.component_model_present[c]) {
            // Chroma gets half the strength and doubled cut-offs; a cut-off of 8 becomes 16, which
            // block_grain then clamps to 14.
            for (int i = 0; i < hp.num_intensity_intervals[c]; i++) {
                int16_t *v = hp.comp_model_value[c][i];
                v[0] = static_cast<int16_t>(v[0] >> 1);
                v[1] = static_cast<int16_t>(v[1] * 2);
                v[2] = static_cast<int16_t>(v[2] * 2);
            }
        }
        // A plane without a model is still copied, so that out is a complete picture.
        if (!hp.component_model_present[c]) {
            nx_image_copy_plane(out->data[c], out->linesize[c], in->data[c], in->linesize[c], w, h);
            continue;
        }
        if (w > 0 && h > 0)
            synthesise(P, c, s, out->data[c], out->linesize[c], in->data[c], in->linesize[c], w,
                       h);
    }
    return 0;
}
