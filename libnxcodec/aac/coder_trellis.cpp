// Section data of one window group: a trellis over the bands picks the
// codebook runs that cost the fewest bits (spectral bits plus section side
// information), where a band's codebook may only be raised and noise and
// intensity bands keep their own; then the sections are written.
#include <cstring>
#include <limits>

#include "libnxcodec/aac/coder.h"
#include "libnxutil/nxassert.h"

namespace {

constexpr int kPositions = 15;
// A finite cost marks a codebook the band may not use, so bits can still be added to it. Staying
// in such a state starts from 61450 bits, so the next band enters that book through a new section
// whenever the cheapest real path is lower.
constexpr float kImpossible = 61450.0f;

// Codebook 0..15 to trellis position and back (the reserved book 12 has
// none and maps to 0).
constexpr uint8_t kCbToPosition[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 12, 13, 14};
constexpr uint8_t kPositionToCb[kPositions] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15};

// Bits charged for a section's length field by the run length so far.
constexpr uint8_t kRunBitsLong[64] = {
    5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,
    5,  5,  5,  5,  5,  5,  5,  5,  5,  10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 15,
};
constexpr uint8_t kRunBitsShort[16] = {3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6, 6, 6, 9};

// The best way to end one band in one codebook position. run counts the bands of the current
// section, this one included. prev_idx is the position of the band before: the same one while a
// section goes on, the cheapest one of the previous row where a section starts.
struct TrellisState {
    int prev_idx;
    float cost;
    int run;
};

constexpr TrellisState kNoPath = {-1, kImpossible, 0};

} // namespace

void kr_aac_encode_window_bands_info(KRAACEncContext *s, KRAACEncChannel *sce, int win,
                                     int group_len, const float)
{
    const int max_sfb = sce->ics.max_sfb;
    const bool is_short = sce->ics.num_windows == 8;
    const int run_bits = is_short ? 3 : 5;
    const int run_esc = (1 << run_bits) - 1;
    const uint8_t *run_value_bits = is_short ? kRunBitsShort : kRunBitsLong;
    const float inf = std::numeric_limits<float>::infinity();
    TrellisState path[64][kPositions];
    int stack[64][2];

    // The run-length tables end there (6 and 4 bits of max_sfb).
    nx_assert0(max_sfb <= (is_short ? 15 : 63));

    s->enc_dsp.abs_pow34(s->scaled_scratch, sce->spectrum, 1024);
    // The first section's header is paid up front, 9 bits for long windows and 7 for short ones.
    // With next_minbits at infinity, the first band extends this entry instead of opening a second
    // section.
    for (int c = 0; c < kPositions; c++)
        path[0][c] = {-1, float(run_bits + 4), 0};
    float next_minbits = inf;
    int next_mincb = 0;
    int start = win * 128;

    for (int g = 0; g < max_sfb; g++) {
        const int b = win * 16 + g;
        const int width = sce->ics.swb_width[g];
        const TrellisState *row = path[g];
        TrellisState *out = path[g + 1];
        if (sce->zero_band[b]) {
            float stay = row[0].cost;
            // A run that reaches 31 bands in long windows, or 7 in short ones, needs one more
            // length field. The table shows this as the step from 5 to 10 bits, or from 3 to 6.
            if (run_value_bits[row[0].run] != run_value_bits[row[0].run + 1])
                stay += run_bits;
            const float get = next_minbits + run_bits + 4;
            if (get < stay)
                out[0] = {next_mincb, get, 1};
            else
                out[0] = {0, stay, row[0].run + 1};
            next_minbits = out[0].cost;
            next_mincb = 0;
            for (int c = 1; c < kPositions; c++)
                out[c] = kNoPath;
        } else {
            // Saved before the reset, because the loop below gathers this band's minimum while its
            // switch costs still start from the band before.
            const float minbits = next_minbits;
            const int mincb = next_mincb;
            const int book = sce->band_codebook[b];
            const int startcb = kCbToPosition[book & 15];
            next_minbits = inf;
            next_mincb = 0;
            for (int c = 0; c < startcb; c++)
                out[c] = kNoPath;
            // Spectral bits of every book from startcb on; the zero, noise
            // and intensity books carry none.
            int book_bits[kPositions] = {};
            const int first_cb = startcb > 1 ? startcb : 1;
            for (int w = 0; first_cb <= 11 && w < group_len; w++) {
                int bits[12];
                kr_aac_band_bits_by_codebook(s, sce->spectrum + start + w * 128,
                                             s->scaled_scratch + start + w * 128, width,
                                             sce->scalefactor[b], first_cb, bits);
                for (int c = first_cb; c <= 11; c++)
                    book_bits[c] += bits[c];
            }
            for (int c = startcb; c < kPositions; c++) {
                // Noise and intensity positions are open only to a band that already has that
                // book, so a spectral band rises no further than book 11.
                if (c >= 12 && book != kPositionToCb[c]) {
                    out[c] = kNoPath;
                    continue;
                }
                const int bits = book_bits[c];
                float stay = row[c].cost + bits;
                if (run_value_bits[row[c].run] != run_value_bits[row[c].run + 1])
                    stay += run_bits;
                // A new section starts from the cheapest state of the previous band and pays for
                // its own header. On a tie the current section goes on.
                const float get = minbits + bits + run_bits + 4;
                if (get < stay)
                    out[c] = {mincb, get, 1};
                else
                    out[c] = {c, stay, row[c].run + 1};
                if (out[c].cost < next_minbits) {
                    next_minbits = out[c].cost;
                    next_mincb = c;
                }
            }
        }
        start += width;
    }

    int idx = 0;
    for (int c = 1; c < kPositions; c++)
        if (path[max_sfb][c].cost < path[max_sfb][idx].cost)
            idx = c;

    int count = 0;
    for (int p = max_sfb; p > 0;) {
        const int run = path[p][idx].run;
        stack[count][0] = idx;
        stack[count][1] = run;
        count++;
        // Entries inside a section name their own position, so the link to the section before is
        // read at the section's first band. With p = 10 and run = 4 that is path[7], and the walk
        // goes on at p = 6.
        idx = path[p - run + 1][idx].prev_idx;
        p -= run;
    }

    KRBitWriter *pb = &s->writer;
    int band = win * 16;
    for (int i = count - 1; i >= 0; i--) {
        const int cb = kPositionToCb[stack[i][0]];
        int run = stack[i][1];
        kr_put_bits(pb, 4, unsigned(cb));
        for (int j = 0; j < run; j++, band++) {
            sce->zero_band[band] = cb == 0;
            sce->band_codebook[band] = cb;
        }
        // A length field of all ones tells the decoder that another follows, so a long-window run
        // of 31 is sent as 31 and 0, and a run of 40 as 31 and 9.
        while (run >= run_esc) {
            kr_put_bits(pb, run_bits, unsigned(run_esc));
            run -= run_esc;
        }
        kr_put_bits(pb, run_bits, unsigned(run));
    }
}
