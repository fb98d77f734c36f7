// Chooses the x86 intra predictors; built at the baseline level. Blocks run
// in rising instruction-set order and a later store replaces an earlier one.
#include "libnxcodec/h264/x86/h264pred_x86.h"
#include "libnxutil/cpu.h"
#include "libnxutil/nxassert.h"

namespace {

// Fills the prediction table with x86 members picked by CPU flags, codec, bit depth and chroma
// format. kr_h264_pred_setup_x86 reads the flags once and hands them to setup_8bit or setup_10bit,
// whose put calls turn a flat slot number into a group and index through kH264PredSlots and store
// the pointer there. A slot that gets no store keeps what the caller's table held.
// kr_h264_pred_slot_member goes the other way and reads a slot back. The order of the flag blocks
// decides which member wins, so moving a block changes the choice.
KRH264PredBlockFunc *block_slot(KRH264PredFuncs *p, int slot)
{
    const KRH264PredSlot m = kH264PredSlots[slot];
    // Chroma and 16x16 members share one function type, so overloading cannot tell them apart. The
    // return below sends every group but Chroma to intra16x16, so a slot of another group has to
    // be stopped here.
    nx_assert0(m.group == KRH264PredGroup::Chroma || m.group == KRH264PredGroup::Intra16x16);
    return m.group == KRH264PredGroup::Chroma ? &p->intra_chroma[m.index]
                                              : &p->intra16x16[m.index];
}

// The type of f picks the overload and with it the array: 4x4 members take an above_right pointer,
// 8x8 ones two availability flags, block ones only dst and stride. The assert then checks that the
// slot number belongs to the same array. Slot 25 with an 8x8 member reads {Intra8x8, 10} and
// writes intra8x8[10].
void put(KRH264PredFuncs *p, int slot, KRH264Pred4x4Func f)
{
    nx_assert0(kH264PredSlots[slot].group == KRH264PredGroup::Intra4x4);
    p->intra4x4[kH264PredSlots[slot].index] = f;
}

void put(KRH264PredFuncs *p, int slot, KRH264Pred8x8Func f)
{
    nx_assert0(kH264PredSlots[slot].group == KRH264PredGroup::Intra8x8);
    p->intra8x8[kH264PredSlots[slot].index] = f;
}

void put(KRH264PredFuncs *p, int slot, KRH264PredBlockFunc f)
{
    *block_slot(p, slot) = f;
}

void setup_8bit(KRH264PredFuncs *p, int flags, NXCodecID codec, bool chroma420)
{
    // VP7 and VP8 put TrueMotion where the other codecs have plane (slots 30 and 41), and take
    // their own members for slots 0, 9 and 27.
    const bool vp = codec == NX_CODEC_ID_VP8 || codec == NX_CODEC_ID_VP7;
    const bool svq3_h264 = codec == NX_CODEC_ID_SVQ3 || codec == NX_CODEC_ID_H264;

    if (flags & NX_CPU_FLAG_MMXEXT) {
        // The 8x8c members cover eight rows, while 4:2:2 chroma has sixteen, so outside the VP7
        // and VP8 branches they are stored only for chroma420.
        if (chroma420)
            put(p, 28, kr_h264_pred_horizontal_8x8c_8_mmxext);
        put(p, 25, kr_h264_pred_top_dc_8x8l_8_mmxext);
        put(p, 15, kr_h264_pred_vertical_8x8l_8_mmxext);
        put(p, 16, kr_h264_pred_horizontal_8x8l_8_mmxext);
        put(p, 17, kr_h264_pred_dc_8x8l_8_mmxext);
        put(p, 23, kr_h264_pred_horizontal_up_8x8l_8_mmxext);
        put(p, 4, kr_h264_pred_diag_down_right_4x4_8_mmxext);
        put(p, 5, kr_h264_pred_vertical_right_4x4_8_mmxext);
        put(p, 6, kr_h264_pred_horizontal_down_4x4_8_mmxext);
        put(p, 2, kr_h264_pred_dc_4x4_8_mmxext);
        // SVQ3 and RV40 fail this test and keep the table's own entry in slot 3.
        if (codec == NX_CODEC_ID_H264 || vp)
            put(p, 3, kr_h264_pred_diag_down_left_4x4_8_mmxext);
        // Goes false only for RV40. The two inner branches need other codecs anyway, so the one
        // effect is that RV40 keeps its entry in slot 8.
        bool rest = true;
        if (svq3_h264)
            put(p, 7, kr_h264_pred_vertical_left_4x4_8_mmxext);
        else if (codec == NX_CODEC_ID_RV40)
            rest = false;
        if (rest) {
            put(p, 8, kr_h264_pred_horizontal_up_4x4_8_mmxext);
            if (chroma420 && svq3_h264) {
                put(p, 32, kr_h264_pred_top_dc_8x8c_8_mmxext);
                put(p, 27, kr_h264_pred_dc_8x8c_8_mmxext);
            }
            // vp and svq3_h264 never hold together, so slot 27 gets at most one store in a call
            // and the order of these two branches does not matter.
            if (vp) {
                put(p, 27, kr_h264_pred_dc_vp8_8x8c_8_mmxext);
                put(p, 9, kr_h264_pred_tm_vp8_4x4_8_mmxext);
                put(p, 0, kr_h264_pred_vertical_vp8_4x4_8_mmxext);
            }
        }
    }
    if (flags & NX_CPU_FLAG_SSE)
        put(p, 40, kr_h264_pred_vertical_16x16_8_sse);
    if (flags & NX_CPU_FLAG_SSE2) {
        put(p, 22, kr_h264_pred_vertical_left_8x8l_8_sse2);
        put(p, 18, kr_h264_pred_diag_down_left_8x8l_8_sse2);
        put(p, 19, kr_h264_pred_diag_down_right_8x8l_8_sse2);
        put(p, 20, kr_h264_pred_vertical_right_8x8l_8_sse2);
        put(p, 21, kr_h264_pred_horizontal_down_8x8l_8_sse2);
        put(p, 38, kr_h264_pred_dc_16x16_8_sse2);
        put(p, 39, kr_h264_pred_horizontal_16x16_8_sse2);
        if (chroma420)
            put(p, 29, kr_h264_pred_vertical_8x8c_8_sse2);
        if (vp) {
            put(p, 41, kr_h264_pred_tm_vp8_16x16_8_sse2);
            put(p, 30, kr_h264_pred_tm_vp8_8x8c_8_sse2);
        } else {
            if (chroma420)
                put(p, 30, kr_h264_pred_plane_8x8c_8_sse2);
            // The 16x16 plane has one member for each PlaneRule, so slot 41 must follow the codec.
            // The H.264 rule is the fallback for every codec not named here or caught by vp.
            if (codec == NX_CODEC_ID_SVQ3)
                put(p, 41, kr_h264_pred_plane_svq3_16x16_8_sse2);
            else if (codec == NX_CODEC_ID_RV40)
                put(p, 41, kr_h264_pred_plane_rv40_16x16_8_sse2);
            else
                put(p, 41, kr_h264_pred_plane_16x16_8_sse2);
        }
    }
    // Each slot stored here was also stored above under the same codec and chroma conditions, so
    // with all flags set the SSSE3 member replaces the MMXEXT or SSE2 one. Slot 28, for example,
    // goes from the mmxext to the ssse3 horizontal member.
    if (flags & NX_CPU_FLAG_SSSE3) {
        put(p, 38, kr_h264_pred_dc_16x16_8_ssse3);
        put(p, 39, kr_h264_pred_horizontal_16x16_8_ssse3);
        if (chroma420)
            put(p, 28, kr_h264_pred_horizontal_8x8c_8_ssse3);
        put(p, 25, kr_h264_pred_top_dc_8x8l_8_ssse3);
        put(p, 15, kr_h264_pred_vertical_8x8l_8_ssse3);
        put(p, 16, kr_h264_pred_horizontal_8x8l_8_ssse3);
        put(p, 23, kr_h264_pred_horizontal_up_8x8l_8_ssse3);
        put(p, 17, kr_h264_pred_dc_8x8l_8_ssse3);
        put(p, 18, kr_h264_pred_diag_down_left_8x8l_8_ssse3);
        put(p, 19, kr_h264_pred_diag_down_right_8x8l_8_ssse3);
        put(p, 20, kr_h264_pred_vertical_right_8x8l_8_ssse3);
        put(p, 21, kr_h264_pred_horizontal_down_8x8l_8_ssse3);
        put(p, 22, kr_h264_pred_vertical_left_8x8l_8_ssse3);
        if (vp) {
            put(p, 30, kr_h264_pred_tm_vp8_8x8c_8_ssse3);
            put(p, 9, kr_h264_pred_tm_vp8_4x4_8_ssse3);
        } else {
            if (chroma420)
                put(p, 30, kr_h264_pred_plane_8x8c_8_ssse3);
            if (codec == NX_CODEC_ID_SVQ3)
                put(p, 41, kr_h264_pred_plane_svq3_16x16_8_ssse3);
            else if (codec == NX_CODEC_ID_RV40)
                put(p, 41, kr_h264_pred_plane_rv40_16x16_8_ssse3);
            else
                put(p, 41, kr_h264_pred_plane_16x16_8_ssse3);
        }
    }
    // Tests VP8 alone, not vp: VP7 keeps the SSE2 TrueMotion member in slot 41, which the SSSE3
    // block leaves alone for both codecs.
    if ((flags & NX_CPU_FLAG_AVX2) && codec == NX_CODEC_ID_VP8)
        put(p, 41, kr_h264_pred_tm_vp8_16x16_8_avx2);
}

// Takes no codec, so the choice rests on the flags and the chroma format. Of the slots setup_8bit
// can fill, 0, 9, 21, 22 and 41 get no store here and keep the caller's entries.
void setup_10bit(KRH264PredFuncs *p, int flags, bool chroma420)
{
    if (flags & NX_CPU_FLAG_MMXEXT) {
        put(p, 2, kr_h264_pred_dc_4x4_10_mmxext);
        put(p, 8, kr_h264_pred_horizontal_up_4x4_10_mmxext);
    }
    if (flags & NX_CPU_FLAG_SSE2) {
        put(p, 7, kr_h264_pred_vertical_left_4x4_10_sse2);
        put(p, 3, kr_h264_pred_diag_down_left_4x4_10_sse2);
        put(p, 4, kr_h264_pred_diag_down_right_4x4_10_sse2);
        put(p, 5, kr_h264_pred_vertical_right_4x4_10_sse2);
        put(p, 6, kr_h264_pred_horizontal_down_4x4_10_sse2);
        if (chroma420) {
            put(p, 32, kr_h264_pred_top_dc_8x8c_10_sse2);
            put(p, 27, kr_h264_pred_dc_8x8c_10_sse2);
            put(p, 28, kr_h264_pred_horizontal_8x8c_10_sse2);
            put(p, 29, kr_h264_pred_vertical_8x8c_10_sse2);
            put(p, 30, kr_h264_pred_plane_8x8c_10_sse2);
        }
        put(p, 23, kr_h264_pred_horizontal_up_8x8l_10_sse2);
        put(p, 25, kr_h264_pred_top_dc_8x8l_10_sse2);
        put(p, 26, kr_h264_pred_dc_mid_8x8l_10_sse2);
        put(p, 15, kr_h264_pred_vertical_8x8l_10_sse2);
        put(p, 16, kr_h264_pred_horizontal_8x8l_10_sse2);
        put(p, 17, kr_h264_pred_dc_8x8l_10_sse2);
        put(p, 18, kr_h264_pred_diag_down_left_8x8l_10_sse2);
        put(p, 19, kr_h264_pred_diag_down_right_8x8l_10_sse2);
        put(p, 20, kr_h264_pred_vertical_right_8x8l_10_sse2);
        put(p, 44, kr_h264_pred_dc_mid_16x16_10_sse2);
        put(p, 40, kr_h264_pred_vertical_16x16_10_sse2);
        put(p, 42, kr_h264_pred_left_dc_16x16_10_sse2);
        put(p, 43, kr_h264_pred_top_dc_16x16_10_sse2);
        put(p, 38, kr_h264_pred_dc_16x16_10_sse2);
        put(p, 39, kr_h264_pred_horizontal_16x16_10_sse2);
    }
    // The AVX block stores all of these slots again, so these members stay in the table only on a
    // CPU with SSSE3 but no AVX.
    if (flags & NX_CPU_FLAG_SSSE3) {
        put(p, 6, kr_h264_pred_horizontal_down_4x4_10_ssse3);
        put(p, 4, kr_h264_pred_diag_down_right_4x4_10_ssse3);
        put(p, 5, kr_h264_pred_vertical_right_4x4_10_ssse3);
        put(p, 16, kr_h264_pred_horizontal_8x8l_10_ssse3);
        put(p, 20, kr_h264_pred_vertical_right_8x8l_10_ssse3);
        put(p, 18, kr_h264_pred_diag_down_left_8x8l_10_ssse3);
        put(p, 19, kr_h264_pred_diag_down_right_8x8l_10_ssse3);
        put(p, 23, kr_h264_pred_horizontal_up_8x8l_10_ssse3);
    }
    // Slots 2, 8 and 26, the chroma slots and the 16x16 slots have no store here and keep their
    // MMXEXT or SSE2 members.
    if (flags & NX_CPU_FLAG_AVX) {
        put(p, 7, kr_h264_pred_vertical_left_4x4_10_avx);
        put(p, 3, kr_h264_pred_diag_down_left_4x4_10_avx);
        put(p, 4, kr_h264_pred_diag_down_right_4x4_10_avx);
        put(p, 5, kr_h264_pred_vertical_right_4x4_10_avx);
        put(p, 6, kr_h264_pred_horizontal_down_4x4_10_avx);
        put(p, 25, kr_h264_pred_top_dc_8x8l_10_avx);
        put(p, 23, kr_h264_pred_horizontal_up_8x8l_10_avx);
        put(p, 15, kr_h264_pred_vertical_8x8l_10_avx);
        put(p, 16, kr_h264_pred_horizontal_8x8l_10_avx);
        put(p, 17, kr_h264_pred_dc_8x8l_10_avx);
        put(p, 18, kr_h264_pred_diag_down_left_8x8l_10_avx);
        put(p, 19, kr_h264_pred_diag_down_right_8x8l_10_avx);
        put(p, 20, kr_h264_pred_vertical_right_8x8l_10_avx);
    }
}

} // namespace

// The groups have different function types, so the pointer is cast to one common type. That serves
// comparison; it has to be cast back to its own type before a call. Slot 58 maps to {Add16x16, 2}
// and yields intra16x16_add[2].
KRH264PredAnyFunc kr_h264_pred_slot_member(const KRH264PredFuncs &p, int slot)
{
    nx_assert0(slot >= 0 && slot < kH264PredSlotCount);
    const KRH264PredSlot m = kH264PredSlots[slot];
    const auto any = [](auto f) { return reinterpret_cast<KRH264PredAnyFunc>(f); };
    switch (m.group) {
    case KRH264PredGroup::Intra4x4:
        return any(p.intra4x4[m.index]);
    case KRH264PredGroup::Intra8x8:
        return any(p.intra8x8[m.index]);
    case KRH264PredGroup::Chroma:
        return any(p.intra_chroma[m.index]);
    case KRH264PredGroup::Intra16x16:
        return any(p.intra16x16[m.index]);
    case KRH264PredGroup::Add4x4:
        return any(p.intra4x4_add[m.index]);
    case KRH264PredGroup::Add8x8:
        return any(p.intra8x8_add[m.index]);
    case KRH264PredGroup::Add8x8Filtered:
        return any(p.intra8x8_filtered_add[m.index]);
    case KRH264PredGroup::ChromaAdd:
        return any(p.intra_chroma_add[m.index]);
    case KRH264PredGroup::Add16x16:
        return any(p.intra16x16_add[m.index]);
    }
    // Reached only if a group has no case above. As the switch has no default, compilers that warn
    // about unhandled enumerators can point out a newly added group.
    return nullptr;
}

// Bit depths other than 8 and 10 leave the table as it came in.
void kr_h264_pred_setup_x86(KRH264PredFuncs *p, NXCodecID codec_id, int bit_depth,
                            int chroma_format_idc)
{
    const int flags = nx_get_cpu_flags();
    // Format 0 is monochrome and 1 is 4:2:0; 2 and 3 (4:2:2 and 4:4:4) turn the chroma420 stores
    // off.
    const bool chroma420 = chroma_format_idc <= 1;
    if (bit_depth == 8)
        setup_8bit(p, flags, codec_id, chroma420);
    else if (bit_depth == 10)
        setup_10bit(p, flags, chroma420);
}
