// The portable single-precision codelets: the transform templates
// instantiated for float and list 0 of the codelet lists.
#include <initializer_list>

#include "libnxutil/tx_fft_odd_template.h"
#include "libnxutil/tx_fft_sr_template.h"
#include "libnxutil/tx_fft_template.h"
#include "libnxutil/tx_mdct_template.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_rdft_template.h"

namespace {

constexpr uint64_t I = NX_TX_INPLACE;
constexpr uint64_t U = NX_TX_UNALIGNED;
constexpr uint64_t O = KR_TX_OUT_OF_PLACE;
constexpr uint64_t P = KR_TX_PRESHUF;
constexpr uint64_t FW = KR_TX_FWD_ONLY;
constexpr uint64_t IV = KR_TX_INV_ONLY;
constexpr uint64_t M = NX_TX_IMDCT_FULL;
constexpr uint64_t R = NX_TX_REAL_TO_REAL;
constexpr uint64_t J = NX_TX_REAL_TO_IMAGINARY;

constexpr int FFT = NX_TX_FFT_FLOAT;
constexpr int MDCT = NX_TX_MDCT_FLOAT;
constexpr int RDFT = NX_TX_RDFT_FLOAT;
constexpr int DCT = NX_TX_DCT_FLOAT;

// Transform functions.
constexpr NXTXFunction kr_tx_fft3_float = fft_odd<float, 3>;
constexpr NXTXFunction kr_tx_fft5_float = fft_odd<float, 5>;
constexpr NXTXFunction kr_tx_fft7_float = fft_odd<float, 7>;
constexpr NXTXFunction kr_tx_fft9_float = fft_odd<float, 9>;
constexpr NXTXFunction kr_tx_fft15_float = fft_odd<float, 15>;
constexpr NXTXFunction kr_tx_fft_float = fft_compound<float>;
constexpr NXTXFunction kr_tx_fft_inplace_float = fft_inplace<float>;
constexpr NXTXFunction kr_tx_fft_pfa_float = fft_pfa<float, false>;
constexpr NXTXFunction kr_tx_fft_pfa_ns_float = fft_pfa<float, true>;
constexpr NXTXFunction kr_tx_fft_naive_float = fft_naive<float>;
constexpr NXTXFunction kr_tx_fft_naive_small_float = fft_naive_small<float>;
constexpr NXTXFunction kr_tx_mdct_fwd_float_c = mdct_fwd<float>;
constexpr NXTXFunction kr_tx_mdct_inv_float_c = mdct_inv<float>;
constexpr NXTXFunction kr_tx_mdct_inv_full_float_c = mdct_inv_full<float>;
constexpr NXTXFunction kr_tx_mdct_naive_fwd_float_c = mdct_naive_fwd<float>;
constexpr NXTXFunction kr_tx_mdct_naive_inv_float_c = mdct_naive_inv<float>;
constexpr NXTXFunction kr_tx_rdft_r2c_float_c = rdft_r2c<float>;
constexpr NXTXFunction kr_tx_rdft_c2r_float_c = rdft_c2r<float>;
// One form serves both length classes (multiples of 4 and 4a + 2).
constexpr NXTXFunction kr_tx_rdft_r2r_float_c = rdft_parts<float, false>;
constexpr NXTXFunction kr_tx_rdft_r2r_mod2_float_c = rdft_parts<float, false>;
constexpr NXTXFunction kr_tx_rdft_r2i_float_c = rdft_parts<float, true>;
constexpr NXTXFunction kr_tx_rdft_r2i_mod2_float_c = rdft_parts<float, true>;
constexpr NXTXFunction kr_tx_dctII_float_c = dct_ii<float>;
constexpr NXTXFunction kr_tx_dctIII_float_c = dct_iii<float>;
constexpr NXTXFunction kr_tx_dctI_float_c = dct_i<float>;
constexpr NXTXFunction kr_tx_dstI_float_c = dst_i<float>;

// Inits.
constexpr KRTXCodeletInit kr_tx_fft_sr_init_float = fft_sr_init<float>;
constexpr KRTXCodeletInit kr_tx_fft_factor_init_float = fft_factor_init<float>;
constexpr KRTXCodeletInit kr_tx_fft_init_float = fft_init<float>;
constexpr KRTXCodeletInit kr_tx_fft_inplace_small_init_float = fft_inplace_small_init<float>;
constexpr KRTXCodeletInit kr_tx_fft_pfa_init_float = fft_pfa_init<float>;
constexpr KRTXCodeletInit kr_tx_fft_naive_small_init_float = fft_naive_small_init<float>;
constexpr KRTXCodeletInit kr_tx_mdct_init_float = mdct_init<float>;
constexpr KRTXCodeletInit kr_tx_mdct_inv_full_init_float = mdct_inv_full_init<float>;
constexpr KRTXCodeletInit kr_tx_mdct_naive_init_float = mdct_naive_init<float>;
constexpr KRTXCodeletInit kr_tx_rdft_init_float = rdft_init<float>;
constexpr KRTXCodeletInit kr_tx_dct_init_float = dct_init<float>;
constexpr KRTXCodeletInit kr_tx_dct_i_dst_i_init_float = dct_i_dst_i_init<float>;

constexpr KRTXCodelet row(const char *name, NXTXFunction fn, int type, uint64_t flags,
                          std::initializer_list<int> factors, int nb_factors, int min_len,
                          int max_len, KRTXCodeletInit init, int prio)
{
    KRTXCodelet cd{};
    cd.name = name;
    cd.function = fn;
    cd.type = type;
    cd.flags = flags;
    int i = 0;
    for (int f : factors)
        cd.factors[i++] = f;
    cd.nb_factors = nb_factors;
    cd.min_len = min_len;
    cd.max_len = max_len;
    cd.init = init;
    cd.uninit = nullptr;
    cd.cpu_flags = 0;
    cd.prio = prio;
    return cd;
}

template <int N> constexpr KRTXCodelet sr_row(const char *name)
{
    return row(name, fft_sr_ns<float, N>, FFT, I | U | P | O, {2}, 1, N, N,
               kr_tx_fft_sr_init_float, 0);
}

template <int N> constexpr KRTXCodelet odd_ns_row(const char *name, NXTXFunction fn)
{
    return row(name, fn, FFT, I | U | P | O, {N}, 1, N, N, kr_tx_fft_factor_init_float, 0);
}

template <int N> constexpr KRTXCodelet odd_fwd_row(const char *name, NXTXFunction fn)
{
    return row(name, fn, FFT, I | U | FW | O, {N}, 1, N, N, kr_tx_fft_factor_init_float, 0);
}

template <int Pf> constexpr KRTXCodelet mdct_pfa_fwd_row(const char *name)
{
    return row(name, mdct_pfa<float, Pf, false>, MDCT, U | FW | O, {Pf, -1}, 2, 2 * Pf, -1,
               mdct_pfa_init<float, Pf>, 0);
}

template <int Pf> constexpr KRTXCodelet mdct_pfa_inv_row(const char *name)
{
    return row(name, mdct_pfa<float, Pf, true>, MDCT, U | IV | O, {Pf, -1}, 2, 2 * Pf, -1,
               mdct_pfa_init<float, Pf>, 0);
}

constexpr KRTXCodelet fft2_ns = sr_row<2>("fft2_ns_float_c");
constexpr KRTXCodelet fft4_ns = sr_row<4>("fft4_ns_float_c");
constexpr KRTXCodelet fft8_ns = sr_row<8>("fft8_ns_float_c");
constexpr KRTXCodelet fft16_ns = sr_row<16>("fft16_ns_float_c");
constexpr KRTXCodelet fft32_ns = sr_row<32>("fft32_ns_float_c");
constexpr KRTXCodelet fft64_ns = sr_row<64>("fft64_ns_float_c");
constexpr KRTXCodelet fft128_ns = sr_row<128>("fft128_ns_float_c");
constexpr KRTXCodelet fft256_ns = sr_row<256>("fft256_ns_float_c");
constexpr KRTXCodelet fft512_ns = sr_row<512>("fft512_ns_float_c");
constexpr KRTXCodelet fft1024_ns = sr_row<1024>("fft1024_ns_float_c");
constexpr KRTXCodelet fft2048_ns = sr_row<2048>("fft2048_ns_float_c");
constexpr KRTXCodelet fft4096_ns = sr_row<4096>("fft4096_ns_float_c");
constexpr KRTXCodelet fft8192_ns = sr_row<8192>("fft8192_ns_float_c");
constexpr KRTXCodelet fft16384_ns = sr_row<16384>("fft16384_ns_float_c");
constexpr KRTXCodelet fft32768_ns = sr_row<32768>("fft32768_ns_float_c");
constexpr KRTXCodelet fft65536_ns = sr_row<65536>("fft65536_ns_float_c");
constexpr KRTXCodelet fft131072_ns = sr_row<131072>("fft131072_ns_float_c");

constexpr KRTXCodelet fft3_ns = odd_ns_row<3>("fft3_ns_float_c", kr_tx_fft3_float);
constexpr KRTXCodelet fft5_ns = odd_ns_row<5>("fft5_ns_float_c", kr_tx_fft5_float);
constexpr KRTXCodelet fft7_ns = odd_ns_row<7>("fft7_ns_float_c", kr_tx_fft7_float);
constexpr KRTXCodelet fft9_ns = odd_ns_row<9>("fft9_ns_float_c", kr_tx_fft9_float);
constexpr KRTXCodelet fft15_ns = odd_ns_row<15>("fft15_ns_float_c", kr_tx_fft15_float);
constexpr KRTXCodelet fft3_fwd = odd_fwd_row<3>("fft3_fwd_float_c", kr_tx_fft3_float);
constexpr KRTXCodelet fft5_fwd = odd_fwd_row<5>("fft5_fwd_float_c", kr_tx_fft5_float);
constexpr KRTXCodelet fft7_fwd = odd_fwd_row<7>("fft7_fwd_float_c", kr_tx_fft7_float);
constexpr KRTXCodelet fft9_fwd = odd_fwd_row<9>("fft9_fwd_float_c", kr_tx_fft9_float);

constexpr KRTXCodelet fft_c = row("fft_float_c", kr_tx_fft_float, FFT, U | O, {-1}, 1, 2, -1,
                                  kr_tx_fft_init_float, 0);
constexpr KRTXCodelet fft_inplace_c = row("fft_inplace_float_c", kr_tx_fft_inplace_float, FFT,
                                          I | U | O, {-1}, 1, 2, -1, kr_tx_fft_init_float, -512);
constexpr KRTXCodelet fft_inplace_small_c =
    row("fft_inplace_small_float_c", kr_tx_fft_float, FFT, I | U | O, {-1}, 1, 2, 65536,
        kr_tx_fft_inplace_small_init_float, -256);
constexpr KRTXCodelet fft_pfa_c = row("fft_pfa_float_c", kr_tx_fft_pfa_float, FFT, I | U | O,
                                      {7, 5, 3, 2, -1}, 2, 6, -1, kr_tx_fft_pfa_init_float, 0);
constexpr KRTXCodelet fft_pfa_ns_c =
    row("fft_pfa_ns_float_c", kr_tx_fft_pfa_ns_float, FFT, I | U | P | O, {7, 5, 3, 2, -1}, 2,
        6, -1, kr_tx_fft_pfa_init_float, 0);
constexpr KRTXCodelet fft_naive_c = row("fft_naive_float_c", kr_tx_fft_naive_float, FFT, U | O,
                                        {-1}, 1, 2, -1, nullptr, -131072);
constexpr KRTXCodelet fft_naive_small_c =
    row("fft_naive_small_float_c", kr_tx_fft_naive_small_float, FFT, U | O, {-1}, 1, 2, 1024,
        kr_tx_fft_naive_small_init_float, -65536);

constexpr KRTXCodelet mdct_fwd_c = row("mdct_fwd_float_c", kr_tx_mdct_fwd_float_c, MDCT,
                                       U | FW | O, {2, -1}, 2, 2, -1, kr_tx_mdct_init_float, 0);
constexpr KRTXCodelet mdct_inv_c = row("mdct_inv_float_c", kr_tx_mdct_inv_float_c, MDCT,
                                       U | IV | O, {2, -1}, 2, 2, -1, kr_tx_mdct_init_float, 0);
constexpr KRTXCodelet mdct_pfa_3xM_fwd = mdct_pfa_fwd_row<3>("mdct_pfa_3xM_fwd_float_c");
constexpr KRTXCodelet mdct_pfa_5xM_fwd = mdct_pfa_fwd_row<5>("mdct_pfa_5xM_fwd_float_c");
constexpr KRTXCodelet mdct_pfa_7xM_fwd = mdct_pfa_fwd_row<7>("mdct_pfa_7xM_fwd_float_c");
constexpr KRTXCodelet mdct_pfa_9xM_fwd = mdct_pfa_fwd_row<9>("mdct_pfa_9xM_fwd_float_c");
constexpr KRTXCodelet mdct_pfa_15xM_fwd = mdct_pfa_fwd_row<15>("mdct_pfa_15xM_fwd_float_c");
constexpr KRTXCodelet mdct_pfa_3xM_inv = mdct_pfa_inv_row<3>("mdct_pfa_3xM_inv_float_c");
constexpr KRTXCodelet mdct_pfa_5xM_inv = mdct_pfa_inv_row<5>("mdct_pfa_5xM_inv_float_c");
constexpr KRTXCodelet mdct_pfa_7xM_inv = mdct_pfa_inv_row<7>("mdct_pfa_7xM_inv_float_c");
constexpr KRTXCodelet mdct_pfa_9xM_inv = mdct_pfa_inv_row<9>("mdct_pfa_9xM_inv_float_c");
constexpr KRTXCodelet mdct_pfa_15xM_inv = mdct_pfa_inv_row<15>("mdct_pfa_15xM_inv_float_c");
constexpr KRTXCodelet mdct_naive_fwd_c =
    row("mdct_naive_fwd_float_c", kr_tx_mdct_naive_fwd_float_c, MDCT, U | FW | O, {2, -1}, 2, 2,
        -1, kr_tx_mdct_naive_init_float, -131072);
constexpr KRTXCodelet mdct_naive_inv_c =
    row("mdct_naive_inv_float_c", kr_tx_mdct_naive_inv_float_c, MDCT, U | IV | O, {2, -1}, 2, 2,
        -1, kr_tx_mdct_naive_init_float, -131072);
constexpr KRTXCodelet mdct_inv_full_c =
    row("mdct_inv_full_float_c", kr_tx_mdct_inv_full_float_c, MDCT, I | U | M | O, {2, -1}, 2, 2,
        -1, kr_tx_mdct_inv_full_init_float, 0);

constexpr KRTXCodelet rdft_r2c_c = row("rdft_r2c_float_c", kr_tx_rdft_r2c_float_c, RDFT,
                                       I | U | FW | O, {4, -1}, 2, 4, -1, kr_tx_rdft_init_float, 0);
constexpr KRTXCodelet rdft_r2r_c =
    row("rdft_r2r_float_c", kr_tx_rdft_r2r_float_c, RDFT, I | U | R | FW | O, {4, -1}, 2, 4, -1,
        kr_tx_rdft_init_float, 0);
constexpr KRTXCodelet rdft_r2r_mod2_c =
    row("rdft_r2r_mod2_float_c", kr_tx_rdft_r2r_mod2_float_c, RDFT, I | U | R | FW | O, {2, -1},
        2, 2, -1, kr_tx_rdft_init_float, 0);
constexpr KRTXCodelet rdft_r2i_c =
    row("rdft_r2i_float_c", kr_tx_rdft_r2i_float_c, RDFT, I | U | J | FW | O, {4, -1}, 2, 4, -1,
        kr_tx_rdft_init_float, 0);
constexpr KRTXCodelet rdft_r2i_mod2_c =
    row("rdft_r2i_mod2_float_c", kr_tx_rdft_r2i_mod2_float_c, RDFT, I | U | J | FW | O, {2, -1},
        2, 2, -1, kr_tx_rdft_init_float, 0);
constexpr KRTXCodelet rdft_c2r_c = row("rdft_c2r_float_c", kr_tx_rdft_c2r_float_c, RDFT,
                                       I | U | IV | O, {4, -1}, 2, 4, -1, kr_tx_rdft_init_float, 0);
constexpr KRTXCodelet dctII_c = row("dctII_float_c", kr_tx_dctII_float_c, DCT, I | U | FW | O,
                                    {2, -1}, 0, 2, -1, kr_tx_dct_init_float, 0);
constexpr KRTXCodelet dctIII_c = row("dctIII_float_c", kr_tx_dctIII_float_c, DCT, I | U | IV | O,
                                     {2, -1}, 0, 2, -1, kr_tx_dct_init_float, 0);
constexpr KRTXCodelet dctI_c = row("dctI_float_c", kr_tx_dctI_float_c, NX_TX_DCT_I_FLOAT,
                                   I | U | O, {2, -1}, 2, 2, -1, kr_tx_dct_i_dst_i_init_float, 0);
constexpr KRTXCodelet dstI_c = row("dstI_float_c", kr_tx_dstI_float_c, NX_TX_DST_I_FLOAT,
                                   I | U | O, {2, -1}, 2, 2, -1, kr_tx_dct_i_dst_i_init_float, 0);

} // namespace

int kr_tx_mdct_gen_exp_float(NXTXContext *s, const int32_t *pre_tab)
{
    return mdct_gen_exp<float>(s, pre_tab);
}

const KRTXCodelet *const kr_tx_codelet_list_float_c[] = {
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
