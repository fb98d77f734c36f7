// The 58 portable codelet records of one sample type, in list order (the
// order breaks priority ties). Included by tx_float.cpp, tx_double.cpp and
// tx_int32.cpp after defining TX_F (the sample type), TX_NAME("base")
// (the codelet name with its type suffix) and TX_LIST (the list symbol).
// Only what these records point to is instantiated.
#include <initializer_list>

#include "libnxutil/tx_fft_odd_template.h"
#include "libnxutil/tx_fft_sr_template.h"
#include "libnxutil/tx_fft_template.h"
#include "libnxutil/tx_mdct_template.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_rdft_template.h"

namespace {

using T = TXTraits<TX_F>;

constexpr uint64_t I = NX_TX_INPLACE;
constexpr uint64_t U = NX_TX_UNALIGNED;
constexpr uint64_t O = KR_TX_OUT_OF_PLACE;
constexpr uint64_t P = KR_TX_PRESHUF;
constexpr uint64_t FW = KR_TX_FWD_ONLY;
constexpr uint64_t IV = KR_TX_INV_ONLY;
constexpr uint64_t M = NX_TX_IMDCT_FULL;
constexpr uint64_t R = NX_TX_REAL_TO_REAL;
constexpr uint64_t J = NX_TX_REAL_TO_IMAGINARY;

// Passes its arguments through in order and puts a constant 0 between init and prio, so no record
// of this list can set that field. nb_factors is passed separately from the factors list and is
// not derived from its size.
constexpr KRTXCodelet row(const char *name, NXTXFunction fn, int type, uint64_t flags,
                          std::initializer_list<int> factors, int nb_factors, int min_len,
                          int max_len, KRTXCodeletInit init, int prio)
{
    return kr_tx_codelet_row(name, fn, type, flags, factors, nb_factors, min_len, max_len, init,
                             0, prio);
}

// min_len and max_len are both N, so the record covers exactly one length. P is set without a
// choice because fft_sr reads its input in split-radix order; the map for that order comes from
// fft_sr_init.
template <int N> constexpr KRTXCodelet sr_row(const char *name)
{
    return row(name, fft_sr_ns<TX_F, N>, T::fft_type, I | U | P | O, {2}, 1, N, N,
               fft_sr_init<TX_F>, 0);
}

// fft_odd has no direction switch. An inverse DFT equals the forward one on input taken at negated
// indices modulo N, so only a permuted input can turn it round. A record must therefore carry
// either P, with a map, or FW.
template <int N> constexpr KRTXCodelet odd_row(const char *name, uint64_t flags)
{
    return row(name, fft_odd<TX_F, N>, T::fft_type, I | U | O | flags, {N}, 1, N, N,
               fft_factor_init<TX_F>, 0);
}

template <int Pf, bool Inv> constexpr KRTXCodelet mdct_pfa_row(const char *name)
{
    return row(name, mdct_pfa<TX_F, Pf, Inv>, T::mdct_type, U | O | (Inv ? IV : FW), {Pf, -1}, 2,
               2 * Pf, -1, mdct_pfa_init<TX_F, Pf>, 0);
}

// factor serves twice, as the first entry of the factor list and as min_len: 4 gives {4, -1} from
// length 4, and 2 gives {2, -1} from length 2.
constexpr KRTXCodelet rdft_row(const char *name, NXTXFunction fn, uint64_t flags, int factor)
{
    return row(name, fn, T::rdft_type, I | U | O | flags, {factor, -1}, 2, factor, -1,
               rdft_init<TX_F>, 0);
}

// Leaves out I, so an MDCT record is out of place unless its caller adds the flag, as
// mdct_inv_full_c does. Direction, init and prio also come from the caller.
constexpr KRTXCodelet mdct_row(const char *name, NXTXFunction fn, uint64_t flags,
                               KRTXCodeletInit init, int prio)
{
    return row(name, fn, T::mdct_type, U | O | flags, {2, -1}, 2, 2, -1, init, prio);
}

constexpr KRTXCodelet fft_row(const char *name, NXTXFunction fn, uint64_t flags, int max_len,
                              KRTXCodeletInit init, int prio)
{
    return row(name, fn, T::fft_type, U | O | flags, {-1}, 1, 2, max_len, init, prio);
}

constexpr KRTXCodelet fft2_ns = sr_row<2>(TX_NAME("fft2_ns"));
constexpr KRTXCodelet fft4_ns = sr_row<4>(TX_NAME("fft4_ns"));
constexpr KRTXCodelet fft8_ns = sr_row<8>(TX_NAME("fft8_ns"));
constexpr KRTXCodelet fft16_ns = sr_row<16>(TX_NAME("fft16_ns"));
constexpr KRTXCodelet fft32_ns = sr_row<32>(TX_NAME("fft32_ns"));
constexpr KRTXCodelet fft64_ns = sr_row<64>(TX_NAME("fft64_ns"));
constexpr KRTXCodelet fft128_ns = sr_row<128>(TX_NAME("fft128_ns"));
constexpr KRTXCodelet fft256_ns = sr_row<256>(TX_NAME("fft256_ns"));
constexpr KRTXCodelet fft512_ns = sr_row<512>(TX_NAME("fft512_ns"));
constexpr KRTXCodelet fft1024_ns = sr_row<1024>(TX_NAME("fft1024_ns"));
constexpr KRTXCodelet fft2048_ns = sr_row<2048>(TX_NAME("fft2048_ns"));
constexpr KRTXCodelet fft4096_ns = sr_row<4096>(TX_NAME("fft4096_ns"));
constexpr KRTXCodelet fft8192_ns = sr_row<8192>(TX_NAME("fft8192_ns"));
constexpr KRTXCodelet fft16384_ns = sr_row<16384>(TX_NAME("fft16384_ns"));
constexpr KRTXCodelet fft32768_ns = sr_row<32768>(TX_NAME("fft32768_ns"));
constexpr KRTXCodelet fft65536_ns = sr_row<65536>(TX_NAME("fft65536_ns"));
constexpr KRTXCodelet fft131072_ns = sr_row<131072>(TX_NAME("fft131072_ns"));

constexpr KRTXCodelet fft3_ns = odd_row<3>(TX_NAME("fft3_ns"), P);
constexpr KRTXCodelet fft5_ns = odd_row<5>(TX_NAME("fft5_ns"), P);
constexpr KRTXCodelet fft7_ns = odd_row<7>(TX_NAME("fft7_ns"), P);
constexpr KRTXCodelet fft9_ns = odd_row<9>(TX_NAME("fft9_ns"), P);
// There is no fft15_fwd beside it, because dft15 needs prime-factor input order even for a forward
// transform and so cannot do without a map.
constexpr KRTXCodelet fft15_ns = odd_row<15>(TX_NAME("fft15_ns"), P);
constexpr KRTXCodelet fft3_fwd = odd_row<3>(TX_NAME("fft3_fwd"), FW);
constexpr KRTXCodelet fft5_fwd = odd_row<5>(TX_NAME("fft5_fwd"), FW);
constexpr KRTXCodelet fft7_fwd = odd_row<7>(TX_NAME("fft7_fwd"), FW);
constexpr KRTXCodelet fft9_fwd = odd_row<9>(TX_NAME("fft9_fwd"), FW);

// Uses the same function as fft_inplace_small_c. fft_init leaves s->tmp unset, so fft_compound
// gathers straight into the output, which must then be a different buffer from the input.
constexpr KRTXCodelet fft_c = fft_row(TX_NAME("fft"), fft_compound<TX_F>, 0, -1, fft_init<TX_F>, 0);
constexpr KRTXCodelet fft_inplace_c =
    fft_row(TX_NAME("fft_inplace"), fft_inplace<TX_F>, I, -1, fft_init<TX_F>, -512);
// Becomes in-place capable through its init alone: the scratch in s->tmp makes fft_compound gather
// there instead of into the output. The scratch is as long as the transform, and lengths stop at
// 65536. Its prio is -256 against -512 for fft_inplace_c, which permutes by cycles without a
// scratch.
constexpr KRTXCodelet fft_inplace_small_c = fft_row(
    TX_NAME("fft_inplace_small"), fft_compound<TX_F>, I, 65536, fft_inplace_small_init<TX_F>, -256);
// The minimum is 6 = 2 * 3, the smallest length that splits into two coprime factors above 1. The
// factor list only describes the record; fft_pfa_init gets the actual split from
// kr_tx_decompose_length.
constexpr KRTXCodelet fft_pfa_c = row(TX_NAME("fft_pfa"), fft_pfa<TX_F, false>, T::fft_type,
                                      I | U | O, {7, 5, 3, 2, -1}, 2, 6, -1, fft_pfa_init<TX_F>, 0);
// Same init as fft_pfa_c, but the true instance reads its rows directly from the input, so the
// caller must already have applied the map that the init builds.
constexpr KRTXCodelet fft_pfa_ns_c =
    row(TX_NAME("fft_pfa_ns"), fft_pfa<TX_F, true>, T::fft_type, I | U | P | O, {7, 5, 3, 2, -1},
        2, 6, -1, fft_pfa_init<TX_F>, 0);
// Needs no init because fft_naive computes each sine and cosine as it goes. That costs len * len
// evaluations of both per transform.
constexpr KRTXCodelet fft_naive_c =
    fft_row(TX_NAME("fft_naive"), fft_naive<TX_F>, 0, -1, nullptr, -131072);
// The cap bounds the table of len * len complex values: at 1024 it already has 1048576 entries.
constexpr KRTXCodelet fft_naive_small_c = fft_row(
    TX_NAME("fft_naive_small"), fft_naive_small<TX_F>, 0, 1024, fft_naive_small_init<TX_F>, -65536);

constexpr KRTXCodelet mdct_fwd_c =
    mdct_row(TX_NAME("mdct_fwd"), mdct_fwd<TX_F>, FW, mdct_init<TX_F>, 0);
constexpr KRTXCodelet mdct_inv_c =
    mdct_row(TX_NAME("mdct_inv"), mdct_inv<TX_F>, IV, mdct_init<TX_F>, 0);
constexpr KRTXCodelet mdct_pfa_3xM_fwd = mdct_pfa_row<3, false>(TX_NAME("mdct_pfa_3xM_fwd"));
constexpr KRTXCodelet mdct_pfa_5xM_fwd = mdct_pfa_row<5, false>(TX_NAME("mdct_pfa_5xM_fwd"));
constexpr KRTXCodelet mdct_pfa_7xM_fwd = mdct_pfa_row<7, false>(TX_NAME("mdct_pfa_7xM_fwd"));
constexpr KRTXCodelet mdct_pfa_9xM_fwd = mdct_pfa_row<9, false>(TX_NAME("mdct_pfa_9xM_fwd"));
constexpr KRTXCodelet mdct_pfa_15xM_fwd = mdct_pfa_row<15, false>(TX_NAME("mdct_pfa_15xM_fwd"));
constexpr KRTXCodelet mdct_pfa_3xM_inv = mdct_pfa_row<3, true>(TX_NAME("mdct_pfa_3xM_inv"));
constexpr KRTXCodelet mdct_pfa_5xM_inv = mdct_pfa_row<5, true>(TX_NAME("mdct_pfa_5xM_inv"));
constexpr KRTXCodelet mdct_pfa_7xM_inv = mdct_pfa_row<7, true>(TX_NAME("mdct_pfa_7xM_inv"));
constexpr KRTXCodelet mdct_pfa_9xM_inv = mdct_pfa_row<9, true>(TX_NAME("mdct_pfa_9xM_inv"));
constexpr KRTXCodelet mdct_pfa_15xM_inv = mdct_pfa_row<15, true>(TX_NAME("mdct_pfa_15xM_inv"));
constexpr KRTXCodelet mdct_naive_fwd_c =
    mdct_row(TX_NAME("mdct_naive_fwd"), mdct_naive_fwd<TX_F>, FW, mdct_naive_init<TX_F>, -131072);
constexpr KRTXCodelet mdct_naive_inv_c =
    mdct_row(TX_NAME("mdct_naive_inv"), mdct_naive_inv<TX_F>, IV, mdct_naive_init<TX_F>, -131072);
// Unlike the other MDCT records, this one admits I, and it sets M instead of a direction flag.
constexpr KRTXCodelet mdct_inv_full_c =
    mdct_row(TX_NAME("mdct_inv_full"), mdct_inv_full<TX_F>, I | M, mdct_inv_full_init<TX_F>, 0);

// One function serves both length classes (multiples of 4 and 4a + 2).
constexpr KRTXCodelet rdft_r2c_c = rdft_row(TX_NAME("rdft_r2c"), rdft_r2c<TX_F>, FW, 4);
constexpr KRTXCodelet rdft_r2r_c = rdft_row(TX_NAME("rdft_r2r"), rdft_parts<TX_F, false>, R | FW, 4);
// Differs from rdft_r2r_c only in the factor and minimum length, 2 instead of 4. The function and
// flags are the same, so a change to rdft_parts<TX_F, false> affects both records.
constexpr KRTXCodelet rdft_r2r_mod2_c =
    rdft_row(TX_NAME("rdft_r2r_mod2"), rdft_parts<TX_F, false>, R | FW, 2);
constexpr KRTXCodelet rdft_r2i_c = rdft_row(TX_NAME("rdft_r2i"), rdft_parts<TX_F, true>, J | FW, 4);
constexpr KRTXCodelet rdft_r2i_mod2_c =
    rdft_row(TX_NAME("rdft_r2i_mod2"), rdft_parts<TX_F, true>, J | FW, 2);
constexpr KRTXCodelet rdft_c2r_c = rdft_row(TX_NAME("rdft_c2r"), rdft_c2r<TX_F>, IV, 4);
// Shares T::dct_type with dctIII_c. The direction flag tells them apart: FW selects dct_ii and IV
// selects dct_iii, with one common init.
constexpr KRTXCodelet dctII_c = row(TX_NAME("dctII"), dct_ii<TX_F>, T::dct_type, I | U | FW | O,
                                    {2, -1}, 0, 2, -1, dct_init<TX_F>, 0);
constexpr KRTXCodelet dctIII_c = row(TX_NAME("dctIII"), dct_iii<TX_F>, T::dct_type,
                                     I | U | IV | O, {2, -1}, 0, 2, -1, dct_init<TX_F>, 0);
// DCT-I and DST-I have a type each and no direction flag, so one record serves both directions.
// They share dct_i_dst_i_init.
constexpr KRTXCodelet dctI_c = row(TX_NAME("dctI"), dct_i<TX_F>, T::dct_i_type, I | U | O,
                                   {2, -1}, 2, 2, -1, dct_i_dst_i_init<TX_F>, 0);
constexpr KRTXCodelet dstI_c = row(TX_NAME("dstI"), dst_i<TX_F>, T::dst_i_type, I | U | O,
                                   {2, -1}, 2, 2, -1, dct_i_dst_i_init<TX_F>, 0);

} // namespace

// A record defined above takes part only once its address is listed here, ahead of the closing
// nullptr that marks the end. A const array has internal linkage in C++ unless an extern
// declaration came before it, so one must be visible for other files to link to the list.
const KRTXCodelet *const TX_LIST[] = {
    &fft2_ns,           &fft4_ns,           &fft8_ns,           &fft16_ns,
    &fft32_ns,          &fft64_ns,          &fft128_ns,         &fft256_ns,
    &fft512_ns,         &fft1024_ns,        &fft2048_ns,        &fft4096_ns,
    &fft8192_ns,        &fft16384_ns,       &fft32768_ns,       &fft65536_ns,
    &fft131072_ns,      &fft3_ns,           &fft5_ns,           &fft7_ns,
    &fft9_ns,           &fft15_ns,          &fft3_fwd,          &fft5_fwd,
    &fft7_fwd,          &fft9_fwd,          &fft_c,             &fft_inplace_c,
    &fft_inplace_small_c, &fft_pfa_c,       &fft_pfa_ns_c,      &fft_naive_c,
    &fft_naive_small_c, &mdct_fwd_c,        &mdct_inv_c,        &mdct_pfa_3xM_fwd,
    &mdct_pfa_5xM_fwd,  &mdct_pfa_7xM_fwd,  &mdct_pfa_9xM_fwd,  &mdct_pfa_15xM_fwd,
    &mdct_pfa_3xM_inv,  &mdct_pfa_5xM_inv,  &mdct_pfa_7xM_inv,  &mdct_pfa_9xM_inv,
    &mdct_pfa_15xM_inv, &mdct_naive_fwd_c,  &mdct_naive_inv_c,  &mdct_inv_full_c,
    &rdft_r2c_c,        &rdft_r2r_c,        &rdft_r2r_mod2_c,   &rdft_r2i_c,
    &rdft_r2i_mod2_c,   &rdft_c2r_c,        &dctII_c,           &dctIII_c,
    &dctI_c,            &dstI_c,            nullptr,
};
