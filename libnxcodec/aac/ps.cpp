// Parametric stereo payload reader: ps_data() of ISO/IEC 14496-3 into the
// instance's parameter rows, and the once-only build of its Huffman tables.
#include "libnxcodec/aac/ps.h"

#include <cstring>

#include "libnxutil/log.h"

// Indexed by the table enum below. The entries are null until kr_ps_init_vlc() runs, so that call
// must precede reading any payload.
const KRVLCElem *kr_ps_vlc[10];

namespace {

KRVLCElem ps_vlc_buf[5652];

// The order is relied on: the values index kr_ps_vlc and the code arrays, each ICC, IPD and OPD DT
// entry is its DF entry plus 1, and vlc_bits() treats everything from IPD_DF on as phase tables.
enum {
    IID_FINE_DF,
    IID_FINE_DT,
    IID_DF,
    IID_DT,
    ICC_DF,
    ICC_DT,
    IPD_DF,
    IPD_DT,
    OPD_DF,
    OPD_DT,
};

// By frame class, then the two-bit code. Only class 0 can announce zero envelopes.
const int num_env_tab[2][4] = {{0, 1, 2, 4}, {1, 2, 3, 4}};
const int nr_iidicc_par_tab[6] = {10, 20, 34, 10, 20, 34};
const int nr_iidopd_par_tab[6] = {5, 11, 17, 5, 11, 17};
// The IID table by iid_fine + 2 * iid_dt.
const int iid_tables[4] = {IID_DF, IID_FINE_DF, IID_DT, IID_FINE_DT};

int vlc_bits(int table)
{
    // Used both to build and to read a table, so the two widths cannot drift apart. A change here
    // also alters the room needed in ps_vlc_buf.
    return table >= IPD_DF ? 5 : 9;
}

int read_value(KRBitReader *gb, int table)
{
    return kr_br_read_vlc(gb, kr_ps_vlc[table], vlc_bits(table), 3);
}

// The reference row of time-differential coding for envelope e.
int reference_row(const KRPSContext *ps, int e)
{
    // Envelope 0 refers to the last row of the previous payload, including a row appended at its
    // end: with env_count_prev 4 that is row 3. A previous count of 0 gives -1, which becomes row
    // 0.
    const int r = e > 0 ? e - 1 : ps->env_count_prev - 1;
    return r < 0 ? 0 : r;
}

// Reads the IID or ICC rows of every envelope. Returns false on a value
// out of range.
bool read_iid_icc(void *logctx, KRBitReader *gb, KRPSContext *ps,
                  int8_t (*par)[KR_PS_MAX_NR_IIDICC], int count, bool iid)
{
    // 7 for coarse and 15 for fine quantisation.
    const int limit = 7 + 8 * ps->iid_fine;
    for (int e = 0; e < ps->env_count; e++) {
        const int dt = static_cast<int>(kr_br_read1(gb));
        const int table = iid ? iid_tables[ps->iid_fine + 2 * dt] : ICC_DF + dt;
        const int r = reference_row(ps, e);
        int acc = 0;
        for (int b = 0; b < count; b++) {
            const int v = read_value(gb, table);
            // Frequency differences add up along the bands, time differences add to the same band
            // of the reference row. Values 2, -1, 3 give 2, 1, 4 by frequency, but 3, 0, 4 over a
            // reference row of 1, 1, 1.
            acc = dt ? par[r][b] + v : acc + v;
            par[e][b] = static_cast<int8_t>(acc);
            // For ICC the unsigned cast turns -1 into 255, so one comparison refuses negative
            // values as well as those above 7.
            if (iid ? (acc > limit || acc < -limit)
                    : static_cast<unsigned>(static_cast<uint8_t>(par[e][b])) > 7) {
                nx_log(logctx, NX_LOG_ERROR, iid ? "illegal iid\n" : "illegal icc\n");
                return false;
            }
        }
    }
    return true;
}

int read_extension(KRBitReader *gb, KRPSContext *ps, int ext_id)
{
    const int start = kr_br_count(gb);
    // An unknown extension consumes nothing here, so the caller advances by just the two id bits
    // and reads the next id.
    if (ext_id)
        return 0;
    ps->enable_ipdopd = static_cast<int>(kr_br_read1(gb));
    if (ps->enable_ipdopd) {
        for (int e = 0; e < ps->env_count; e++) {
            int dt = static_cast<int>(kr_br_read1(gb));
            kr_ps_read_phase_params(gb, ps, ps->ipd_par, IPD_DF + dt, e, dt);
            dt = static_cast<int>(kr_br_read1(gb));
            kr_ps_read_phase_params(gb, ps, ps->opd_par, OPD_DF + dt, e, dt);
        }
    }
    kr_br_skip(gb, 1); // reserved_ps
    return kr_br_count(gb) - start;
}

void clear_rows(KRPSContext *ps)
{
    memset(ps->iid_par, 0, sizeof(ps->iid_par));
    memset(ps->icc_par, 0, sizeof(ps->icc_par));
    memset(ps->ipd_par, 0, sizeof(ps->ipd_par));
    memset(ps->opd_par, 0, sizeof(ps->opd_par));
}

// Returns false on a malformed payload (already logged).
bool read_payload(void *logctx, KRBitReader *gb, KRPSContext *ps)
{
    // Without a header, the enable flags, modes and band counts of earlier payloads stay in force.
    const bool header = kr_br_read1(gb);
    if (header) {
        ps->enable_iid = static_cast<int>(kr_br_read1(gb));
        if (ps->enable_iid) {
            const int mode = static_cast<int>(kr_br_read(gb, 3));
            if (mode > 5) {
                nx_log(logctx, NX_LOG_ERROR, "iid_mode %d is reserved.\n", mode);
                return false;
            }
            ps->iid_fine = mode > 2;
            ps->iid_par_count = nr_iidicc_par_tab[mode];
            // The phase band count follows the IID mode, since phases have no mode field of their
            // own.
            ps->ipdopd_par_count = nr_iidopd_par_tab[mode];
        }
        ps->enable_icc = static_cast<int>(kr_br_read1(gb));
        if (ps->enable_icc) {
            ps->icc_mode = static_cast<int>(kr_br_read(gb, 3));
            if (ps->icc_mode > 5) {
                nx_log(logctx, NX_LOG_ERROR, "icc_mode %d is reserved.\n", ps->icc_mode);
                return false;
            }
            ps->icc_par_count = nr_iidicc_par_tab[ps->icc_mode];
        }
        ps->enable_ext = static_cast<int>(kr_br_read1(gb));
    }

    ps->frame_class = static_cast<int>(kr_br_read1(gb));
    // Must be saved before env_count is overwritten, because reference_row() and the padding below
    // need the old count.
    ps->env_count_prev = ps->env_count;
    ps->env_count = num_env_tab[ps->frame_class][kr_br_read(gb, 2)];
    // Borders name the last slot of an envelope, so the one before the first slot is -1.
    ps->border_position[0] = -1;
    if (ps->frame_class) {
        for (int e = 1; e <= ps->env_count; e++) {
            ps->border_position[e] = static_cast<int>(kr_br_read(gb, 5));
            if (ps->border_position[e] < ps->border_position[e - 1]) {
                nx_log(logctx, NX_LOG_ERROR, "border_position non monotone.\n");
                return false;
            }
        }
    } else {
        // Maps counts 1, 2 and 4 to shifts 0, 1 and 2, which divides the slots evenly.
        const int log2_env = ps->env_count == 4 ? 2 : ps->env_count >> 1;
        for (int e = 1; e <= ps->env_count; e++)
            ps->border_position[e] = (e * KR_PS_QMF_TIME_SLOTS >> log2_env) - 1;
    }

    if (ps->enable_iid) {
        if (!read_iid_icc(logctx, gb, ps, ps->iid_par, ps->iid_par_count, true))
            return false;
    } else {
        // Zeroed rows also give later time differences a defined reference.
        memset(ps->iid_par, 0, sizeof(ps->iid_par));
    }
    if (ps->enable_icc) {
        if (!read_iid_icc(logctx, gb, ps, ps->icc_par, ps->icc_par_count, false))
            return false;
    } else {
        memset(ps->icc_par, 0, sizeof(ps->icc_par));
    }

    // Phases are present only in a payload whose extension carries them.
    ps->enable_ipdopd = 0;
    if (ps->enable_ext) {
        int cnt = static_cast<int>(kr_br_read(gb, 4));
        // The size is in bytes, with 15 as an escape: 15 followed by 10 means 25 bytes, or 200
        // bits.
        if (cnt == 15)
            cnt += static_cast<int>(kr_br_read(gb, 8));
        int left = 8 * cnt;
        // Fewer than 8 remaining bits are fill and are skipped below. A negative rest means an
        // extension read past the announced size.
        while (left > 7) {
            const int ext_id = static_cast<int>(kr_br_read(gb, 2));
            left -= 2 + read_extension(gb, ps, ext_id);
        }
        if (left < 0) {
            nx_log(logctx, NX_LOG_ERROR, "ps extension overflow %d\n", left);
            return false;
        }
        kr_br_skip_long(gb, left);
    }

    ps->enable_ipdopd &= 1;
    // If the envelopes stop short of the last slot, one more is appended that repeats the latest
    // row. Two envelopes ending early become three, with row 2 copied from row 1. As up to four
    // can be read, row 4 and border_position[5] must exist.
    if (!ps->env_count || ps->border_position[ps->env_count] < KR_PS_QMF_TIME_SLOTS - 1) {
        const int e = ps->env_count;
        const int source = e ? e - 1 : ps->env_count_prev - 1;
        // With no envelope now and one before, row 0 already holds the values; with none before
        // either, there is nothing to copy.
        if (source >= 0 && source != e) {
            if (ps->enable_iid)
                memcpy(ps->iid_par[e], ps->iid_par[source], sizeof(ps->iid_par[0]));
            if (ps->enable_icc)
                memcpy(ps->icc_par[e], ps->icc_par[source], sizeof(ps->icc_par[0]));
            if (ps->enable_ipdopd) {
                memcpy(ps->ipd_par[e], ps->ipd_par[source], sizeof(ps->ipd_par[0]));
                memcpy(ps->opd_par[e], ps->opd_par[source], sizeof(ps->opd_par[0]));
            }
        }
        // A row copied from the previous payload may have been read with
        // another quantisation.
        const int limit = 7 + 8 * ps->iid_fine;
        // For example, a fine value of 12 is refused once a header has switched to coarse, where
        // the limit is 7.
        if (ps->enable_iid)
            for (int b = 0; b < ps->iid_par_count; b++)
                if (ps->iid_par[e][b] > limit || ps->iid_par[e][b] < -limit) {
                    nx_log(logctx, NX_LOG_ERROR, "iid_par invalid\n");
                    return false;
                }
        if (ps->enable_icc)
            for (int b = 0; b < ps->icc_par_count; b++)
                if (static_cast<uint8_t>(ps->icc_par[e][b]) > 7) {
                    nx_log(logctx, NX_LOG_ERROR, "icc_par invalid\n");
                    return false;
                }
        ps->env_count++;
        ps->border_position[ps->env_count] = KR_PS_QMF_TIME_SLOTS - 1;
    }

    // One 34-band parameter type is enough to select 34 bands. With both IID and ICC disabled, the
    // earlier choice stays.
    ps->is34_prev = ps->is34;
    if (ps->enable_iid)
        ps->is34 = ps->iid_par_count == 34 || (ps->enable_icc && ps->icc_par_count == 34);
    else if (ps->enable_icc)
        ps->is34 = ps->icc_par_count == 34;

    if (!ps->enable_ipdopd) {
        memset(ps->ipd_par, 0, sizeof(ps->ipd_par));
        memset(ps->opd_par, 0, sizeof(ps->opd_par));
    }
    // Set only at the end, so a header in a payload that fails does not count.
    if (header)
        ps->header_seen = 1;
    return true;
}

} // namespace

void kr_ps_init_vlc()
{
    // One state is passed through all ten calls, which share ps_vlc_buf. Each code entry is a pair
    // with the symbol first and the length second, hence the strides of 2.
    KRVLCInitState state = {ps_vlc_buf, sizeof(ps_vlc_buf) / sizeof(ps_vlc_buf[0])};
    for (int i = 0; i < 10; i++)
        kr_ps_vlc[i] = kr_vlc_init_tables_from_lengths(
            &state, vlc_bits(i), kr_ps_vlc_sizes[i],
            reinterpret_cast<const int8_t *>(&kr_ps_vlc_codes[i][0][1]), 2,
            &kr_ps_vlc_codes[i][0][0], 2, 1, kr_ps_vlc_offsets[i], 0);
}

void kr_ps_read_phase_params(KRBitReader *gb, KRPSContext *ps,
                             int8_t (*par)[KR_PS_MAX_NR_IIDICC], int table, int e, int dt)
{
    const int r = reference_row(ps, e);
    int acc = 0;
    for (int b = 0; b < ps->ipdopd_par_count; b++) {
        const int v = read_value(gb, table);
        // Phases wrap modulo 8, so no range check is needed: 6 + 5 gives 3.
        acc = dt ? (par[r][b] + v) & 7 : (acc + v) & 7;
        par[e][b] = static_cast<int8_t>(acc);
    }
}

int kr_ps_read_data(void *logctx, KRBitReader *gb_host, KRPSContext *ps, int bits_left)
{
    // Parsing runs on a copy, so the host reader moves only once the outcome is known.
    KRBitReader copy = *gb_host;
    KRBitReader *gb = &copy;
    const int start = kr_br_count(gb);
    bool ok = read_payload(logctx, gb, ps);
    const int consumed = kr_br_count(gb) - start;
    // The payload reader does not know bits_left, so an overrun is detected only after parsing.
    if (ok && consumed > bits_left) {
        nx_log(logctx, NX_LOG_ERROR, "Expected to read %d PS bits actually read %d.\n", bits_left,
               consumed);
        ok = false;
    }
    // On failure the whole payload is skipped, which leaves the host reader at its announced end.
    // The rows are cleared so that later time differences do not build on partly read values.
    if (!ok) {
        ps->header_seen = 0;
        clear_rows(ps);
        kr_br_skip_long(gb_host, bits_left);
        return bits_left;
    }
    kr_br_skip_long(gb_host, consumed);
    return consumed;
}
