// HEVC residual coding against a model encoder that writes the
// residual_coding syntax straight from a block of levels: parsed levels and
// context states for every size, scan and tool, scaling, the choice of the
// inverse transform and its column limit, transform skip, RDPCM,
// cross-component prediction and the over-long escape codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/hevc/cabac_harness.h"
#include "tests/support/log_capture.h"

namespace {

// Scan orders as the syntax defines them: (x, y) of position p in an n x n
// grid, for diagonal (0), horizontal (1) and vertical (2).
std::pair<int, int> scan_xy(int scan, int n, int p)
{
    // p must be below n * n: the diagonal branch ends only when it reaches position p, so a larger
    // p would loop forever.
    if (scan == 1)
        return {p % n, p / n};
    if (scan == 2)
        return {p / n, p % n};
    // Each anti-diagonal runs from bottom left to top right, and places outside the grid are
    // skipped without being counted. For n = 4, positions 0, 1, 2, 3 are (0,0), (0,1), (1,0),
    // (0,2).
    int i = 0;
    for (int d = 0;; d++)
        for (int y = d; y >= 0; y--) {
            const int x = d - y;
            if (x < n && y < n && i++ == p)
                return {x, y};
        }
}

// One coding configuration, shared by the model encoder and the decoder set-up. The *_enabled
// members allow a flag to be sent, while transform_skip, explicit_rdpcm and explicit_dir are the
// values sent. Set transform_skip together with ts_enabled: the model picks contexts from
// transform_skip even when its flag is not written.
struct Tools {
    int log2 = 2, scan = 0, c_idx = 0;
    bool intra = false, bypass = false;
    bool ts_enabled = false, transform_skip = false, ts_contexts = false;
    bool sign_hiding = false, persistent_rice = false;
    bool explicit_rdpcm_enabled = false, explicit_rdpcm = false, explicit_dir = false;
    bool implicit_rdpcm = false;
    int pred_mode_intra = 1;

    std::string name() const
    {
        return "log2 " + std::to_string(log2) + " scan " + std::to_string(scan) + " c " +
               std::to_string(c_idx) + (intra ? " intra" : " inter") + (bypass ? " bypass" : "") +
               (transform_skip ? " tskip" : "") + (ts_contexts ? " tsctx" : "") +
               (sign_hiding ? " sdh" : "") + (persistent_rice ? " rice" : "") +
               (explicit_rdpcm ? " rdpcm" : "");
    }
};

// Copies the stream-level switches and the block's prediction state into the harness. The values
// of transform_skip, explicit_rdpcm and explicit_dir are left out on purpose, since the decoder
// has to read them from the bins.
void configure(HevcBins &h, const Tools &t)
{
    h.pps->transform_skip_enabled_flag = t.ts_enabled;
    // 5 permits transform skip up to 32x32, so write_residual can send the flag without checking
    // the block size.
    h.pps->log2_max_transform_skip_block_size = 5;
    h.pps->sign_data_hiding_enabled_flag = t.sign_hiding;
    h.sps->persistent_rice_adaptation_enabled_flag = t.persistent_rice;
    h.sps->transform_skip_context_enabled_flag = t.ts_contexts;
    h.sps->explicit_rdpcm_enabled_flag = t.explicit_rdpcm_enabled;
    h.sps->implicit_rdpcm_enabled_flag = t.implicit_rdpcm;
    h.lc->cu.pred_mode = t.intra ? KR_HEVC_MODE_INTRA : KR_HEVC_MODE_INTER;
    h.lc->cu.cu_transquant_bypass_flag = t.bypass;
    h.lc->tu.intra_pred_mode = t.pred_mode_intra;
    h.lc->tu.intra_pred_mode_c = t.pred_mode_intra;
    // With a flat factor of 16 at 8 bits the scaling is (level * 64 * 16) >> (3 + log2), an exact
    // shift: level 1 gives 32 in a 4x4 block and 4 in a 32x32 block. expected_coeffs depends on
    // this QP.
    h.lc->qp_luma = 4; // level scale 64: coefficient = level << (7 - log2)
}

// Writes residual_coding of levels (row-major) as the syntax orders it.
// The hidden sign of a sub-block follows its parity, so levels is updated
// to what a decoder must produce. rice is the model's rice statistics.
void write_residual(HevcBins &h, std::vector<int> &levels, const Tools &t, uint8_t rice[4])
{
    const int log2 = t.log2, size = 1 << log2, grid = size >> 2;
    const bool chroma = t.c_idx > 0;
    // Luma has one context and the two chroma components share the next, hence the + chroma here
    // and on the RDPCM flags.
    if (!t.bypass && t.ts_enabled)
        h.decision(47 + chroma, t.transform_skip);
    const bool ts_or_bypass = t.transform_skip || t.bypass;
    bool explicit_rdpcm = false;
    // The explicit RDPCM flag exists only for inter blocks that skip the transform or bypass
    // quantisation, and the direction follows only if the flag is 1.
    if (!t.intra && t.explicit_rdpcm_enabled && ts_or_bypass) {
        explicit_rdpcm = t.explicit_rdpcm;
        h.decision(49 + chroma, explicit_rdpcm);
        if (explicit_rdpcm)
            h.decision(51 + chroma, t.explicit_dir);
    }

    // Maps sub-block sb and position n, both in scan order, to the row-major level. In an 8x8
    // diagonal block, sb 1 is (0, 1) and n 2 is (1, 0), so the index is 4 * 8 + 1 = 33. It returns
    // a reference because sign hiding writes back through it.
    auto at = [&](int sb, int n) -> int & {
        const auto [xs, ys] = scan_xy(t.scan, grid, sb);
        const auto [xp, yp] = scan_xy(t.scan, 4, n);
        return levels[(ys * 4 + yp) * size + xs * 4 + xp];
    };
    // Searches backwards for the last nonzero level in scan order. The break leaves only the inner
    // loop; the last_sb < 0 condition ends the outer one.
    int last_sb = -1, last_n = -1;
    for (int sb = grid * grid - 1; sb >= 0 && last_sb < 0; sb--)
        for (int n = 15; n >= 0; n--)
            if (at(sb, n)) {
                last_sb = sb;
                last_n = n;
                break;
            }
    // An all-zero block has no last position and so cannot be written. The assertion returns from
    // this function only, so the caller carries on after the failure is recorded.
    ASSERT_GE(last_sb, 0);
    {
        const auto [xs, ys] = scan_xy(t.scan, grid, last_sb);
        const auto [xp, yp] = scan_xy(t.scan, 4, last_n);
        int lx = xs * 4 + xp, ly = ys * 4 + yp;
        // In the vertical scan the syntax sends the two coordinates of the last position swapped.
        if (t.scan == 2)
            std::swap(lx, ly);
        // Each luma size gets its own run of prefix contexts: offsets 0, 3, 6 and 10 for log2 2 to
        // 5. For log2 5 the shift is 1 and bins 0 to 8 use contexts 10 to 14, just below the
        // chroma run at 15.
        const int off = chroma ? 15 : 3 * (log2 - 2) + ((log2 - 1) >> 2);
        const int shift = chroma ? log2 - 2 : (log2 + 1) >> 2;
        const int c_max = 2 * log2 - 1;
        // Splits a coordinate into a context-coded prefix and a fixed-length suffix. Values 0 to 3
        // are their own prefix; prefixes 4 to 9 start at 4, 6, 8, 12, 16 and 24. For v = 13 the
        // prefix is 7, with 2 suffix bits holding 13 - 12 = 1.
        auto prefix_of = [&](int v, int *suffix, int *bits) {
            int p = std::min(v, 3);
            for (int q = 4; q <= c_max; q++)
                if ((1 << ((q >> 1) - 1)) * (2 + (q & 1)) <= v)
                    p = q;
            *bits = p > 3 ? (p >> 1) - 1 : 0;
            *suffix = p > 3 ? v - (1 << *bits) * (2 + (p & 1)) : 0;
            return p;
        };
        int sx, bx, sy, by;
        const int px = prefix_of(lx, &sx, &bx), py = prefix_of(ly, &sy, &by);
        // Truncated unary: px ones and then a zero, which is dropped when px equals c_max. In a
        // 4x4 block c_max is 3, so coordinate 3 is three ones with no terminator.
        for (int b = 0; b < std::min(px + 1, c_max); b++)
            h.decision(53 + off + (b >> shift), b < px);
        for (int b = 0; b < std::min(py + 1, c_max); b++)
            h.decision(71 + off + (b >> shift), b < py);
        // Both prefixes come before either suffix. A suffix of zero bits writes nothing.
        h.bypass_bits((uint32_t)sx, bx);
        h.bypass_bits((uint32_t)sy, by);
    }

    // Significance contexts of 4x4 blocks, by row-major position. The entry for (3, 3) goes
    // unread: it is position 15 in every scan, which can only be the last coefficient, and that
    // one has no significance flag.
    static const int ctx4x4[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};
    std::vector<int> coded(grid * grid, 0);
    // Neighbours to the right or below that lie outside the block count as not coded.
    auto coded_at = [&](int xs, int ys) {
        return xs < grid && ys < grid ? coded[ys * grid + xs] : 0;
    };
    // Declared outside the loop because the next sub-block's context set depends on the value this
    // one ends with.
    int greater1_ctx = 1;
    // Index of the Rice statistic: 0 for chroma, 2 for luma, plus 1 for transform skip or bypass.
    const int sb_type = (chroma ? 0 : 2) + (ts_or_bypass ? 1 : 0);
    for (int sb = last_sb; sb >= 0; sb--) {
        // Plain ints, not a structured binding: the lambda below captures
        // them, which not every compiler takes from a binding.
        const std::pair<int, int> sb_xy = scan_xy(t.scan, grid, sb);
        const int xs = sb_xy.first, ys = sb_xy.second;
        const int right = coded_at(xs + 1, ys), below = coded_at(xs, ys + 1);
        int any = 0;
        for (int n = 0; n < 16; n++)
            any |= at(sb, n) != 0;
        // The sub-block holding the last coefficient and sub-block 0 have no flag and are taken as
        // coded, even if sub-block 0 turns out to be all zero. That inferred 1 also goes into the
        // map used by the neighbours.
        const bool flag_read = sb > 0 && sb < last_sb;
        if (flag_read)
            h.decision(89 + (chroma ? 2 : 0) + std::min(right + below, 1), any);
        coded[ys * grid + xs] = flag_read ? any : 1;
        if (!coded[ys * grid + xs])
            continue;
        // 0 means neither neighbour is coded, 1 right only, 2 below only, 3 both.
        const int prev = right + 2 * below;
        // Significance context, with the special cases tested first. Luma uses 0 to 26 and chroma
        // 27 to 41, leaving 42 and 43 as the single contexts for skipped or bypassed blocks.
        // Example: 16x16 luma, sub-block above 0, only the right neighbour coded, top row: 2 + 3 +
        // 21 = 26.
        auto sig_ctx = [&](int n) {
            const auto [xp, yp] = scan_xy(t.scan, 4, n);
            if (t.ts_contexts && ts_or_bypass)
                return chroma ? 43 : 42;
            if (log2 == 2)
                return ctx4x4[yp * 4 + xp] + (chroma ? 27 : 0);
            // The block's DC position has a context of its own, whatever the neighbours are.
            if (xs == 0 && ys == 0 && n == 0)
                return chroma ? 27 : 0;
            int s;
            if (xp == 0 && yp == 0)
                s = 2;
            else if (prev == 0)
                s = xp + yp < 3 ? 1 : 0;
            else if (prev == 1)
                s = yp == 0 ? 2 : yp == 1 ? 1 : 0;
            else if (prev == 2)
                s = xp == 0 ? 2 : xp == 1 ? 1 : 0;
            else
                s = 2;
            // Luma adds 3 outside sub-block 0, and 8x8 blocks have separate ranges for the
            // diagonal scan and the other two. Chroma makes neither distinction.
            if (!chroma)
                return s + (sb > 0 ? 3 : 0) + (log2 == 3 ? (t.scan == 0 ? 9 : 15) : 21);
            return s + 27 + (log2 == 3 ? 9 : 12);
        };
        std::vector<int> sig; // scan positions, highest first
        bool none_yet = true;
        // The last position already says that this coefficient is nonzero, so it joins the list
        // without a flag and the loop below starts one position lower.
        if (sb == last_sb)
            sig.push_back(last_n);
        for (int n = sb == last_sb ? last_n - 1 : 15; n >= 0; n--) {
            // The sub-block was flagged as coded and the other 15 positions are zero, so position
            // 0 must be nonzero and its flag is not sent. This holds only where the flag was
            // really sent, not where it was inferred.
            if (n == 0 && flag_read && none_yet) {
                sig.push_back(0); // inferred
                break;
            }
            h.decision(93 + sig_ctx(n), at(sb, n) != 0);
            if (at(sb, n)) {
                sig.push_back(n);
                none_yet = false;
            }
        }
        // Only sub-block 0 can get here: it is taken as coded without a flag, so its levels may
        // all be zero.
        if (sig.empty())
            continue;

        int ctx_set = (sb == 0 || chroma) ? 0 : 2;
        // The set moves up by one when the previous sub-block with levels ended in state 0, that
        // is, after one of its greater1 flags was 1. The first sub-block written has no
        // predecessor.
        if (sb != last_sb && greater1_ctx == 0)
            ctx_set++;
        greater1_ctx = 1;
        const int nb = (int)sig.size();
        int first_g1 = -1;
        // At most eight greater1 flags per sub-block. The context climbs from 1 to 3 over levels
        // of magnitude 1 and drops to 0 for good after the first larger one: magnitudes 1, 1, 3, 1
        // use contexts 1, 2, 3, 0.
        for (int m = 0; m < std::min(nb, 8); m++) {
            const int g1 = std::abs(at(sb, sig[m])) > 1;
            h.decision(137 + (chroma ? 16 : 0) + ctx_set * 4 + greater1_ctx, g1);
            if (g1) {
                greater1_ctx = 0;
                if (first_g1 < 0)
                    first_g1 = m;
            } else if (greater1_ctx > 0 && greater1_ctx < 3) {
                greater1_ctx++;
            }
        }
        // Only the first level above 1 gets a greater2 flag; later ones put the rest of their
        // magnitude in the remaining level.
        if (first_g1 >= 0)
            h.decision(161 + (chroma ? 4 : 0) + ctx_set, std::abs(at(sb, sig[first_g1])) > 2);

        // Hiding needs a distance of more than 3 scan positions between the highest and lowest
        // nonzero level: 9 and 5 qualify, 9 and 6 do not. Bypass and either form of RDPCM turn it
        // off; pred modes 10 and 26 are the ones that start implicit RDPCM.
        const bool hidden = t.sign_hiding && !t.bypass && !explicit_rdpcm &&
                            !(t.intra && t.implicit_rdpcm && t.transform_skip &&
                              (t.pred_mode_intra == 10 || t.pred_mode_intra == 26)) &&
                            sig.front() - sig.back() > 3;
        if (hidden) {
            int sum = 0;
            for (int n : sig)
                sum += std::abs(at(sb, n));
            // An odd sum of magnitudes means negative: magnitudes 2 and 1 add up to 3, so the
            // lowest level becomes -1. Its sign is then left out of the loop below.
            int &low = at(sb, sig.back());
            low = (sum & 1) ? -std::abs(low) : std::abs(low);
        }
        for (int m = 0; m < nb - (hidden ? 1 : 0); m++)
            h.bypass(at(sb, sig[m]) < 0);

        // The Rice parameter starts afresh in each sub-block, at a quarter of the running
        // statistic or at 0.
        int k = t.persistent_rice ? rice[sb_type] / 4 : 0;
        bool stat_done = false;
        for (int m = 0; m < nb; m++) {
            const int a = std::abs(at(sb, sig[m]));
            int base = 1;
            if (m < 8) {
                // base is the magnitude the flags have already conveyed. A remainder follows only
                // if they reached their maximum: 3 for the level with the greater2 flag, 2 for the
                // others among the first eight. Magnitude 2 sends nothing at first_g1 but a
                // remainder of 0 after it. From the ninth level on, base is 1 and a remainder
                // always follows.
                base = 1 + (a > 1) + (m == first_g1 && a > 2);
                if (base != (m == first_g1 ? 3 : 2))
                    continue;
            }
            const int r = a - base;
            // Small remainders: a unary quotient of 0 to 2, a zero, then k low bits.
            if (r < (3 << k)) {
                for (int i = 0; i < (r >> k); i++)
                    h.bypass(1);
                h.bypass(0);
                h.bypass_bits((uint32_t)(r & ((1 << k) - 1)), k);
            } else {
                // Escape code: from three ones upwards, each further one doubles the range
                // covered. For k = 0 and r = 7, p stops at 5, whose range starts at 6, so the code
                // is five ones, a zero and the two bits 01.
                int p = 3;
                while (r >= (((1 << (p - 2)) + 2) << k))
                    p++;
                for (int i = 0; i < p; i++)
                    h.bypass(1);
                h.bypass(0);
                h.bypass_bits((uint32_t)(r - (((1 << (p - 3)) + 2) << k)), p - 3 + k);
            }
            // Only the first remainder of a sub-block moves the statistic. With st = 9 the
            // thresholds use 9 / 4 = 2: r of 12 or more raises it to 10, r below 2 lowers it to 8.
            if (t.persistent_rice && !stat_done) {
                uint8_t &st = rice[sb_type];
                if (r >= (3 << (st / 4)))
                    st++;
                else if (2 * r < (1 << (st / 4)) && st > 0)
                    st--;
                stat_done = true;
            }
            // The test uses the full magnitude, not the remainder. Without persistent Rice
            // adaptation the parameter stops at 4.
            if (a > 3 * (1 << k))
                k = t.persistent_rice ? k + 1 : std::min(k + 1, 4);
        }
    }
}

// A DSP table whose members record what they are given.
struct Call {
    std::string what;
    // A copy taken at the time of the call, so later in-place work on the block does not change
    // it.
    std::vector<int16_t> coeffs;
    // The column limit for the inverse DCT or the direction for RDPCM; 0 for the other members.
    int arg = 0;
    const uint8_t *dst = nullptr;
};
// Global because the DSP members are plain function pointers with no context argument. Clear it
// before each decode.
std::vector<Call> g_calls;
// Block width for the recorders whose signature carries no size. It must match the block before
// decoding, or record copies the wrong number of coefficients.
int g_size = 4;

void record(const char *what, const int16_t *c, int n, int arg = 0, const uint8_t *dst = nullptr)
{
    g_calls.push_back({what, std::vector<int16_t>(c, c + n * n), arg, dst});
}
// The recorders leave the coefficients and the picture untouched, so each call in a chain sees the
// scaled levels plus whatever the decoder itself did between calls.
void rec_add(uint8_t *dst, const int16_t *c, ptrdiff_t) { record("add", c, g_size, 0, dst); }
void rec_scale(int16_t *c, int16_t log2) { record("tskip", c, 1 << log2); }
void rec_dpcm(int16_t *c, int16_t log2, int dir) { record("rdpcm", c, 1 << log2, dir); }
void rec_dst(int16_t *c) { record("dst", c, 4); }
void rec_idct(int16_t *c, int limit) { record("idct", c, g_size, limit); }
void rec_dc(int16_t *c) { record("dc", c, g_size); }

// Slot i serves blocks of 4 << i, but every slot gets the same recorder. Members not set here stay
// null.
KRHEVCDSPFuncs recording_table()
{
    KRHEVCDSPFuncs t{};
    for (int i = 0; i < 4; i++) {
        t.residual_add[i] = rec_add;
        t.idct[i] = rec_idct;
        t.idct_dc[i] = rec_dc;
    }
    t.residual_scale = rec_scale;
    t.residual_dpcm = rec_dpcm;
    t.dst_4x4 = rec_dst;
    return t;
}

// A picture to add to: 64 x 64 luma, 4:2:0.
struct Target {
    // Points the decoder at this object's buffers and replaces its DSP table. The object must
    // outlive the decode call, and a test that wants its own DSP members must install them after
    // constructing it.
    explicit Target(HevcBins &h)
    {
        frame.data[0] = luma.data();
        frame.data[1] = cb.data();
        frame.data[2] = cr.data();
        frame.linesize[0] = 64;
        frame.linesize[1] = frame.linesize[2] = 32;
        pic.tf.f = &frame;
        h.s->current_pic = &pic;
        h.s->hevcdsp = recording_table();
    }
    std::vector<uint8_t> luma = std::vector<uint8_t>(64 * 64), cb = std::vector<uint8_t>(32 * 32),
                         cr = std::vector<uint8_t>(32 * 32);
    NXFrame frame{};
    KRHEVCFrame pic{};
};

std::vector<int> random_levels(std::mt19937 &rng, int size, int density_pct, int max_level)
{
    std::vector<int> lv(size * size, 0);
    std::uniform_int_distribution<int> pct(0, 99), big(1, max_level);
    for (int &v : lv) {
        if (pct(rng) >= density_pct)
            continue;
        const int r = pct(rng);
        // Half of the nonzero levels are 1, a quarter are 2 and a tenth are 3, so the greater1 and
        // greater2 paths are hit often; the rest range up to max_level and reach the escape codes.
        v = r < 50 ? 1 : r < 75 ? 2 : r < 85 ? 3 : big(rng);
        if (rng() & 1)
            v = -v;
    }
    // write_residual needs at least one nonzero level, which a low density does not guarantee.
    if (std::all_of(lv.begin(), lv.end(), [](int v) { return v == 0; }))
        lv[(rng() % size) * size + rng() % size] = 1;
    return lv;
}

// Decodes one block written by the model; returns the coefficients handed
// to the first DSP member.
std::vector<int16_t> decode_block(HevcBins &h, std::vector<int> &levels, const Tools &t,
                                  uint8_t rice[4], const std::function<void()> &adjust = {})
{
    // adjust runs after configure so that it can override what configure sets, such as the QP.
    // Levels and rice are updated by the model while it writes, so callers must compare with them
    // only after this returns.
    configure(h, t);
    if (adjust)
        adjust();
    write_residual(h, levels, t, rice);
    h.start();
    Target target(h);
    g_calls.clear();
    g_size = 1 << t.log2;
    kr_hevc_read_coefficients(h.lc.get(), h.pps.get(), 0, 0, t.log2, t.scan, t.c_idx);
    // Empty when the decoder called no DSP member; callers that index the result check for this
    // first.
    if (g_calls.empty())
        return {};
    return g_calls.front().coeffs;
}

std::vector<int16_t> expected_coeffs(const std::vector<int> &levels, const Tools &t)
{
    std::vector<int16_t> e(levels.size());
    // Valid only for the QP of configure, flat scaling and 8-bit video. The multiplication avoids
    // shifting a negative level left.
    for (size_t i = 0; i < levels.size(); i++)
        e[i] = (int16_t)(t.bypass ? levels[i] : levels[i] * (1 << (7 - t.log2)));
    return e;
}

std::vector<Tools> parse_configs()
{
    std::vector<Tools> v;
    for (int log2 = 2; log2 <= 5; log2++)
        for (int scan = 0; scan < 3; scan++)
            for (int c = 0; c < 2; c++)
                for (int variant = 0; variant < 6; variant++) {
                    // Above 8x8 the horizontal and vertical scans run with the two plain variants
                    // only.
                    if (scan && log2 > 3 && variant > 1)
                        continue;
                    Tools t;
                    t.log2 = log2;
                    t.scan = scan;
                    t.c_idx = c;
                    t.intra = variant & 1;
                    t.sign_hiding = variant != 2;
                    t.persistent_rice = variant >= 3;
                    t.ts_enabled = variant >= 2;
                    t.transform_skip = variant == 2 || variant == 5;
                    t.ts_contexts = variant == 5;
                    t.bypass = variant == 4;
                    t.explicit_rdpcm_enabled = variant == 4 || variant == 2;
                    t.explicit_rdpcm = variant == 4;
                    t.implicit_rdpcm = variant == 5;
                    // Mode 26 together with implicit RDPCM and transform skip makes variant 5
                    // cover the case where sign hiding is enabled but must not apply.
                    t.pred_mode_intra = variant == 5 ? 26 : 1;
                    v.push_back(t);
                }
    return v;
}

TEST(HevcResidual, ParsedLevelsMatchTheModel)
{
    std::mt19937 rng(79);
    for (const Tools &t : parse_configs()) {
        SCOPED_TRACE(t.name());
        for (int density : {6, 40, 100}) {
            for (int trial = 0; trial < 3; trial++) {
                HevcBins h;
                h.set_states(rng());
                // Model and decoder start from the same statistics, and the final comparison shows
                // that both adapted them alike. Different starting values per type reveal a wrong
                // index.
                uint8_t rice[4] = {0, 3, 9, 14};
                memcpy(h.lc->rice_stat, rice, 4);
                // 1000 is scaled to at most 32000 in a 4x4 block, which still fits 16 bits, so
                // clipping does not blur the comparison. Bypassed levels are not scaled and can go
                // up to 30000.
                std::vector<int> levels =
                    random_levels(rng, 1 << t.log2, density, t.bypass ? 30000 : 1000);
                const std::vector<int16_t> got = decode_block(h, levels, t, rice);
                ASSERT_EQ(got, expected_coeffs(levels, t)) << "density " << density;
                h.expect_consumed_all();
                EXPECT_EQ(0, memcmp(h.lc->rice_stat, rice, 4));
            }
        }
    }
}

TEST(HevcResidual, PersistentRiceGrowsPastFour)
{
    for (int persistent : {0, 1}) {
        HevcBins h;
        Tools t;
        t.log2 = 2;
        t.bypass = true;
        t.persistent_rice = persistent;
        uint8_t rice[4] = {};
        // Each level of 30000 raises k by one while 30000 > 3 << k, so with persistent adaptation
        // k climbs from 0 to 14 within the 16 levels; without it k stays at 4.
        std::vector<int> levels(16, 30000);
        const std::vector<int16_t> got = decode_block(h, levels, t, rice);
        EXPECT_EQ(got, expected_coeffs(levels, t));
        h.expect_consumed_all();
        // Index 3 is luma with bypass. The single sub-block updates it once, from 0 to 1.
        EXPECT_EQ(h.lc->rice_stat[3], persistent ? 1 : 0);
    }
}

// The destination, the members called and their order.
struct DispatchCase {
    const char *name;
    Tools t;
    int last_x, last_y; // the only coded coefficient besides (0, 0)
    std::vector<std::string> calls;
    int arg; // of the second-to-last call when it has one
};

TEST(HevcResidual, ReconstructionPath)
{
    auto tools = [](int log2, int c, bool intra, int mode) {
        Tools t;
        t.log2 = log2;
        t.c_idx = c;
        t.intra = intra;
        t.pred_mode_intra = mode;
        return t;
    };
    // The expected IDCT limits agree with last_x + last_y + 4, cut to 4 or 8 when the last
    // position lies in the low-frequency corner: (3, 1) gives 8, cut to 4; (6, 2) gives 12, cut to
    // 8; (13, 20) keeps 37.
    std::vector<DispatchCase> cases = {
        {"intra luma 4x4 DC only uses the DST", tools(2, 0, true, 1), 0, 0, {"dst", "add"}, 0},
        {"intra luma 4x4", tools(2, 0, true, 1), 3, 3, {"dst", "add"}, 0},
        {"intra chroma 4x4 DC only", tools(2, 1, true, 1), 0, 0, {"dc", "add"}, 0},
        {"inter luma 8x8 DC only", tools(3, 0, false, 1), 0, 0, {"dc", "add"}, 0},
        {"inter luma 8x8", tools(3, 0, false, 1), 3, 1, {"idct", "add"}, 4},
        {"inter luma 16x16", tools(4, 0, false, 1), 6, 2, {"idct", "add"}, 8},
        {"inter luma 32x32 to 24", tools(5, 0, false, 1), 10, 10, {"idct", "add"}, 24},
        {"inter luma 32x32 uncapped", tools(5, 0, false, 1), 13, 20, {"idct", "add"}, 37},
    };
    {
        Tools t = tools(2, 0, true, 26);
        t.ts_enabled = t.transform_skip = true;
        cases.push_back({"tskip", t, 1, 0, {"tskip", "add"}, 0});
        // Implicit RDPCM runs only for pred modes 26 (vertical, argument 1) and 10 (horizontal,
        // argument 0); mode 11 below shows that a neighbouring mode does not start it.
        t.implicit_rdpcm = true;
        cases.push_back({"tskip implicit vertical", t, 1, 0, {"tskip", "rdpcm", "add"}, 1});
        t.pred_mode_intra = 10;
        cases.push_back({"tskip implicit horizontal", t, 1, 0, {"tskip", "rdpcm", "add"}, 0});
        t.pred_mode_intra = 11;
        cases.push_back({"tskip other mode", t, 1, 0, {"tskip", "add"}, 0});
        // With bypass there is no transform or skip scaling, so RDPCM, if used, is the first call
        // and otherwise only the add remains.
        Tools b = tools(3, 1, true, 26);
        b.bypass = true;
        b.implicit_rdpcm = true;
        cases.push_back({"bypass implicit", b, 2, 0, {"rdpcm", "add"}, 1});
        b.implicit_rdpcm = false;
        cases.push_back({"bypass", b, 2, 0, {"add"}, 0});
        Tools e = tools(3, 0, false, 1);
        e.bypass = true;
        e.explicit_rdpcm_enabled = e.explicit_rdpcm = true;
        e.explicit_dir = true;
        cases.push_back({"bypass explicit vertical", e, 2, 0, {"rdpcm", "add"}, 1});
        e.explicit_dir = false;
        cases.push_back({"bypass explicit horizontal", e, 2, 0, {"rdpcm", "add"}, 0});
    }
    for (const DispatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        HevcBins h;
        const int size = 1 << c.t.log2;
        std::vector<int> levels(size * size, 0);
        levels[0] = 2;
        // In the DC-only cases this overwrites the 2 at (0, 0), leaving a single level of 1.
        levels[c.last_y * size + c.last_x] = 1;
        uint8_t rice[4] = {};
        decode_block(h, levels, c.t, rice);
        h.expect_consumed_all();
        std::vector<std::string> names;
        for (const Call &call : g_calls)
            names.push_back(call.what);
        EXPECT_EQ(names, c.calls);
        // The call before the add carries the argument. Plain bypass has only the add and is left
        // out.
        if (g_calls.size() >= 2) {
            EXPECT_EQ(g_calls[g_calls.size() - 2].arg, c.arg);
        }
    }
}

TEST(HevcResidual, RotationOfIntra4x4TransformSkip)
{
    for (int intra : {0, 1}) {
        HevcBins h;
        h.sps->transform_skip_rotation_enabled_flag = 1;
        Tools t;
        t.intra = intra;
        t.ts_enabled = t.transform_skip = true;
        std::vector<int> levels(16, 0);
        levels[0] = 3;
        // Index 6 is (2, 1). Turning the block by 180 degrees moves entry i to 15 - i, so the -32
        // ends up at 9 and the 96 from (0, 0) at 15. The inter run checks that nothing is rotated
        // there.
        levels[6] = -1;
        uint8_t rice[4] = {};
        const std::vector<int16_t> got = decode_block(h, levels, t, rice);
        std::vector<int16_t> want = expected_coeffs(levels, t);
        if (intra)
            std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(HevcResidual, DestinationAndCrossComponentPrediction)
{
    HevcBins h;
    // 4:4:4 without chroma subsampling, so the block position (12, 8) applies to the Cr plane
    // unchanged.
    h.sps->chroma_format_idc = 3;
    h.sps->chroma_shift_x[1] = h.sps->chroma_shift_y[1] = 0;
    h.sps->chroma_shift_x[2] = h.sps->chroma_shift_y[2] = 0;
    Tools t;
    t.log2 = 2;
    t.c_idx = 2;
    std::vector<int> levels(16, 0);
    levels[0] = 1;
    configure(h, t);
    uint8_t rice[4] = {};
    write_residual(h, levels, t, rice);
    h.start();
    Target target(h);
    // Widens the Cr stride to 64 so that the expected address is row 8 * 64 plus 12. That still
    // lies inside the 1024-byte buffer.
    target.frame.linesize[2] = 64;
    h.lc->tu.ccp_active = 1;
    h.lc->tu.res_scale_val = -4;
    // Stands in for the luma residual that prediction scales by res_scale_val / 8. At i = 0 it is
    // -20, which gives 80 >> 3 = 10 on top of the scaled level 32, so 42.
    for (int i = 0; i < 16; i++)
        h.lc->coeffs[0][i] = (int16_t)(i * 3 - 20);
    g_calls.clear();
    g_size = 4;
    kr_hevc_read_coefficients(h.lc.get(), h.pps.get(), 12, 8, 2, 0, 2);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].dst, target.cr.data() + 8 * 64 + 12);
    // The DC transform is recorded but not run here: the block holds the
    // scaled level at (0, 0) only.
    for (int i = 0; i < 16; i++) {
        const int v = (i == 0 ? 32 : 0) + ((-4 * (i * 3 - 20)) >> 3);
        EXPECT_EQ(g_calls[1].coeffs[i], v) << i;
    }
}

TEST(HevcResidual, ScalingListsAndQp)
{
    HevcBins h;
    Tools t;
    t.log2 = 4;
    t.intra = false;
    h.sps->scaling_list_enabled_flag = 1;
    for (int i = 0; i < 64; i++) {
        // The two sets run in opposite directions, so reading the wrong list or the wrong entry
        // gives a different factor.
        h.sps->scaling_list.factors[2][3][i] = (uint8_t)(16 + i);
        h.pps->scaling_list.factors[2][3][i] = (uint8_t)(100 - i);
    }
    // The DC factor is stored apart from the 8x8 list and differs from its entry 0, so using that
    // entry by mistake shows up.
    h.sps->scaling_list.dc[0][3] = 7;
    h.pps->scaling_list.dc[0][3] = 9;
    std::vector<int> levels(256, 0);
    levels[0] = 1;      // DC value
    // A 16x16 block repeats each entry of the 8x8 list over 2x2 coefficients, so (2, 0) falls on
    // column 1, row 0 and (0, 3) on column 0, row 1, entry 8.
    levels[2] = 1;      // (2, 0): entry 1
    levels[3 * 16] = 2; // (0, 3): entry 8
    for (int pps_list : {0, 1}) {
        HevcBins g;
        *g.sps = *h.sps;
        *g.pps = *h.pps;
        // Copying the picture set also overwrote its link to the sequence set, so it is pointed
        // back at g's own, which decode_block configures.
        g.pps->sps = g.sps.get();
        g.pps->pps_scaling_list_data_present_flag = (uint8_t)pps_list;
        std::vector<int> lv = levels;
        uint8_t rice[4] = {};
        const std::vector<int16_t> got = decode_block(g, lv, t, rice);
        const KRHEVCScalingListData &sl = pps_list ? g.pps->scaling_list : g.sps->scaling_list;
        // qP 4: scale 64, shift 8 + 4 - 5.
        auto coef = [](int level, int m) { return (int16_t)((level * 64 * m + 64) >> 7); };
        // With the sequence list this is (64 * 7 + 64) >> 7 = 4, and entry 1, factor 17, gives 9.
        EXPECT_EQ(got[0], coef(1, sl.dc[0][3]));
        EXPECT_EQ(got[2], coef(1, sl.factors[2][3][1]));
        EXPECT_EQ(got[3 * 16], coef(2, sl.factors[2][3][8]));
    }
}

// qP 75 of 12-bit video: levelScale[3] << 12, clipped to 16 bits.
TEST(HevcResidual, HighestQpOfTwelveBitVideo)
{
    HevcBins h;
    h.sps->bit_depth_luma = h.sps->bit_depth_chroma = 12;
    // 6 * (12 - 8) = 24, which added to the luma QP of 51 makes 75: 75 % 6 = 3 selects 57 and 75 /
    // 6 = 12 is the shift.
    h.sps->qp_bd_offset = 24;
    Tools t;
    std::vector<int> levels(16, 0);
    levels[0] = 1;
    levels[1] = -5;
    uint8_t rice[4] = {};
    const std::vector<int16_t> got = decode_block(h, levels, t, rice, [&] { h.lc->qp_luma = 51; });
    ASSERT_FALSE(got.empty());
    // The shift is 12 + 2 - 5 = 9, giving 7296. Five times that, negated, is -36480, below the
    // 16-bit range, hence the clipped value on the next line.
    EXPECT_EQ(got[0], (int16_t)(((57LL << 12) * 16 + 256) >> 9));
    EXPECT_EQ(got[1], -32768);
}

// Chroma QP: 4:2:0 mapping of qPi 30..43, above 43 less 6; 4:2:2 and 4:4:4
// limit it to 51. The DC coefficient of level 1 at 8 bits, 4x4, shows
// levelScale[qP % 6] << (qP / 6) >> 1.
TEST(HevcResidual, ChromaQp)
{
    struct Case {
        int format, qp_y, cb_offset, qp_c;
    };
    // qp_c is the result after offset, mapping and limits. In 4:2:0, 45 + 6 = 51 maps to 45, while
    // 4:2:2 keeps 51; 10 - 12 = -2 is raised to 0.
    const Case cases[] = {{1, 29, 0, 29}, {1, 35, 0, 33}, {1, 43, 0, 37}, {1, 45, 6, 45},
                          {2, 45, 6, 51}, {3, 40, 2, 42}, {1, 10, -12, 0}};
    static const int scale[6] = {40, 45, 51, 57, 64, 72};
    for (const Case &c : cases) {
        HevcBins h;
        h.sps->chroma_format_idc = c.format;
        Tools t;
        t.c_idx = 1;
        std::vector<int> levels(16, 0);
        levels[0] = 1;
        uint8_t rice[4] = {};
        const std::vector<int16_t> got = decode_block(h, levels, t, rice, [&] {
            h.lc->qp_luma = (int8_t)c.qp_y;
            h.pps->pps_cb_qp_offset = c.cb_offset;
        });
        ASSERT_FALSE(got.empty());
        // For the 4:2:0 case with QP 35, qp_c 33 gives 57 << 5 = 1824, times 16 is 29184, and the
        // rounded shift by 5 yields 912.
        const long long want = ((long long)scale[c.qp_c % 6] << (c.qp_c / 6)) * 16;
        EXPECT_EQ(got[0], (int16_t)std::min(32767LL, (want + 16) >> 5))
            << "format " << c.format << " qp " << c.qp_y;
    }
}

// A remaining-level prefix of 31 ones, or one whose suffix would pass 22
// bits: the message, the level taken as its base, the block completed.
TEST(HevcResidual, OverlongRemainingLevel)
{
    // With a Rice parameter of 0, a prefix of 26 would need 26 - 3 = 23 suffix bits, one over the
    // limit. The run of 31 is written without a closing zero.
    for (int prefix : {31, 26}) {
        HevcBins h;
        Tools t;
        configure(h, t);
        // 4x4 luma, last (0, 0): prefixes 0 and 0, greater1 1, greater2 1, sign 0.
        h.decision(53, 0);
        h.decision(71, 0);
        h.decision(137 + 1, 1);
        h.decision(161, 1);
        h.bypass(0);
        for (int i = 0; i < prefix; i++)
            h.bypass(1);
        if (prefix < 31)
            h.bypass(0);
        h.start();
        Target target(h);
        g_calls.clear();
        g_size = 4;
        LogCapture log;
        kr_hevc_read_coefficients(h.lc.get(), h.pps.get(), 0, 0, 2, 0, 0);
        EXPECT_TRUE(log.contains("CABAC_MAX_BIN : " + std::to_string(prefix) + "\n"));
        ASSERT_FALSE(g_calls.empty());
        // The base is 1 plus the greater1 and greater2 flags, 3, scaled by 32 for a 4x4 block.
        EXPECT_EQ(g_calls[0].coeffs[0], 3 * 32);
    }
}

// The inverse DCT's column limit never leaves out a coefficient that can
// be coded: for every size, scan and last position, a block coding every
// position up to the last transforms the same with the limit as without.
// The horizontal and vertical scans exist for 4x4 and 8x8 blocks only.
KRHEVCDSPFuncs g_real;
// Set by checking_idct, which as a DSP member cannot return a result. It must be reset to true
// before each decode.
bool g_limit_ok = true;
// One instance per DSP slot, since the signature has no size: L = 0 to 3 means 4x4 to 32x32. It
// transforms two copies, one with the decoder's limit and one with 64, which is above any x + y in
// a 32x32 block (at most 62).
template <int L>
void checking_idct(int16_t *c, int limit)
{
    constexpr int n = 1 << (L + 2);
    std::vector<int16_t> a(c, c + n * n), b = a;
    g_real.idct[L](a.data(), limit);
    g_real.idct[L](b.data(), 64);
    if (a != b)
        g_limit_ok = false;
}

TEST(HevcResidual, ColumnLimitKeepsEveryCodedCoefficient)
{
    kr_hevc_dsp_setup(&g_real, 8);
    std::mt19937 rng(5);
    for (int log2 = 2; log2 <= 5; log2++) {
        const int size = 1 << log2, grid = size >> 2;
        for (int scan = 0; scan < (log2 <= 3 ? 3 : 1); scan++) {
            // last = 0 takes the DC-only path and does not reach the checker; from 1 on, the inter
            // block goes through the inverse DCT.
            for (int last = 0; last < size * size; last++) {
                HevcBins h;
                Tools t;
                t.log2 = log2;
                t.scan = scan;
                configure(h, t);
                // Every position up to scan position `last`, in scan order.
                std::vector<int> levels(size * size, 0);
                for (int p = 0; p <= last; p++) {
                    const auto [xs, ys] = scan_xy(scan, grid, p / 16);
                    const auto [xp, yp] = scan_xy(scan, 4, p % 16);
                    // Values from -2 to 2 with 0 replaced by 1, so there are no gaps and scan
                    // position last really is the last coded one.
                    const int v = (int)(rng() % 5) - 2;
                    levels[(ys * 4 + yp) * size + xs * 4 + xp] = v ? v : 1;
                }
                uint8_t rice[4] = {};
                write_residual(h, levels, t, rice);
                h.start();
                Target target(h);
                // Must come after Target, whose constructor installs the recording table. The
                // other members stay recorders, which is why g_size is still set below.
                h.s->hevcdsp.idct[0] = checking_idct<0>;
                h.s->hevcdsp.idct[1] = checking_idct<1>;
                h.s->hevcdsp.idct[2] = checking_idct<2>;
                h.s->hevcdsp.idct[3] = checking_idct<3>;
                g_limit_ok = true;
                g_size = size;
                g_calls.clear();
                kr_hevc_read_coefficients(h.lc.get(), h.pps.get(), 0, 0, log2, scan, 0);
                ASSERT_TRUE(g_limit_ok) << "size " << size << " scan " << scan << " last " << last;
            }
        }
    }
}

} // namespace
