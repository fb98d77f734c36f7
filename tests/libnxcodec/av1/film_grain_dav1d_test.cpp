// AV1 film-grain synthesis beside dav1d's: the same pictures and parameter
// sets through kr_aom_apply_film_grain and dav1d_apply_grain must give the
// same samples, plane by plane.
#include <gtest/gtest.h>

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "tests/support/param_name.h"

// Exported by dav1d for its own kernel checks, though not in its headers.
extern "C" void dav1d_set_cpu_flags_mask(unsigned mask);

namespace {

// One 64x64 key frame at 8, 10 and 12 bits. dav1d fills its film-grain
// functions of a bit depth only when it decodes a frame of that depth, so
// each context decodes all three before it applies grain. The first two
// are SvtAv1EncApp --preset 12 -n 1 of a flat picture without the IVF
// framing; the third is the second with its sequence header rewritten to
// profile 2, 12 bits, 4:2:0 (its tile data does not depend on the depth).
constexpr uint8_t kKeyFrame8[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9f, 0x7f, 0x20, 0x08,
    0x32, 0x0b, 0x10, 0x00, 0xba, 0x02, 0x00, 0x00, 0x10, 0x00, 0x20, 0x98, 0x20,
};
constexpr uint8_t kKeyFrame10[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9f, 0x7f, 0x28, 0x08,
    0x32, 0x0b, 0x10, 0x00, 0xba, 0x02, 0x00, 0x00, 0x10, 0x00, 0x20, 0x98, 0x20,
};
constexpr uint8_t kKeyFrame12[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x40, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9f, 0x7f, 0x2c, 0x61,
    0x32, 0x0b, 0x10, 0x00, 0xba, 0x02, 0x00, 0x00, 0x10, 0x00, 0x20, 0x98, 0x20,
};

// Picture buffers for dav1d: 64-byte aligned planes over 128-aligned sizes
// with padding behind, as its allocator contract asks.
int alloc_picture(Dav1dPicture *pic, void *)
{
    const int hbd = pic->p.bpc > 8;
    const int ssx = pic->p.layout != DAV1D_PIXEL_LAYOUT_I444;
    const int ssy = pic->p.layout == DAV1D_PIXEL_LAYOUT_I420;
    const int aw = (pic->p.w + 127) & ~127, ah = (pic->p.h + 127) & ~127;
    const ptrdiff_t ys = static_cast<ptrdiff_t>(aw) << hbd;
    const ptrdiff_t uvs = static_cast<ptrdiff_t>(aw >> ssx) << hbd;
    const size_t ysize = static_cast<size_t>(ys) * static_cast<size_t>(ah);
    const size_t uvsize = static_cast<size_t>(uvs) * static_cast<size_t>(ah >> ssy);
    const size_t total = ysize + 2 * uvsize + DAV1D_PICTURE_ALIGNMENT;
    auto *buf = static_cast<uint8_t *>(std::aligned_alloc(DAV1D_PICTURE_ALIGNMENT, total));
    if (!buf)
        return DAV1D_ERR(ENOMEM);
    std::memset(buf, 0, total);
    pic->data[0] = buf;
    pic->data[1] = buf + ysize;
    pic->data[2] = buf + ysize + uvsize;
    pic->stride[0] = ys;
    pic->stride[1] = uvs;
    pic->allocator_data = buf;
    return 0;
}

void release_picture(Dav1dPicture *pic, void *)
{
    std::free(pic->allocator_data);
}

void keep_buffer(const uint8_t *, void *) {}

// A dav1d context ready to apply grain at 8, 10 and 12 bits.
//
// dav1d_apply_grain allocates its output through the allocator of the
// input picture's own context, which it reaches through the picture's
// reference: its user data (and, in later releases, the buffer it wraps)
// leads to a record that starts with that allocator. A picture of this
// test's own gets such a reference from dav1d_data_wrap.
class Dav1dGrain {
public:
    Dav1dGrain()
    {
        allocator_.alloc_picture_callback = alloc_picture;
        allocator_.release_picture_callback = release_picture;
        Dav1dSettings s;
        dav1d_default_settings(&s);
        // Its portable functions: in 1.0.0 its x86 ones differ from them on
        // the chroma of sets without luma points.
        dav1d_set_cpu_flags_mask(0);
        s.n_threads = 1;
        s.max_frame_delay = 1;
        s.allocator = allocator_;
        if (dav1d_open(&ctx_, &s) < 0) {
            ctx_ = nullptr;
            return;
        }
        ready_ = decode(kKeyFrame8, sizeof(kKeyFrame8)) &&
                 decode(kKeyFrame10, sizeof(kKeyFrame10)) &&
                 decode(kKeyFrame12, sizeof(kKeyFrame12)) &&
                 dav1d_data_wrap(&wrap_, reinterpret_cast<const uint8_t *>(&pool_),
                                 sizeof(pool_), keep_buffer, &allocator_) == 0;
    }
    ~Dav1dGrain()
    {
        dav1d_data_unref(&wrap_);
        if (ctx_)
            dav1d_close(&ctx_);
    }
    Dav1dGrain(const Dav1dGrain &) = delete;
    Dav1dGrain &operator=(const Dav1dGrain &) = delete;

    bool ready() const { return ready_; }
    Dav1dContext *context() const { return ctx_; }
    struct Dav1dRef *reference() const { return wrap_.ref; }
    static int alloc(Dav1dPicture *pic) { return alloc_picture(pic, nullptr); }

private:
    bool decode(const uint8_t *tu, size_t size)
    {
        Dav1dData data{};
        uint8_t *p = dav1d_data_create(&data, size);
        if (!p)
            return false;
        std::memcpy(p, tu, size);
        if (dav1d_send_data(ctx_, &data) < 0) {
            dav1d_data_unref(&data);
            return false;
        }
        Dav1dPicture pic{};
        const int ret = dav1d_get_picture(ctx_, &pic);
        dav1d_picture_unref(&pic);
        return ret == 0;
    }

    Dav1dPicAllocator allocator_{};
    struct {
        void *data;
        void *next;
    } pool_{&allocator_, nullptr};
    Dav1dContext *ctx_ = nullptr;
    Dav1dData wrap_{};
    bool ready_ = false;
};

// xorshift32: the same numbers with every standard library.
struct Rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int range(int lo, int hi)
    {
        return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1));
    }
};

enum : unsigned {
    kOverlap = 1,
    kClip = 2,
    kFromLuma = 4,   // chroma scaling from luma
    kNoLuma = 8,     // no luma points
    kIdentity = 16,  // identity matrix coefficients
    kRandom = 32,    // points, coefficients, lag and shifts drawn from the seed
};

struct GrainCase {
    const char *name;
    NXPixelFormat fmt;
    int w, h;
    unsigned seed;
    unsigned flags;
};

void PrintTo(const GrainCase &c, std::ostream *os)
{
    *os << c.name;
}

void fixed_params(NXFilmGrainAOMParams &a)
{
    a.num_y_points = 4;
    const uint8_t y[4][2] = {{0, 20}, {60, 90}, {180, 60}, {255, 110}};
    std::memcpy(a.y_points, y, sizeof(y));
    a.num_uv_points[0] = 2;
    const uint8_t cb[2][2] = {{16, 40}, {240, 70}};
    std::memcpy(a.uv_points[0], cb, sizeof(cb));
    a.num_uv_points[1] = 3;
    const uint8_t cr[3][2] = {{0, 80}, {128, 30}, {200, 100}};
    std::memcpy(a.uv_points[1], cr, sizeof(cr));
    a.scaling_shift = 9;
    a.ar_coeff_lag = 3;
    for (int k = 0; k < 24; k++)
        a.ar_coeffs_y[k] = static_cast<int8_t>((k % 7) * 5 - 14);
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 25; k++)
            a.ar_coeffs_uv[p][k] = static_cast<int8_t>(((k + 3 * p) % 5) * 7 - 12);
    a.ar_coeff_shift = 7;
    a.grain_scale_shift = 0;
    a.uv_mult[0] = -40;
    a.uv_mult[1] = 90;
    a.uv_mult_luma[0] = 70;
    a.uv_mult_luma[1] = -20;
    a.uv_offset[0] = -100;
    a.uv_offset[1] = 60;
}

// n scaling points with strictly increasing positions.
int random_points(Rng &rng, int max_points, uint8_t (*points)[2])
{
    const int n = rng.range(0, max_points);
    std::vector<int> xs;
    while (static_cast<int>(xs.size()) < n) {
        const int x = rng.range(0, 255);
        if (std::find(xs.begin(), xs.end(), x) == xs.end())
            xs.push_back(x);
    }
    std::sort(xs.begin(), xs.end());
    for (int i = 0; i < n; i++) {
        points[i][0] = static_cast<uint8_t>(xs[static_cast<size_t>(i)]);
        points[i][1] = static_cast<uint8_t>(rng.range(0, 255));
    }
    return n;
}

void random_params(NXFilmGrainAOMParams &a, Rng &rng)
{
    a.num_y_points = random_points(rng, 14, a.y_points);
    a.chroma_scaling_from_luma = rng.range(0, 3) == 0;
    for (int p = 0; p < 2; p++)
        a.num_uv_points[p] =
            a.chroma_scaling_from_luma ? 0 : random_points(rng, 10, a.uv_points[p]);
    a.scaling_shift = rng.range(8, 11);
    a.ar_coeff_lag = rng.range(0, 3);
    // Coefficients of every size, so that some templates saturate.
    const int damp = rng.range(0, 3);
    for (int8_t &c : a.ar_coeffs_y)
        c = static_cast<int8_t>(rng.range(-128, 127) >> damp);
    for (auto &plane : a.ar_coeffs_uv)
        for (int8_t &c : plane)
            c = static_cast<int8_t>(rng.range(-128, 127) >> damp);
    a.ar_coeff_shift = rng.range(6, 9);
    a.grain_scale_shift = rng.range(0, 3);
    for (int p = 0; p < 2; p++) {
        a.uv_mult[p] = rng.range(-128, 127);
        a.uv_mult_luma[p] = rng.range(-128, 127);
        a.uv_offset[p] = rng.range(-256, 255);
    }
    a.overlap_flag = rng.range(0, 1);
    a.limit_output_range = rng.range(0, 1);
}

NXFilmGrainParams case_params(const GrainCase &c)
{
    NXFilmGrainParams p{};
    p.type = NX_FILM_GRAIN_PARAMS_AV1;
    Rng rng{c.seed * 2654435761u + 1};
    p.seed = rng.next() & 0xFFFF;
    NXFilmGrainAOMParams &a = p.codec.aom;
    if (c.flags & kRandom) {
        random_params(a, rng);
    } else {
        fixed_params(a);
        a.overlap_flag = (c.flags & kOverlap) != 0;
        a.limit_output_range = (c.flags & kClip) != 0;
        if (c.flags & kFromLuma) {
            a.chroma_scaling_from_luma = 1;
            a.num_uv_points[0] = a.num_uv_points[1] = 0;
        }
        if (c.flags & kNoLuma)
            a.num_y_points = 0;
    }
    // Monochrome streams code no chroma scaling.
    if (nx_pix_fmt_desc_get(c.fmt)->nb_components == 1) {
        a.chroma_scaling_from_luma = 0;
        a.num_uv_points[0] = a.num_uv_points[1] = 0;
    }
    return p;
}

Dav1dFilmGrainData dav1d_params(const NXFilmGrainParams &p)
{
    const NXFilmGrainAOMParams &a = p.codec.aom;
    Dav1dFilmGrainData d{};
    d.seed = static_cast<unsigned>(p.seed);
    d.num_y_points = a.num_y_points;
    std::memcpy(d.y_points, a.y_points, sizeof(a.y_points));
    d.chroma_scaling_from_luma = a.chroma_scaling_from_luma;
    for (int pl = 0; pl < 2; pl++) {
        d.num_uv_points[pl] = a.num_uv_points[pl];
        std::memcpy(d.uv_points[pl], a.uv_points[pl], sizeof(a.uv_points[pl]));
        std::memcpy(d.ar_coeffs_uv[pl], a.ar_coeffs_uv[pl], sizeof(a.ar_coeffs_uv[pl]));
        d.uv_mult[pl] = a.uv_mult[pl];
        d.uv_luma_mult[pl] = a.uv_mult_luma[pl];
        d.uv_offset[pl] = a.uv_offset[pl];
    }
    d.scaling_shift = a.scaling_shift;
    d.ar_coeff_lag = a.ar_coeff_lag;
    std::memcpy(d.ar_coeffs_y, a.ar_coeffs_y, sizeof(a.ar_coeffs_y));
    d.ar_coeff_shift = static_cast<uint64_t>(a.ar_coeff_shift);
    d.grain_scale_shift = a.grain_scale_shift;
    d.overlap_flag = a.overlap_flag;
    d.clip_to_restricted_range = a.limit_output_range;
    return d;
}

struct FrameDeleter {
    void operator()(NXFrame *f) const { nx_frame_free(&f); }
};
using FramePtr = std::unique_ptr<NXFrame, FrameDeleter>;

struct PlaneShape {
    int w, h, bps;
};

PlaneShape plane_shape(const NXPixFmtDescriptor *d, int w, int h, int plane)
{
    const int bps = d->comp[0].depth > 8 ? 2 : 1;
    if (!plane)
        return {w, h, bps};
    return {(w + (1 << d->log2_chroma_w) - 1) >> d->log2_chroma_w,
            (h + (1 << d->log2_chroma_h) - 1) >> d->log2_chroma_h, bps};
}

uint8_t *row(uint8_t *base, ptrdiff_t stride, int y)
{
    return base + static_cast<ptrdiff_t>(y) * stride;
}

class FilmGrainDav1d : public ::testing::TestWithParam<GrainCase> {};

// Grain of every kind of set equals dav1d's, sample for sample: 4:2:0,
// 4:2:2 and 4:4:4 at 8 and 10 bits, overlap and clipping on and off,
// chroma scaling from luma with and without luma points, the identity
// matrix, odd sizes, and sets drawn at random.
TEST_P(FilmGrainDav1d, EqualsDav1dApplyGrain)
{
    const GrainCase &c = GetParam();
    Dav1dGrain dav1d;
    ASSERT_TRUE(dav1d.ready());
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(c.fmt);
    const int depth = desc->comp[0].depth;
    const NXFilmGrainParams params = case_params(c);

    FramePtr in(nx_frame_alloc()), out(nx_frame_alloc());
    for (NXFrame *f : {in.get(), out.get()}) {
        f->format = c.fmt;
        f->width = c.w;
        f->height = c.h;
        f->colorspace = c.flags & kIdentity ? NXCOL_SPC_RGB : NXCOL_SPC_BT709;
        ASSERT_EQ(nx_frame_get_buffer(f, 0), 0);
    }

    Dav1dSequenceHeader seq{};
    Dav1dFrameHeader frame{};
    const int planes = desc->nb_components;
    seq.layout = planes == 1           ? DAV1D_PIXEL_LAYOUT_I400
                 : desc->log2_chroma_h ? DAV1D_PIXEL_LAYOUT_I420
                 : desc->log2_chroma_w ? DAV1D_PIXEL_LAYOUT_I422
                                       : DAV1D_PIXEL_LAYOUT_I444;
    seq.hbd = depth > 8;
    seq.mtrx = c.flags & kIdentity ? DAV1D_MC_IDENTITY : DAV1D_MC_BT709;
    frame.film_grain.present = 1;
    frame.film_grain.data = dav1d_params(params);
    Dav1dPicture dpic{};
    dpic.seq_hdr = &seq;
    dpic.frame_hdr = &frame;
    dpic.p.w = c.w;
    dpic.p.h = c.h;
    dpic.p.layout = seq.layout;
    dpic.p.bpc = depth;
    dpic.ref = dav1d.reference();
    ASSERT_EQ(Dav1dGrain::alloc(&dpic), 0);
    std::unique_ptr<void, decltype(&std::free)> dpic_buf(dpic.allocator_data, &std::free);

    // Samples over the whole range, the same on both sides.
    Rng rng{c.seed | 1};
    for (int pl = 0; pl < planes; pl++) {
        const PlaneShape s = plane_shape(desc, c.w, c.h, pl);
        for (int y = 0; y < s.h; y++) {
            uint8_t *src = row(in->data[pl], in->linesize[pl], y);
            uint8_t *dst = row(static_cast<uint8_t *>(dpic.data[pl]), dpic.stride[pl ? 1 : 0], y);
            for (int x = 0; x < s.w; x++) {
                const int v = rng.range(0, (1 << depth) - 1);
                if (s.bps == 2)
                    reinterpret_cast<uint16_t *>(src)[x] = static_cast<uint16_t>(v);
                else
                    src[x] = static_cast<uint8_t>(v);
            }
            std::memcpy(dst, src, static_cast<size_t>(s.w * s.bps));
        }
    }

    ASSERT_EQ(kr_aom_apply_film_grain(out.get(), in.get(), &params), 0);
    Dav1dPicture dout{};
    ASSERT_EQ(dav1d_apply_grain(dav1d.context(), &dout, &dpic), 0);
    // dav1d 1.0 hands back the input itself for a set without any points,
    // also under chroma scaling from luma with clipping, where chroma gets
    // zero noise but is still clipped: that clipping is done here.
    const NXFilmGrainAOMParams &a = params.codec.aom;
    const bool clip_chroma = dout.data[0] == dpic.data[0] && a.chroma_scaling_from_luma &&
                             a.limit_output_range;
    const int cmin = 16 << (depth - 8), cmax = (c.flags & kIdentity ? 235 : 240) << (depth - 8);
    for (int pl = 0; pl < planes; pl++) {
        const PlaneShape s = plane_shape(desc, c.w, c.h, pl);
        int wrong = 0;
        for (int y = 0; y < s.h && !wrong; y++) {
            const uint8_t *ours = row(out->data[pl], out->linesize[pl], y);
            const uint8_t *theirs =
                row(static_cast<uint8_t *>(dout.data[pl]), dout.stride[pl ? 1 : 0], y);
            for (int x = 0; x < s.w; x++) {
                const int a = s.bps == 2 ? reinterpret_cast<const uint16_t *>(ours)[x] : ours[x];
                int b = s.bps == 2 ? reinterpret_cast<const uint16_t *>(theirs)[x] : theirs[x];
                if (pl && clip_chroma)
                    b = std::clamp(b, cmin, cmax);
                if (a != b) {
                    ADD_FAILURE() << "plane " << pl << " first difference at (" << x << ", " << y
                                  << "): " << a << " against dav1d's " << b;
                    wrong = 1;
                    break;
                }
            }
        }
    }
    dav1d_picture_unref(&dout);
}

constexpr NXPixelFormat k420 = NX_PIX_FMT_YUV420P, k422 = NX_PIX_FMT_YUV422P,
                        k444 = NX_PIX_FMT_YUV444P, k420_10 = NX_PIX_FMT_YUV420P10LE,
                        k422_10 = NX_PIX_FMT_YUV422P10LE, k444_10 = NX_PIX_FMT_YUV444P10LE,
                        k420_12 = NX_PIX_FMT_YUV420P12LE, k444_12 = NX_PIX_FMT_YUV444P12LE,
                        kGray = NX_PIX_FMT_GRAY, kGray10 = NX_PIX_FMT_GRAY10LE;

INSTANTIATE_TEST_SUITE_P(
    Sets, FilmGrainDav1d,
    ::testing::Values(
        GrainCase{"I420Plain", k420, 64, 64, 1, 0},
        GrainCase{"I420Overlap", k420, 64, 64, 2, kOverlap},
        GrainCase{"I420OverlapClipOdd", k420, 130, 66, 3, kOverlap | kClip},
        GrainCase{"I420FromLumaOverlap", k420, 96, 64, 4, kFromLuma | kOverlap},
        GrainCase{"I420FromLumaClipNoLuma", k420, 65, 33, 5, kFromLuma | kClip | kNoLuma},
        GrainCase{"I420ClipIdentity", k420, 64, 64, 6, kClip | kIdentity},
        GrainCase{"I422OverlapClipOdd", k422, 97, 65, 7, kOverlap | kClip},
        GrainCase{"I444Overlap", k444, 64, 64, 8, kOverlap},
        GrainCase{"I444FromLumaOverlapClipOdd", k444, 130, 66, 9, kFromLuma | kOverlap | kClip},
        GrainCase{"I444ClipIdentityOdd", k444, 33, 35, 10, kClip | kIdentity},
        GrainCase{"I420NoLumaOverlap", k420, 64, 64, 18, kNoLuma | kOverlap},
        GrainCase{"I420p10Plain", k420_10, 64, 64, 11, 0},
        GrainCase{"I420p10OverlapClipOdd", k420_10, 130, 66, 12, kOverlap | kClip},
        GrainCase{"I420p10FromLumaOverlap", k420_10, 96, 64, 13, kFromLuma | kOverlap},
        GrainCase{"I420p10FromLumaClipNoLuma", k420_10, 64, 64, 14, kFromLuma | kClip | kNoLuma},
        GrainCase{"I422p10Overlap", k422_10, 64, 64, 15, kOverlap},
        GrainCase{"I444p10OverlapClipIdentity", k444_10, 64, 64, 16, kOverlap | kClip | kIdentity},
        GrainCase{"I444p10FromLumaOdd", k444_10, 97, 65, 17, kFromLuma},
        GrainCase{"I420p10NoLumaOverlap", k420_10, 64, 64, 19, kNoLuma | kOverlap},
        GrainCase{"I444p10NoLumaClip", k444_10, 64, 64, 20, kNoLuma | kClip},
        GrainCase{"I420p12OverlapClipOdd", k420_12, 130, 66, 21, kOverlap | kClip},
        GrainCase{"I444p12FromLumaOverlap", k444_12, 64, 64, 22, kFromLuma | kOverlap},
        GrainCase{"GrayOverlapClipOdd", kGray, 97, 65, 23, kOverlap | kClip},
        GrainCase{"Gray10Overlap", kGray10, 64, 64, 24, kOverlap},
        GrainCase{"I420Random", k420, 130, 66, 101, kRandom},
        GrainCase{"I420Random", k420, 65, 35, 102, kRandom},
        GrainCase{"I420Random", k420, 64, 64, 103, kRandom},
        GrainCase{"I422Random", k422, 99, 37, 104, kRandom},
        GrainCase{"I444Random", k444, 130, 66, 105, kRandom},
        GrainCase{"I444Random", k444, 33, 64, 106, kRandom},
        GrainCase{"I420p10Random", k420_10, 130, 66, 107, kRandom},
        GrainCase{"I420p10Random", k420_10, 67, 33, 108, kRandom},
        GrainCase{"I420p10Random", k420_10, 64, 64, 109, kRandom},
        GrainCase{"I422p10Random", k422_10, 65, 66, 110, kRandom},
        GrainCase{"I444p10Random", k444_10, 130, 66, 111, kRandom},
        GrainCase{"I444p10Random", k444_10, 64, 35, 112, kRandom},
        GrainCase{"I420p12Random", k420_12, 130, 66, 113, kRandom},
        GrainCase{"I444p12Random", k444_12, 65, 33, 114, kRandom}),
    nxtest::NameFrom<&GrainCase::name>());

} // namespace
