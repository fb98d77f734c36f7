// The classic scaler's x86 kernels on one 1280-sample line against their
// portable twins ("vs_portable": how many times faster), the filters as a
// 1920 -> 1280 scale builds them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxscale/output_planar.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

constexpr int kSrcW = 1920, kW = 1280;

// Owns one horizontal filter: the coefficients, the source positions and the taps per output
// sample. The destructor frees both arrays, so pass a bank by reference and don't copy it.
struct Bank {
    int16_t *coef = nullptr;
    int32_t *pos = nullptr;
    int size = 0;
    Bank(int flags, bool blocks, int src_w = kSrcW)
    {
        // The source step per output sample in 16.16 fixed point, rounded to nearest. 1920 to 1280
        // gives 98304, which is 1.5 * 65536, and 640 to 1280 gives 32768. The 64-bit shift leaves
        // room for wide sources.
        const int xinc = int(((int64_t(src_w) << 16) + kW / 2) / kW);
        const double param[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
        initFilter(&coef, &pos, &size, xinc, src_w, kW, 4, PXS_HFILTER_ONE, flags,
                   nx_get_cpu_flags(), nullptr, nullptr, param, 128, 128);
        // Reorders the coefficients in place for the AVX2 block kernels. The portable scalers and
        // the SSSE3 and SSE4 kernels here take the plain order, so the two sorts of bank aren't
        // interchangeable.
        if (blocks) {
            // A throwaway context that only carries the settings the shuffle is called with. The
            // coefficients belong to the bank and outlive it.
            PXScaler *c = pxs_alloc_context();
            c->hscale_block16 = 1;
            c->src_component_bits = c->dst_component_bits = 8;
            pxs_shuffle_filter_coefficients(c, pos, size, coef, kW);
            pxs_free_context(&c);
        }
    }
    ~Bank()
    {
        nx_free(coef);
        nx_free(pos);
    }
};

struct Work {
    std::vector<uint8_t> src = std::vector<uint8_t>(kSrcW + 64, 77);
    // 700 is below 1024, so it is a valid sample for the 10-bit rows.
    std::vector<uint16_t> src16 = std::vector<uint16_t>(kSrcW + 64, 700);
    // Holds 2624 words, or 5248 bytes. The largest outputs, a BGRA line and a line of 32-bit
    // samples, take 1280 * 4 = 5120 bytes.
    std::vector<int16_t> out = std::vector<int16_t>(2 * kW + 64);
    std::vector<int32_t> lines32[6];
    std::vector<int16_t> lines[6];
    const int16_t *ptr[6], *ptr32[6];
    int16_t vf[6] = {-200, 600, 1700, 1700, 600, -400};
    // The same six taps in record form: each pairs a line pointer with its coefficient, for the
    // kernel that takes records instead of separate arrays. The last two records stay zero.
    alignas(16) PXVRecord rec[8] = {};
    Work()
    {
        for (int j = 0; j < 6; j++) {
            // 100 * 128 is an 8-bit level of 100 at 15-bit line scale. The next line does the same
            // for a 16-bit level of 1000 at 19-bit scale, with a factor of 8. Adding j makes the
            // taps' lines differ.
            lines[j].assign(kW + 64, int16_t(100 * 128 + j));
            lines32[j].assign(kW + 64, 1000 * 8 + j);
            ptr[j] = lines[j].data();
            ptr32[j] = reinterpret_cast<const int16_t *>(lines32[j].data());
            rec[j].line = ptr[j];
            // The coefficient is repeated in all four lanes, so a kernel can load it as a ready
            // vector.
            for (int16_t &c : rec[j].coeff)
                c = vf[j];
        }
    }
};

// A 1920x1080 -> 1280x720 context towards a packed format: its colour
// tables for the portable writers, its record arrays (six taps) for the
// x86 ones, chroma lines with their V halves uv_offx2 bytes on.
struct PackedWork {
    // Comes from pxs_get_context with real sizes, unlike the bare contexts elsewhere in these
    // benchmarks, because the packed writers need its colour tables, record arrays and chroma
    // offset.
    PXScaler *c;
    std::vector<int16_t> chroma[6];
    const int16_t *u[6], *v[6];
    const int16_t *lum[6], *alpha[6];
    explicit PackedWork(NXPixelFormat fmt, const Work &w, bool accurate)
        : c(pxs_get_context(kSrcW, 1080, NX_PIX_FMT_YUV420P, kW, 720, fmt,
                            PXS_BICUBIC | (accurate ? PXS_ACCURATE_RND : 0), nullptr, nullptr,
                            nullptr))
    {
        for (int j = 0; j < 6; j++) {
            // One buffer holds both chroma halves. uv_offx2 counts bytes, so V starts uv_offx2 / 2
            // samples after U. The values run from 16384 to 17884 and fit a signed 16-bit sample.
            chroma[j].assign(size_t(c->uv_offx2 / 2 + kW), int16_t(128 * 128 + 300 * j));
            u[j] = chroma[j].data();
            v[j] = chroma[j].data() + c->uv_offx2 / 2;
            // Luma and alpha borrow the lines of the Work passed in, so that object must outlive
            // every run of this one.
            lum[j] = alpha[j] = w.ptr[j];
        }
        fill(c->simd_luma_coeffs, lum, w.vf, accurate);
        // Only the U pointers go into the chroma records; V has no record of its own and is found
        // by the offset. The portable writers are given v explicitly.
        fill(c->simd_chroma_coeffs, u, w.vf, accurate);
        // The two-line writers' weights (the normal layout's first lanes).
        if (!accurate)
            c->simd_luma_coeffs[2] = c->simd_luma_coeffs[3] = int32_t(1500 * 65537u);
    }
    // Writes the six taps in one of two layouts. The normal one has a 16-byte record per tap, a
    // pointer and four equal coefficients. The accurate one has a 24-byte record per pair of taps,
    // two pointers and then the coefficient pair twice.
    static void fill(int32_t *array, const int16_t *const *lines, const int16_t *coef, bool accurate)
    {
        auto *b = reinterpret_cast<uint8_t *>(array);
        // The accurate layout steps by two, so 12 * i gives offsets 0, 24 and 48, one whole record
        // apart. The tap count must be even there.
        for (int i = 0; i < 6; i += accurate ? 2 : 1) {
            if (accurate) {
                // The first tap goes in the low half and the second in the high half. The casts to
                // uint16_t stop a negative coefficient from spreading its sign over its neighbour:
                // -200 and 600 give 0x0258FF38.
                const uint32_t cc = uint16_t(coef[i]) | uint32_t(uint16_t(coef[i + 1])) << 16;
                std::memcpy(b + 12 * i, &lines[i], 8);
                std::memcpy(b + 12 * i + 8, &lines[i + 1], 8);
                std::memcpy(b + 12 * i + 16, &cc, 4);
                std::memcpy(b + 12 * i + 20, &cc, 4);
            } else {
                PXVRecord r{lines[i], {coef[i], coef[i], coef[i], coef[i]}};
                std::memcpy(b + 16 * i, &r, 16);
            }
        }
    }
    // The portable writers of the same context.
    void portable(PXPackedWriter1 *one, PXPackedWriter2 *two, PXPackedWriterX *x) const
    {
        // The set-up call fills seven pointers at once, so the four that aren't wanted land in
        // locals and are dropped. The context's own pointers stay as they were.
        PXPlaneWriter1 p1;
        PXPlaneWriterX px;
        PXChromaWriterX cx;
        PXAnyWriterX ax;
        pxs_init_output_funcs(c, &p1, &px, &cx, one, two, x, &ax);
    }
};

// A pair of calls doing the same job. An empty tested function means the CPU lacks the member, and
// BM_ScaleKernel then skips the row.
struct Kernel {
    const char *name;
    std::function<void(Work &)> portable, tested;
};

void BM_ScaleKernel(benchmark::State &state, const Kernel &k)
{
    // Shared by all rows. Some kernels work in place on its lines, so rows are meant for timing
    // and not for comparing output values.
    static Work w;
    if (!k.tested) {
        state.SkipWithError("member not available on this CPU");
        return;
    }
    for (auto _ : state)
        k.tested(w);
    // Both sides go through the same timing helper after the main loop, so the counter is a ratio
    // of like measurements; above 1 the tested kernel is faster.
    const double ref = bench::seconds_per_call([&] { k.portable(w); });
    const double fn = bench::seconds_per_call([&] { k.tested(w); });
    state.counters["vs_portable"] = ref / fn;
}

void register_all()
{
    const int cpu = nx_get_cpu_flags();
    // Demands the AVX2 bit set and the AVXSLOW bit clear: both are masked in, and the result must
    // equal AVX2 alone.
    const bool avx2 = (cpu & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW)) == NX_CPU_FLAG_AVX2;
    // Static because the lambdas below hold references to the banks and run long after
    // registration ends.
    static Bank plain(PXS_BICUBIC, false), blocks(PXS_BICUBIC, true);
    static Bank plain4(PXS_BILINEAR, false), blocks4(PXS_BILINEAR, true);
    // Wraps a horizontal scaler and a bank as a Kernel call. It passes a null context, so it only
    // suits scalers that don't read one. The flag selects the 16-bit source line, handed over as
    // bytes.
    auto hs = [](PXHScaleFn fn, Bank &b, bool sixteen) -> std::function<void(Work &)> {
        return [fn, &b, sixteen](Work &w) {
            fn(nullptr, w.out.data(), kW,
               sixteen ? reinterpret_cast<const uint8_t *>(w.src16.data()) : w.src.data(), b.coef,
               b.pos, b.size);
        };
    };
    // The portable 16-to-15 scaler is given a context with a source format, so its row can't use
    // the hs wrapper. This one carries the format and leaves the other fields at their defaults.
    static PXScaler gray10 = [] {
        PXScaler c{};
        c.src_format = NX_PIX_FMT_GRAY10LE;
        return c;
    }();
    const uint8_t *d = pxs_dither_8x8_0to126[3];
    static const std::vector<Kernel> kernels = {
        {"hscale_8to15_8/ssse3", hs(pxs_hscale_8_to_15, plain, false), hs(pxs_hscale_8to15_8_ssse3, plain, false)},
        {"hscale_8to15_8/avx2", hs(pxs_hscale_8_to_15, plain, false),
         avx2 ? hs(pxs_hscale_8to15_X4_avx2, blocks, false) : nullptr},
        {"hscale_8to15_4/avx2", hs(pxs_hscale_8_to_15, plain4, false),
         avx2 ? hs(pxs_hscale_8to15_4_avx2, blocks4, false) : nullptr},
        {"hscale_10to15_8/ssse3",
         [](Work &w) { pxs_hscale_16_to_15(&gray10, w.out.data(), kW, reinterpret_cast<const uint8_t *>(w.src16.data()), plain.coef, plain.pos, plain.size); },
         hs(pxs_hscale_10to15_8_ssse3, plain, true)},
        {"hscale_8to19_8/sse4", hs(pxs_hscale_8_to_19, plain, false), hs(pxs_hscale_8to19_8_sse4, plain, false)},
        {"plane_x_8_6tap/avx",
         [d](Work &w) { plane8_writer_n(w.vf, 6, w.ptr, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); },
         [d](Work &w) { pxs_vscale_plane_x_8_avx(w.vf, 6, w.ptr, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); }},
        {"plane_x_lines_6tap/avx2",
         [d](Work &w) { plane8_writer_n(w.vf, 6, w.ptr, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); },
         avx2 ? std::function<void(Work &)>([d](Work &w) {
             // Takes the records in place of the coefficient array and null in place of the line
             // array, since each record already names its line. The std::function around the
             // lambda gives both arms of the conditional a common type.
             pxs_vscale_plane_x_lines_avx2(reinterpret_cast<const int16_t *>(w.rec), 6, nullptr,
                                           reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0);
         }) : nullptr},
        {"plane_x_10_6tap/avx",
         [d](Work &w) { plane10le_writer_n(w.vf, 6, w.ptr, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); },
         [d](Work &w) { pxs_vscale_plane_x_10_avx(w.vf, 6, w.ptr, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); }},
        {"plane_x_16_6tap/sse4",
         [d](Work &w) { plane16le_writer_n(w.vf, 6, w.ptr32, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); },
         [d](Work &w) { pxs_vscale_plane_x_16_sse4(w.vf, 6, w.ptr32, reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); }},
        {"plane_1_8/avx",
         [d](Work &w) { plane8_writer_1(w.ptr[0], reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); },
         [d](Work &w) { pxs_vscale_plane_1_8_avx(w.ptr[0], reinterpret_cast<uint8_t *>(w.out.data()), kW, d, 0); }},
        {"nv12_chroma_x_6tap/avx2",
         [d](Work &w) { pxs_write_nv12_chromax(NX_PIX_FMT_NV12, d, w.vf, 6, w.ptr, w.ptr, reinterpret_cast<uint8_t *>(w.out.data()), kW / 2); },
         avx2 ? std::function<void(Work &)>([d](Work &w) {
             // The same lines serve as U and V. The width counts chroma pairs, so 640 pairs fill
             // 1280 bytes.
             pxs_vscale_nv12_chroma_x_avx2(NX_PIX_FMT_NV12, d, w.vf, 6, w.ptr, w.ptr,
                                           reinterpret_cast<uint8_t *>(w.out.data()), kW / 2);
         }) : nullptr},
        {"range_luma_to_full_15/sse2",
         [](Work &w) { pxs_luma_range_to_full(w.lines[5].data(), kW, 19077, -39272448); },
         [](Work &w) { pxs_range_luma_to_full_15_sse2(w.lines[5].data(), kW, 19077, -39272448); }},
        {"range_luma_to_full_15/avx2",
         [](Work &w) { pxs_luma_range_to_full(w.lines[5].data(), kW, 19077, -39272448); },
         avx2 ? std::function<void(Work &)>([](Work &w) {
             // Converts lines[5] in place, so each call starts from the result of the one before.
             // The portable twin works on the same line.
             pxs_range_luma_to_full_15_avx2(w.lines[5].data(), kW, 19077, -39272448);
         }) : nullptr},
        {"range_luma_to_full_19/sse4",
         [](Work &w) { pxs_luma_range_to_full_19(reinterpret_cast<int16_t *>(w.lines32[5].data()), kW, 305240, -2513821696LL); },
         [](Work &w) { pxs_range_luma_to_full_19_sse4(reinterpret_cast<int16_t *>(w.lines32[5].data()), kW, 305240, -2513821696LL); }},
    };
    // Packed writers (720p line, six taps for the X-tap ones).
    struct PackedRow {
        const char *name;
        NXPixelFormat fmt;
        bool accurate;
        int kind;  // 0 X taps, 1 two lines, 2 one line
        // Exactly one of the three pointers is set in each row, and it must be the one that kind
        // selects, because the runner calls it without checking for null.
        PXPackedWriterX x;
        PXPackedWriter2 two;
        PXPackedWriter1 one;
    };
    static const PackedRow packed_rows[] = {
        {"packed_x_bgra_6tap/mmxext", NX_PIX_FMT_BGRA, false, 0, pxs_vscale_packed_x_bgra_mmxext, nullptr, nullptr},
        {"packed_x_bgra_ar_6tap/mmxext", NX_PIX_FMT_BGRA, true, 0, pxs_vscale_packed_x_bgra_ar_mmxext, nullptr, nullptr},
        {"packed_x_bgr24_6tap/mmxext", NX_PIX_FMT_BGR24, false, 0, pxs_vscale_packed_x_bgr24_mmxext, nullptr, nullptr},
        {"packed_x_rgb565le_6tap/mmxext", NX_PIX_FMT_RGB565LE, false, 0, pxs_vscale_packed_x_rgb565le_mmxext, nullptr, nullptr},
        {"packed_x_yuyv422_6tap/mmxext", NX_PIX_FMT_YUYV422, false, 0, pxs_vscale_packed_x_yuyv422_mmxext, nullptr, nullptr},
        {"packed_2_bgra/mmxext", NX_PIX_FMT_BGRA, false, 1, nullptr, pxs_vscale_packed_2_bgra_mmxext, nullptr},
        {"packed_2_rgb555le/mmxext", NX_PIX_FMT_RGB555LE, false, 1, nullptr, pxs_vscale_packed_2_rgb555le_mmxext, nullptr},
        {"packed_1_bgra/mmxext", NX_PIX_FMT_BGRA, false, 2, nullptr, nullptr, pxs_vscale_packed_1_bgra_mmxext},
        {"packed_1_yuyv422/mmxext", NX_PIX_FMT_YUYV422, false, 2, nullptr, nullptr, pxs_vscale_packed_1_yuyv422_mmxext},
    };
    static std::vector<Kernel> packed;
    // Held through unique_ptr so that each PackedWork keeps its address while the vector grows;
    // the lambdas capture that address.
    static std::vector<std::unique_ptr<PackedWork>> packed_work;
    // Supplies the luma and alpha lines of every PackedWork. The output buffer and the taps come
    // from the Work that BM_ScaleKernel passes at run time.
    static Work shared;
    for (const PackedRow &r : packed_rows) {
        packed_work.push_back(std::make_unique<PackedWork>(r.fmt, shared, r.accurate));
        PackedWork *pw = packed_work.back().get();
        PXPackedWriter1 one;
        PXPackedWriter2 two;
        PXPackedWriterX x;
        pw->portable(&one, &two, &x);
        // Builds a call from one writer of each shape and fixes which is used by the row's kind.
        // The kind is copied first, so the returned lambda doesn't refer to the row.
        auto run = [pw, &r](PXPackedWriter1 f1, PXPackedWriter2 f2, PXPackedWriterX fx) {
            const int kind = r.kind;
            return [pw, kind, f1, f2, fx](Work &w) {
                auto *dst = reinterpret_cast<uint8_t *>(w.out.data());
                // Portable and x86 writers get identical arguments. The width is given as 640
                // pixel pairs for a 1280-pixel line.
                if (kind == 0)
                    fx(pw->c, w.vf, pw->lum, 6, w.vf, pw->u, pw->v, 6, pw->alpha, dst, kW / 2, 1);
                else if (kind == 1)
                    f2(pw->c, pw->lum, pw->u, pw->v, pw->alpha, dst, kW / 2, 2596, 2596, 1);
                else
                    f1(pw->c, pw->lum[0], pw->u, pw->v, pw->alpha[0], dst, kW / 2, 2048, 1);
            };
        };
        // The portable side receives all three writers and the tested side only the one its row
        // sets; kind makes both sides pick the same shape.
        packed.push_back({r.name, run(one, two, x), run(r.one, r.two, r.x)});
    }
    // Fast bilinear, 640 -> 1280: against the portable scaler, and against
    // the AVX2 general scaler that runs the two-tap filter where the table
    // loop is not armed.
    static PXScaler *fast = [] {
        PXScaler *c = pxs_alloc_context();
        c->dst_w = kW;
        c->chr_dst_w = kW / 2;
        // The step is 32788, slightly more than the exact half of 32768. The last output sample
        // sits at 1279 * 32788 / 65536, about 639.9, well inside the source buffer.
        c->lum_xinc = c->chr_xinc = (1 << 15) + 20;
        // Called after the widths and steps are set, because the context is its only input.
        pxs_init_fast_bilinear_tables(c);
        return c;
    }();
    // Built for a 640-sample source, unlike the other banks, so that it covers the same 640 to
    // 1280 scale as the fast bilinear rows.
    static Bank twotap(PXS_FAST_BILINEAR, true, kW / 2);
    const auto fast_x86 = [](Work &w) {
        pxs_hscale_fast_bilinear_luma_mmxext(fast, w.out.data(), kW, w.src.data(), kW / 2, fast->lum_xinc);
    };
    packed.push_back({"fast_bilinear_luma/mmxext",
                      [](Work &w) { pxs_hscale_fast_bilinear_luma(fast, w.out.data(), kW, w.src.data(), kW / 2, fast->lum_xinc); },
                      fast_x86});
    // vs_portable here is over the AVX2 general scaler on the two-tap bank.
    if (avx2)
        packed.push_back({"fast_bilinear_luma_over_hscale_8to15_4_avx2/mmxext",
                          hs(pxs_hscale_8to15_4_avx2, twotap, false), fast_x86});
    // Runs only after the last push_back to packed, since the registered references would dangle
    // if the vector moved its elements.
    for (const Kernel &k : packed)
        benchmark::RegisterBenchmark((std::string("BM_ScaleKernel/") + k.name).c_str(), BM_ScaleKernel,
                                     std::cref(k));
    for (const Kernel &k : kernels)
        benchmark::RegisterBenchmark((std::string("BM_ScaleKernel/") + k.name).c_str(), BM_ScaleKernel,
                                     std::cref(k));
}

// Runs the registration during static initialisation, before main; the comma expression merely
// supplies a value for the constant.
[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
