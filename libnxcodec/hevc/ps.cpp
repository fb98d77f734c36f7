// The HEVC parameter-set store: sets are shared by reference count, and a
// replaced set drops the sets built on it from the store.
#include "libnxcodec/hevc/ps.h"

#include <cstring>

#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

// Release callbacks run when a set's last reference goes. They free its tables and drop its
// counted reference to the set it was built on, so a PPS keeps its SPS, and that its VPS, usable
// after the store has let go. Storing a set first empties the slot and clears its dependants.
void kr_hevc_vps_release_cb(void *, void *obj)
{
    auto *vps = static_cast<KRHEVCVPS *>(obj);
    nx_freep_t(&vps->hrd);
    nx_freep_t(&vps->raw_data);
}

void kr_hevc_sps_release_cb(void *, void *obj)
{
    auto *sps = static_cast<KRHEVCSPS *>(obj);
    nx_refstruct_unref(&sps->vps);
    nx_freep_t(&sps->raw_data);
}

void kr_hevc_pps_release_cb(void *, void *obj)
{
    auto *pps = static_cast<KRHEVCPPS *>(obj);
    nx_refstruct_unref(&pps->sps);
    nx_freep_t(&pps->col_width);
    nx_freep_t(&pps->row_height);
    nx_freep_t(&pps->col_boundary);
    nx_freep_t(&pps->row_boundary);
    nx_freep_t(&pps->ctb_col_to_tile_col);
    nx_freep_t(&pps->ctb_addr_rs_to_ts);
    nx_freep_t(&pps->ctb_addr_ts_to_rs);
    nx_freep_t(&pps->tile_first_ctb_rs);
    nx_freep_t(&pps->tile_id);
    // Only cleared, because the memory belongs to min_tb_addr_zs_tab, freed next.
    pps->min_tb_addr_zs = nullptr;
    nx_freep_t(&pps->min_tb_addr_zs_tab);
    nx_freep_t(&pps->raw_data);
}

bool kr_hevc_ps_raw_equal(const uint8_t *raw, int raw_size, const KRBitReader *gb)
{
    // A partial last byte counts as whole: 17 bits make 3 bytes.
    const int size = (gb->bit_size + 7) / 8;
    return raw && raw_size == size && !memcmp(raw, gb->data, (size_t)size);
}

namespace {

void remove_pps(KRHEVCParamSetStore *ps, int id)
{
    nx_refstruct_unref(&ps->pps_list[id]);
}

// Drops the SPS of the slot together with every PPS built on it.
void remove_sps(KRHEVCParamSetStore *ps, int id)
{
    if (!ps->sps_list[id])
        return;
    // Dependants are found by id, so the sweep needs no back pointers from SPS to PPS.
    for (int i = 0; i < KR_HEVC_MAX_PPS_COUNT; i++)
        if (ps->pps_list[i] && ps->pps_list[i]->sps_id == id)
            remove_pps(ps, i);
    nx_refstruct_unref(&ps->sps_list[id]);
}

} // namespace

void kr_hevc_ps_store_vps(KRHEVCParamSetStore *ps, int id, const KRHEVCVPS *vps)
{
    if (ps->vps_list[id]) {
        for (int i = 0; i < KR_HEVC_MAX_SPS_COUNT; i++)
            if (ps->sps_list[i] && ps->sps_list[i]->vps_id == id)
                remove_sps(ps, i);
        nx_refstruct_unref(&ps->vps_list[id]);
    }
    // The slot takes over the caller's reference; no new one is counted.
    ps->vps_list[id] = vps;
}

void kr_hevc_ps_store_sps(KRHEVCParamSetStore *ps, int id, const KRHEVCSPS *sps)
{
    remove_sps(ps, id);
    ps->sps_list[id] = sps;
}

void kr_hevc_ps_uninit(KRHEVCParamSetStore *ps)
{
    for (auto &v : ps->vps_list)
        nx_refstruct_unref(&v);
    for (auto &s : ps->sps_list)
        nx_refstruct_unref(&s);
    for (auto &p : ps->pps_list)
        nx_refstruct_unref(&p);
}

int kr_hevc_compute_poc(int log2_max_poc_lsb, int poc_tid0, int poc_lsb, int nal_unit_type)
{
    const int max = 1 << log2_max_poc_lsb;
    // The second modulo keeps the result non-negative: with max 16, -3 gives 13 and prev_msb -16.
    const int prev_lsb = ((poc_tid0 % max) + max) % max;
    const int prev_msb = poc_tid0 - prev_lsb;
    int msb;
    // A jump of half the range or more means the low bits wrapped. With max 16, poc_tid0 30 and
    // poc_lsb 2, prev_lsb is 14 and prev_msb 16, so msb is 32 and the result 34.
    if (poc_lsb < prev_lsb && prev_lsb - poc_lsb >= max / 2)
        msb = prev_msb + max;
    else if (poc_lsb > prev_lsb && poc_lsb - prev_lsb > max / 2)
        msb = prev_msb - max;
    else
        msb = prev_msb;
    // BLA pictures restart the count.
    if (nal_unit_type >= 16 && nal_unit_type <= 18)
        msb = 0;
    return msb + poc_lsb;
}
