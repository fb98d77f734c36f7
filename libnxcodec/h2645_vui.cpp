// Common VUI fields of H.264 and HEVC (Annex E of both).
#include "libnxcodec/h2645_vui.h"

#include "libnxutil/log.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"

namespace {

// Table E-1; index 0 (unspecified) is 0/1.
constexpr NXRational pixel_aspect[17] = {
    {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

// This aspect_ratio_idc value means that an explicit 16-bit width and height follow in the
// bitstream, so it is no index into the table.
constexpr int kExtendedSar = 255;
// Code point 2 means unspecified for primaries, transfer and matrix alike, so one constant serves
// all three fields.
constexpr int kUnspecified = 2;

} // namespace

void kr_h2645_decode_common_vui(KRBitReader *gb, KRH2645VUI *vui, void *logctx)
{
    nx_log(logctx, NX_LOG_DEBUG, "Decoding VUI\n");

    vui->aspect_ratio_info_present_flag = (int)kr_br_read1(gb);
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = (int)kr_br_read(gb, 8);
        // Indices 0..16 select a table entry, so 14 gives 4:3. Values 17..254 reach the warning
        // below.
        if (vui->aspect_ratio_idc < (int)(sizeof(pixel_aspect) / sizeof(pixel_aspect[0]))) {
            vui->sar = pixel_aspect[vui->aspect_ratio_idc];
        } else if (vui->aspect_ratio_idc == kExtendedSar) {
            vui->sar.num = (int)kr_br_read(gb, 16);
            vui->sar.den = (int)kr_br_read(gb, 16);
        } else {
            // sar keeps the value it came in with. Parsing can go on, because no ratio bits follow
            // such an index.
            nx_log(logctx, NX_LOG_WARNING, "Unknown SAR index: %u.\n",
                   (unsigned)vui->aspect_ratio_idc);
        }
    } else {
        vui->sar = NXRational{0, 1};
    }

    vui->overscan_info_present_flag = (int)kr_br_read1(gb);
    // When a presence flag is zero, the fields behind it are not written and keep what the caller
    // had in vui.
    if (vui->overscan_info_present_flag)
        vui->overscan_appropriate_flag = (int)kr_br_read1(gb);

    vui->video_signal_type_present_flag = (int)kr_br_read1(gb);
    if (vui->video_signal_type_present_flag) {
        vui->video_format = (int)kr_br_read(gb, 3);
        vui->video_full_range_flag = (int)kr_br_read1(gb);
        vui->colour_description_present_flag = (int)kr_br_read1(gb);
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = (int)kr_br_read(gb, 8);
            vui->transfer_characteristics = (int)kr_br_read(gb, 8);
            vui->matrix_coeffs = (int)kr_br_read(gb, 8);

            // Reserved code points read as unspecified.
            if (vui->colour_primaries == 0 || vui->colour_primaries == 3 ||
                !nx_color_primaries_name(vui->colour_primaries))
                vui->colour_primaries = kUnspecified;
            if (vui->transfer_characteristics == 0 || vui->transfer_characteristics == 3 ||
                !nx_color_transfer_name(vui->transfer_characteristics))
                vui->transfer_characteristics = kUnspecified;
            // Unlike the two fields above, 0 is not replaced here: it is the identity matrix, used
            // for RGB.
            if (vui->matrix_coeffs == 3 || !nx_color_space_name(vui->matrix_coeffs))
                vui->matrix_coeffs = kUnspecified;
        }
    }

    vui->chroma_loc_info_present_flag = (int)kr_br_read1(gb);
    if (vui->chroma_loc_info_present_flag) {
        // Both fields must be read to keep the bit position right, though chroma_location follows
        // the top field alone.
        vui->chroma_sample_loc_type_top_field = (int)kr_br_read_ue31(gb);
        vui->chroma_sample_loc_type_bottom_field = (int)kr_br_read_ue31(gb);
        // Coded types 0..5 are stored one higher, so 0 becomes 1 and 5 becomes 6.
        if (vui->chroma_sample_loc_type_top_field <= 5)
            vui->chroma_location = vui->chroma_sample_loc_type_top_field + 1;
        else
            vui->chroma_location = NXCHROMA_LOC_UNSPECIFIED;
    } else {
        vui->chroma_location = NXCHROMA_LOC_LEFT;
    }
}
