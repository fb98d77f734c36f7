// Slice contexts of the encoder core for driving the motion estimator
// directly: a codec context with the option defaults, a zeroed slice
// record laid out as the core lays it out (macroblock geometry, per-
// macroblock vector tables with their margins, the current picture's 8x8
// vector table, padded pictures), and a textured reference plane with the
// same plane shifted by a known vector as the picture being encoded.
//
// Also here: a quarter-sample interpolation table (the core ships none;
// installed as the common part's table), a
// vector-cost row per f_code, and a comparison hook that scores a made-up
// surface and records every point it is asked about.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <utility>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/dsp/hpeldsp.h"
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/mpegvideo/mpegvideoencdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/videodsp.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace me_fixture {

// The codec identities whose rules the estimator distinguishes, with the
// output format the core gives them.
struct CodecIdentity {
    NXCodecID id;
    int out_format;
    const char *name;
};
inline constexpr CodecIdentity kCodecs[] = {
    {NX_CODEC_ID_MPEG1VIDEO, KR_FMT_MPEG1, "mpeg1video"},
    {NX_CODEC_ID_MPEG2VIDEO, KR_FMT_MPEG1, "mpeg2video"},
    {NX_CODEC_ID_H261, KR_FMT_H261, "h261"},
    {NX_CODEC_ID_H263, KR_FMT_H263, "h263"},
    {NX_CODEC_ID_H263P, KR_FMT_H263, "h263p"},
    {NX_CODEC_ID_FLV1, KR_FMT_H263, "flv1"},
    {NX_CODEC_ID_RV10, KR_FMT_H263, "rv10"},
    {NX_CODEC_ID_RV20, KR_FMT_H263, "rv20"},
    {NX_CODEC_ID_MSMPEG4V2, KR_FMT_H263, "msmpeg4v2"},
    {NX_CODEC_ID_MSMPEG4V3, KR_FMT_H263, "msmpeg4v3"},
    {NX_CODEC_ID_WMV1, KR_FMT_H263, "wmv1"},
    {NX_CODEC_ID_WMV2, KR_FMT_H263, "wmv2"},
    {NX_CODEC_ID_MPEG4, KR_FMT_H263, "mpeg4"},
};

// Margin around every picture: a vector at the edge of an unrestricted
// range plus the interpolation taps stay inside it.
inline constexpr int kPad = 48;

inline int align_up(int v, int a)
{
    return (v + a - 1) / a * a;
}

// An 8-bit plane of w x h samples inside a margin of pad samples; the line
// size is a multiple of 32 and the picture origin 16-aligned.
struct Plane {
    int w = 0, h = 0, pad = 0;
    ptrdiff_t linesize = 0;
    uint8_t *base = nullptr;
    uint8_t *origin = nullptr;

    Plane() = default;
    Plane(int width, int height, int margin, ptrdiff_t line) { alloc(width, height, margin, line); }
    void alloc(int width, int height, int margin, ptrdiff_t line)
    {
        w = width;
        h = height;
        pad = margin;
        linesize = line;
        nx_free(base);
        base = static_cast<uint8_t *>(nx_mallocz((size_t)linesize * (h + 2 * pad)));
        origin = base + pad * linesize + pad;
    }
    ~Plane() { nx_free(base); }
    Plane(const Plane &) = delete;
    Plane &operator=(const Plane &) = delete;
    uint8_t &at(int x, int y) { return origin[x + (ptrdiff_t)y * linesize]; }
    // Replicates the picture's border samples into the margin.
    void extend()
    {
        // The copy reads the picture from a twin of the same layout, so
        // that the block's corner (-pad, -pad) has an address in it.
        std::vector<uint8_t> twin(base, base + (size_t)linesize * (h + 2 * pad));
        kr_emulate_edge_copy_8(base, twin.data(), linesize, linesize, w + 2 * pad, h + 2 * pad,
                               -pad, -pad, w, h);
    }
};

// A texture whose difference from a shifted copy grows alike in every
// direction, with no false minimum within 8 samples: eight waves in
// directions spread over a half turn, with periods of 20 to 56 samples.
inline double texture(double x, double y, int plane)
{
    const double pi = 3.14159265358979;
    static constexpr int kPeriods[4] = {20, 28, 40, 56};
    double v = 128;
    for (int i = 0; i < 8; i++) {
        const double a = pi * (i + 0.5 * plane) / 8;
        const double k = 2 * pi / kPeriods[i % 4];
        v += 32 * std::cos(k * (x * std::cos(a) + y * std::sin(a)) + 1.7 * i + plane);
    }
    return v;
}

inline uint8_t texel_at(int x, int y, int plane)
{
    const double v = std::round(texture(x, y, plane));
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The texture over [-64, 192) x [-64, 192) per plane, computed once.
inline uint8_t texel(int x, int y, int plane)
{
    constexpr int kLo = -64, kSpan = 256;
    static const std::vector<uint8_t> cache = [] {
        std::vector<uint8_t> t((size_t)3 * kSpan * kSpan);
        for (int p = 0; p < 3; p++)
            for (int yy = 0; yy < kSpan; yy++)
                for (int xx = 0; xx < kSpan; xx++)
                    t[((size_t)p * kSpan + yy) * kSpan + xx] = texel_at(xx + kLo, yy + kLo, p);
        return t;
    }();
    if (x < kLo || y < kLo || x >= kLo + kSpan || y >= kLo + kSpan)
        return texel_at(x, y, plane);
    return cache[((size_t)plane * kSpan + (y - kLo)) * kSpan + (x - kLo)];
}

// The sample the half-sample put operations build at half-sample position
// (hx, hy) of the texture: the rounded average of the 1, 2 or 4 samples.
inline uint8_t half_texel(int hx, int hy, int plane)
{
    const int x = hx >> 1, y = hy >> 1, fx = hx & 1, fy = hy & 1;
    const int a = texel(x, y, plane), b = texel(x + fx, y, plane), c = texel(x, y + fy, plane),
              d = texel(x + fx, y + fy, plane);
    if (fx && fy)
        return (uint8_t)((a + b + c + d + 2) >> 2);
    return (uint8_t)((a + d + 1) >> 1);
}

// ------------------------------------------------- quarter-sample table

// Bilinear quarter-sample interpolation: position dxy = fx + 4 fy weighs
// the four surrounding samples; at the half positions it equals the
// half-sample put operations.
template <int W, int DXY, bool AVG>
void qpel_op(uint8_t *dst, const uint8_t *src, ptrdiff_t stride)
{
    constexpr int fx = DXY & 3, fy = DXY >> 2;
    for (int y = 0; y < W; y++)
        for (int x = 0; x < W; x++) {
            const uint8_t *p = src + x + y * stride;
            const int v = ((4 - fx) * (4 - fy) * p[0] + fx * (4 - fy) * p[1] +
                           (4 - fx) * fy * p[stride] + fx * fy * p[stride + 1] + 8) >>
                          4;
            uint8_t &d = dst[x + y * stride];
            d = AVG ? (uint8_t)((d + v + 1) >> 1) : (uint8_t)v;
        }
}

struct QpelTable {
    KRQpelFunc f[2][16];  // [16 wide, 8 wide][position]
};

template <bool AVG, size_t... I>
constexpr QpelTable qpel_rows(std::index_sequence<I...>)
{
    return {{{qpel_op<16, (int)I, AVG>...}, {qpel_op<8, (int)I, AVG>...}}};
}

inline const KRQpelFunc (*qpel_put_table())[16]
{
    static const QpelTable t = qpel_rows<false>(std::make_index_sequence<16>());
    return t.f;
}
inline const KRQpelFunc (*qpel_avg_table())[16]
{
    static const QpelTable t = qpel_rows<true>(std::make_index_sequence<16>());
    return t.f;
}

// ------------------------------------------------------ vector costs

// Rows of 16385 bytes per f_code 0..kFcodes-1, centre entry 8192: a
// difference d (in the units of the search) costs 1 + 2 log2(|d| + 1) bits
// roughly, as the variable-length vector codes do.
inline constexpr int kFcodes = 8;
inline const uint8_t *mv_penalty_rows()
{
    static const std::vector<uint8_t> rows = [] {
        std::vector<uint8_t> r((size_t)kFcodes * 16385);
        for (int f = 0; f < kFcodes; f++)
            for (int d = -8192; d <= 8192; d++) {
                int bits = 1, a = std::abs(d) >> (f > 0 ? f - 1 : 0);
                while (a) {
                    bits += 2;
                    a >>= 1;
                }
                r[(size_t)f * 16385 + 8192 + d] = (uint8_t)(bits > 255 ? 255 : bits);
            }
        return r;
    }();
    return rows.data();
}

// --------------------------------------------------------- slice context

struct Options {
    NXCodecID codec = NX_CODEC_ID_MPEG4;
    int width = 96, height = 64;
    int flags = 0;  // codec flags ("qpel", "mv4", "ilme", ...)
    int cmp = 0, subcmp = 0, mbcmp = 0, precmp = 0;
    int dia_size = 0, pre_dia_size = 0;
    int subq = 8, last_pred = 0, mv0_threshold = 256;
};

inline int out_format_of(NXCodecID id)
{
    for (const CodecIdentity &c : kCodecs)
        if (c.id == id)
            return c.out_format;
    return KR_FMT_MPEG1;
}

// One slice context covering the whole picture, with the current picture
// (set 0 sources), the last picture (set 0 references) and the next picture
// (set 2 references), each padded by kPad luma samples.
struct Slice {
    NXCodecContext *ctx = nullptr;
    KRMPVEncContext *s = nullptr;
    KRMECmpFuncs mecc{};
    Plane cur[3], last[3], next[3];
    uint8_t *scratch = nullptr;
    int16_t (*mv_base)[2] = nullptr;      // per-macroblock tables
    int16_t (*mv8_base)[2] = nullptr;     // the current picture's 8x8 table
    uint8_t *field_select_base = nullptr;
    size_t mv_table_size = 0;
    int init_result = -1;

    explicit Slice(const Options &o = Options())
    {
        ctx = nx_codec_context_alloc(nullptr);
        ctx->codec_id = o.codec;
        ctx->codec_type = NXMEDIA_TYPE_VIDEO;
        ctx->width = o.width;
        ctx->height = o.height;
        ctx->flags = o.flags;
        ctx->cmp = o.cmp;
        ctx->subcmp = o.subcmp;
        ctx->mbcmp = o.mbcmp;
        ctx->precmp = o.precmp;
        ctx->dia_size = o.dia_size;
        ctx->pre_dia_size = o.pre_dia_size;
        ctx->subq = o.subq;
        ctx->last_pred = o.last_pred;
        ctx->mv0_threshold = o.mv0_threshold;

        // A whole main record, so that the picture driver's steps can run
        // on it too (the slice record is its first member).
        s = static_cast<KRMPVEncContext *>(nx_mallocz(sizeof(KRMPVMainEncContext)));
        KRMPVContext &c = s->c;
        c.avctx = ctx;
        c.codec_id = o.codec;
        c.out_format = out_format_of(o.codec);
        c.width = o.width;
        c.height = o.height;
        c.mb_width = (o.width + 15) / 16;
        c.mb_height = (o.height + 15) / 16;
        c.mb_stride = c.mb_width + 1;
        c.b8_stride = 2 * c.mb_width + 1;
        c.mb_num = c.mb_width * c.mb_height;
        c.h_edge_pos = o.width;
        c.v_edge_pos = o.height;
        c.start_mb_y = 0;
        c.end_mb_y = c.mb_height;
        c.quarter_sample = (o.flags & NX_CODEC_FLAG_QPEL) ? 1 : 0;
        c.chroma_x_shift = c.chroma_y_shift = 1;
        c.picture_structure = KR_PICT_FRAME;
        c.progressive_frame = c.progressive_sequence = 1;
        c.pict_type = KR_PICTURE_TYPE_P;
        c.pp_time = 2;
        c.pb_time = 1;
        kr_hpeldsp_setup(&c.hdsp, ctx->flags);
        kr_videodsp_setup(&c.vdsp, 8);

        const ptrdiff_t line = align_up(16 * c.mb_width + 2 * kPad, 32);
        const ptrdiff_t uvline = align_up(8 * c.mb_width + kPad, 32);
        c.linesize = line;
        c.uvlinesize = uvline;
        for (Plane *set : {cur, last, next}) {
            set[0].alloc(o.width, o.height, kPad, line);
            set[1].alloc(o.width / 2, o.height / 2, kPad / 2, uvline);
            set[2].alloc(o.width / 2, o.height / 2, kPad / 2, uvline);
        }
        KRMPVPictureView *views[3] = {&c.cur_pic, &c.last_pic, &c.next_pic};
        Plane *sets[3] = {cur, last, next};
        for (int v = 0; v < 3; v++)
            for (int p = 0; p < 3; p++) {
                views[v]->data[p] = sets[v][p].origin;
                views[v]->linesize[p] = sets[v][p].linesize;
            }

        // Per-macroblock tables as the core allocates them: one margin row
        // above and one entry to the left.
        // Eighteen tables: P, five B, four P field and eight B field ones.
        mv_table_size = (size_t)(c.mb_height + 2) * c.mb_stride + 1;
        mv_base = static_cast<int16_t(*)[2]>(nx_mallocz(mv_table_size * 4 * 18));
        int16_t(*p)[2] = mv_base + c.mb_stride + 1;
        s->p_mv_table = p;
        int16_t(**named[5])[2] = {&s->b_forw_mv_table, &s->b_back_mv_table,
                                  &s->b_bidir_forw_mv_table, &s->b_bidir_back_mv_table,
                                  &s->b_direct_mv_table};
        for (auto *t : named)
            *t = (p += mv_table_size);
        for (int i = 0; i < 2; i++)
            for (int k = 0; k < 2; k++) {
                c.p_field_mv_table[i][k] = (p += mv_table_size);
                for (int d = 0; d < 2; d++)
                    s->b_field_mv_table[d][i][k] = (p += mv_table_size);
            }
        field_select_base = static_cast<uint8_t *>(nx_mallocz(mv_table_size * 6));
        uint8_t *fs = field_select_base + c.mb_stride + 1;
        for (int i = 0; i < 2; i++, fs += mv_table_size)
            s->p_field_select_table[i] = fs;
        for (int d = 0; d < 2; d++)
            for (int i = 0; i < 2; i++, fs += mv_table_size)
                s->b_field_select_table[d][i] = fs;
        // The current picture's 8x8 vectors, laid out as the picture pool
        // lays them out (four entries before block 0, nothing after).
        const size_t mv8 = (size_t)2 * c.b8_stride * c.mb_height + 4;
        mv8_base = static_cast<int16_t(*)[2]>(nx_mallocz(mv8 * 4));
        c.cur_pic.motion_val[0] = mv8_base + 4;

        // The slice's scratch buffer, sized as the core sizes it: field
        // searches score with doubled line sizes.
        scratch = static_cast<uint8_t *>(nx_mallocz((size_t)((line + 64 + 31) & ~31) * 128));

        kr_me_cmp_setup(&mecc, ctx);
        init_result = kr_me_init(&s->me, ctx, &mecc, 1);
        KRMotionEstContext &me = s->me;
        std::memcpy(c.qdsp.put, qpel_put_table(), sizeof(c.qdsp.put));
        std::memcpy(c.qdsp.put_no_round, qpel_put_table(), sizeof(c.qdsp.put_no_round));
        std::memcpy(c.qdsp.avg, qpel_avg_table(), sizeof(c.qdsp.avg));
        kr_me_init_pic(s);
        me.temp = me.scratchpad = scratch;
        me.mv_penalty = mv_penalty_rows();
        me.current_mv_penalty = me.mv_penalty + 16385 + 8192;
        me.dia_size = o.dia_size;
        me.penalty_factor = me.subpel_penalty_factor = me.mb_penalty_factor =
            me.pre_penalty_factor = 1;
        me.motion_est = KR_ME_EPZS;
        s->f_code = s->b_code = 1;
        set_mb(c.mb_width / 2, c.mb_height / 2);
    }
    ~Slice()
    {
        nx_free(scratch);
        nx_free(mv_base);
        nx_free(mv8_base);
        nx_free(field_select_base);
        nx_free(s);
        nx_codec_context_free(&ctx);
    }
    Slice(const Slice &) = delete;
    Slice &operator=(const Slice &) = delete;

    KRMotionEstContext &me() { return s->me; }
    KRMPVMainEncContext *main_ctx() { return reinterpret_cast<KRMPVMainEncContext *>(s); }

    // Points the estimator at macroblock (mb_x, mb_y): source set 0 in the
    // current picture, reference sets 0 and 2 in the last and next
    // pictures, block indices, first-row flag, and the unrestricted range.
    void set_mb(int mb_x, int mb_y)
    {
        KRMPVContext &c = s->c;
        KRMotionEstContext &me = s->me;
        c.mb_x = mb_x;
        c.mb_y = mb_y;
        c.first_slice_line = mb_y == c.start_mb_y;
        const int b = c.b8_stride;
        c.block_index[0] = b * 2 * mb_y + 2 * mb_x;
        c.block_index[1] = c.block_index[0] + 1;
        c.block_index[2] = c.block_index[0] + b;
        c.block_index[3] = c.block_index[0] + b + 1;
        const ptrdiff_t lo = (ptrdiff_t)16 * mb_y * c.linesize + 16 * mb_x;
        const ptrdiff_t co = (ptrdiff_t)8 * mb_y * c.uvlinesize + 8 * mb_x;
        for (int p = 0; p < 3; p++) {
            const ptrdiff_t o = p ? co : lo;
            me.src[0][p] = c.cur_pic.data[p] + o;
            me.ref[0][p] = c.last_pic.data[p] + o;
            me.ref[2][p] = c.next_pic.data[p] + o;
        }
        me.mv_unrestricted = 1;
        me.xmin = -16 * mb_x - 16;
        me.ymin = -16 * mb_y - 16;
        me.xmax = c.width - 16 * mb_x;
        me.ymax = c.height - 16 * mb_y;
        me.pred_x = me.pred_y = 0;
        me.skip = 0;
    }

    // The last (and next) picture gets the texture; the current picture the
    // texture moved by (hx, hy) half samples: current(p) = last(p + v).
    void fill_shifted(int hx, int hy)
    {
        for (int p = 0; p < 3; p++) {
            Plane &ref = last[p], &nxt = next[p], &dst = cur[p];
            // Chroma moves by half the luma vector (rounded down).
            const int vx = p ? hx >> 1 : hx, vy = p ? hy >> 1 : hy;
            for (int y = 0; y < ref.h; y++)
                for (int x = 0; x < ref.w; x++) {
                    ref.at(x, y) = nxt.at(x, y) = texel(x, y, p);
                    dst.at(x, y) = half_texel(2 * x + vx, 2 * y + vy, p);
                }
            ref.extend();
            nxt.extend();
            dst.extend();
        }
    }
};

// ----------------------------------------------------- comparison hook

// A comparison function that scores a made-up surface of the vector and
// records the vector of every call. The vector is recovered from the
// reference pointer relative to the origin the test registers (the block
// at vector (0, 0) of reference set `ref_index`).
struct ScoreHook {
    struct Point {
        int x, y;
        bool operator==(const Point &o) const { return x == o.x && y == o.y; }
        friend std::ostream &operator<<(std::ostream &os, const Point &p)
        {
            return os << "(" << p.x << ", " << p.y << ")";
        }
    };
    using Surface = int (*)(int x, int y, const void *arg);

    const uint8_t *origin = nullptr;
    ptrdiff_t stride = 0;
    Surface surface = nullptr;
    const void *arg = nullptr;
    std::vector<Point> points;

    static ScoreHook *&current()
    {
        static thread_local ScoreHook *h = nullptr;
        return h;
    }
    // The metric: the second block is the reference block of a full-pel
    // candidate (source first).
    static int cmp(KRMPVEncContext *, const uint8_t *, const uint8_t *ref, ptrdiff_t, int)
    {
        ScoreHook *h = current();
        const ptrdiff_t off = ref - h->origin;
        // Line sizes are far larger than any |x| tested.
        const ptrdiff_t half = h->stride / 2;
        const int y = (int)((off + half + 1024 * h->stride) / h->stride - 1024);
        const int x = (int)(off - (ptrdiff_t)y * h->stride);
        h->points.push_back({x, y});
        return h->surface(x, y, h->arg);
    }
    // Installs the hook as every full-pel metric of the slice's estimator
    // (chroma is scored only with the chroma flag, which the hook's tests
    // leave clear).
    void install(Slice &sl, Surface f, const void *a = nullptr, int ref_index = 0)
    {
        KRMotionEstContext &me = sl.me();
        origin = me.ref[ref_index][0];
        stride = me.stride;
        surface = f;
        arg = a;
        points.clear();
        current() = this;
        for (KRCmpFunc *t : {me.cmp, me.pre_cmp})
            for (int i = 0; i < 6; i++)
                t[i] = &ScoreHook::cmp;
    }
    ~ScoreHook()
    {
        if (current() == this)
            current() = nullptr;
    }
};

// Half-sample put operations that record the half-pel vector of every
// prediction they build, then build it with the operation they stand in
// for. Installed over the 16- and 8-wide rows of the estimator's table.
struct HpelHook {
    struct Point {
        int x, y;  // half-pel units
        bool operator==(const Point &o) const { return x == o.x && y == o.y; }
        friend std::ostream &operator<<(std::ostream &os, const Point &p)
        {
            return os << "(" << p.x << ", " << p.y << ")";
        }
    };
    const uint8_t *origin = nullptr;
    ptrdiff_t stride = 0;
    KRHpelFunc real[4][4] = {};
    KRHpelFunc rows[4][4] = {};
    KRHpelFunc (*saved)[4] = nullptr;
    std::vector<Point> points;

    static HpelHook *&current()
    {
        static thread_local HpelHook *h = nullptr;
        return h;
    }
    template <int Size, int Dxy>
    static void op(uint8_t *dst, const uint8_t *src, ptrdiff_t line_size, int h)
    {
        HpelHook *k = current();
        const ptrdiff_t off = src - k->origin;
        const ptrdiff_t half = k->stride / 2;
        const int y = (int)((off + half + 1024 * k->stride) / k->stride - 1024);
        const int x = (int)(off - (ptrdiff_t)y * k->stride);
        k->points.push_back({2 * x + (Dxy & 1), 2 * y + (Dxy >> 1)});
        k->real[Size][Dxy](dst, src, line_size, h);
    }
    template <int Size>
    void fill_row()
    {
        rows[Size][0] = op<Size, 0>;
        rows[Size][1] = op<Size, 1>;
        rows[Size][2] = op<Size, 2>;
        rows[Size][3] = op<Size, 3>;
    }
    void install(Slice &sl, int ref_index = 0)
    {
        KRMotionEstContext &me = sl.me();
        origin = me.ref[ref_index][0];
        stride = me.stride;
        saved = me.hpel_put;
        std::memcpy(real, me.hpel_put, sizeof(real));
        std::memcpy(rows, me.hpel_put, sizeof(rows));
        fill_row<0>();
        fill_row<1>();
        me.hpel_put = rows;
        points.clear();
        current() = this;
        me_ = &me;
    }
    ~HpelHook()
    {
        if (me_)
            me_->hpel_put = saved;
        if (current() == this)
            current() = nullptr;
    }
    KRMotionEstContext *me_ = nullptr;
};

// ------------------------------------------------------ driver tables

// What the per-macroblock drivers read and write besides the searches:
// the per-macroblock statistics and candidate tables, the current
// picture's macroblock types, the next picture's vectors, types and skip
// flags, the new picture as a frame, the encoder DSP sums and a lambda.
struct DriverSlice : Slice {
    NXFrame *frame = nullptr;
    void *mb_tables = nullptr;
    int16_t (*next_mv8_base)[2] = nullptr;

    explicit DriverSlice(const Options &o = Options()) : Slice(o)
    {
        KRMPVContext &c = s->c;
        const size_t n = mv_table_size, margin = (size_t)c.mb_stride + 1;
        // Five 16-bit-or-wider tables of 4 bytes per entry, two of bytes.
        auto *t = static_cast<uint8_t *>(nx_mallocz(n * (4 * 5 + 2)));
        mb_tables = t;
        s->mb_type = reinterpret_cast<uint16_t *>(t) + margin;
        s->mb_var = reinterpret_cast<uint16_t *>(t + 4 * n) + margin;
        s->mc_mb_var = reinterpret_cast<uint16_t *>(t + 8 * n) + margin;
        c.cur_pic.mb_type = reinterpret_cast<uint32_t *>(t + 12 * n) + margin;
        c.next_pic.mb_type = reinterpret_cast<uint32_t *>(t + 16 * n) + margin;
        s->mb_mean = t + 20 * n + margin;
        c.next_pic.mbskip_table = t + 21 * n + margin;
        const size_t mv8 = (size_t)2 * c.b8_stride * c.mb_height + 4;
        next_mv8_base = static_cast<int16_t(*)[2]>(nx_mallocz(mv8 * 4));
        c.next_pic.motion_val[0] = next_mv8_base + 4;

        frame = nx_frame_alloc();
        for (int p = 0; p < 3; p++) {
            frame->data[p] = c.cur_pic.data[p];
            frame->linesize[p] = (int)c.cur_pic.linesize[p];
        }
        s->new_pic = frame;
        kr_mpv_encdsp_setup(&s->mpvencdsp, ctx);
        s->lambda = 128;
        s->lambda2 = 128;
        s->c.qscale = 8;
        ctx->bidir_refine = 1;
    }
    ~DriverSlice()
    {
        nx_frame_free(&frame);
        nx_free(mb_tables);
        nx_free(next_mv8_base);
    }

    int xy(int mb_x, int mb_y) const { return mb_x + mb_y * s->c.mb_stride; }

    // Visits every macroblock in raster order, the estimator pointed at it.
    template <class F>
    void each_mb(F &&f)
    {
        for (int y = 0; y < s->c.mb_height; y++)
            for (int x = 0; x < s->c.mb_width; x++) {
                set_mb(x, y);
                f(x, y);
            }
    }
};

} // namespace me_fixture
