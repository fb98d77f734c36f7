/*
 * Sends dynamic HDR records through the T.35 payload writer and reader, and checks sizes, limits
 * and error codes. Helpers build the records, from a bare single window to one with every group
 * filled; to_bytes() writes them and expect_same() compares what the reader returns. RawPayload
 * instead assembles bits by hand, for input the writer would not produce. Records and payloads
 * come from the library's allocator and are owned by smart pointers that call nx_free, except for
 * the record that belongs to a frame.
 */
#include "libnxutil/hdr_dynamic_metadata.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxutil/bitio.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace {

// Library memory has to go back through nx_free, not delete. unique_ptr skips the deleter for a
// null pointer, so a failed allocation or write needs no special case.
struct Freer {
    void operator()(void *p) const { nx_free(p); }
};
using RecordPtr = std::unique_ptr<NXDynamicHDRPlus, Freer>;
using BytesPtr = std::unique_ptr<uint8_t, Freer>;

RecordPtr new_record()
{
    size_t size = 0;
    RecordPtr r(nx_dynamic_hdr_plus_alloc(&size));
    // EXPECT is used because gtest's ASSERT macros work only in functions that return void.
    EXPECT_EQ(size, sizeof(NXDynamicHDRPlus));
    return r;
}

// One window is the smallest count the writer accepts. The other fields stay as allocated, and the
// writer takes them as they are.
RecordPtr minimal_record()
{
    RecordPtr r = new_record();
    r->num_windows = 1;
    return r;
}

// Every group of the payload in use, with values that are exact in their
// scales so that they come back unchanged.
RecordPtr rich_record(int windows, int grid_side, int percentiles, int anchors)
{
    RecordPtr r = new_record();
    r->application_version = 1;
    r->num_windows = static_cast<uint8_t>(windows);
    for (int w = 0; w < windows; w++) {
        NXHDRPlusColorTransformParams &p = r->params[w];
        // The payload carries geometry only for windows after the first. Values set here for
        // window 0 would be lost on the way and make the comparison fail.
        if (w > 0) {
            p.window_upper_left_corner_x = {10 * w, 1};
            p.window_upper_left_corner_y = {20 * w, 1};
            p.window_lower_right_corner_x = {1900 + w, 1};
            p.window_lower_right_corner_y = {1000 + w, 1};
            p.center_of_ellipse_x = static_cast<uint16_t>(960 + w);
            p.center_of_ellipse_y = static_cast<uint16_t>(540 + w);
            p.rotation_angle = static_cast<uint8_t>(45 + w);
            p.semimajor_axis_internal_ellipse = 100;
            p.semimajor_axis_external_ellipse = 200;
            p.semiminor_axis_external_ellipse = 150;
            p.overlap_process_option = NX_HDR_PLUS_OVERLAP_PROCESS_LAYERING;
        }
        // Adding w and a step per component makes the values differ, so mixed-up windows or
        // components show as a mismatch: component 2 of window 1 is 52001/100000.
        for (int c = 0; c < 3; c++)
            p.maxscl[c] = {50000 + 1000 * c + w, 100000};
        p.average_maxrgb = {12345, 100000};
        p.num_distribution_maxrgb_percentiles = static_cast<uint8_t>(percentiles);
        // At the maximum of 15 entries the last has percentage 85 and numerator 98000 + w, still
        // within the scale of 100000.
        for (int i = 0; i < percentiles; i++)
            p.distribution_maxrgb[i] = {static_cast<uint8_t>(i * 6 + 1), {i * 7000 + w, 100000}};
        p.fraction_bright_pixels = {999, 1000};
        p.tone_mapping_flag = 1;
        p.knee_point_x = {4000 - w, 4095};
        p.knee_point_y = {17, 4095};
        p.num_bezier_curve_anchors = static_cast<uint8_t>(anchors);
        // The last of 15 anchors is 840 + w, below the scale's 1023.
        for (int i = 0; i < anchors; i++)
            p.bezier_curve_anchors[i] = {i * 60 + w, 1023};
        p.color_saturation_mapping_flag = 1;
        // 63 is the largest number the six-bit weight can hold, so window 0 tests the upper end.
        p.color_saturation_weight = {63 - w, 8};
    }
    // 2^27 - 1, the largest value of the 27-bit field.
    r->targeted_system_display_maximum_luminance = {134217727, 1};
    if (grid_side) {
        r->targeted_system_display_actual_peak_luminance_flag = 1;
        r->num_rows_targeted_system_display_actual_peak_luminance = static_cast<uint8_t>(grid_side);
        r->num_cols_targeted_system_display_actual_peak_luminance = static_cast<uint8_t>(grid_side);
        r->mastering_display_actual_peak_luminance_flag = 1;
        r->num_rows_mastering_display_actual_peak_luminance = static_cast<uint8_t>(grid_side);
        // One column fewer makes this grid non-square, so swapped rows and columns are noticed: a
        // side of 5 gives 5 x 4. A side of 2 stays 2 x 2, because a single column is refused.
        r->num_cols_mastering_display_actual_peak_luminance =
            static_cast<uint8_t>(grid_side > 2 ? grid_side - 1 : grid_side);
        // Fills the whole square in both arrays, including the mastering column left out of the
        // count above. The test of the largest record raises that count to 25 and then finds real
        // values there.
        for (int i = 0; i < grid_side; i++)
            for (int j = 0; j < grid_side; j++) {
                r->targeted_system_display_actual_peak_luminance[i][j] = {(i + j) % 16, 15};
                r->mastering_display_actual_peak_luminance[i][j] = {(i * j) % 16, 15};
            }
    }
    return r;
}

// A null data pointer asks the writer to allocate, and the result is copied into a vector so that
// the allocation can be freed here. On failure the caller gets an empty vector along with the
// recorded test failure.
std::vector<uint8_t> to_bytes(const NXDynamicHDRPlus *r)
{
    uint8_t *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(nx_dynamic_hdr_plus_to_t35(r, &data, &size), 0);
    BytesPtr owned(data);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

// Compares the parts, not the ratio: 1/2 and 2/4 count as different. Records for a round trip must
// therefore already use the denominators that the reader sets, such as 100000 for maxscl.
bool same_q(NXRational a, NXRational b) { return a.num == b.num && a.den == b.den; }

// Counts and flags are checked with ASSERT before they bound a loop or choose a branch, so the two
// records are never walked with different shapes. A failed ASSERT leaves only this function, and
// the calling test goes on.
void expect_same(const NXDynamicHDRPlus &a, const NXDynamicHDRPlus &b)
{
    ASSERT_EQ(a.num_windows, b.num_windows);
    EXPECT_EQ(a.application_version, b.application_version);
    for (int w = 0; w < a.num_windows; w++) {
        const NXHDRPlusColorTransformParams &p = a.params[w], &q = b.params[w];
        SCOPED_TRACE(w);
        EXPECT_TRUE(same_q(p.window_upper_left_corner_x, q.window_upper_left_corner_x));
        EXPECT_TRUE(same_q(p.window_upper_left_corner_y, q.window_upper_left_corner_y));
        EXPECT_TRUE(same_q(p.window_lower_right_corner_x, q.window_lower_right_corner_x));
        EXPECT_TRUE(same_q(p.window_lower_right_corner_y, q.window_lower_right_corner_y));
        EXPECT_EQ(p.center_of_ellipse_x, q.center_of_ellipse_x);
        EXPECT_EQ(p.center_of_ellipse_y, q.center_of_ellipse_y);
        EXPECT_EQ(p.rotation_angle, q.rotation_angle);
        EXPECT_EQ(p.semimajor_axis_internal_ellipse, q.semimajor_axis_internal_ellipse);
        EXPECT_EQ(p.semimajor_axis_external_ellipse, q.semimajor_axis_external_ellipse);
        EXPECT_EQ(p.semiminor_axis_external_ellipse, q.semiminor_axis_external_ellipse);
        EXPECT_EQ(p.overlap_process_option, q.overlap_process_option);
        for (int c = 0; c < 3; c++)
            EXPECT_TRUE(same_q(p.maxscl[c], q.maxscl[c]));
        EXPECT_TRUE(same_q(p.average_maxrgb, q.average_maxrgb));
        ASSERT_EQ(p.num_distribution_maxrgb_percentiles, q.num_distribution_maxrgb_percentiles);
        for (int i = 0; i < p.num_distribution_maxrgb_percentiles; i++) {
            EXPECT_EQ(p.distribution_maxrgb[i].percentage, q.distribution_maxrgb[i].percentage);
            EXPECT_TRUE(same_q(p.distribution_maxrgb[i].percentile,
                               q.distribution_maxrgb[i].percentile));
        }
        EXPECT_TRUE(same_q(p.fraction_bright_pixels, q.fraction_bright_pixels));
        ASSERT_EQ(p.tone_mapping_flag, q.tone_mapping_flag);
        // The knee point and anchors are in the payload only when the flag is set. Without it the
        // reader has nothing to restore, so they are not compared.
        if (p.tone_mapping_flag) {
            EXPECT_TRUE(same_q(p.knee_point_x, q.knee_point_x));
            EXPECT_TRUE(same_q(p.knee_point_y, q.knee_point_y));
            ASSERT_EQ(p.num_bezier_curve_anchors, q.num_bezier_curve_anchors);
            for (int i = 0; i < p.num_bezier_curve_anchors; i++)
                EXPECT_TRUE(same_q(p.bezier_curve_anchors[i], q.bezier_curve_anchors[i]));
        }
        ASSERT_EQ(p.color_saturation_mapping_flag, q.color_saturation_mapping_flag);
        if (p.color_saturation_mapping_flag) {
            EXPECT_TRUE(same_q(p.color_saturation_weight, q.color_saturation_weight));
        }
    }
    EXPECT_TRUE(same_q(a.targeted_system_display_maximum_luminance,
                       b.targeted_system_display_maximum_luminance));
    ASSERT_EQ(a.targeted_system_display_actual_peak_luminance_flag,
              b.targeted_system_display_actual_peak_luminance_flag);
    ASSERT_EQ(a.mastering_display_actual_peak_luminance_flag,
              b.mastering_display_actual_peak_luminance_flag);
    // Rows and columns are coded only behind their flag, and only the cells within them are
    // compared; the rest of the array is not part of the payload.
    if (a.targeted_system_display_actual_peak_luminance_flag) {
        const int rows = a.num_rows_targeted_system_display_actual_peak_luminance;
        const int cols = a.num_cols_targeted_system_display_actual_peak_luminance;
        ASSERT_EQ(rows, b.num_rows_targeted_system_display_actual_peak_luminance);
        ASSERT_EQ(cols, b.num_cols_targeted_system_display_actual_peak_luminance);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++)
                EXPECT_TRUE(same_q(a.targeted_system_display_actual_peak_luminance[i][j],
                                   b.targeted_system_display_actual_peak_luminance[i][j]));
    }
    if (a.mastering_display_actual_peak_luminance_flag) {
        const int rows = a.num_rows_mastering_display_actual_peak_luminance;
        const int cols = a.num_cols_mastering_display_actual_peak_luminance;
        ASSERT_EQ(rows, b.num_rows_mastering_display_actual_peak_luminance);
        ASSERT_EQ(cols, b.num_cols_mastering_display_actual_peak_luminance);
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < cols; j++)
                EXPECT_TRUE(same_q(a.mastering_display_actual_peak_luminance[i][j],
                                   b.mastering_display_actual_peak_luminance[i][j]));
    }
}

TEST(HdrDynamicMetadataTest, MinimalPayloadIs16Bytes)
{
    RecordPtr r = minimal_record();
    size_t size = 0;
    ASSERT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), nullptr, &size), 0);
    // The fixed fields take 38 bits up to the first grid flag, the window's light levels 82, and
    // the second grid flag, tone mapping flag and saturation flag one each. 123 bits round up to
    // 16 bytes.
    EXPECT_EQ(size, 16u); // 123 bits

    const std::vector<uint8_t> bytes = to_bytes(r.get());
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 0x01); // the writer's application version
    // The two-bit window count follows the version byte, highest bit first, so 01 lands at the top
    // of this byte.
    EXPECT_EQ(bytes[1], 0x40); // one window
}

TEST(HdrDynamicMetadataTest, MinimalPayloadReadsBack)
{
    RecordPtr src = minimal_record();
    src->params[0].maxscl[1] = {70000, 100000};
    src->params[0].fraction_bright_pixels = {250, 1000};
    src->targeted_system_display_maximum_luminance = {1000, 1};
    const std::vector<uint8_t> bytes = to_bytes(src.get());

    RecordPtr dst = new_record();
    // Marker values that no default would match: finding them again after the read proves that the
    // reader left the geometry of window 0 alone.
    dst->params[0].center_of_ellipse_x = 77; // window 0 has no coded geometry
    dst->params[0].window_lower_right_corner_x = {5, 7};
    ASSERT_EQ(nx_dynamic_hdr_plus_from_t35(dst.get(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(dst->num_windows, 1);
    EXPECT_EQ(dst->application_version, 1);
    // This component was never set in the source, yet the reader still gives it the fixed scale as
    // denominator.
    EXPECT_EQ(dst->params[0].maxscl[0].den, 100000);
    EXPECT_EQ(dst->params[0].maxscl[1].num, 70000);
    EXPECT_EQ(dst->params[0].fraction_bright_pixels.num, 250);
    EXPECT_EQ(dst->params[0].fraction_bright_pixels.den, 1000);
    EXPECT_EQ(dst->targeted_system_display_maximum_luminance.num, 1000);
    EXPECT_EQ(dst->params[0].center_of_ellipse_x, 77);
    EXPECT_TRUE(same_q(dst->params[0].window_lower_right_corner_x, {5, 7}));
}

TEST(HdrDynamicMetadataTest, RecordToT35AndBackRoundTrips)
{
    struct Case {
        int windows, grid, percentiles, anchors;
    };
    // From no optional groups up to the limits of 3 windows, 25 rows and 15 entries. The trace
    // number joins windows and grid side, so 3025 is the last case.
    for (const Case &c : {Case{1, 0, 0, 0}, Case{2, 2, 3, 1}, Case{3, 5, 9, 15},
                          Case{3, 25, 15, 15}}) {
        SCOPED_TRACE(c.windows * 1000 + c.grid);
        RecordPtr src = rich_record(c.windows, c.grid, c.percentiles, c.anchors);
        const std::vector<uint8_t> bytes = to_bytes(src.get());
        RecordPtr dst = new_record();
        ASSERT_EQ(nx_dynamic_hdr_plus_from_t35(dst.get(), bytes.data(), bytes.size()), 0);
        expect_same(*src, *dst);
        // And the record read back writes the same bytes.
        EXPECT_EQ(to_bytes(dst.get()), bytes);
    }
}

TEST(HdrDynamicMetadataTest, LargestRecordGives907Bytes)
{
    RecordPtr r = rich_record(3, 25, 15, 15);
    // rich_record makes this grid 25 x 24; the extra column brings the record to its maximum. That
    // is 7249 bits, which round up to 907 bytes, the same number the reader uses as its size
    // limit.
    r->num_cols_mastering_display_actual_peak_luminance = 25;
    size_t size = 0;
    ASSERT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), nullptr, &size), 0);
    EXPECT_EQ(size, 907u);
}

TEST(HdrDynamicMetadataTest, SaturationWithoutToneMappingRoundTrips)
{
    RecordPtr src = minimal_record();
    src->params[0].tone_mapping_flag = 0;
    src->params[0].color_saturation_mapping_flag = 1;
    src->params[0].color_saturation_weight = {21, 8};
    const std::vector<uint8_t> bytes = to_bytes(src.get());
    // The six-bit weight comes on top of the minimal 123 bits and just crosses into another byte.
    EXPECT_EQ(bytes.size(), 17u); // 129 bits

    RecordPtr dst = new_record();
    ASSERT_EQ(nx_dynamic_hdr_plus_from_t35(dst.get(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(dst->params[0].tone_mapping_flag, 0);
    EXPECT_EQ(dst->params[0].color_saturation_mapping_flag, 1);
    EXPECT_TRUE(same_q(dst->params[0].color_saturation_weight, {21, 8}));
}

TEST(HdrDynamicMetadataTest, WriterRoundsTowardZero)
{
    RecordPtr src = minimal_record();
    src->params[0].average_maxrgb = {1, 3}; // 33333.33 of 100000
    // 666.67 on the scale of 1000. This is the value that tells the rounding modes apart, as
    // rounding to nearest would give 667, while 1/3 gives 33333 either way.
    src->params[0].fraction_bright_pixels = {2, 3};
    const std::vector<uint8_t> bytes = to_bytes(src.get());
    RecordPtr dst = new_record();
    ASSERT_EQ(nx_dynamic_hdr_plus_from_t35(dst.get(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(dst->params[0].average_maxrgb.num, 33333);
    EXPECT_EQ(dst->params[0].fraction_bright_pixels.num, 666);
}

// Builds payloads the writer would refuse to produce.
struct RawPayload {
    // Larger than the biggest payload the reader takes. The writer keeps its position in this
    // array, so an object must be passed by reference, as a copy's writer would still point into
    // the original.
    uint8_t buf[1024] = {};
    NXBitWriter bw;
    RawPayload() { nx_bits_writer_init(&bw, buf, sizeof(buf)); }
    // Appends the low n bits of v and returns the object, so a payload reads as a chain of fields
    // in coding order.
    RawPayload &put(int n, uint32_t v)
    {
        nx_bits_write(&bw, n, v);
        return *this;
    }
    size_t size() const { return nx_bits_written_bytes(&bw); }
};

// Uses a new record for each payload, so nothing from an earlier parse can affect the result. Only
// the return code matters here.
int parse(const RawPayload &p)
{
    RecordPtr r = new_record();
    return nx_dynamic_hdr_plus_from_t35(r.get(), p.buf, p.size());
}

TEST(HdrDynamicMetadataTest, BadPayloadsAreInvalidData)
{
    RecordPtr r = new_record();
    const uint8_t one[1] = {0x01};
    // A single byte ends right after the application version, and a length of 0 fails even though
    // the pointer is valid.
    EXPECT_EQ(nx_dynamic_hdr_plus_from_t35(r.get(), one, 1), NXERROR_INVALIDDATA);
    EXPECT_EQ(nx_dynamic_hdr_plus_from_t35(r.get(), one, 0), NXERROR_INVALIDDATA);

    RawPayload no_windows;
    // The zeros bring this to 138 bits, more than the 123 of a minimal payload, so the window
    // count of 0 is what fails and not the length.
    no_windows.put(8, 1).put(2, 0).put(32, 0).put(32, 0).put(32, 0).put(32, 0);
    EXPECT_EQ(parse(no_windows), NXERROR_INVALIDDATA);

    // A grid of 1 x 5, and of 26 x 2.
    for (uint32_t rows_cols : {1u << 5 | 5u, 26u << 5 | 2u}) {
        RawPayload grid;
        grid.put(8, 1).put(2, 1).put(27, 400).put(1, 1).put(10, rows_cols);
        // 1600 zero bits are more than either grid and the fields after it would need, which rules
        // out a short payload as the reason for the error.
        for (int i = 0; i < 200; i++)
            grid.put(8, 0);
        EXPECT_EQ(parse(grid), NXERROR_INVALIDDATA) << rows_cols;
    }
}

TEST(HdrDynamicMetadataTest, FullSizeGridIsAccepted)
{
    RawPayload p;
    // Version, one window, maximum luminance, the grid flag, then 25 rows and 25 columns.
    p.put(8, 1).put(2, 1).put(27, 400).put(1, 1).put(5, 25).put(5, 25);
    for (int i = 0; i < 625; i++)
        p.put(4, static_cast<uint32_t>(i % 16));
    // The first four writes add up to the 82 bits of light levels for one window, with no
    // percentiles. The last three are the mastering grid, tone mapping and saturation flags, all
    // off.
    p.put(32, 0).put(32, 0).put(8, 0).put(10, 0).put(1, 0).put(1, 0).put(1, 0);
    RecordPtr r = new_record();
    ASSERT_EQ(nx_dynamic_hdr_plus_from_t35(r.get(), p.buf, p.size()), 0);
    EXPECT_EQ(r->num_rows_targeted_system_display_actual_peak_luminance, 25);
    // The last cell is number 624 in row order, and 624 % 16 is 0.
    EXPECT_TRUE(same_q(r->targeted_system_display_actual_peak_luminance[24][24], {624 % 16, 15}));
}

TEST(HdrDynamicMetadataTest, EveryTruncationIsInvalidData)
{
    RecordPtr src = rich_record(3, 4, 5, 6);
    const std::vector<uint8_t> bytes = to_bytes(src.get());
    // The size is rounded up from the bit count, so even the last byte holds at least one coded
    // bit and dropping it alone must fail.
    for (size_t len = 0; len < bytes.size(); len++) {
        RecordPtr r = new_record();
        EXPECT_EQ(nx_dynamic_hdr_plus_from_t35(r.get(), bytes.data(), len), NXERROR_INVALIDDATA)
            << len;
    }
}

TEST(HdrDynamicMetadataTest, OversizedPayloadAndNullRecordAreRefused)
{
    std::vector<uint8_t> big(908, 0);
    // Version 1 and one window; the zeros after them form a complete minimal payload, so only the
    // length decides the result.
    big[0] = 1;
    big[1] = 0x40;
    RecordPtr r = new_record();
    EXPECT_EQ(nx_dynamic_hdr_plus_from_t35(r.get(), big.data(), big.size()), NXERROR(EINVAL));
    // 907 bytes are read (trailing bytes are ignored).
    EXPECT_EQ(nx_dynamic_hdr_plus_from_t35(r.get(), big.data(), 907), 0);
    // A missing record has its own error code, different from the one for a payload that is too
    // long.
    EXPECT_EQ(nx_dynamic_hdr_plus_from_t35(nullptr, big.data(), 16), NXERROR(ENOMEM));
}

TEST(HdrDynamicMetadataTest, CallingModes)
{
    RecordPtr r = rich_record(2, 3, 4, 5);
    const std::vector<uint8_t> expected = to_bytes(r.get());
    size_t size = 0;

    // Caller's buffer: too short by one byte leaves it untouched.
    std::vector<uint8_t> buf(expected.size() + 4, 0xAA);
    // A non-null *data makes the writer use that buffer, with size as its capacity on entry and
    // the number of bytes written on return.
    uint8_t *data = buf.data();
    size = expected.size() - 1;
    EXPECT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), &data, &size), NXERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(data, buf.data());
    EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xAA));

    size = buf.size();
    ASSERT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), &data, &size), 0);
    EXPECT_EQ(size, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
    // The four spare bytes lie within the stated capacity, yet the writer stops at the end of the
    // payload.
    EXPECT_EQ(buf[expected.size()], 0xAA);

    // Allocation without a size to report.
    uint8_t *alloc = nullptr;
    // The size may be omitted when the writer allocates, but the memory still belongs to the
    // caller and is freed through owned.
    ASSERT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), &alloc, nullptr), 0);
    BytesPtr owned(alloc);
    EXPECT_EQ(memcmp(alloc, expected.data(), expected.size()), 0);

    // Refused combinations: no record, nowhere to put either result, and a caller's buffer whose
    // capacity is not given.
    EXPECT_EQ(nx_dynamic_hdr_plus_to_t35(nullptr, nullptr, &size), NXERROR(EINVAL));
    EXPECT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), nullptr, nullptr), NXERROR(EINVAL));
    data = buf.data();
    EXPECT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), &data, nullptr), NXERROR(EINVAL));
}

TEST(HdrDynamicMetadataTest, RecordsOutsideTheLimitsAreRefused)
{
    // Applies one edit to a record that is otherwise valid, so the edit must be the cause of the
    // refusal. Either the size query or the real write may report it: a bad count can show when
    // sizes are added up, a bad value when it is converted.
    const auto refused = [](void (*edit)(NXDynamicHDRPlus *)) {
        RecordPtr r = rich_record(2, 3, 4, 5);
        edit(r.get());
        size_t size = 0;
        const int query = nx_dynamic_hdr_plus_to_t35(r.get(), nullptr, &size);
        uint8_t *data = nullptr;
        const int write = nx_dynamic_hdr_plus_to_t35(r.get(), &data, &size);
        EXPECT_EQ(data, nullptr); // nothing is handed out on failure
        return query == NXERROR(EINVAL) || write == NXERROR(EINVAL);
    };
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) { r->num_windows = 0; }));
    // The two-bit field holds at most 3.
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) { r->num_windows = 4; }));
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) {
        r->params[1].num_distribution_maxrgb_percentiles = 16;
    }));
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) { r->params[0].num_bezier_curve_anchors = 16; }));
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) {
        r->num_rows_targeted_system_display_actual_peak_luminance = 26;
    }));
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) {
        // One is below the minimum of 2, while the row count stays valid, so the columns must be
        // checked on their own.
        r->num_cols_mastering_display_actual_peak_luminance = 1;
    }));
    // A ratio of 2 becomes 200000 on the scale of 100000, too large for the 17-bit field, which
    // ends at 131071.
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) { r->params[0].maxscl[0] = {2, 1}; }));
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) { r->params[0].average_maxrgb = {-1, 100}; }));
    // A zero denominator has to be caught before the value is scaled.
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) { r->params[1].knee_point_x = {1, 0}; }));
    EXPECT_TRUE(refused([](NXDynamicHDRPlus *r) {
        // The option is a single bit in the payload. Window 1 is edited because window 0 has no
        // coded geometry, and this option belongs to it.
        r->params[1].overlap_process_option = static_cast<NXHDRPlusOverlapProcessOption>(2);
    }));
    // A caller buffer is not touched when a value is refused.
    RecordPtr r = rich_record(1, 0, 0, 0);
    // 3 would be 3000 on the scale of 1000, beyond the ten bits of the field. The buffer is large
    // enough, so the value alone causes the error, and nothing may be written before it is found.
    r->params[0].fraction_bright_pixels = {3, 1};
    std::vector<uint8_t> buf(64, 0x55);
    uint8_t *data = buf.data();
    size_t size = buf.size();
    EXPECT_EQ(nx_dynamic_hdr_plus_to_t35(r.get(), &data, &size), NXERROR(EINVAL));
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x55));
}

TEST(HdrDynamicMetadataTest, AttachesToFrame)
{
    NXFrame *frame = nx_frame_alloc();
    ASSERT_NE(frame, nullptr);
    // The record lives inside the frame's side data, so it is not put in a RecordPtr; freeing the
    // frame releases it.
    NXDynamicHDRPlus *r = nx_dynamic_hdr_plus_create_side_data(frame);
    ASSERT_NE(r, nullptr);
    NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DYNAMIC_HDR_PLUS);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->size, sizeof(NXDynamicHDRPlus));
    EXPECT_EQ(reinterpret_cast<void *>(sd->data), reinterpret_cast<void *>(r));
    // The new side data starts zeroed, denominators included, so a caller has to fill in the
    // window count and the values before writing it.
    EXPECT_EQ(r->num_windows, 0);
    EXPECT_EQ(r->params[2].maxscl[2].den, 0);
    nx_frame_free(&frame);
}

}  // namespace
