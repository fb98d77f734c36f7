// SBR payload syntax: the time grid, delta directions, inverse filtering
// modes, envelopes, noise floors, sinusoids and the extension loop of an
// AAC fill element.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/sbr.h"
#include "libnxutil/log.h"

namespace {

// The order matches the two-bit code in the stream. The low bit is set for classes with a variable
// end border, which kr_sbr_read_grid tests directly.
enum { FIXFIX, FIXVAR, VARFIX, VARVAR };

// Bits of bs_pointer by bs_num_env 1..5 (ceil(log2(n + 1))).
const int pointer_bits[6] = {0, 1, 2, 2, 3, 3};

int read_delta(KRBitReader *gb, int table)
{
    return kr_br_read_vlc(gb, kr_aac_sbr_vlc[table], 9, 3);
}

// Wraps modulo 256. A decoded value below zero becomes a large one, so the upper limit checks of
// the readers catch both ends.
uint8_t u8(int v)
{
    return static_cast<uint8_t>(v);
}

// Steps 1 and 6 of the grid that depend on the channel's previous frame.
void carry_previous(KRSBRData *ch)
{
    // Has to run before the new envelope count and borders are stored, since all three lines look
    // up the last envelope of the old frame.
    ch->bs_freq_res[0] = ch->bs_freq_res[ch->bs_num_env];
    ch->t_env_num_env_old = ch->t_env[ch->bs_num_env];
    // Gives 0 when the old transient index lay just past its last envelope, which makes the new
    // first envelope the transient, and -1 otherwise.
    ch->e_a[0] = -(ch->e_a[1] != ch->bs_num_env);
}

// Reads one bit per high resolution band. With the flag clear the old bits stay in place, and
// kr_sbr_map_envelopes ignores them.
void read_sinusoids(KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch)
{
    ch->bs_add_harmonic_flag = static_cast<int>(kr_br_read1(gb));
    if (ch->bs_add_harmonic_flag)
        for (int i = 0; i < sbr->n[1]; i++)
            ch->bs_add_harmonic[i] = u8(kr_br_read1(gb));
}

// The USAC form has no bs_data_extra and takes the frame's independence
// flag in its delta directions.
int read_single(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb, bool usac = false,
                int indep = 0)
{
    void *log = ac->codec_ctx;
    KRSBRData *ch = &sbr->data[0];
    if (!usac && kr_br_read1(gb)) // bs_data_extra
        kr_br_skip(gb, 4);
    // The grid comes first because its envelope and noise counts and resolutions decide how much
    // every later step reads.
    if (kr_sbr_read_grid(log, sbr, gb, ch) < 0)
        return -1;
    kr_sbr_read_delta_dirs(sbr, gb, ch, indep);
    kr_sbr_read_invf(sbr, gb, ch);
    if (kr_sbr_read_envelope(log, sbr, gb, ch, 0) < 0 ||
        kr_sbr_read_noise(log, sbr, gb, ch, 0) < 0)
        return -1;
    read_sinusoids(sbr, gb, ch);
    return 0;
}

// Channels are coupled or separate. Besides sharing the grid and inverse filtering modes, coupling
// changes the read order: envelope and noise of channel 0 precede those of channel 1, while
// separate channels send both envelopes before both noise floors.
int read_pair(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb, bool usac = false,
              int indep = 0)
{
    void *log = ac->codec_ctx;
    KRSBRData *ch0 = &sbr->data[0], *ch1 = &sbr->data[1];
    if (!usac && kr_br_read1(gb)) // bs_data_extra
        kr_br_skip(gb, 8);
    sbr->bs_coupling = static_cast<int>(kr_br_read1(gb));
    if (sbr->bs_coupling) {
        if (kr_sbr_read_grid(log, sbr, gb, ch0) < 0)
            return -1;
        // Channel 1 has no grid bits of its own here, but its delta directions depend on the
        // counts copied now.
        kr_sbr_copy_grid(ch1, ch0);
        kr_sbr_read_delta_dirs(sbr, gb, ch0, indep);
        kr_sbr_read_delta_dirs(sbr, gb, ch1, indep);
        kr_sbr_read_invf(sbr, gb, ch0);
        // Channel 1 shifts its own modes into history first. Copying from channel 0 before that
        // would lose the previous modes that kr_sbr_chirp_factors compares.
        memcpy(ch1->bs_invf_mode[1], ch1->bs_invf_mode[0], sizeof(ch1->bs_invf_mode[0]));
        memcpy(ch1->bs_invf_mode[0], ch0->bs_invf_mode[0], sizeof(ch1->bs_invf_mode[0]));
        if (kr_sbr_read_envelope(log, sbr, gb, ch0, 0) < 0 ||
            kr_sbr_read_noise(log, sbr, gb, ch0, 0) < 0 ||
            kr_sbr_read_envelope(log, sbr, gb, ch1, 1) < 0 ||
            kr_sbr_read_noise(log, sbr, gb, ch1, 1) < 0)
            return -1;
    } else {
        if (kr_sbr_read_grid(log, sbr, gb, ch0) < 0 || kr_sbr_read_grid(log, sbr, gb, ch1) < 0)
            return -1;
        kr_sbr_read_delta_dirs(sbr, gb, ch0, indep);
        kr_sbr_read_delta_dirs(sbr, gb, ch1, indep);
        kr_sbr_read_invf(sbr, gb, ch0);
        kr_sbr_read_invf(sbr, gb, ch1);
        if (kr_sbr_read_envelope(log, sbr, gb, ch0, 0) < 0 ||
            kr_sbr_read_envelope(log, sbr, gb, ch1, 1) < 0 ||
            kr_sbr_read_noise(log, sbr, gb, ch0, 0) < 0 ||
            kr_sbr_read_noise(log, sbr, gb, ch1, 1) < 0)
            return -1;
    }
    read_sinusoids(sbr, gb, ch0);
    read_sinusoids(sbr, gb, ch1);
    return 0;
}

// Zero padding of up to 16 bits under id 0 is the usual filler.
bool is_padding(const KRBitReader *gb, int id, int bits_left)
{
    if (id != 0 || bits_left > 16)
        return false;
    // Reads from a copy, so the caller's position stays put for the skip that follows.
    KRBitReader probe = *gb;
    return bits_left == 0 || kr_br_read(&probe, bits_left) == 0;
}

void read_extensions(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb)
{
    // The size is in bytes, with 15 as an escape that adds another byte: 15 followed by 20 means
    // 35 bytes, or 280 bits.
    int size = static_cast<int>(kr_br_read(gb, 4));
    if (size == 15)
        size += static_cast<int>(kr_br_read(gb, 8));
    int bits_left = 8 * size;
    while (bits_left > 7) {
        // Each round pays for its two-bit id before the payload. Only accepted stereo data goes
        // round again; every other id skips the rest of the block and ends the loop.
        bits_left -= 2;
        const int id = static_cast<int>(kr_br_read(gb, 2));
        if (id == 2 && kr_aac_cur_config(ac)->ps != 1) {
            nx_log(ac->codec_ctx, NX_LOG_ERROR,
                   "Parametric Stereo signaled to be not-present but was found in the "
                   "bitstream.\n");
        } else if (id == 2) {
            bits_left -= kr_ps_read_data(ac->codec_ctx, gb, &sbr->ps, bits_left);
            ac->codec_ctx->profile = 28;
            ac->warned_mono_as_stereo = 1;
            continue;
        } else if (!is_padding(gb, id, bits_left)) {
            nxpriv_request_sample(ac->codec_ctx, "Reserved SBR extensions");
        }
        kr_br_skip_long(gb, bits_left);
        bits_left = 0;
    }
    // A negative count means the stereo reader used more bits than the block declared. Otherwise
    // up to 7 bits can remain and are skipped.
    if (bits_left < 0)
        nx_log(ac->codec_ctx, NX_LOG_ERROR, "SBR Extension over read.\n");
    else if (bits_left > 0)
        kr_br_skip(gb, bits_left);
}

} // namespace

// Returns the number of bits consumed, on failure as well, so the result is no error code. A
// failed parse shows in the state instead, as kr_sbr_disable clears start and ready_for_dequant.
int kr_sbr_read_data(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb, int id_aac)
{
    const uint32_t start = gb->bit_pos;
    sbr->id_aac = id_aac;
    sbr->ready_for_dequant = 1;
    int ret;
    if (id_aac == KR_AAC_TYPE_SCE || id_aac == KR_AAC_TYPE_CCE) {
        ret = read_single(ac, sbr, gb);
    } else if (id_aac == KR_AAC_TYPE_CPE) {
        ret = read_pair(ac, sbr, gb);
    } else {
        nx_log(ac->codec_ctx, NX_LOG_ERROR,
               "Invalid bitstream - cannot apply SBR to element type %d\n", id_aac);
        ret = -1;
    }
    if (ret < 0) {
        kr_sbr_disable(sbr);
        return static_cast<int>(gb->bit_pos - start);
    }
    if (kr_br_read1(gb)) // bs_extended_data
        read_extensions(ac, sbr, gb);
    return static_cast<int>(gb->bit_pos - start);
}

// Returns a status, unlike kr_sbr_read_data, and leaves the SBR state enabled on failure. An
// sbr_ch other than 2 is read as a single channel.
int kr_sbr_read_usac_element(KRAACDecContext *ac, KRSBRContext *sbr, KRBitReader *gb,
                             int sbr_ch, int indep)
{
    const int ret = sbr_ch == 2 ? read_pair(ac, sbr, gb, true, indep)
                                : read_single(ac, sbr, gb, true, indep);
    return ret < 0 ? NXERROR_INVALIDDATA : 0;
}

// Reads how the frame is divided into envelopes and noise floors, in units of two slots. A nominal
// frame runs from 0 to 16, and variable borders may lie up to 3 units later.
int kr_sbr_read_grid(void *logctx, KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch)
{
    // The old count is kept because it locates the last frame's final resolution and border, and
    // is needed again for e_a[0] once bs_num_env has changed.
    const int num_env_old = ch->bs_num_env;
    int bs_pointer = 0;
    int trail = 16;
    int n;
    ch->bs_freq_res[0] = ch->bs_freq_res[num_env_old];
    ch->bs_amp_res = sbr->bs_amp_res_header;
    ch->t_env_num_env_old = ch->t_env[num_env_old];

    ch->bs_frame_class = static_cast<int>(kr_br_read(gb, 2));
    switch (ch->bs_frame_class) {
    case FIXFIX: {
        // Gives 1, 2, 4 or 8 envelopes, and 8 is accepted for USAC alone.
        n = 1 << kr_br_read(gb, 2);
        if (n > (sbr->usac ? 8 : 5)) {
            nx_log(logctx, NX_LOG_ERROR,
                   "Invalid bitstream, too many SBR envelopes in FIXFIX type SBR frame: %d\n", n);
            return -1;
        }
        ch->bs_num_env = n;
        // A single envelope uses the fine half-step resolution whatever the header says.
        if (n == 1)
            ch->bs_amp_res = 0;
        ch->t_env[0] = 0;
        ch->t_env[n] = 16;
        // Equal steps of 16, 8, 4 or 2 units: four envelopes give 0, 4, 8, 12, 16. The last border
        // is set directly.
        const int step = (16 + n / 2) / n;
        for (int i = 0; i < n - 1; i++)
            ch->t_env[i + 1] = u8(ch->t_env[i] + step);
        const uint8_t res = u8(kr_br_read1(gb));
        for (int i = 1; i <= n; i++)
            ch->bs_freq_res[i] = res;
        break;
    }
    case FIXVAR: {
        trail += static_cast<int>(kr_br_read(gb, 2));
        const int rel = static_cast<int>(kr_br_read(gb, 2));
        n = rel + 1;
        ch->bs_num_env = n;
        ch->t_env[0] = 0;
        ch->t_env[n] = u8(trail);
        // Borders are built backwards from the end, each gap being 2, 4, 6 or 8. An end of 17 with
        // gaps 4 and 2 gives 0, 11, 13, 17.
        for (int i = 0; i < rel; i++)
            ch->t_env[n - 1 - i] = u8(ch->t_env[n - i] - 2 * static_cast<int>(kr_br_read(gb, 2)) - 2);
        bs_pointer = static_cast<int>(kr_br_read(gb, pointer_bits[n]));
        // This class sends the resolutions from the last envelope to the first, the reverse of the
        // other variable classes.
        for (int i = n; i >= 1; i--)
            ch->bs_freq_res[i] = u8(kr_br_read1(gb));
        break;
    }
    case VARFIX: {
        ch->t_env[0] = u8(kr_br_read(gb, 2));
        const int rel = static_cast<int>(kr_br_read(gb, 2));
        n = rel + 1;
        ch->bs_num_env = n;
        ch->t_env[n] = 16;
        // Mirrors the case above: the start varies and borders are built forwards from it.
        for (int i = 0; i < rel; i++)
            ch->t_env[i + 1] = u8(ch->t_env[i] + 2 * static_cast<int>(kr_br_read(gb, 2)) + 2);
        bs_pointer = static_cast<int>(kr_br_read(gb, pointer_bits[n]));
        for (int i = 1; i <= n; i++)
            ch->bs_freq_res[i] = u8(kr_br_read1(gb));
        break;
    }
    default: {
        ch->t_env[0] = u8(kr_br_read(gb, 2));
        trail += static_cast<int>(kr_br_read(gb, 2));
        const int lead = static_cast<int>(kr_br_read(gb, 2));
        const int rel_trail = static_cast<int>(kr_br_read(gb, 2));
        n = lead + rel_trail + 1;
        // The two counts can add up to 7, so this must be checked before the arrays are filled and
        // pointer_bits, which ends at 5, is indexed.
        if (n > 5) {
            nx_log(logctx, NX_LOG_ERROR,
                   "Invalid bitstream, too many SBR envelopes in VARVAR type SBR frame: %d\n", n);
            return -1;
        }
        ch->bs_num_env = n;
        ch->t_env[n] = u8(trail);
        // Leading borders grow from the start and trailing ones shrink from the end. They may
        // cross, which the monotone check finds.
        for (int i = 0; i < lead; i++)
            ch->t_env[i + 1] = u8(ch->t_env[i] + 2 * static_cast<int>(kr_br_read(gb, 2)) + 2);
        for (int i = 0; i < rel_trail; i++)
            ch->t_env[n - 1 - i] = u8(ch->t_env[n - i] - 2 * static_cast<int>(kr_br_read(gb, 2)) - 2);
        bs_pointer = static_cast<int>(kr_br_read(gb, pointer_bits[n]));
        for (int i = 1; i <= n; i++)
            ch->bs_freq_res[i] = u8(kr_br_read1(gb));
        break;
    }
    }

    // The pointer field can hold more than there are borders: four envelopes use 3 bits, so 6 and
    // 7 are rejected.
    if (bs_pointer > n + 1) {
        nx_log(logctx, NX_LOG_ERROR,
               "Invalid bitstream, bs_pointer points to a middle noise border outside the time "
               "borders table: %d\n",
               bs_pointer);
        return -1;
    }
    // Also catches borders that went below zero, because they wrapped to large bytes. Later code
    // divides by these differences, so none may be zero.
    for (int i = 1; i <= n; i++)
        if (ch->t_env[i - 1] >= ch->t_env[i]) {
            nx_log(logctx, NX_LOG_ERROR, "Not strictly monotone time borders\n");
            return -1;
        }

    ch->bs_num_noise = n > 1 ? 2 : 1;
    ch->t_q[0] = ch->t_env[0];
    ch->t_q[ch->bs_num_noise] = ch->t_env[n];
    if (ch->bs_num_noise > 1) {
        int idx;
        // Chooses the envelope border that separates the two noise floors. With a fixed grid it is
        // the middle one; otherwise the pointer selects it, counted from the start for VARFIX and
        // from the end for the rest: n 4 and pointer 3 give border 2.
        if (ch->bs_frame_class == FIXFIX)
            idx = n / 2;
        else if (ch->bs_frame_class == VARFIX)
            idx = bs_pointer == 0 ? 1 : bs_pointer == 1 ? n - 1 : bs_pointer - 1;
        else
            idx = n - (bs_pointer - 1 > 1 ? bs_pointer - 1 : 1);
        ch->t_q[1] = ch->t_env[idx];
    }

    // Reads the previous frame's e_a[1], so it must come before the next line clears it.
    ch->e_a[0] = -(ch->e_a[1] != num_env_old);
    ch->e_a[1] = -1;
    // Counted back from the end: n 4 with pointer 2 marks envelope 3. Pointer 1 gives n, just past
    // the last envelope, which the next frame turns into its own first envelope through e_a[0].
    if ((ch->bs_frame_class & 1) && bs_pointer)
        ch->e_a[1] = n + 1 - bs_pointer;
    else if (ch->bs_frame_class == VARFIX && bs_pointer > 1)
        ch->e_a[1] = bs_pointer - 1;
    return 0;
}

// Gives the second coupled channel the first one's grid. Its history is saved first and stays its
// own: bs_freq_res[0], t_env_num_env_old and e_a[0] are not copied from src.
void kr_sbr_copy_grid(KRSBRData *dst, const KRSBRData *src)
{
    carry_previous(dst);
    memcpy(dst->bs_freq_res + 1, src->bs_freq_res + 1, sizeof(dst->bs_freq_res) - 1);
    memcpy(dst->t_env, src->t_env, sizeof(dst->t_env));
    memcpy(dst->t_q, src->t_q, sizeof(dst->t_q));
    dst->bs_num_env = src->bs_num_env;
    dst->bs_amp_res = src->bs_amp_res;
    dst->bs_num_noise = src->bs_num_noise;
    dst->bs_frame_class = src->bs_frame_class;
    dst->e_a[1] = src->e_a[1];
}

// A set bit means delta coding against the previous envelope or noise floor, a clear one against
// the band below.
void kr_sbr_read_delta_dirs(KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch, int indep_flag)
{
    int first = 0;
    // An independent frame may not refer to the one before it, so the first envelope and noise
    // floor are coded over frequency and no bit is read for them.
    if (sbr->usac && indep_flag) {
        ch->bs_df_env[0] = 0;
        ch->bs_df_noise[0] = 0;
        first = 1;
    }
    for (int i = first; i < ch->bs_num_env; i++)
        ch->bs_df_env[i] = u8(kr_br_read1(gb));
    for (int i = first; i < ch->bs_num_noise; i++)
        ch->bs_df_noise[i] = u8(kr_br_read1(gb));
}

void kr_sbr_read_invf(KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch)
{
    // Shifts the modes into history before reading new ones, so this must run exactly once per
    // frame and channel.
    memcpy(ch->bs_invf_mode[1], ch->bs_invf_mode[0], sizeof(ch->bs_invf_mode[0]));
    for (int i = 0; i < sbr->n_q; i++)
        ch->bs_invf_mode[0][i] = u8(kr_br_read(gb, 2));
}

// Row i + 1 is decoded from row i in time direction or from its own lower band in frequency
// direction. Row 0 holds the last envelope of the previous frame, so the rows must be filled in
// order.
int kr_sbr_read_envelope(void *logctx, KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch,
                         int ch_index)
{
    const bool balance = sbr->bs_coupling && ch_index;
    // Balance values move in steps of two, which halves the range the code has to cover.
    const int delta = balance ? 2 : 1;
    int start_bits, t_table, f_table;
    // The coarse resolution needs one bit less for the start value and has its own code tables.
    // Each frequency table directly follows its time table.
    if (ch->bs_amp_res) {
        start_bits = balance ? 5 : 6;
        t_table = balance ? 6 : 4;
        f_table = balance ? 7 : 5;
    } else {
        start_bits = balance ? 6 : 7;
        t_table = balance ? 2 : 0;
        f_table = balance ? 3 : 1;
    }
    const int odd = sbr->n[1] & 1;
    for (int i = 0; i < ch->bs_num_env; i++) {
        const int r = ch->bs_freq_res[i + 1];
        const int count = sbr->n[r];
        uint8_t *cur = ch->env_facs_q[i + 1];
        const uint8_t *prev = ch->env_facs_q[i];
        for (int j = 0; j < count; j++) {
            int v;
            if (ch->bs_df_env[i]) {
                // When the resolution changed between envelopes, j is mapped to the band covering
                // the same frequencies. With 5 high bands, high 0 to 4 refer to low 0, 1, 1, 2, 2,
                // and low 0 to 2 refer to high 0, 1, 3.
                int jp = j;
                if (r != ch->bs_freq_res[i])
                    jp = r ? (j + odd) / 2 : (j ? 2 * j - odd : 0);
                v = prev[jp] + delta * read_delta(gb, t_table);
            } else if (j == 0) {
                // Needs no range check: the largest start value is 127 for 7 bits, or 126 for 6
                // bits doubled.
                cur[0] = u8(delta * static_cast<int>(kr_br_read(gb, start_bits)));
                continue;
            } else {
                v = cur[j - 1] + delta * read_delta(gb, f_table);
            }
            cur[j] = u8(v);
            // Catches negative results too, since -1 is stored as 255.
            if (cur[j] > 127) {
                nx_log(logctx, NX_LOG_ERROR, "env_facs_q %d is invalid\n", cur[j]);
                return NXERROR_INVALIDDATA;
            }
        }
        if (sbr->usac && sbr->inter_tes) {
            ch->temp_shape[i] = u8(kr_br_read1(gb));
            if (ch->temp_shape[i])
                ch->temp_shape_mode[i] = u8(kr_br_read(gb, 2));
        }
    }
    // Keeps the last envelope as the time reference for the next frame. It is reached only when
    // every envelope decoded.
    memcpy(ch->env_facs_q[0], ch->env_facs_q[ch->bs_num_env], sizeof(ch->env_facs_q[0]));
    return 0;
}

// Decodes like the envelopes, but n_q is the same for every noise floor, so no band mapping is
// needed. The frequency direction shares the tables of the coarse envelope resolution.
int kr_sbr_read_noise(void *logctx, KRSBRContext *sbr, KRBitReader *gb, KRSBRData *ch,
                      int ch_index)
{
    const bool balance = sbr->bs_coupling && ch_index;
    const int delta = balance ? 2 : 1;
    const int t_table = balance ? 9 : 8;
    const int f_table = balance ? 7 : 5;
    for (int i = 0; i < ch->bs_num_noise; i++) {
        uint8_t *cur = ch->noise_facs_q[i + 1];
        const uint8_t *prev = ch->noise_facs_q[i];
        for (int j = 0; j < sbr->n_q; j++) {
            if (ch->bs_df_noise[i]) {
                cur[j] = u8(prev[j] + delta * read_delta(gb, t_table));
            } else if (j == 0) {
                // The start value is not range-checked.
                cur[0] = u8(delta * static_cast<int>(kr_br_read(gb, 5)));
                continue;
            } else {
                cur[j] = u8(cur[j - 1] + delta * read_delta(gb, f_table));
            }
            // Limits the exponent used by kr_sbr_dequantize, and rejects negative sums that
            // wrapped.
            if (cur[j] > 30) {
                nx_log(logctx, NX_LOG_ERROR, "noise_facs_q %d is invalid\n", cur[j]);
                return NXERROR_INVALIDDATA;
            }
        }
    }
    // Makes the last noise floor the reference for the first one of the next frame.
    memcpy(ch->noise_facs_q[0], ch->noise_facs_q[ch->bs_num_noise], sizeof(ch->noise_facs_q[0]));
    return 0;
}
