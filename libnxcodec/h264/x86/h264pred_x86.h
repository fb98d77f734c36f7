// x86 members of the H.264 intra prediction table, and the map from the
// flat slot numbers (0..58, the table's members in order) to its grouped
// arrays that the set-up and the tests share.
#pragma once

#include <array>
#include <cstdint>

#include "libnxcodec/h264/h264pred.h"

// Gives each member of the prediction table two names, a flat slot number and a group with an
// index, and declares the x86 predictors stored there. kr_h264_pred_slot_map builds the
// flat-to-group map at compile time from the group sizes. The set-up looks slots up in the result,
// kH264PredSlots, to find the array element to store, and kr_h264_pred_slot_member uses the same
// map to read one back. Each enumerator stands for one array of KRH264PredFuncs, and the sizes in
// the map have to match those arrays, since a changed size shifts the slot numbers of every later
// group.
enum class KRH264PredGroup : uint8_t {
    Intra4x4,
    Intra8x8,
    Chroma,
    Intra16x16,
    Add4x4,
    Add8x8,
    Add8x8Filtered,
    ChromaAdd,
    Add16x16,
};

// Where a flat slot lives. Slot 41 is {Intra16x16, 3}: the groups before it hold 15 + 12 + 11 = 38
// members, and 41 - 38 = 3.
struct KRH264PredSlot {
    KRH264PredGroup group;
    // Counts from 0 inside the group. The largest group has 15 members, so 14 is the highest value
    // and a byte is enough.
    uint8_t index;
};

// Has to equal the sum of the group sizes below: 15 + 12 + 11 + 9 + 2 + 2 + 2 + 3 + 3 = 59.
constexpr int kH264PredSlotCount = 59;

// Lays the groups end to end, each taking as many slots as it has members. The groups then start
// at slots 0, 15, 27, 38, 47, 49, 51, 53 and 56.
constexpr std::array<KRH264PredSlot, kH264PredSlotCount> kr_h264_pred_slot_map()
{
    // The order of these rows, not the enum values, fixes the slot numbers. The set-up uses
    // literal numbers, so a new or moved row means changing them too. The asserts in put catch
    // only a slot that lands in a group of another kind, not a shift inside one group.
    constexpr struct {
        KRH264PredGroup group;
        int size;
    } kGroups[] = {
        {KRH264PredGroup::Intra4x4, 15},      {KRH264PredGroup::Intra8x8, 12},
        {KRH264PredGroup::Chroma, 11},        {KRH264PredGroup::Intra16x16, 9},
        {KRH264PredGroup::Add4x4, 2},         {KRH264PredGroup::Add8x8, 2},
        {KRH264PredGroup::Add8x8Filtered, 2}, {KRH264PredGroup::ChromaAdd, 3},
        {KRH264PredGroup::Add16x16, 3},
    };
    // Starts out zeroed. If the sizes added up to less than the slot count, the entries at the end
    // would stay {Intra4x4, 0}, the same as slot 0, and nothing would report it.
    std::array<KRH264PredSlot, kH264PredSlotCount> map{};
    int slot = 0;
    // slot runs on across the groups while i restarts at 0 for each. Sizes adding up to more than
    // the slot count would write past the array, which is a compile error in a constant
    // expression.
    for (const auto &g : kGroups)
        for (int i = 0; i < g.size; i++)
            map[slot++] = {g.group, static_cast<uint8_t>(i)};
    return map;
}

// constexpr makes the compiler build the map, so no start-up order matters to its users, and
// inline gives all source files one shared object.
inline constexpr std::array<KRH264PredSlot, kH264PredSlotCount> kH264PredSlots =
    kr_h264_pred_slot_map();

// The member in a flat slot, as an untyped function pointer for comparison.
using KRH264PredAnyFunc = void (*)();
// slot must lie in 0..58, which is asserted. Comparing the results from before and after the
// set-up shows which slots it replaced.
KRH264PredAnyFunc kr_h264_pred_slot_member(const KRH264PredFuncs &p, int slot);

// The names give mode, block size, bit depth and instruction-set level in that order. The
// signature follows the target array, so a member passed to put with a slot of another array trips
// an assert.
void kr_h264_pred_dc_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_diag_down_left_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_diag_down_right_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_right_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_horizontal_down_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_left_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_horizontal_up_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
// Has no higher level, so for VP7 and VP8 it stays in slot 0 whatever the CPU offers.
void kr_h264_pred_vertical_vp8_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_tm_vp8_4x4_8_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
// Replaces the mmxext member in slot 9 for VP7 and VP8 only.
void kr_h264_pred_tm_vp8_4x4_8_ssse3(uint8_t *dst, const uint8_t *above_right, int stride);
// DC and horizontal-up stop at this level for 10-bit 4x4 blocks; the other 10-bit 4x4 modes
// declared here start at SSE2 and go up to AVX.
void kr_h264_pred_dc_4x4_10_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_horizontal_up_4x4_10_mmxext(uint8_t *dst, const uint8_t *above_right, int stride);
// Down-left and vertical-left go straight from SSE2 to AVX, while down-right, vertical-right and
// horizontal-down have an SSSE3 step between.
void kr_h264_pred_diag_down_left_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_diag_down_left_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_diag_down_right_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_diag_down_right_4x4_10_ssse3(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_diag_down_right_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_right_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_right_4x4_10_ssse3(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_right_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_horizontal_down_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_horizontal_down_4x4_10_ssse3(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_horizontal_down_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_left_4x4_10_sse2(uint8_t *dst, const uint8_t *above_right, int stride);
void kr_h264_pred_vertical_left_4x4_10_avx(uint8_t *dst, const uint8_t *above_right, int stride);
// The 8x8 luma members take two flags in place of the above_right pointer. The flags are adjacent
// ints, so the compiler would not notice them swapped in a call.
void kr_h264_pred_vertical_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_dc_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_dc_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_top_dc_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_top_dc_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_up_8x8l_8_mmxext(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_up_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
// The directional modes from here to vertical_left start at SSE2, so with MMXEXT alone slots 18 to
// 22 keep the caller's entries.
void kr_h264_pred_diag_down_left_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_left_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_right_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_right_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_right_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_right_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_down_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_down_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_left_8x8l_8_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_left_8x8l_8_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
// The 10-bit 8x8 set has no horizontal-down or vertical-left member, so slots 21 and 22 are not
// replaced at that depth.
void kr_h264_pred_horizontal_up_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_up_8x8l_10_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_up_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_top_dc_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_top_dc_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_8x8l_10_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_horizontal_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_dc_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_dc_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_left_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_left_8x8l_10_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_left_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_right_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_right_8x8l_10_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_diag_down_right_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_right_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_right_8x8l_10_ssse3(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
void kr_h264_pred_vertical_right_8x8l_10_avx(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
// Exists at one level only and is the sole store to slot 26, index 11 and thus the last of the 8x8
// group.
void kr_h264_pred_dc_mid_8x8l_10_sse2(uint8_t *dst, int corner_avail, int above_right_avail, int stride);
// From here on the members take just dst and stride. Chroma and 16x16 blocks share this type, so
// only the slot number tells put which of the two arrays to use.
void kr_h264_pred_horizontal_8x8c_8_mmxext(uint8_t *dst, int stride);
void kr_h264_pred_horizontal_8x8c_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_vertical_8x8c_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_dc_8x8c_8_mmxext(uint8_t *dst, int stride);
void kr_h264_pred_top_dc_8x8c_8_mmxext(uint8_t *dst, int stride);
// Shares slot 27 with the H.264 DC member above; the codec decides which of them is stored.
void kr_h264_pred_dc_vp8_8x8c_8_mmxext(uint8_t *dst, int stride);
void kr_h264_pred_plane_8x8c_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_tm_vp8_8x8c_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_plane_8x8c_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_tm_vp8_8x8c_8_ssse3(uint8_t *dst, int stride);
// The 10-bit chroma members have only this level and are all stored under the chroma420 test.
void kr_h264_pred_top_dc_8x8c_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_dc_8x8c_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_horizontal_8x8c_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_vertical_8x8c_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_plane_8x8c_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_vertical_16x16_8_sse(uint8_t *dst, int stride);
void kr_h264_pred_horizontal_16x16_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_dc_16x16_8_sse2(uint8_t *dst, int stride);
// The three plane members are alternatives for slot 41, chosen by codec and not by CPU level; each
// has an SSSE3 twin below.
void kr_h264_pred_plane_16x16_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_plane_rv40_16x16_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_plane_svq3_16x16_8_sse2(uint8_t *dst, int stride);
void kr_h264_pred_horizontal_16x16_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_dc_16x16_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_plane_16x16_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_plane_rv40_16x16_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_plane_svq3_16x16_8_ssse3(uint8_t *dst, int stride);
void kr_h264_pred_tm_vp8_16x16_8_sse2(uint8_t *dst, int stride);
// The only AVX2 member, stored for VP8 alone.
void kr_h264_pred_tm_vp8_16x16_8_avx2(uint8_t *dst, int stride);
// The 10-bit 16x16 set has no plane member, so slot 41 keeps the caller's entry at that depth.
void kr_h264_pred_dc_mid_16x16_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_vertical_16x16_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_horizontal_16x16_10_sse2(uint8_t *dst, int stride);
// left_dc, top_dc and dc_mid (slots 42, 43 and 44) are DC forms for blocks that lack one or both
// edges; setup_8bit leaves these slots alone.
void kr_h264_pred_left_dc_16x16_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_top_dc_16x16_10_sse2(uint8_t *dst, int stride);
void kr_h264_pred_dc_16x16_10_sse2(uint8_t *dst, int stride);
