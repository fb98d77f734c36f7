/*
 * Converts HDR10+ metadata between the in-memory record and a packed bit payload. Parsing checks
 * the bits left before each group of fields and each count before filling an array. Writing goes
 * the other way in stages: counts are vetted, the exact length is computed, fields are packed into
 * a local buffer, and the result is copied out only if all values fitted. The parser,
 * write_payload and payload_bits each spell out the same field order and widths, so a change to
 * the layout has to be made in all three.
 */
#include "libnxutil/hdr_dynamic_metadata.h"

#include <cerrno>
#include <cstring>

#include "libnxutil/bitio.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data_record.h"

namespace {

// The limits come from the record's own arrays, so resizing an array moves its check with it. The
// coded widths do not follow: 2 bits for windows, 4 for percentiles and anchors and 5 for a grid
// side.
constexpr int kMaxWindows = NX_ARRAY_ELEMS(NXDynamicHDRPlus{}.params);
constexpr int kMaxPercentiles =
    NX_ARRAY_ELEMS(NXHDRPlusColorTransformParams{}.distribution_maxrgb);
constexpr int kMaxAnchors = NX_ARRAY_ELEMS(NXHDRPlusColorTransformParams{}.bezier_curve_anchors);
constexpr int kMaxGridSide =
    NX_ARRAY_ELEMS(NXDynamicHDRPlus{}.targeted_system_display_actual_peak_luminance);
constexpr int kMinGridSide = 2;

// Denominators of the coded fractions. The parser stores the raw integer over the scale and the
// writer multiplies by the same scale, so a parsed value is written back unchanged.
constexpr int kLuminanceScale = 100000;
constexpr int kFractionBrightScale = 1000;
constexpr int kKneeScale = 4095;
constexpr int kBezierScale = 1023;
constexpr int kSaturationScale = 8;
constexpr int kGridScale = 15;

// Bits of one window's geometry: four corners of 16, two centre coordinates of 16, an angle of 8,
// three axes of 16 and one option bit, so 64 + 32 + 8 + 48 + 1.
constexpr int kGeometryBits = 153;

// Reads a peak-luminance grid, checking its size against the array it
// goes into before touching it.
int read_grid(NXBitReader *br, uint8_t *rows_out, uint8_t *cols_out,
              NXRational (*grid)[kMaxGridSide])
{
    if (nx_bits_left(br) < 10)
        return NXERROR_INVALIDDATA;
    const unsigned rows = nx_bits_read(br, 5);
    const unsigned cols = nx_bits_read(br, 5);
    // Five bits can hold up to 31 but the array side is 25, so without this test a larger count
    // would write past the grid.
    if (rows < kMinGridSide || rows > kMaxGridSide || cols < kMinGridSide ||
        cols > kMaxGridSide)
        return NXERROR_INVALIDDATA;
    *rows_out = static_cast<uint8_t>(rows);
    *cols_out = static_cast<uint8_t>(cols);
    // The cells take 4 bits each, so a 2 by 2 grid needs 16 bits and a 25 by 25 grid 2500. The new
    // row and column counts are already stored if this fails.
    if (nx_bits_left(br) < static_cast<size_t>(rows) * cols * 4)
        return NXERROR_INVALIDDATA;
    for (unsigned i = 0; i < rows; i++)
        for (unsigned j = 0; j < cols; j++)
            grid[i][j] = NXRational{static_cast<int>(nx_bits_read(br, 4)), kGridScale};
    return 0;
}

// The caller must have checked that enough bits are left. The fraction is not reduced: a raw 12345
// with den 100000 stays 12345/100000.
NXRational read_q(NXBitReader *br, int bits, int den)
{
    return NXRational{static_cast<int>(nx_bits_read(br, bits)), den};
}

// The size matters only when the flag is set, so a record without a grid may hold any row and
// column counts. With the flag set, 2 by 25 passes and 1 by 25 does not.
bool grid_ok(uint8_t flag, uint8_t rows, uint8_t cols)
{
    return flag <= 1 && (!flag || (rows >= kMinGridSide && rows <= kMaxGridSide &&
                                   cols >= kMinGridSide && cols <= kMaxGridSide));
}

// The counts bound the arrays the writer walks; anything beyond them is
// refused before a single field is looked at.
bool counts_ok(const NXDynamicHDRPlus *s)
{
    // The lower bound also protects payload_bits, where num_windows - 1 would become a huge
    // unsigned number for a count of 0.
    if (s->num_windows < 1 || s->num_windows > kMaxWindows)
        return false;
    if (!grid_ok(s->targeted_system_display_actual_peak_luminance_flag,
                 s->num_rows_targeted_system_display_actual_peak_luminance,
                 s->num_cols_targeted_system_display_actual_peak_luminance) ||
        !grid_ok(s->mastering_display_actual_peak_luminance_flag,
                 s->num_rows_mastering_display_actual_peak_luminance,
                 s->num_cols_mastering_display_actual_peak_luminance))
        return false;
    for (int w = 0; w < s->num_windows; w++) {
        const NXHDRPlusColorTransformParams &p = s->params[w];
        // The flags must be 0 or 1 because each is written as a single bit. Windows past
        // num_windows are not examined, as they are not written.
        if (p.num_distribution_maxrgb_percentiles > kMaxPercentiles ||
            p.num_bezier_curve_anchors > kMaxAnchors || p.tone_mapping_flag > 1 ||
            p.color_saturation_mapping_flag > 1)
            return false;
    }
    return true;
}

// Expects a record that passed counts_ok. One window with no grids, percentiles or optional parts
// takes 8 + 2 + 27 + 1, then 72 + 10, then 1, then 1 + 1, which is 123 bits or 16 bytes.
size_t payload_bits(const NXDynamicHDRPlus *s)
{
    size_t bits = 8 + 2 + static_cast<size_t>(kGeometryBits) * (s->num_windows - 1) + 27 + 1;
    if (s->targeted_system_display_actual_peak_luminance_flag)
        bits += 10 + 4 * s->num_rows_targeted_system_display_actual_peak_luminance *
                         s->num_cols_targeted_system_display_actual_peak_luminance;
    for (int w = 0; w < s->num_windows; w++)
        bits += 72 + 24 * s->params[w].num_distribution_maxrgb_percentiles + 10;
    bits += 1;
    if (s->mastering_display_actual_peak_luminance_flag)
        bits += 10 + 4 * s->num_rows_mastering_display_actual_peak_luminance *
                         s->num_cols_mastering_display_actual_peak_luminance;
    for (int w = 0; w < s->num_windows; w++) {
        const NXHDRPlusColorTransformParams &p = s->params[w];
        // One bit for each of the two flags is spent even when the part it announces is absent.
        bits += 1;
        if (p.tone_mapping_flag)
            bits += 28 + 10 * p.num_bezier_curve_anchors;
        bits += 1;
        if (p.color_saturation_mapping_flag)
            bits += 6;
    }
    return bits;
}

// Writes fields, refusing any value that does not fit its width or a
// rational without a denominator.
struct FieldWriter {
    NXBitWriter bw;
    bool bad_value = false;

    void put(int bits, int64_t v)
    {
        // The range ends below 2 to the power of bits, so 4 bits take 15 but not 16. A refused
        // value writes nothing and shifts the fields after it, which is why the payload must be
        // dropped once bad_value is set; the flag is never cleared.
        if (v < 0 || v >= (int64_t{1} << bits)) {
            bad_value = true;
            return;
        }
        nx_bits_write(&bw, bits, static_cast<uint32_t>(v));
    }

    // Fields the caller never set are 0/0 in a zeroed record and write as
    // 0; any other rational without a denominator has no value to write.
    void put_q(int bits, NXRational q, int scale)
    {
        if (!q.den) {
            if (q.num)
                bad_value = true;
            else
                put(bits, 0);
            return;
        }
        // The product is taken in 64 bits because a large numerator times 100000 would overflow an
        // int. Division drops the remainder: 1/2 at scale 15 gives 7.
        put(bits, static_cast<int64_t>(q.num) * scale / q.den);
    }

    // Rows lie kMaxGridSide cells apart in memory however few columns are used, hence the typed
    // row pointer. The counts must already be within the array.
    void put_grid(int rows, int cols, const NXRational (*grid)[kMaxGridSide])
    {
        put(5, rows);
        put(5, cols);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++)
                put_q(4, grid[i][j], kGridScale);
    }
};

void write_payload(FieldWriter *fw, const NXDynamicHDRPlus *s)
{
    // The version written is the constant 1; application_version in the record is not consulted.
    fw->put(8, 1);
    fw->put(2, s->num_windows);
    // Starts at 1 because window 0 has no coded geometry, matching the num_windows - 1 in
    // payload_bits.
    for (int w = 1; w < s->num_windows; w++) {
        const NXHDRPlusColorTransformParams &p = s->params[w];
        fw->put_q(16, p.window_upper_left_corner_x, 1);
        fw->put_q(16, p.window_upper_left_corner_y, 1);
        fw->put_q(16, p.window_lower_right_corner_x, 1);
        fw->put_q(16, p.window_lower_right_corner_y, 1);
        fw->put(16, p.center_of_ellipse_x);
        fw->put(16, p.center_of_ellipse_y);
        fw->put(8, p.rotation_angle);
        fw->put(16, p.semimajor_axis_internal_ellipse);
        fw->put(16, p.semimajor_axis_external_ellipse);
        fw->put(16, p.semiminor_axis_external_ellipse);
        fw->put(1, p.overlap_process_option);
    }
    // With a scale of 1 only whole units survive: 1001/2 is written as 500.
    fw->put_q(27, s->targeted_system_display_maximum_luminance, 1);
    fw->put(1, s->targeted_system_display_actual_peak_luminance_flag);
    if (s->targeted_system_display_actual_peak_luminance_flag)
        fw->put_grid(s->num_rows_targeted_system_display_actual_peak_luminance,
                     s->num_cols_targeted_system_display_actual_peak_luminance,
                     s->targeted_system_display_actual_peak_luminance);
    for (int w = 0; w < s->num_windows; w++) {
        const NXHDRPlusColorTransformParams &p = s->params[w];
        for (const NXRational &m : p.maxscl)
            fw->put_q(17, m, kLuminanceScale);
        fw->put_q(17, p.average_maxrgb, kLuminanceScale);
        fw->put(4, p.num_distribution_maxrgb_percentiles);
        for (int i = 0; i < p.num_distribution_maxrgb_percentiles; i++) {
            // The byte can hold up to 255 but the field has 7 bits, so a percentage of 128 or more
            // makes the whole record refused.
            fw->put(7, p.distribution_maxrgb[i].percentage);
            fw->put_q(17, p.distribution_maxrgb[i].percentile, kLuminanceScale);
        }
        fw->put_q(10, p.fraction_bright_pixels, kFractionBrightScale);
    }
    fw->put(1, s->mastering_display_actual_peak_luminance_flag);
    if (s->mastering_display_actual_peak_luminance_flag)
        fw->put_grid(s->num_rows_mastering_display_actual_peak_luminance,
                     s->num_cols_mastering_display_actual_peak_luminance,
                     s->mastering_display_actual_peak_luminance);
    // The windows are walked a second time because the mastering display grid lies between their
    // statistics and their tone mapping in the payload.
    for (int w = 0; w < s->num_windows; w++) {
        const NXHDRPlusColorTransformParams &p = s->params[w];
        fw->put(1, p.tone_mapping_flag);
        if (p.tone_mapping_flag) {
            fw->put_q(12, p.knee_point_x, kKneeScale);
            fw->put_q(12, p.knee_point_y, kKneeScale);
            fw->put(4, p.num_bezier_curve_anchors);
            for (int i = 0; i < p.num_bezier_curve_anchors; i++)
                fw->put_q(10, p.bezier_curve_anchors[i], kBezierScale);
        }
        // Written whether or not tone mapping is on, as it is read.
        fw->put(1, p.color_saturation_mapping_flag);
        if (p.color_saturation_mapping_flag)
            fw->put_q(6, p.color_saturation_weight, kSaturationScale);
    }
}

}  // namespace

// The record's grids and curves are embedded arrays, not pointers, so one block holds all of it.
NXDynamicHDRPlus *nx_dynamic_hdr_plus_alloc(size_t *size)
{
    return nx_side_data_record_alloc<NXDynamicHDRPlus>(size);
}

NXDynamicHDRPlus *nx_dynamic_hdr_plus_create_side_data(NXFrame *frame)
{
    return nx_side_data_record_attach<NXDynamicHDRPlus>(frame, NX_FRAME_DATA_DYNAMIC_HDR_PLUS);
}

// Fields are stored as they are read, so a failure leaves s partly updated. Parts the payload does
// not carry, such as the geometry of window 0, the country code and grids whose flag is 0, keep
// their earlier contents; start from a zeroed record to avoid stale values.
int nx_dynamic_hdr_plus_from_t35(NXDynamicHDRPlus *s, const uint8_t *data, size_t size)
{
    if (!s)
        return NXERROR(ENOMEM);
    // Null data with size 0 passes this test and then fails the first length check as invalid
    // data.
    if (size > NX_HDR_PLUS_MAX_PAYLOAD_SIZE || (!data && size))
        return NXERROR(EINVAL);

    NXBitReader br;
    nx_bits_reader_init(&br, data, size);

    if (nx_bits_left(&br) < 10)
        return NXERROR_INVALIDDATA;
    s->application_version = static_cast<uint8_t>(nx_bits_read(&br, 8));
    const unsigned num_windows = nx_bits_read(&br, 2);
    // Two bits give 0 to 3, so with three array entries it is the 0 that gets refused here.
    if (num_windows < 1 || num_windows > kMaxWindows)
        return NXERROR_INVALIDDATA;
    s->num_windows = static_cast<uint8_t>(num_windows);

    // One check covers the geometry of all the extra windows, 306 bits for three of them, so the
    // loop can read without testing.
    if (nx_bits_left(&br) < static_cast<size_t>(kGeometryBits) * (num_windows - 1))
        return NXERROR_INVALIDDATA;
    for (unsigned w = 1; w < num_windows; w++) {
        NXHDRPlusColorTransformParams &p = s->params[w];
        p.window_upper_left_corner_x = read_q(&br, 16, 1);
        p.window_upper_left_corner_y = read_q(&br, 16, 1);
        p.window_lower_right_corner_x = read_q(&br, 16, 1);
        p.window_lower_right_corner_y = read_q(&br, 16, 1);
        p.center_of_ellipse_x = static_cast<uint16_t>(nx_bits_read(&br, 16));
        p.center_of_ellipse_y = static_cast<uint16_t>(nx_bits_read(&br, 16));
        p.rotation_angle = static_cast<uint8_t>(nx_bits_read(&br, 8));
        p.semimajor_axis_internal_ellipse = static_cast<uint16_t>(nx_bits_read(&br, 16));
        p.semimajor_axis_external_ellipse = static_cast<uint16_t>(nx_bits_read(&br, 16));
        p.semiminor_axis_external_ellipse = static_cast<uint16_t>(nx_bits_read(&br, 16));
        p.overlap_process_option = static_cast<NXHDRPlusOverlapProcessOption>(nx_bits_read(&br, 1));
    }

    // Covers the 27-bit luminance and the 1-bit flag after it.
    if (nx_bits_left(&br) < 28)
        return NXERROR_INVALIDDATA;
    s->targeted_system_display_maximum_luminance = read_q(&br, 27, 1);
    s->targeted_system_display_actual_peak_luminance_flag =
        static_cast<uint8_t>(nx_bits_read(&br, 1));
    if (s->targeted_system_display_actual_peak_luminance_flag) {
        const int ret = read_grid(&br, &s->num_rows_targeted_system_display_actual_peak_luminance,
                                  &s->num_cols_targeted_system_display_actual_peak_luminance,
                                  s->targeted_system_display_actual_peak_luminance);
        if (ret < 0)
            return ret;
    }

    for (unsigned w = 0; w < num_windows; w++) {
        NXHDRPlusColorTransformParams &p = s->params[w];
        // The fixed start of a window's statistics: three maxscl values and the average at 17 bits
        // each, plus a 4-bit count.
        if (nx_bits_left(&br) < 72)
            return NXERROR_INVALIDDATA;
        for (NXRational &m : p.maxscl)
            m = read_q(&br, 17, kLuminanceScale);
        p.average_maxrgb = read_q(&br, 17, kLuminanceScale);
        const unsigned percentiles = nx_bits_read(&br, 4);
        if (percentiles > kMaxPercentiles)
            return NXERROR_INVALIDDATA;
        p.num_distribution_maxrgb_percentiles = static_cast<uint8_t>(percentiles);
        // Each entry is a 7-bit percentage and a 17-bit value. The length can be checked only now
        // that the count is known.
        if (nx_bits_left(&br) < 24 * static_cast<size_t>(percentiles))
            return NXERROR_INVALIDDATA;
        for (unsigned i = 0; i < percentiles; i++) {
            p.distribution_maxrgb[i].percentage = static_cast<uint8_t>(nx_bits_read(&br, 7));
            p.distribution_maxrgb[i].percentile = read_q(&br, 17, kLuminanceScale);
        }
        if (nx_bits_left(&br) < 10)
            return NXERROR_INVALIDDATA;
        p.fraction_bright_pixels = read_q(&br, 10, kFractionBrightScale);
    }

    if (nx_bits_left(&br) < 1)
        return NXERROR_INVALIDDATA;
    s->mastering_display_actual_peak_luminance_flag = static_cast<uint8_t>(nx_bits_read(&br, 1));
    if (s->mastering_display_actual_peak_luminance_flag) {
        const int ret = read_grid(&br, &s->num_rows_mastering_display_actual_peak_luminance,
                                  &s->num_cols_mastering_display_actual_peak_luminance,
                                  s->mastering_display_actual_peak_luminance);
        if (ret < 0)
            return ret;
    }

    for (unsigned w = 0; w < num_windows; w++) {
        NXHDRPlusColorTransformParams &p = s->params[w];
        if (nx_bits_left(&br) < 1)
            return NXERROR_INVALIDDATA;
        p.tone_mapping_flag = static_cast<uint8_t>(nx_bits_read(&br, 1));
        if (p.tone_mapping_flag) {
            // Two knee coordinates of 12 bits and the 4-bit anchor count.
            if (nx_bits_left(&br) < 28)
                return NXERROR_INVALIDDATA;
            p.knee_point_x = read_q(&br, 12, kKneeScale);
            p.knee_point_y = read_q(&br, 12, kKneeScale);
            const unsigned anchors = nx_bits_read(&br, 4);
            if (anchors > kMaxAnchors)
                return NXERROR_INVALIDDATA;
            p.num_bezier_curve_anchors = static_cast<uint8_t>(anchors);
            if (nx_bits_left(&br) < 10 * static_cast<size_t>(anchors))
                return NXERROR_INVALIDDATA;
            for (unsigned i = 0; i < anchors; i++)
                p.bezier_curve_anchors[i] = read_q(&br, 10, kBezierScale);
        }
        // The saturation flag follows even without tone mapping, so this check stands outside the
        // block above.
        if (nx_bits_left(&br) < 1)
            return NXERROR_INVALIDDATA;
        p.color_saturation_mapping_flag = static_cast<uint8_t>(nx_bits_read(&br, 1));
        if (p.color_saturation_mapping_flag) {
            if (nx_bits_left(&br) < 6)
                return NXERROR_INVALIDDATA;
            p.color_saturation_weight = read_q(&br, 6, kSaturationScale);
        }
    }
    // Bits left over after the last window are not looked at, so byte padding or trailing data
    // does not cause an error.
    return 0;
}

int nx_dynamic_hdr_plus_to_t35(const NXDynamicHDRPlus *s, uint8_t **data, size_t *size)
{
    // size may be null only when a buffer is to be allocated, that is when data is given and *data
    // is null; a size query or a caller's buffer needs it.
    if (!s || (!size && (!data || *data)))
        return NXERROR(EINVAL);
    // Must come before payload_bits and write_payload, which trust the counts as loop bounds.
    if (!counts_ok(s))
        return NXERROR(EINVAL);

    // Rounds up to whole bytes: 123 bits need 16. The largest record takes 7249 bits, which gives
    // 907 bytes, so a longer result means the limits and the size macro disagree.
    const size_t needed = (payload_bits(s) + 7) / 8;
    if (needed > NX_HDR_PLUS_MAX_PAYLOAD_SIZE)
        return NXERROR_BUG;
    // A size query stops before the values are examined, so a record can get a size here and still
    // be refused when it is written.
    if (!data) {
        *size = needed;
        return 0;
    }
    if (*data && *size < needed)
        return NXERROR_BUFFER_TOO_SMALL;

    // Written aside first so that a refused value leaves the caller's
    // buffer untouched.
    uint8_t payload[NX_HDR_PLUS_MAX_PAYLOAD_SIZE];
    FieldWriter fw;
    // The writer is limited to needed, not to the whole array, so an overflow below shows that
    // payload_bits and write_payload no longer agree.
    nx_bits_writer_init(&fw.bw, payload, needed);
    write_payload(&fw, s);
    if (fw.bad_value)
        return NXERROR(EINVAL);
    if (fw.bw.overflow) {
        nx_log(nullptr, NX_LOG_ERROR, "Internal error, put_bits buffer too small\n");
        return NXERROR_BUG;
    }

    uint8_t *out = *data;
    if (!out) {
        // Allocated only after the values are accepted, so the error returns above have nothing to
        // free. The buffer passes to the caller through *data.
        out = static_cast<uint8_t *>(nx_malloc(needed));
        if (!out)
            return NXERROR(ENOMEM);
    }
    memcpy(out, payload, needed);
    *data = out;
    // A caller's larger buffer also gets its size replaced by the number of bytes used.
    if (size)
        *size = needed;
    return 0;
}
