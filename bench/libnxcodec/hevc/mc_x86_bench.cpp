// The x86 HEVC motion-compensation kernels against the portable member of
// the same kind ("vs_portable": how many times faster), per kind (put, uni,
// bi), family (qpel, epel; pixels, h, v, hv), block width 8, 16, 32, 64 and
// depth 8 and 10, at each level: sse4 and avx2 cover a block with their
// widest strip (or bi kernel) that divides it, as the block-width
// functions will; avx512icl runs its 8-bit luma put kernels (h at every
// width, hv at 8), to be read beside the avx2 rows. Square blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxutil/cpu.h"

namespace {

using AnyFn = void (*)();
using PutStrip = void (*)(int16_t *, ptrdiff_t, const uint8_t *, ptrdiff_t, int, const int8_t *,
                          const int8_t *, int);
using UniStrip = void (*)(uint8_t *, ptrdiff_t, const uint8_t *, ptrdiff_t, int, const int8_t *,
                          const int8_t *, int);

// Every kernel by its name without the kr_hevc_mc_ / kr_hevc_ prefix.
const std::map<std::string, AnyFn> &kernels()
{
#define STRIP(variant, fam, w, d, level)                                                      \
    {#variant "_" #fam "_w" #w "_" #d "_" #level,                                             \
     reinterpret_cast<AnyFn>(&KR_HEVC_MC_STRIP_NAME(variant, fam, w, d, level))},
#define BI(fam, name, w, d, level)                                                            \
    {"bi_" #fam "_w" #w "_" #d "_" #level,                                                    \
     reinterpret_cast<AnyFn>(&KR_HEVC_MC_BI_NAME(name, w, d, level))},
#define PUT512(dir, w)                                                                        \
    {"put_qpel_" #dir "_w" #w "_8_avx512icl",                                                 \
     reinterpret_cast<AnyFn>(&KR_HEVC_MC_PUT_AVX512ICL_NAME(dir, w))},
    static const std::map<std::string, AnyFn> m = {
        KR_HEVC_MC_STRIPS_SSE4(STRIP) KR_HEVC_MC_STRIPS_AVX2(STRIP) KR_HEVC_MC_BI_SSE4(BI)
            KR_HEVC_MC_BI_AVX2(BI) KR_HEVC_MC_PUT_AVX512ICL(PUT512)};
#undef STRIP
#undef BI
#undef PUT512
    return m;
}

struct Level {
    const char *name;
    int flag;
};
constexpr Level kLevels[] = {{"sse4", NX_CPU_FLAG_SSE4},
                             {"avx2", NX_CPU_FLAG_AVX2},
                             {"avx512icl", NX_CPU_FLAG_AVX512ICL}};

struct Config {
    std::string kind, fam;  // put / uni / bi; pixels, qpel_h, ...
    int w, depth;
    Level level;
};

// The strip that covers a block of the config, and its width; null when
// the level has none.
AnyFn pick(const Config &c, int *strip)
{
    const bool uni_copy = c.kind == "uni" && c.fam == "pixels" && c.level.flag == NX_CPU_FLAG_AVX2;
    for (int s : {64, 32, 16, 8, 4}) {
        if (s > c.w || c.w % s)
            continue;
        // The 32-byte uni copy built for depth 8 serves 16 samples at 10.
        const int named_w = uni_copy && c.depth == 10 ? s * 2 : s;
        const int named_d = uni_copy ? 8 : c.depth;
        const auto it = kernels().find(c.kind + "_" + c.fam + "_w" + std::to_string(named_w) +
                                       "_" + std::to_string(named_d) + "_" + c.level.name);
        if (it != kernels().end()) {
            *strip = s;
            return it->second;
        }
    }
    return nullptr;
}

void BM_HevcMc(benchmark::State &state, Config c)
{
    int strip = 0;
    const AnyFn fn = pick(c, &strip);
    if ((nx_get_cpu_flags() & c.level.flag) != c.level.flag || !fn) {
        state.SkipWithError("CPU lacks this level");
        return;
    }
    KRHEVCDSPFuncs t{};
    nx_force_cpu_flags(0);
    kr_hevc_dsp_setup(&t, c.depth);
    nx_force_cpu_flags(-1);

    const int px = c.depth > 8 ? 2 : 1, size = c.w, plane = 96;
    const ptrdiff_t stride = plane * px;
    std::mt19937 rng(c.depth);
    std::vector<uint8_t> ref(size_t(stride) * plane), pic(size_t(stride) * plane);
    for (size_t i = 0; i < ref.size(); i += px) {
        const uint32_t v = rng() & ((1u << c.depth) - 1);
        ref[i] = uint8_t(v);
        if (px == 2)
            ref[i + 1] = uint8_t(v >> 8);
    }
    std::vector<int16_t> mid(64 * 64), src2(64 * 64);
    for (auto &v : src2)
        v = int16_t(rng() % 16384);
    const uint8_t *src = ref.data() + 8 * stride + 8 * px;
    uint8_t *dst = pic.data() + 8 * stride + 8 * px;
    const bool chroma = c.fam[0] == 'e';
    const bool fh = c.fam.find("_h") != std::string::npos, fv = c.fam.find('v') != std::string::npos;
    const intptr_t mx = fh ? (chroma ? 3 : 1) : 0, my = fv ? (chroma ? 5 : 2) : 0;
    const int8_t *hf = chroma ? kr_hevc_chroma_filters[mx] : kr_hevc_luma_filters[mx];
    const int8_t *vf = chroma ? kr_hevc_chroma_filters[my] : kr_hevc_luma_filters[my];
    const int cls = size == 8 ? 3 : size == 16 ? 5 : size == 32 ? 7 : 9;

    // Everything but the calls is settled here: string compares in the
    // timed lambdas would cost more than a small kernel.
    const int kind = c.kind == "put" ? 0 : c.kind == "uni" ? 1 : 2;
    const bool whole = c.level.flag == NX_CPU_FLAG_AVX512ICL;
    const KRHEVCPutFunc ref_put = (chroma ? t.epel_put : t.qpel_put)[cls][fv][fh];
    const KRHEVCUniFunc ref_uni = (chroma ? t.epel_uni : t.qpel_uni)[cls][fv][fh];
    const KRHEVCBiFunc ref_bi = (chroma ? t.epel_bi : t.qpel_bi)[cls][fv][fh];
    auto portable = [&] {
        if (kind == 0)
            ref_put(mid.data(), src, stride, size, mx, my, size);
        else if (kind == 1)
            ref_uni(dst, stride, src, stride, size, mx, my, size);
        else
            ref_bi(dst, stride, src, stride, src2.data(), size, mx, my, size);
        benchmark::ClobberMemory();
    };
    auto tested = [&] {
        if (whole) {
            reinterpret_cast<KRHEVCPutFunc>(fn)(mid.data(), src, stride, size, mx, my, size);
        } else {
            for (int x = 0; x < size; x += strip) {
                if (kind == 0)
                    reinterpret_cast<PutStrip>(fn)(mid.data() + x, 128, src + x * px, stride,
                                                   size, hf, vf, size);
                else if (kind == 1)
                    reinterpret_cast<UniStrip>(fn)(dst + x * px, stride, src + x * px, stride,
                                                   size, hf, vf, size);
                else
                    reinterpret_cast<KRHEVCBiFunc>(fn)(dst + x * px, stride, src + x * px,
                                                       stride, src2.data() + x, size, mx, my,
                                                       size);
            }
        }
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        tested();
    // The best of alternating rounds: the machine may be busy with others.
    // Eight blocks a timed call, so that the timer's own indirect call
    // weighs little beside a small block.
    auto eight = [](auto &f) {
        return [&f] {
            for (int i = 0; i < 8; i++)
                f();
        };
    };
    double ref_s = 1e9, fn_s = 1e9;
    for (int round = 0; round < 31; round++) {
        ref_s = std::min(ref_s, bench::seconds_per_call(eight(portable), 0.0005));
        fn_s = std::min(fn_s, bench::seconds_per_call(eight(tested), 0.0005));
    }
    state.counters["vs_portable"] = ref_s / fn_s;
    state.counters["strip"] = strip;
    state.SetItemsProcessed(int64_t(state.iterations()) * size * size);
}

const bool kRegistered = [] {
    for (const Level &l : kLevels)
        for (const char *kind : {"put", "uni", "bi"})
            for (const char *fam : {"pixels", "qpel_h", "qpel_v", "qpel_hv", "epel_h", "epel_v",
                                    "epel_hv"})
                for (int depth : {8, 10})
                    for (int w : {8, 16, 32, 64}) {
                        const Config c{kind, fam, w, depth, l};
                        int strip = 0;
                        if (!pick(c, &strip))
                            continue;  // no kernel of this level covers it
                        if (l.flag == NX_CPU_FLAG_AVX512ICL && strip != w)
                            continue;
                        benchmark::RegisterBenchmark(("BM_HevcMc/" + std::string(kind) + "/" +
                                                      fam + "/w" + std::to_string(w) + "/" +
                                                      std::to_string(depth) + "/" + l.name)
                                                         .c_str(),
                                                     BM_HevcMc, c);
                    }
    return true;
}();

}  // namespace
