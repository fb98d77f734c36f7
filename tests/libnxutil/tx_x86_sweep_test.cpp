// Every x86 single-precision transform codelet through the kernel check
// harness: for each request an x86 row can serve, the selection is run at
// every CPU level this machine has, and the codelet it picks is checked
// beside the portable codelet picked for the same request, on the same
// seeded input, with guard bytes around every buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "tests/support/check_dsp.h"

namespace {

// One request to the selection, as a parent transform or nx_tx_init
// makes it.
struct Request {
    int type;
    int len;
    int inv;
    uint64_t flags;           // placement, alignment, pre-shuffle, direct call
    KRTXMapDirection map_dir;  // how the caller permutes for a pre-shuffled codelet
    bool slow_gather;          // AVX2 machines whose gathers are slow

    auto key() const { return std::tie(type, len, inv, flags, map_dir, slow_gather); }
    bool operator<(const Request &o) const { return key() < o.key(); }

    bool inplace() const { return flags & NX_TX_INPLACE; }

    std::string describe() const
    {
        std::string s = type == NX_TX_MDCT_FLOAT ? "mdct " : "fft ";
        s += std::to_string(len) + (inv ? " inverse" : " forward");
        s += inplace() ? " in place" : " out of place";
        if (flags & KR_TX_PRESHUF)
            s += map_dir == KR_TX_MAP_SCATTER ? " preshuffled (scatter)" : " preshuffled (gather)";
        if (flags & KR_TX_ASM_CALL)
            s += " direct call";
        if (slow_gather)
            s += " slow gather";
        return s;
    }
};

// The codelet the selection picked and the context it initialised (owned
// by the table, alive while the check body runs). Only the codelet tells
// members apart.
struct Member {
    const KRTXCodelet *cd = nullptr;
    NXTXContext *ctx = nullptr;
    explicit operator bool() const { return cd != nullptr; }
    bool operator==(const Member &o) const { return cd == o.cd; }
};

// The harness's "table": one selection for one request.
struct TxTable {
    NXTXContext root{};
    Member member;
    TxTable() = default;
    TxTable(const TxTable &) = delete;
    TxTable &operator=(const TxTable &) = delete;
    ~TxTable() { kr_tx_uninit_tree(&root); }
};

// Replaces the picked codelet by another for the check; the identity in
// the real sweep, a planted wrong copy in the tests of the sweep itself.
using Substitute = std::function<const KRTXCodelet *(const KRTXCodelet *)>;

void select(TxTable *t, const Request &r, const Substitute &substitute)
{
    const bool portable = nx_get_cpu_flags() == 0;
    uint64_t flags = r.flags;
    // The portable rows have no direct-call entries; the pre-shuffled
    // codelet of the same length is their counterpart.
    if (portable)
        flags &= ~KR_TX_ASM_CALL;
    const int cpu = nx_get_cpu_flags();
    const int extra = r.slow_gather && (cpu & NX_CPU_FLAG_AVX2) ? NX_CPU_FLAG_SLOW_GATHER : 0;
    check_dsp::ScopedCpuFlags force(cpu | extra);
    const KRTXCodeletOptions opts = {r.map_dir};
    const float scale = r.type == NX_TX_MDCT_FLOAT ? -0.5f : 1.0f;
    const int ret =
        kr_tx_init_subtx(&t->root, r.type, flags, r.map_dir ? &opts : nullptr, r.len, r.inv, &scale);
    // Below the level of the direct-call rows nothing serves such a
    // request: no member at that level.
    if (ret == NXERROR(ENOSYS) && !portable && (flags & KR_TX_ASM_CALL))
        return;
    ASSERT_GE(ret, 0) << "no codelet for " << r.describe();
    t->member = {substitute(t->root.cd[0]), &t->root.sub[0]};
}

// ------------------------------------------------------------ running

bool preshuffled(const Member &m)
{
    return m.cd->flags & KR_TX_PRESHUF;
}

// Puts the natural-order values x (n of `width` floats) where the member
// wants them: permuted by its map when it is pre-shuffled.
void place_input(const Member &m, const Request &r, const std::vector<float> &x, int width,
                 float *dst, ptrdiff_t step)
{
    const int n = r.len;
    for (int j = 0; j < n; j++) {
        int from = j, to = j;
        if (preshuffled(m)) {
            if (r.map_dir == KR_TX_MAP_SCATTER)
                to = m.ctx->map[j];
            else
                from = m.ctx->map[j];
        }
        for (int k = 0; k < width; k++)
            dst[to * step + k] = x[from * width + k];
    }
}

// Seeded input for a request; the same for every request of one type,
// length and direction, so results of one kernel compare across entries.
std::vector<float> input_for(const Request &r, int count)
{
    const uint64_t shape =
        uint64_t(r.len) << 2 | uint64_t(r.inv) << 1 | uint64_t(r.type == NX_TX_MDCT_FLOAT);
    check_dsp::Rng rng(uint64_t(check_dsp::base_seed()) << 24 ^ shape);
    std::vector<float> x(count);
    rng.fill_uniform(x.data(), x.size(), -1.0, 1.0);
    return x;
}

// Runs an FFT member; the result is in `out`, or in `in` when in place.
void run_fft(const Member &m, const Request &r, const std::vector<float> &x,
             check_dsp::Plane<float> &in, check_dsp::Plane<float> &out)
{
    place_input(m, r, x, 2, in.data(), 2);
    float *dst = r.inplace() ? in.data() : out.data();
    m.cd->function(m.ctx, dst, in.data(), sizeof(NXComplexFloat));
}

// Square root of the mean square of v.
double rms(const float *v, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; i++)
        e += double(v[i]) * v[i];
    return std::sqrt(e / double(n));
}

// Single-precision transforms in another order of operations: each output
// within a few units of float rounding per stage, measured against the
// output's RMS (the magnitude every output's error scales with). The x86
// rows stay below 0.6 of one unit per stage on random input.
check_dsp::Tolerance transform_tolerance(const float *want, size_t n, int len)
{
    const double stages = std::max(1.0, std::log2(double(len)));
    return {.abs = 4 * std::numeric_limits<float>::epsilon() * stages * rms(want, n)};
}

constexpr const char *kAgainstPortable = "against the portable codelet";

// Outputs of one kernel, by the kernel's family and request shape: its
// entries (plain, no-shuffle, direct call; in and out of place) must agree
// bit for bit. The AVX2 kernels fuse the same products in the same order
// as the FMA3 ones and differ only in how they load and shuffle, so they
// belong to the FMA3 family.
constexpr const char *kEntriesDiffer = "entries differ: ";
using FamilyResults = std::map<std::string, std::vector<float>>;

std::string family_of(const KRTXCodelet *cd)
{
    std::string name = cd->name;
    for (const char *form : {"_ns", "_asm"})
        if (size_t p = name.find(form); p != std::string::npos)
            name.erase(p, strlen(form));
    if (size_t p = name.find("_avx2"); p != std::string::npos)
        name.replace(p, strlen("_avx2"), "_fma3");
    return name;
}

void same_as_family(FamilyResults &family, const std::string &key, const float *got, size_t n)
{
    auto [it, fresh] = family.try_emplace(key, got, got + n);
    if (!fresh) {
        EXPECT_TRUE(check_dsp::same(it->second.data(), got, n)) << kEntriesDiffer << key;
    }
}

void check_fft(const Request &r, const Member &ref, const Member &fn, FamilyResults &family)
{
    const int n = r.len;
    const std::vector<float> x = input_for(r, 2 * n);
    check_dsp::Plane<float> ref_in(2 * n), ref_out(2 * n), in(2 * n), out(2 * n);
    run_fft(ref, r, x, ref_in, ref_out);
    run_fft(fn, r, x, in, out);
    check_dsp::Plane<float> &want = r.inplace() ? ref_in : ref_out;
    check_dsp::Plane<float> &got = r.inplace() ? in : out;
    EXPECT_TRUE(check_dsp::same(want, got, transform_tolerance(want.data(), 2 * n, n)))
        << kAgainstPortable;
    EXPECT_TRUE(in.guards_intact());
    EXPECT_TRUE(out.guards_intact());
    const std::string shape = std::to_string(n) + (r.inv ? " inverse" : "");
    same_as_family(family, family_of(fn.cd) + " " + shape, got.data(), 2 * n);
}

// Inverse MDCT of len coefficients read `stride` floats apart.
void check_mdct(const Request &r, const Member &ref, const Member &fn, FamilyResults &family)
{
    const int n = r.len;
    const std::vector<float> x = input_for(r, n);
    for (int stride : {1, 3}) {
        SCOPED_TRACE("input stride " + std::to_string(stride));
        check_dsp::Plane<float> in((n - 1) * stride + 1), want(n), got(n);
        place_input(ref, r, x, 1, in.data(), stride);
        ref.cd->function(ref.ctx, want.data(), in.data(), stride * ptrdiff_t(sizeof(float)));
        fn.cd->function(fn.ctx, got.data(), in.data(), stride * ptrdiff_t(sizeof(float)));
        EXPECT_TRUE(check_dsp::same(want, got, transform_tolerance(want.data(), n, n)))
            << kAgainstPortable;
        EXPECT_TRUE(in.guards_intact());
        const std::string shape = std::to_string(n) + " stride " + std::to_string(stride);
        same_as_family(family, family_of(fn.cd) + " " + shape, got.data(), n);
    }
}

// Runs every request through check_slot; returns the codelets checked.
std::set<const KRTXCodelet *> sweep(const std::set<Request> &requests, const Substitute &substitute)
{
    check_dsp::Rng seed_trace;  // failures show the base seed
    FamilyResults family;
    std::set<const KRTXCodelet *> checked;
    for (const Request &r : requests) {
        check_dsp::check_slot<TxTable>(
            r.describe(), [&](TxTable *t, int) { select(t, r, substitute); }, &TxTable::member, {0},
            [&](const Member &ref, const Member &fn, const check_dsp::Case &) {
                checked.insert(fn.cd);
                if (r.type == NX_TX_MDCT_FLOAT)
                    check_mdct(r, ref, fn, family);
                else
                    check_fft(r, ref, fn, family);
            });
    }
    return checked;
}

// ------------------------------------------------------ what rows serve

// A few lengths of each row: its bounds and a few between, with an odd
// factor for rows that take any remainder.
std::vector<int> lengths_of(const KRTXCodelet &cd)
{
    if (cd.min_len == cd.max_len)
        return {cd.min_len};
    constexpr int kLongest = 16384;
    std::vector<int> lens;
    for (int mul : {1, 2, 16, 128}) {
        const int n = cd.min_len * mul;
        if (n <= kLongest && (cd.max_len < 0 || n <= cd.max_len))
            lens.push_back(n);
    }
    for (int i = 0; i < KR_TX_MAX_FACTORS && cd.factors[i]; i++)
        if (cd.factors[i] == -1)
            lens.push_back(15 * 64);
    return lens;
}

// Every request the row can serve at the lengths above.
std::set<Request> requests_of(const KRTXCodelet &cd)
{
    std::set<Request> out;
    const uint64_t entry = cd.flags & (KR_TX_PRESHUF | KR_TX_ASM_CALL);
    std::vector<uint64_t> placements;
    // Direct calls are made in place; the others may run out of place.
    if (!(cd.flags & KR_TX_ASM_CALL))
        placements.push_back(KR_TX_OUT_OF_PLACE);
    if (cd.flags & NX_TX_INPLACE)
        placements.push_back(NX_TX_INPLACE);
    const bool slow_gather_too = cd.cpu_flags & NX_CPU_FLAG_SLOW_GATHER;
    for (int len : lengths_of(cd))
        for (int inv = 0; inv < 2; inv++) {
            if ((inv && (cd.flags & KR_TX_FWD_ONLY)) || (!inv && (cd.flags & KR_TX_INV_ONLY)))
                continue;
            // Parents gather the input of pre-shuffled codelets; the
            // prime-factor FFTs scatter it into their power-of-two ones.
            std::vector<KRTXMapDirection> dirs = {KR_TX_MAP_NONE};
            if (entry & KR_TX_PRESHUF) {
                dirs = {KR_TX_MAP_GATHER};
                if (!(len & (len - 1)))
                    dirs.push_back(KR_TX_MAP_SCATTER);
            }
            for (KRTXMapDirection dir : dirs)
                for (uint64_t place : placements)
                    for (bool slow : {false, true})
                        if (!slow || slow_gather_too)
                            out.insert(
                                {cd.type, len, inv, KR_TX_ALIGNED | place | entry, dir, slow});
        }
    return out;
}

std::set<Request> requests_of_list(const KRTXCodelet *const *list)
{
    std::set<Request> all;
    for (const KRTXCodelet *const *p = list; *p; p++)
        all.merge(requests_of(**p));
    return all;
}

const KRTXCodelet *identity(const KRTXCodelet *cd)
{
    return cd;
}

// Whether this CPU has what the row runs on (its AVX2 kernels run FMA3
// instructions as well).
bool cpu_runs(const KRTXCodelet *cd)
{
    constexpr int kSlow = NX_CPU_FLAG_SSE2SLOW | NX_CPU_FLAG_SSE3SLOW | NX_CPU_FLAG_SSSE3SLOW |
                          NX_CPU_FLAG_ATOM | NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_SLOW_GATHER;
    const int cpu = kr_cpu_flags_x86();
    if (!(cpu & cd->cpu_flags & ~kSlow))
        return false;
    return !(cd->cpu_flags & NX_CPU_FLAG_AVX2) || (cpu & NX_CPU_FLAG_FMA3);
}

// The rows of a list this CPU runs that were never checked, by name and
// position.
std::vector<std::string> unchecked_rows(const KRTXCodelet *const *list,
                                        const std::set<const KRTXCodelet *> &checked)
{
    std::vector<std::string> out;
    for (int i = 0; list[i]; i++)
        if (cpu_runs(list[i]) && !checked.count(list[i]))
            out.push_back(std::string(list[i]->name) + " (row " + std::to_string(i) + ")");
    return out;
}

const KRTXCodelet *find_row(const char *name, uint64_t flags)
{
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_float_x86; *p; p++)
        if (!strcmp((*p)->name, name) && (*p)->flags == flags)
            return *p;
    return nullptr;
}

// ---------------------------------------------------------------- tests

TEST(TXX86Sweep, EveryRowMatchesPortable)
{
    const std::set<const KRTXCodelet *> checked =
        sweep(requests_of_list(kr_tx_codelet_list_float_x86), identity);
    EXPECT_FALSE(checked.empty());  // SSE2 is part of x86-64
    EXPECT_EQ(unchecked_rows(kr_tx_codelet_list_float_x86, checked), std::vector<std::string>{});
}

// A row added to the list that no request selects is reported.
TEST(TXX86Sweep, RowNeverSelectedIsReported)
{
    std::vector<const KRTXCodelet *> list;
    std::set<const KRTXCodelet *> checked;
    for (const KRTXCodelet *const *p = kr_tx_codelet_list_float_x86; *p; p++) {
        list.push_back(*p);
        checked.insert(*p);
    }
    KRTXCodelet extra = *list[0];
    extra.name = "fft2_extra_float_sse3";
    list.push_back(&extra);
    list.push_back(nullptr);
    const std::string want = "fft2_extra_float_sse3 (row " + std::to_string(list.size() - 2) + ")";
    EXPECT_EQ(unchecked_rows(list.data(), checked), std::vector<std::string>{want});
}

// Planted copies of rows whose functions disturb one output: by far more
// than rounding, which the comparison with the portable codelet finds, and
// by one unit in the last place, which only the other entries of the same
// kernel find.
void disturbed(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    s->cd_self->function(s, out, in, stride);
    float *o = static_cast<float *>(out);
    o[1] += 0.01f * (1.0f + std::fabs(o[1]));
}

void one_ulp_off(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    s->cd_self->function(s, out, in, stride);
    float *o = static_cast<float *>(out);
    o[1] = std::nextafter(o[1], std::numeric_limits<float>::infinity());
}

TEST(TXX86Sweep, PlantedWrongMemberFailsTheSweep)
{
    struct Victim {
        const char *name;
        uint64_t flags;
        NXTXFunction fn;
        const char *found_by;
    };
    constexpr uint64_t AO = KR_TX_ALIGNED | KR_TX_OUT_OF_PLACE;
    constexpr uint64_t IAP = NX_TX_INPLACE | KR_TX_ASM_CALL | KR_TX_PRESHUF;
    const Victim victims[] = {
        {"fft4_fwd_float_sse2", NX_TX_INPLACE | KR_TX_FWD_ONLY | AO, disturbed, kAgainstPortable},
        {"fft_sr_asm_float_avx2", IAP | AO, disturbed, kAgainstPortable},
        {"mdct_inv_float_avx2", KR_TX_INV_ONLY | AO, disturbed, kAgainstPortable},
        {"fft_sr_ns_float_avx2", NX_TX_INPLACE | KR_TX_PRESHUF | AO, one_ulp_off, kEntriesDiffer},
        {"fft_pfa_15xM_asm_float_avx2", IAP | AO, one_ulp_off, kEntriesDiffer},
    };
    const std::set<Request> all = requests_of_list(kr_tx_codelet_list_float_x86);
    for (const Victim &v : victims) {
        SCOPED_TRACE(v.name);
        const KRTXCodelet *row = find_row(v.name, v.flags);
        ASSERT_NE(row, nullptr);
        if (!cpu_runs(row))
            continue;
        KRTXCodelet planted = *row;
        planted.function = v.fn;
        const Substitute plant = [&](const KRTXCodelet *cd) { return cd == row ? &planted : cd; };
        std::set<const KRTXCodelet *> checked;
        const std::vector<std::string> failures =
            check_dsp::failures_of([&] { checked = sweep(all, plant); });
        EXPECT_TRUE(checked.count(&planted));
        EXPECT_FALSE(checked.count(row));
        int found = 0;
        for (const std::string &f : failures) {
            const bool portable = f.find(kAgainstPortable) != std::string::npos;
            const bool entries = f.find(kEntriesDiffer) != std::string::npos;
            EXPECT_TRUE(portable || entries) << f;
            // One unit in the last place is within the portable bound.
            EXPECT_FALSE(v.fn == one_ulp_off && portable) << f;
            found += f.find(v.found_by) != std::string::npos;
        }
        EXPECT_GT(found, 0);
    }
}

}  // namespace
