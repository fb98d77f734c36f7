// The x86 HEVC motion-compensation kernels (strips, bi-prediction, AVX-512
// put) beside the portable member of the same kind, at every level this CPU
// has (a level it lacks is reported as skipped), at depths 8, 10 and 12.
//
// Sources sit in guarded mappings: the block's rows are packed with a
// stride of exactly the kernel's declared footprint (filter reach plus the
// over-read of its loads), and an inaccessible page lies right after the
// last byte or right before the first. A read outside the footprint faults
// and is reported as a failure of that kernel. Destinations are check_dsp
// planes, whose guard bytes after column W catch stray stores.
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libnxcodec/hevc/hevcdsp.h"
#include "libnxcodec/hevc/x86/mc_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

using check_dsp::Plane;
using check_dsp::Rng;

// ------------------------------------------------------------ the members

enum class Fam { Pixels, QpelH, QpelV, QpelHV, EpelH, EpelV, EpelHV };
enum class Kind { Put, Uni, Bi, Put512 };

constexpr Fam kFam_pixels = Fam::Pixels, kFam_qpel_h = Fam::QpelH, kFam_qpel_v = Fam::QpelV,
              kFam_qpel_hv = Fam::QpelHV, kFam_epel_h = Fam::EpelH, kFam_epel_v = Fam::EpelV,
              kFam_epel_hv = Fam::EpelHV;
constexpr Kind kKind_put = Kind::Put, kKind_uni = Kind::Uni;
constexpr int kLevel_sse4 = NX_CPU_FLAG_SSE4, kLevel_avx2 = NX_CPU_FLAG_AVX2;

using PutStrip = void (*)(int16_t *, ptrdiff_t, const uint8_t *, ptrdiff_t, int, const int8_t *,
                          const int8_t *, int);
using UniStrip = void (*)(uint8_t *, ptrdiff_t, const uint8_t *, ptrdiff_t, int, const int8_t *,
                          const int8_t *, int);
using AnyFn = void (*)();

struct Member {
    const char *name;
    Kind kind;
    Fam fam;
    int w, depth, flag;
    AnyFn fn;
};

#define STRIP(variant, fam, w, d, level)                                                      \
    {#variant "_" #fam "_w" #w "_" #d "_" #level, kKind_##variant, kFam_##fam, w, d,          \
     kLevel_##level, reinterpret_cast<AnyFn>(&KR_HEVC_MC_STRIP_NAME(variant, fam, w, d, level))},
#define BI(fam, name, w, d, level)                                                            \
    {#name #w "_" #d "_" #level, Kind::Bi, kFam_##fam, w, d, kLevel_##level,                  \
     reinterpret_cast<AnyFn>(&KR_HEVC_MC_BI_NAME(name, w, d, level))},
#define PUT512(dir, w)                                                                        \
    {"qpel_put_" #dir #w "_8_avx512icl", Kind::Put512, kFam_qpel_##dir, w, 8,                 \
     NX_CPU_FLAG_AVX512ICL, reinterpret_cast<AnyFn>(&KR_HEVC_MC_PUT_AVX512ICL_NAME(dir, w))},

const std::vector<Member> kStripsSse4 = {KR_HEVC_MC_STRIPS_SSE4(STRIP)};
const std::vector<Member> kStripsAvx2 = {KR_HEVC_MC_STRIPS_AVX2(STRIP)};
const std::vector<Member> kBiSse4 = {KR_HEVC_MC_BI_SSE4(BI)};
const std::vector<Member> kBiAvx2 = {KR_HEVC_MC_BI_AVX2(BI)};
const std::vector<Member> kPutAvx512 = {KR_HEVC_MC_PUT_AVX512ICL(PUT512)};

bool has_h(Fam f)
{
    return f == Fam::QpelH || f == Fam::QpelHV || f == Fam::EpelH || f == Fam::EpelHV;
}
bool has_v(Fam f)
{
    return f == Fam::QpelV || f == Fam::QpelHV || f == Fam::EpelV || f == Fam::EpelHV;
}
bool is_qpel(Fam f)
{
    return f == Fam::QpelH || f == Fam::QpelV || f == Fam::QpelHV || f == Fam::Pixels;
}
int taps(Fam f)
{
    return f == Fam::Pixels ? 0 : is_qpel(f) ? 8 : 4;
}

// Samples and rows a member may read beyond its W x h block.
struct Reach {
    int left, right, top, bottom;
};

Reach reach(const Member &m)
{
    const int t = taps(m.fam), before = t ? t / 2 - 1 : 0, after = t / 2;
    const int top = has_v(m.fam) ? before : 0, bottom = has_v(m.fam) ? after : 0;
    if (m.kind == Kind::Put512)  // one 16- or 32-byte load per 16 columns from -3
        return {3, (m.w <= 8 ? 12 : m.w + 12) - (m.w - 1), top, bottom};
    const int px = m.depth > 8 ? 2 : 1, bytes = m.w * px;
    const int load = (bytes <= 4 ? 4 : bytes <= 8 ? 8 : bytes <= 16 ? 16 : 32) / px;
    return {has_h(m.fam) ? before : 0, load - m.w + (has_h(m.fam) ? after : 0), top, bottom};
}

// src2 elements a bi member reads per row.
int src2_reach(const Member &m)
{
    return m.w == 4 ? 4 : m.w <= 8 ? 8 : m.w;
}

// The level of this CPU that runs a member, or null.
const check_dsp::CpuLevel *level_for(int flag)
{
    for (const check_dsp::CpuLevel &l : check_dsp::cpu_levels())
        if (l.flags & flag)
            return &l;
    return nullptr;
}

// The portable members of a depth.
const KRHEVCDSPFuncs &portable(int depth)
{
    static KRHEVCDSPFuncs t[13];
    static bool done[13];
    if (!done[depth]) {
        check_dsp::ScopedCpuFlags none(0);
        kr_hevc_dsp_setup(&t[depth], depth);
        done[depth] = true;
    }
    return t[depth];
}

int random_rounds(int n)
{
    const char *quick = getenv("KORVID_CHECK_QUICK");
    return quick && atoi(quick) ? std::max(n / 20, 1) : n;
}

// ------------------------------------------------------- guarded source

sigjmp_buf g_fault_jump;
volatile sig_atomic_t g_in_call = 0;

void on_fault(int)
{
    if (g_in_call)
        siglongjmp(g_fault_jump, 1);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
}

// Runs f; false when it touched an inaccessible page.
bool call_guarded(const std::function<void()> &f)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = on_fault;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old);
    volatile bool ok = true;
    if (sigsetjmp(g_fault_jump, 1) == 0) {
        g_in_call = 1;
        f();
    } else {
        ok = false;
    }
    g_in_call = 0;
    sigaction(SIGSEGV, &old, nullptr);
    return ok;
}

// Rows -top .. h - 1 + bottom of columns -left .. W - 1 + right, packed
// (stride = their width), bounded by an inaccessible page after the last
// byte (at_end) or before the first. One mapping serves every block.
class GuardedSource {
public:
    GuardedSource(int px, int cols, int rows, bool at_end)
        : px_(px), stride_(ptrdiff_t(cols) * px), rows_(rows)
    {
        static constexpr size_t kBody = 64 * 1024;
        static const size_t page = size_t(sysconf(_SC_PAGESIZE));
        static uint8_t *const map = [] {
            void *m = mmap(nullptr, kBody + 2 * page, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                return static_cast<uint8_t *>(nullptr);
            uint8_t *p = static_cast<uint8_t *>(m);
            mprotect(p, page, PROT_NONE);
            mprotect(p + page + kBody, page, PROT_NONE);
            return p;
        }();
        const size_t bytes = size_t(stride_) * size_t(rows);
        if (!map || bytes > kBody) {
            ADD_FAILURE() << "no guarded mapping for " << bytes << " bytes";
            return;
        }
        data_ = at_end ? map + page + kBody - bytes : map + page;
    }
    GuardedSource(const GuardedSource &) = delete;
    GuardedSource &operator=(const GuardedSource &) = delete;

    bool ok() const { return data_ != nullptr; }
    // Packed row r (0 = the first in memory), sample c.
    void set(int r, int c, int v)
    {
        uint8_t *p = data_ + r * stride_ + c * px_;
        if (px_ == 1)
            *p = uint8_t(v);
        else
            std::memcpy(p, &v, 2);  // little-endian low half
    }
    uint8_t *row(int r) { return data_ + r * stride_; }
    ptrdiff_t stride() const { return stride_; }
    int rows() const { return rows_; }

private:
    int px_;
    ptrdiff_t stride_;
    int rows_;
    uint8_t *data_ = nullptr;
};

// ------------------------------------------------------------ one block

// What one call gets: the block's samples s(x, y) over the member's
// footprint, its height, fractions, stride signs and src2.
struct Block {
    int h = 1;
    int mx = 0, my = 0;
    bool flip_src = false;  // negative source stride
    bool flip_dst = false;  // negative destination stride (not the AVX-512 put)
    bool guard_at_end = true;
    std::function<int(int x, int y)> sample;
    std::function<int(int x, int y)> second;  // src2, bi only
};

// Output of one call as ints, W x h, row by row.
struct Result {
    std::vector<int> want, got;
};

// Runs the member and its portable twin on the block; the comparison and
// the guards and footprint checks go into the returned result; out (if
// given) receives both outputs.
::testing::AssertionResult run_block(const Member &m, AnyFn fn, const Block &b,
                                     Result *out = nullptr)
{
    const int px = m.depth > 8 ? 2 : 1, w = m.w, h = b.h;
    const Reach r = reach(m);
    const int cols = r.left + w + r.right, rows = r.top + h + r.bottom;
    GuardedSource src(px, cols, rows, b.guard_at_end);
    if (!src.ok())
        return ::testing::AssertionFailure() << "no source mapping";
    // Logical row y of the block is packed row y + top, or mirrored.
    auto packed = [&](int y) { return b.flip_src ? rows - 1 - (y + r.top) : y + r.top; };
    for (int y = -r.top; y < h + r.bottom; y++)
        for (int x = -r.left; x < w + r.right; x++)
            src.set(packed(y), x + r.left, b.sample(x, y));
    const uint8_t *s0 = src.row(packed(0)) + r.left * px;
    const ptrdiff_t ss = b.flip_src ? -src.stride() : src.stride();

    // The portable twin reads the same samples through a plain copy with a
    // positive stride.
    std::vector<uint8_t> plain(size_t(cols) * px * rows);
    const ptrdiff_t ps = ptrdiff_t(cols) * px;
    for (int y = -r.top; y < h + r.bottom; y++)
        std::memcpy(plain.data() + (y + r.top) * ps, src.row(packed(y)), size_t(ps));
    const uint8_t *p0 = plain.data() + r.top * ps + r.left * px;

    Plane<int16_t> src2(std::max(src2_reach(m), w), h, 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < src2.width(); x++)
            src2.at(x, y) = int16_t(b.second ? b.second(x, y) : 0);

    const KRHEVCDSPFuncs &t = portable(m.depth);
    const int cy = b.my != 0, cx = b.mx != 0;
    const bool q = is_qpel(m.fam);
    const int8_t *hf = q ? kr_hevc_luma_filters[b.mx] : kr_hevc_chroma_filters[b.mx];
    const int8_t *vf = q ? kr_hevc_luma_filters[b.my] : kr_hevc_chroma_filters[b.my];
    const bool put = m.kind == Kind::Put || m.kind == Kind::Put512;
    const bool flip_dst = b.flip_dst && m.kind != Kind::Put512;

    auto sample_at = [&](auto &plane, int x, int y) { return int(plane.at(x, y)); };
    Result res;
    ::testing::AssertionResult guards = ::testing::AssertionSuccess();
    bool faulted = false;
    auto run = [&](auto zero) {
        using Pixel = decltype(zero);
        Plane<int16_t> pw(w, h, 128), pg(w, h, 128);
        Plane<Pixel> uw(w, h), ug(w, h);
        Rng fill(uint64_t(w * 131 + h));
        pw.fill_random(fill);
        pg.copy_from(pw);
        uw.fill_random(fill);
        ug.copy_from(uw);
        const ptrdiff_t us = ug.stride();
        uint8_t *ud = flip_dst ? ug.bytes() + (h - 1) * us : ug.bytes();
        int16_t *pd = flip_dst ? pg.row(h - 1) : pg.row(0);
        const ptrdiff_t uss = flip_dst ? -us : us, pss = flip_dst ? -128 : 128;
        switch (m.kind) {
        case Kind::Put:
        case Kind::Put512:
            (q ? t.qpel_put : t.epel_put)[9][cy][cx](pw.row(0), p0, ps, h, b.mx, b.my, w);
            break;
        case Kind::Uni:
            (q ? t.qpel_uni : t.epel_uni)[9][cy][cx](uw.bytes(), uw.stride(), p0, ps, h, b.mx,
                                                     b.my, w);
            break;
        case Kind::Bi:
            (q ? t.qpel_bi : t.epel_bi)[9][cy][cx](uw.bytes(), uw.stride(), p0, ps, src2.row(0),
                                                   h, b.mx, b.my, w);
            break;
        }
        faulted = !call_guarded([&] {
            switch (m.kind) {
            case Kind::Put:
                reinterpret_cast<PutStrip>(fn)(pd, pss, s0, ss, h, hf, vf, 999);
                break;
            case Kind::Uni:
                reinterpret_cast<UniStrip>(fn)(ud, uss, s0, ss, h, hf, vf, 999);
                break;
            case Kind::Bi:
                // src2 keeps its positive pitch and its logical rows.
                reinterpret_cast<KRHEVCBiFunc>(fn)(ud, uss, s0, ss, src2.row(0), h, b.mx, b.my,
                                                   999);
                break;
            case Kind::Put512:
                reinterpret_cast<KRHEVCPutFunc>(fn)(pg.row(0), s0, ss, h, b.mx, b.my, 999);
                break;
            }
        });
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int gy = flip_dst ? h - 1 - y : y;
                if (put) {
                    res.want.push_back(sample_at(pw, x, y));
                    res.got.push_back(sample_at(pg, x, gy));
                } else {
                    res.want.push_back(sample_at(uw, x, y));
                    res.got.push_back(sample_at(ug, x, gy));
                }
            }
        if (put) {
            if (auto g = pg.guards_intact(); !g)
                guards = g;
        } else if (auto g = ug.guards_intact(); !g) {
            guards = g;
        }
    };
    if (px == 1)
        run(uint8_t{});
    else
        run(uint16_t{});
    if (out)
        *out = res;
    auto where = [&] {
        return std::string(m.name) + " h=" + std::to_string(h) + " mx=" + std::to_string(b.mx) +
               " my=" + std::to_string(b.my) + (b.flip_src ? " src_stride<0" : "") +
               (flip_dst ? " dst_stride<0" : "");
    };
    if (faulted)
        return ::testing::AssertionFailure() << where() << ": read outside its footprint";
    if (!guards)
        return ::testing::AssertionFailure() << where() << ": " << guards.message();
    for (size_t i = 0; i < res.want.size(); i++)
        if (res.want[i] != res.got[i])
            return ::testing::AssertionFailure()
                   << where() << ": x=" << i % w << " y=" << i / w << " portable " << res.want[i]
                   << ", tested " << res.got[i];
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------ random sweeps

// Every (mx, my) of the member's directions, heights 1, 2, 3, 64 and a
// random one, both stride signs and both guard sides, on random samples,
// samples of 0 and the maximum only, and random src2 within its range.
int sweep(const Member &m, Rng &rng, int rounds)
{
    const int fmax = is_qpel(m.fam) ? 3 : 7, max = (1 << m.depth) - 1;
    std::vector<std::pair<int, int>> fracs;
    for (int my = has_v(m.fam) ? 1 : 0; my <= (has_v(m.fam) ? fmax : 0); my++)
        for (int mx = has_h(m.fam) ? 1 : 0; mx <= (has_h(m.fam) ? fmax : 0); mx++)
            fracs.push_back({mx, my});
    int blocks = 0;
    for (int round = 0; round < rounds; round++)
        for (auto [mx, my] : fracs)
            for (int h : {1, 2, 3, 64, rng.range(4, 63)}) {
                Block b;
                b.h = h;
                b.mx = mx;
                b.my = my;
                b.flip_src = blocks % 2;
                b.flip_dst = blocks % 4 >= 2;
                b.guard_at_end = blocks % 3 != 0;
                const uint64_t seed = rng.u64();
                const int mode = blocks % 4;
                b.sample = [seed, mode, max](int x, int y) {
                    uint64_t z = seed ^ (uint64_t(uint32_t(x)) << 32) ^ uint32_t(y) * 0x9E3779B9u;
                    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
                    z ^= z >> 29;
                    return mode == 3 ? ((z & 1) ? max : 0) : int(z % uint64_t(max + 1));
                };
                b.second = [seed](int x, int y) {
                    uint64_t z = ~seed ^ (uint64_t(uint32_t(x)) << 40) ^ uint32_t(y) * 0x85EBCA6Bu;
                    z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDull;
                    z ^= z >> 33;
                    return int(z % 65536) - 32768;
                };
                EXPECT_TRUE(run_block(m, m.fn, b));
                blocks++;
                if (::testing::Test::HasFailure())
                    return blocks;
            }
    return blocks;
}

void sweep_all(const std::vector<Member> &members, int flag, const char *level, int rounds)
{
    if (!level_for(flag))
        GTEST_SKIP() << "this CPU lacks " << level << ": its members are not run";
    Rng rng;
    int blocks = 0;
    for (const Member &m : members) {
        SCOPED_TRACE(std::string(m.name) + " at level " + level_for(m.flag)->name);
        blocks += sweep(m, rng, random_rounds(rounds));
        if (::testing::Test::HasFailure())
            return;
    }
    std::printf("%zu members, %d blocks\n", members.size(), blocks);
}

// ------------------------------------------------------ known values

const Member &member(const char *name)
{
    for (const auto *list : {&kStripsSse4, &kStripsAvx2, &kBiSse4, &kBiAvx2, &kPutAvx512})
        for (const Member &m : *list)
            if (!std::strcmp(m.name, name))
                return m;
    ADD_FAILURE() << "no member " << name;
    return kStripsSse4[0];
}


// Every member of this CPU's levels that `pick` accepts.
void for_members(const std::function<bool(const Member &)> &pick,
                 const std::function<void(const Member &)> &f)
{
    int picked = 0, run = 0;
    for (const auto *list : {&kStripsSse4, &kStripsAvx2, &kBiSse4, &kBiAvx2, &kPutAvx512})
        for (const Member &m : *list) {
            if (!pick(m))
                continue;
            picked++;
            if (!level_for(m.flag))
                continue;
            SCOPED_TRACE(std::string(m.name) + " at level " + level_for(m.flag)->name);
            f(m);
            run++;
        }
    ASSERT_GT(picked, 0);
    if (run < picked)
        std::printf("%d of %d members skipped: this CPU lacks their level\n", picked - run, picked);
    if (!run)
        GTEST_SKIP() << "this CPU lacks the level of every member";
}

// The member's output beside the portable one; fails on any difference.
Result outputs(const Member &m, const Block &b)
{
    Result r;
    EXPECT_TRUE(run_block(m, m.fn, b, &r));
    return r;
}

// Rows of a pattern: row(y)[x + 3] for columns -3..4 around column 0 (the
// other columns 0).
std::function<int(int, int)> around_origin(std::function<const int *(int)> row)
{
    return [row](int x, int y) {
        const int *r = row(y);
        return r && x >= -3 && x <= 4 ? r[x + 3] : 0;
    };
}

constexpr int kPeak[8] = {0, 255, 0, 255, 255, 0, 255, 0};     // 8-tap fraction 2: 22440
constexpr int kTrough[8] = {255, 0, 255, 0, 0, 255, 0, 255};   // and -6120

// The (2, 2) extreme: rows -2, 0, 1, 3 the peak, rows -3, -1, 2, 4 the
// trough, at the given maximum sample.
Block hv22(const Member &m, int max)
{
    Block b;
    b.h = 1;
    b.mx = b.my = 2;
    (void)m;
    b.sample = [max](int x, int y) {
        if (x < -3 || x > 4 || y < -3 || y > 4)
            return 0;
        const bool peak = y == -2 || y == 0 || y == 1 || y == 3;
        return (peak ? kPeak : kTrough)[x + 3] ? max : 0;
    };
    return b;
}

TEST(HEVCMCx86, CopiesOfTheMaximum)
{
    for_members(
        [](const Member &m) { return m.fam == Fam::Pixels && m.kind == Kind::Put; },
        [](const Member &m) {
            Block b;
            b.h = 3;
            b.sample = [&](int, int) { return (1 << m.depth) - 1; };
            const Result r = outputs(m, b);
            const int want = m.depth == 8 ? 16320 : m.depth == 10 ? 16368 : 16380;
            EXPECT_EQ(std::count(r.got.begin(), r.got.end(), want), ptrdiff_t(r.got.size()));
        });
}

// uni rounds x as (x + 2^(13 - D)) >> (14 - D) and clips: x from the
// 8-tap fraction-1 filter at column 0, taps -1, 4, -10, 58, 17, -5, 1, 0.
TEST(HEVCMCx86, UniRoundingAndClipping)
{
    struct Case {
        int depth;
        int row[8];
        int x, out;
    } cases[] = {
        {8, {0, 0, 0, 255, 88, 0, 1, 0}, 16287, 254},
        {8, {0, 0, 0, 255, 88, 0, 2, 0}, 16288, 255},
        {8, {1, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
        {10, {0, 0, 0, 1023, 359, 0, 0, 0}, 16359, 1022},
        {10, {0, 0, 0, 1023, 359, 0, 3, 0}, 16360, 1023},
        {10, {1, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
        {12, {1, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("x = " + std::to_string(c.x));
        Block b;
        b.h = 2;
        b.mx = 1;
        b.sample = around_origin([&](int) { return c.row; });
        for_members(
            [&](const Member &m) { return m.fam == Fam::QpelH && m.depth == c.depth && m.kind != Kind::Bi; },
            [&](const Member &m) {
                const Result r = outputs(m, b);
                EXPECT_EQ(r.got[0], m.kind == Kind::Uni ? c.out : c.x);
            });
    }
}

TEST(HEVCMCx86, FilterExtremes)
{
    // 4-tap fraction 3 (-6, 46, 28, -4) on 0, 255, 255, 0: 18870, uni 255.
    static const int epel[8] = {0, 0, 0, 255, 255, 0, 0, 0};
    Block e;
    e.h = 2;
    e.mx = 3;
    e.sample = around_origin([](int) { return epel; });
    for_members(
        [](const Member &m) { return m.fam == Fam::EpelH && m.depth == 8 && m.kind != Kind::Bi; },
        [&](const Member &m) {
            EXPECT_EQ(outputs(m, e).got[0], m.kind == Kind::Put ? 18870 : 255);
        });
    // Both fractions 3 on rows 0, 1 = 0, 255, 255, 0 and rows -1, 2 =
    // 255, 0, 0, 255: first pass 18870 and -2550, second 22216, unsaturated.
    static const int rise[8] = {0, 0, 0, 255, 255, 0, 0, 0}, fall[8] = {0, 0, 255, 0, 0, 255, 0, 0};
    Block ehv;
    ehv.h = 1;
    ehv.mx = ehv.my = 3;
    ehv.sample = around_origin([](int y) { return y == 0 || y == 1 ? rise : fall; });
    for_members(
        [](const Member &m) { return m.fam == Fam::EpelHV && m.depth == 8 && m.kind != Kind::Bi; },
        [&](const Member &m) {
            EXPECT_EQ(outputs(m, ehv).got[0], m.kind == Kind::Put ? 22216 : 255);
        });
    // 8-tap fraction 2: 22440 and -6120 (also the AVX-512 h members).
    for (const int *row : {kPeak, kTrough}) {
        Block q;
        q.h = 2;
        q.mx = 2;
        q.sample = around_origin([row](int) { return row; });
        for_members(
            [](const Member &m) { return m.fam == Fam::QpelH && m.depth == 8 && m.kind != Kind::Uni && m.kind != Kind::Bi; },
            [&](const Member &m) { EXPECT_EQ(outputs(m, q).got[0], row == kPeak ? 22440 : -6120); });
    }
}

// The (2, 2) extreme: V >> 6 = 33150 / 33247 / 33271 at depths 8 / 10 / 12.
// put saturates to 32767 at every level (the AVX-512 member too), uni gives
// the maximum; fractions 1 and 2 stay in range on the same pattern.
TEST(HEVCMCx86, TwoDirectionHalfSampleExtreme)
{
    for_members(
        [](const Member &m) { return m.fam == Fam::QpelHV && m.kind != Kind::Bi; },
        [](const Member &m) {
            const int max = (1 << m.depth) - 1;
            Block b = hv22(m, max);
            EXPECT_EQ(outputs(m, b).got[0], m.kind == Kind::Uni ? max : 32767);
            for (auto [mx, my] : {std::pair{1, 2}, std::pair{2, 1}}) {
                b.mx = mx;
                b.my = my;
                const Result r = outputs(m, b);
                if (m.kind != Kind::Uni && m.depth == 8) {
                    EXPECT_LE(r.got[0], 29580);
                }
            }
        });
}

// bi: full-sample sums, saturation of the 16-bit sum that never shows, and
// the (2, 2) extreme counted in full (not the 217 / 868 / 3471 that a
// saturated second pass would give).
TEST(HEVCMCx86, BiPredictionValues)
{
    for_members(
        [](const Member &m) { return m.kind == Kind::Bi && m.fam == Fam::Pixels; },
        [](const Member &m) {
            const int max = (1 << m.depth) - 1;
            struct Case {
                int sample, src2, out;
            } cases[] = {{max, max << (14 - m.depth), max}, {max, 32767, max},
                         {3, -16384, 0}, {0, 0, 0}};
            for (const Case &c : cases) {
                Block b;
                b.h = 2;
                b.sample = [&](int, int) { return c.sample; };
                b.second = [&](int, int) { return c.src2; };
                const Result r = outputs(m, b);
                EXPECT_EQ(std::count(r.got.begin(), r.got.end(), c.out), ptrdiff_t(r.got.size()))
                    << "sample " << c.sample << ", src2 " << c.src2;
            }
        });
    for_members(
        [](const Member &m) { return m.kind == Kind::Bi && m.fam == Fam::QpelHV; },
        [](const Member &m) {
            const int max = (1 << m.depth) - 1;
            Block b = hv22(m, max);
            b.second = [](int, int) { return -5000; };
            EXPECT_EQ(outputs(m, b).got[0], m.depth == 8 ? 220 : m.depth == 10 ? 883 : 3534);
            b.second = [](int, int) { return 0; };
            EXPECT_EQ(outputs(m, b).got[0], max);
        });
}

// The AVX2 members keep the natural sample order across the two halves: a
// ramp 0, 1, ..., 31 (16 at depths 10 and 12) per row.
TEST(HEVCMCx86, Avx2KeepsSampleOrder)
{
    for_members(
        [](const Member &m) { return m.flag == kLevel_avx2; },
        [](const Member &m) {
            Block b;
            b.h = 3;
            b.mx = has_h(m.fam) ? 2 : 0;
            b.my = has_v(m.fam) ? 1 : 0;
            b.sample = [](int x, int y) { return std::clamp(x + y, 0, 40); };
            const Result r = outputs(m, b);
            if (m.fam == Fam::Pixels) {
                for (int x = 0; x < m.w; x++) {
                    EXPECT_EQ(r.got[x], m.kind == Kind::Put ? x << (14 - m.depth)
                                                            : m.kind == Kind::Uni ? x : r.want[x]);
                }
            }
        });
}

// The AVX2 level's block widths that end in an SSE4.1 strip: 48 at depth 8
// (32 + 16 at column 32) and 24 at depth 10 (16 + 8 at column 16), equal
// to the portable member at that width. The depth-10 uni copies are the
// 32- and 16-byte copies built for depth 8.
TEST(HEVCMCx86, Avx2BlocksEndingInSse4Strips)
{
    if (!level_for(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "this CPU lacks avx2";
    Rng rng;
    for (int depth : {8, 10})
        for (const char *variant : {"put", "uni"})
            for (const char *fam : {"pixels", "qpel_h", "qpel_v", "qpel_hv", "epel_h", "epel_v",
                                    "epel_hv"}) {
                if (depth == 8 && !std::strcmp(fam, "qpel_hv"))
                    continue;  // no AVX2 member
                const bool uni_copy = !std::strcmp(variant, "uni") && !std::strcmp(fam, "pixels");
                const int w = depth == 8 ? 48 : 24, wide = depth == 8 ? 32 : 16;
                const std::string d = std::to_string(uni_copy ? 8 : depth);
                const std::string base = std::string(variant) + "_" + fam;
                const Member &a = member((base + "_w" + std::to_string(uni_copy ? 32 : wide) +
                                          "_" + d + "_avx2").c_str());
                const Member &b = member((base + "_w" + std::to_string(uni_copy && depth == 10 ? 16 : w - wide) +
                                          "_" + d + "_sse4").c_str());
                SCOPED_TRACE(base + " width " + std::to_string(w) + " depth " + std::to_string(depth));
                const int px = depth > 8 ? 2 : 1, h = 9, cols = w + 48, rows = h + 8;
                std::vector<uint8_t> src(size_t(cols) * rows * px);
                for (size_t i = 0; i < src.size(); i += px) {
                    const int v = rng.range(0, (1 << depth) - 1);
                    src[i] = uint8_t(v);
                    if (px == 2)
                        src[i + 1] = uint8_t(v >> 8);
                }
                const ptrdiff_t ss = ptrdiff_t(cols) * px;
                const uint8_t *s0 = src.data() + 4 * ss + 4 * px;
                const bool q = fam[0] == 'q' || fam[0] == 'p';
                const int mx = std::strstr(fam, "_h") ? 1 + rng.range(0, q ? 2 : 6) : 0;
                const int my = std::strstr(fam, "v") ? 1 + rng.range(0, q ? 2 : 6) : 0;
                const int8_t *hf = q ? kr_hevc_luma_filters[mx] : kr_hevc_chroma_filters[mx];
                const int8_t *vf = q ? kr_hevc_luma_filters[my] : kr_hevc_chroma_filters[my];
                const KRHEVCDSPFuncs &t = portable(depth);
                if (variant[0] == 'p') {
                    std::vector<int16_t> want(64 * h), got(64 * h);
                    (q ? t.qpel_put : t.epel_put)[9][my != 0][mx != 0](want.data(), s0, ss, h, mx,
                                                                       my, w);
                    reinterpret_cast<PutStrip>(a.fn)(got.data(), 128, s0, ss, h, hf, vf, w);
                    reinterpret_cast<PutStrip>(b.fn)(got.data() + wide, 128, s0 + wide * px, ss,
                                                     h, hf, vf, w);
                    EXPECT_EQ(want, got);
                } else {
                    std::vector<uint8_t> want(size_t(w) * px * h), got(want.size());
                    const ptrdiff_t ds = ptrdiff_t(w) * px;
                    (q ? t.qpel_uni : t.epel_uni)[9][my != 0][mx != 0](want.data(), ds, s0, ss, h,
                                                                       mx, my, w);
                    reinterpret_cast<UniStrip>(a.fn)(got.data(), ds, s0, ss, h, hf, vf, w);
                    reinterpret_cast<UniStrip>(b.fn)(got.data() + wide * px, ds, s0 + wide * px,
                                                     ss, h, hf, vf, w);
                    EXPECT_EQ(want, got);
                }
            }
}

// The AVX-512 put members: a flat block gives 64 v, mx 2 on 0, 0, 0, 255,
// 255, 0, 0, 0 gives 20400 (the guards check W 4 writes 8 bytes a row).
TEST(HEVCMCx86, Avx512IclPutValues)
{
    if (!level_for(NX_CPU_FLAG_AVX512ICL))
        GTEST_SKIP() << "this CPU lacks avx512icl: its members are not run";
    for_members(
        [](const Member &m) { return m.kind == Kind::Put512; },
        [](const Member &m) {
            for (int v : {0, 1, 128, 255}) {
                for (int f = 1; f <= 3; f++) {
                    Block b;
                    b.h = 2;
                    b.mx = f;
                    b.my = m.fam == Fam::QpelHV ? 4 - f : 0;
                    b.sample = [v](int, int) { return v; };
                    const Result r = outputs(m, b);
                    EXPECT_EQ(std::count(r.got.begin(), r.got.end(), 64 * v), ptrdiff_t(r.got.size()));
                }
            }
            static const int bump[8] = {0, 0, 0, 255, 255, 0, 0, 0};
            Block b;
            b.h = 1;
            b.mx = 2;
            b.my = m.fam == Fam::QpelHV ? 2 : 0;
            b.sample = around_origin([m](int y) { return m.fam == Fam::QpelH || y == 0 ? bump : nullptr; });
            const int got = outputs(m, b).got[0];
            if (m.fam == Fam::QpelH) {
                EXPECT_EQ(got, 20400);
            }
        });
}

// ------------------------------------------------------ planted faults

// Members wrong in one way each, around a real one; the check must report
// every one of them.
void plant_value(int16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h,
                 const int8_t *hf, const int8_t *vf, int w)
{
    kr_hevc_mc_put_qpel_h_w8_8_sse4(dst, ds, src, ss, h, hf, vf, w);
    dst[5] ^= 1;
}

void plant_store(int16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h,
                 const int8_t *hf, const int8_t *vf, int w)
{
    kr_hevc_mc_put_qpel_h_w8_8_sse4(dst, ds, src, ss, h, hf, vf, w);
    dst[8] = 0;  // one past the strip
}

// qpel h, 8 wide at depth 8: columns -3..11 of each row.
void plant_read_right(int16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h,
                      const int8_t *hf, const int8_t *vf, int w)
{
    kr_hevc_mc_put_qpel_h_w8_8_sse4(dst, ds, src, ss, h, hf, vf, w);
    volatile uint8_t v = src[(h - 1) * ss + 12];
    (void)v;
}

void plant_read_left(int16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h,
                     const int8_t *hf, const int8_t *vf, int w)
{
    volatile uint8_t v = src[-4];
    (void)v;
    kr_hevc_mc_put_qpel_h_w8_8_sse4(dst, ds, src, ss, h, hf, vf, w);
}

// qpel hv, 8 wide: rows -3..h+3; this one reads row h + 4.
void plant_read_below(int16_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss, int h,
                      const int8_t *hf, const int8_t *vf, int w)
{
    kr_hevc_mc_put_qpel_hv_w8_8_sse4(dst, ds, src, ss, h, hf, vf, w);
    volatile uint8_t v = src[(h + 4) * ss];
    (void)v;
}

// A bi member that adds a saturated second pass, as a 16-bit path would.
void plant_bi_saturated(uint8_t *dst, ptrdiff_t ds, const uint8_t *src, ptrdiff_t ss,
                        const int16_t *src2, int h, intptr_t mx, intptr_t my, int w)
{
    int16_t mid[64 * 64];
    kr_hevc_mc_put_qpel_hv_w8_8_sse4(mid, 128, src, ss, h, kr_hevc_luma_filters[mx],
                                     kr_hevc_luma_filters[my], w);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 8; x++) {
            const int t = std::clamp(mid[y * 64 + x] + src2[y * 64 + x], -32768, 32767);
            dst[y * ds + x] = uint8_t(std::clamp((t + 64) >> 7, 0, 255));
        }
}

TEST(HEVCMCx86, PlantedFaultsAreReported)
{
    if (!level_for(NX_CPU_FLAG_SSE4))
        GTEST_SKIP() << "this CPU lacks sse4";
    const Member &h8 = member("put_qpel_h_w8_8_sse4"), &hv8 = member("put_qpel_hv_w8_8_sse4");
    const Member &bi8 = member("qpel_bi_hv8_8_sse4");
    Rng rng;
    Block b;
    b.h = 5;
    b.mx = 2;
    b.sample = [&](int, int) { return rng.range(0, 255); };
    b.second = [](int, int) { return -5000; };
    // The real members pass on the same blocks.
    ASSERT_TRUE(run_block(h8, h8.fn, b));
    EXPECT_FALSE(run_block(h8, reinterpret_cast<AnyFn>(&plant_value), b));
    EXPECT_FALSE(run_block(h8, reinterpret_cast<AnyFn>(&plant_store), b));
    EXPECT_FALSE(run_block(h8, reinterpret_cast<AnyFn>(&plant_read_right), b));
    b.guard_at_end = false;
    ASSERT_TRUE(run_block(h8, h8.fn, b));
    EXPECT_FALSE(run_block(h8, reinterpret_cast<AnyFn>(&plant_read_left), b));
    b.guard_at_end = true;
    b.my = 2;
    ASSERT_TRUE(run_block(hv8, hv8.fn, b));
    EXPECT_FALSE(run_block(hv8, reinterpret_cast<AnyFn>(&plant_read_below), b));
    Block x = hv22(bi8, 255);
    x.second = [](int, int) { return -5000; };
    ASSERT_TRUE(run_block(bi8, bi8.fn, x));
    EXPECT_FALSE(run_block(bi8, reinterpret_cast<AnyFn>(&plant_bi_saturated), x));  // 217
}

TEST(HEVCMCx86, Sse4StripsEqualPortable)
{
    sweep_all(kStripsSse4, NX_CPU_FLAG_SSE4, "sse4", 6);
}

TEST(HEVCMCx86, Avx2StripsEqualPortable)
{
    sweep_all(kStripsAvx2, NX_CPU_FLAG_AVX2, "avx2", 6);
}

TEST(HEVCMCx86, Sse4BiEqualPortable)
{
    sweep_all(kBiSse4, NX_CPU_FLAG_SSE4, "sse4", 6);
}

TEST(HEVCMCx86, Avx2BiEqualPortable)
{
    sweep_all(kBiAvx2, NX_CPU_FLAG_AVX2, "avx2", 6);
}

TEST(HEVCMCx86, Avx512IclPutEqualsPortable)
{
    sweep_all(kPutAvx512, NX_CPU_FLAG_AVX512ICL, "avx512icl", 6);
}

}  // namespace
