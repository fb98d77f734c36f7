// The format dump: header, container metadata, duration, chapters,
// programs, stream groups and one line per stream with its codec
// description, rates, dispositions, metadata and side data. Everything goes
// to the log without a logging context.
#include "libnxformat/dump.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libnxcodec/nxcodec.h"
#include "libnxformat/internal.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/display.h"
#include "libnxutil/dovi_meta.h"
#include "libnxutil/iamf.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/timecode.h"
#include "libnxutil/utils.h"
#include "libnxutil/video_side_data.h"
#include "libnxformat/scoped.h"

namespace {

// Container duration and start time are divided by this, so both are counted in microseconds.
constexpr int64_t US_PER_SECOND = 1000000;

// Divides in floating point without checking the denominator: a zero one gives infinity or NaN
// instead of trapping. Callers that print a ratio just when it is set test valid_q first.
double q2d(NXRational q)
{
    return q.num / static_cast<double>(q.den);
}

// A zero numerator counts as unset just like a zero denominator, so a ratio that passes can also
// be inverted, as the time base is in dump_stream_format.
bool valid_q(NXRational q)
{
    return q.num && q.den;
}

// Whether two ratios are the same number; with a zero denominator only the
// sign of the numerator counts.
bool same_ratio(NXRational a, NXRational b)
{
    // Cross-multiplying compares without rounding or reducing: 2/4 and 1/2 give 2 * 2 and 1 * 4.
    // The product of two 32-bit values needs the 64-bit casts.
    if (a.den && b.den)
        return static_cast<int64_t>(a.num) * b.den == static_cast<int64_t>(b.num) * a.den;
    if (!a.den && !b.den)
        return (a.num > 0) == (b.num > 0) && (a.num < 0) == (b.num < 0);
    // Exactly one denominator is zero here, so a finite ratio meets one that is not, and the two
    // cannot be equal.
    return false;
}

// Pairs one disposition bit with the text logged for it. The text brings its own leading space, so
// several can follow one another on a line without any separator logic.
struct DispositionName {
    int bit;
    const char *text;
};

// Table order is output order, whatever the bit values are. A flag without an entry here is left
// out of the dump without notice.
constexpr DispositionName disposition_names[] = {
    {NX_DISPOSITION_DEFAULT, " (default)"},
    {NX_DISPOSITION_DUB, " (dub)"},
    {NX_DISPOSITION_ORIGINAL, " (original)"},
    {NX_DISPOSITION_COMMENT, " (comment)"},
    {NX_DISPOSITION_LYRICS, " (lyrics)"},
    {NX_DISPOSITION_KARAOKE, " (karaoke)"},
    {NX_DISPOSITION_FORCED, " (forced)"},
    {NX_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {NX_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {NX_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
    {NX_DISPOSITION_ATTACHED_PIC, " (attached pic)"},
    {NX_DISPOSITION_TIMED_THUMBNAILS, " (timed thumbnails)"},
    {NX_DISPOSITION_CAPTIONS, " (captions)"},
    {NX_DISPOSITION_DESCRIPTIONS, " (descriptions)"},
    {NX_DISPOSITION_METADATA, " (metadata)"},
    {NX_DISPOSITION_DEPENDENT, " (dependent)"},
    {NX_DISPOSITION_STILL_IMAGE, " (still image)"},
    {NX_DISPOSITION_NON_DIEGETIC, " (non-diegetic)"},
    {NX_DISPOSITION_MULTILAYER, " (multilayer)"},
};

// Appends to the line in progress and does not end it; the callers log the newline afterwards.
void dump_dispositions(int disposition, int level)
{
    for (const DispositionName &d : disposition_names)
        if (disposition & d.bit)
            nx_log(nullptr, level, "%s", d.text);
}

// Logs a heading and one entry per tag, with keys padded to 16 columns. The language tag is
// skipped, since dump_stream_format already shows a stream's language in parentheses after its
// number. A dictionary holding nothing but that tag is suppressed as a whole, which avoids a
// heading with no entries under it.
void dump_dictionary(const NXDictionary *m, const char *title, const char *indent, int level)
{
    if (!m || (nx_dict_count(m) == 1 && nx_dict_get(m, "language", nullptr, NX_DICT_MATCH_CASE)))
        return;
    nx_log(nullptr, level, "%s%s:\n", indent, title);
    const NXDictionaryEntry *tag = nullptr;
    while ((tag = nx_dict_iterate(m, tag))) {
        if (!strcmp(tag->key, "language"))
            continue;
        nx_log(nullptr, level, "%s  %-16s: ", indent, tag->key);
        // Control characters split the value; line feeds continue under an
        // empty key column so that the value stays aligned.
        const char *p = tag->value;
        while (*p) {
            // The set is backspace, line feed, vertical tab, form feed and carriage return. A
            // value of ab, carriage return, cd, line feed, ef logs "ab cd" and then "ef" on a new
            // line under an empty key. The other three characters split the value but print
            // nothing.
            const size_t len = strcspn(p, "\x8\xa\xb\xc\xd");
            // The precision limits a run to its first 255 bytes, while p moves on by the full len.
            nx_log(nullptr, level, "%.*s", static_cast<int>(NXMIN(static_cast<size_t>(255), len)),
                   p);
            p += len;
            if (*p == 0xd)
                nx_log(nullptr, level, " ");
            if (*p == 0xa)
                nx_log(nullptr, level, "\n%s  %-16s: ", indent, "");
            // At the terminator p stays where it is, so the loop condition ends the value instead
            // of reading past it.
            if (*p)
                p++;
        }
        nx_log(nullptr, level, "\n");
    }
}

void dump_metadata(const NXDictionary *m, const char *indent, int level)
{
    dump_dictionary(m, "Metadata", indent, level);
}

// Side-data details -----------------------------------------------------

// Reads a native-layout record from side data that holds at least its size.
template <typename T> bool read_record(const NXPacketSideData *sd, T *out)
{
    // A larger payload is accepted and its tail ignored; a shorter one is refused before anything
    // is copied.
    if (!sd->data || sd->size < sizeof(T))
        return false;
    // Copying avoids reading a T straight out of a byte buffer that may not be aligned for it. T
    // has to be trivially copyable for this to hold.
    memcpy(out, sd->data, sizeof(T));
    return true;
}

// Shared report for side data that is too short or inconsistent. It is logged at error level
// whatever level the dump runs at, so it can appear even where the surrounding dump is filtered
// out.
void invalid_data()
{
    nx_log(nullptr, NX_LOG_ERROR, "invalid data\n");
}

// Walks a little-endian byte sequence: a 32-bit flag word, then just the fields whose bits are
// set, in fixed order. data and size advance together, so each field is checked against what is
// left. With flags 12 both fields are present and the payload needs 4 + 4 + 8 = 16 bytes.
void dump_param_change(const NXPacketSideData *sd, int level)
{
    const uint8_t *data = sd->data;
    size_t size = sd->size;
    if (!data || size < 4) {
        nx_log(nullptr, NX_LOG_ERROR, "unknown param\n");
        return;
    }
    const uint32_t flags = NX_RL32(data);
    data += 4;
    size -= 4;
    if (flags & 4) {
        if (size < 4) {
            nx_log(nullptr, NX_LOG_ERROR, "unknown param\n");
            return;
        }
        nx_log(nullptr, level, "sample_rate %" PRIu32 ", ", NX_RL32(data));
        data += 4;
        size -= 4;
    }
    // Where the width sits depends on the step before: at offset 4 when there is no sample rate,
    // at offset 8 after one.
    if (flags & 8) {
        if (size < 8) {
            nx_log(nullptr, NX_LOG_ERROR, "unknown param\n");
            return;
        }
        nx_log(nullptr, level, "width %" PRIu32 " height %" PRIu32, NX_RL32(data),
               NX_RL32(data + 4));
    }
}

// Gains and peaks mark a missing value differently, INT32_MIN for a gain and 0 for a peak, so a
// gain of exactly zero is still printed as a number.
void dump_replaygain(const NXPacketSideData *sd, int level)
{
    // Mirrors the payload: the order and width of these members are the format, and reordering
    // them would mislabel the values.
    struct {
        int32_t track_gain;
        uint32_t track_peak;
        int32_t album_gain;
        uint32_t album_peak;
    } rg;
    if (!read_record(sd, &rg)) {
        invalid_data();
        return;
    }
    // A stored gain of -650000 prints as -6.500000. Each item is followed by a comma, the last one
    // included.
    auto gain = [level](const char *name, int32_t g) {
        nx_log(nullptr, level, "%s - ", name);
        if (g == INT32_MIN)
            nx_log(nullptr, level, "unknown");
        else
            nx_log(nullptr, level, "%f", g / 100000.0);
        nx_log(nullptr, level, ", ");
    };
    auto peak = [level](const char *name, uint32_t p) {
        nx_log(nullptr, level, "%s - ", name);
        if (!p)
            nx_log(nullptr, level, "unknown");
        else
            nx_log(nullptr, level, "%f", std::ldexp(static_cast<double>(p), -32));
        nx_log(nullptr, level, ", ");
    };
    gain("track gain", rg.track_gain);
    peak("track peak", rg.track_peak);
    gain("album gain", rg.album_gain);
    peak("album peak", rg.album_peak);
}

// The type, view and eye names are logged for any record that can be read. The other fields appear
// just when they are nonzero, so an absent baseline and a baseline of zero look the same.
void dump_stereo3d(const NXPacketSideData *sd, int level)
{
    NXStereo3D s3d;
    if (!read_record(sd, &s3d)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level, "%s, view: %s, primary eye: %s", nx_stereo3d_type_name(s3d.type),
           nx_stereo3d_view_name(s3d.view), nx_stereo3d_primary_eye_name(s3d.primary_eye));
    if (s3d.baseline)
        nx_log(nullptr, level, ", baseline: %" PRIu32, s3d.baseline);
    if (valid_q(s3d.horizontal_disparity_adjustment))
        nx_log(nullptr, level, ", horizontal_disparity_adjustment: %0.4f",
               q2d(s3d.horizontal_disparity_adjustment));
    if (valid_q(s3d.horizontal_field_of_view))
        nx_log(nullptr, level, ", horizontal_field_of_view: %0.3f",
               q2d(s3d.horizontal_field_of_view));
    if (s3d.flags & NX_STEREO3D_FLAG_INVERT)
        nx_log(nullptr, level, " (inverted)");
}

void dump_audioservicetype(const NXPacketSideData *sd, int level)
{
    // The stored value indexes this table directly, so the order of the names is part of the
    // format.
    static constexpr const char *names[] = {
        "main",       "effects",   "visually impaired", "hearing impaired", "dialogue",
        "commentary", "emergency", "voice over",        "karaoke",
    };
    int32_t ast;
    if (!read_record(sd, &ast)) {
        invalid_data();
        return;
    }
    // The value is signed and comes from the payload, so both ends are checked; anything outside 0
    // to 8 is reported as unknown.
    if (ast >= 0 && ast < static_cast<int32_t>(NX_ARRAY_ELEMS(names)))
        nx_log(nullptr, level, "%s", names[ast]);
    else
        nx_log(nullptr, NX_LOG_WARNING, "unknown");
}

// Five bytes are the minimum: a little-endian 32-bit quality and one byte of picture type. Bytes
// after these are ignored.
void dump_quality_stats(const NXPacketSideData *sd, int level)
{
    if (!sd->data || sd->size < 5) {
        invalid_data();
        return;
    }
    const int quality = static_cast<int>(NX_RL32(sd->data));
    nx_log(nullptr, level, "%d, pict_type: %c", quality,
           nx_get_picture_type_char(static_cast<NXPictureType>(sd->data[4])));
}

void dump_cpb(const NXPacketSideData *sd, int level)
{
    NXCPBProperties cpb;
    if (!read_record(sd, &cpb)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level,
           "bitrate max/min/avg: %" PRId64 "/%" PRId64 "/%" PRId64 " buffer size: %" PRId64 " ",
           cpb.max_bitrate, cpb.min_bitrate, cpb.average_bitrate, cpb.buffer_size);
    // UINT64_MAX marks an unset delay, so a delay of zero is printed as a real value.
    if (cpb.vbv_delay == UINT64_MAX)
        nx_log(nullptr, level, "vbv_delay: N/A");
    else
        nx_log(nullptr, level, "vbv_delay: %" PRIu64, cpb.vbv_delay);
}

// All numbers are printed whatever has_primaries and has_luminance say; the two flags at the start
// of the text tell the reader which ones were set. The first index of display_primaries selects
// red, green or blue, the second x or y.
void dump_mastering_display(const NXPacketSideData *sd, int level)
{
    NXMasteringDisplayMetadata m;
    if (!read_record(sd, &m)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level,
           "has_primaries:%d has_luminance:%d r(%5.4f,%5.4f) g(%5.4f,%5.4f) b(%5.4f %5.4f) "
           "wp(%5.4f, %5.4f) min_luminance=%f, max_luminance=%f",
           m.has_primaries, m.has_luminance, q2d(m.display_primaries[0][0]),
           q2d(m.display_primaries[0][1]), q2d(m.display_primaries[1][0]),
           q2d(m.display_primaries[1][1]), q2d(m.display_primaries[2][0]),
           q2d(m.display_primaries[2][1]), q2d(m.white_point[0]), q2d(m.white_point[1]),
           q2d(m.min_luminance), q2d(m.max_luminance));
}

// width and height are passed on for the tile projection and are unused for the others.
void dump_spherical(const NXPacketSideData *sd, int width, int height, int level)
{
    NXSphericalMapping spherical;
    if (!read_record(sd, &spherical)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level, "%s ", nx_spherical_projection_name(spherical.projection));
    // The angles are 16.16 fixed point, so 5898240 prints as 90.000000. When all three are zero
    // there is no rotation to show and the group is left out.
    if (spherical.yaw || spherical.pitch || spherical.roll)
        nx_log(nullptr, level, "(%f/%f/%f) ", spherical.yaw / 65536.0, spherical.pitch / 65536.0,
               spherical.roll / 65536.0);
    if (spherical.projection == NX_SPHERICAL_EQUIRECTANGULAR_TILE) {
        size_t l, t, r, b;
        // Negative sizes are raised to zero first, because casting them to size_t directly would
        // turn them into huge values.
        nx_spherical_tile_bounds(&spherical, static_cast<size_t>(NXMAX(width, 0)),
                                 static_cast<size_t>(NXMAX(height, 0)), &l, &t, &r, &b);
        nx_log(nullptr, level, "[%zu, %zu, %zu, %zu] ", l, t, r, b);
    } else if (spherical.projection == NX_SPHERICAL_CUBEMAP) {
        nx_log(nullptr, level, "[pad %" PRIu32 "] ", spherical.padding);
    }
}

void dump_content_light(const NXPacketSideData *sd, int level)
{
    NXContentLightMetadata md;
    if (!read_record(sd, &md)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level, "MaxCLL=%d, MaxFALL=%d", static_cast<int>(md.MaxCLL),
           static_cast<int>(md.MaxFALL));
}

// Reads the struct itself, not the packed box bytes; kr_isom_parse_dvcc_dvvc attaches such a
// record under this side data type.
void dump_dovi_conf(const NXPacketSideData *sd, int level)
{
    NXDOVIDecoderConfigurationRecord d;
    if (!read_record(sd, &d)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level,
           "version: %d.%d, profile: %d, level: %d, rpu flag: %d, el flag: %d, bl flag: %d, "
           "compatibility id: %d, compression: %d",
           d.dv_version_major, d.dv_version_minor, d.dv_profile, d.dv_level, d.rpu_present_flag,
           d.el_present_flag, d.bl_present_flag, d.dv_bl_signal_compatibility_id,
           d.dv_md_compression);
}

// Expects four 32-bit words in native byte order: a count and room for three timecodes. Unlike the
// readers built on read_record, it demands the exact size.
void dump_s12m_timecode(const NXPacketSideData *sd, NXRational frame_rate, int level)
{
    uint32_t tc[4];
    if (!sd->data || sd->size != sizeof(tc)) {
        invalid_data();
        return;
    }
    memcpy(tc, sd->data, sizeof(tc));
    const uint32_t count = tc[0];
    // tc has three slots after the count, so a larger count would send the loop past the end of
    // the array.
    if (count > 3) {
        invalid_data();
        return;
    }
    // Counting starts at 1 because word 0 is the count itself. With a count of 2, words 1 and 2
    // are logged with a comma between them and word 3 is ignored.
    for (uint32_t j = 1; j <= count; j++) {
        char text[NX_TIMECODE_STR_SIZE];
        nx_timecode_make_smpte_tc_string2(text, frame_rate, tc[j], 0, 0);
        nx_log(nullptr, level, "timecode - %s%s", text, j != count ? ", " : "");
    }
}

void dump_ambient_viewing(const NXPacketSideData *sd, int level)
{
    NXAmbientViewingEnvironment ambient;
    if (!read_record(sd, &ambient)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level, "ambient_illuminance=%f, ambient_light_x=%f, ambient_light_y=%f",
           q2d(ambient.ambient_illuminance), q2d(ambient.ambient_light_x),
           q2d(ambient.ambient_light_y));
}

// Expects four little-endian 32-bit words. The pair at offsets 8 and 12 is logged ahead of the
// pair at 0 and 4, so output order differs from storage order.
void dump_cropping(const NXPacketSideData *sd, int level)
{
    if (!sd->data || sd->size < 16) {
        nx_log(nullptr, level, "invalid data\n");
        return;
    }
    const uint8_t *d = sd->data;
    nx_log(nullptr, level, "%" PRIu32 "/%" PRIu32 "/%" PRIu32 "/%" PRIu32, NX_RL32(d + 8),
           NX_RL32(d + 12), NX_RL32(d), NX_RL32(d + 4));
}

// Just the count in the fourth byte is shown, hence the minimum of four bytes; whatever follows it
// is not parsed.
void dump_tdrdi(const NXPacketSideData *sd, int level)
{
    if (!sd->data || sd->size < 4) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level, "number of reference displays: %u", sd->data[3]);
}

void dump_display_matrix(const NXPacketSideData *sd, int level)
{
    int32_t matrix[9];
    // With the ampersand T is deduced as the whole nine-element array, so 36 bytes are required.
    // Passing plain matrix would deduce a single int32_t and fill one element.
    if (!read_record(sd, &matrix)) {
        invalid_data();
        return;
    }
    nx_log(nullptr, level, "rotation of %.2f degrees", nx_display_rotation_get(matrix));
}

// Sends each entry to the helper for its type, which appends to the line opened here. Helpers
// report a bad payload themselves and return nothing, so a broken entry does not stop the ones
// after it. frame_rate matters for timecodes alone, and width and height for spherical mappings
// alone. Both streams and tile grids are dumped through here.
void dump_side_data(const NXPacketSideData *side_data, int nb_side_data, int width, int height,
                    NXRational frame_rate, const char *indent, int level)
{
    if (nb_side_data <= 0 || !side_data)
        return;
    nx_log(nullptr, level, "%sSide data:\n", indent);
    for (int i = 0; i < nb_side_data; i++) {
        const NXPacketSideData *sd = &side_data[i];
        const char *name = nx_packet_side_data_name(sd->type);
        nx_log(nullptr, level, "%s  ", indent);
        if (name)
            nx_log(nullptr, level, "%s: ", name);
        switch (sd->type) {
        case NX_PKT_DATA_PARAM_CHANGE: dump_param_change(sd, level); break;
        case NX_PKT_DATA_REPLAYGAIN: dump_replaygain(sd, level); break;
        case NX_PKT_DATA_DISPLAYMATRIX: dump_display_matrix(sd, level); break;
        case NX_PKT_DATA_STEREO3D: dump_stereo3d(sd, level); break;
        case NX_PKT_DATA_AUDIO_SERVICE_TYPE: dump_audioservicetype(sd, level); break;
        case NX_PKT_DATA_QUALITY_STATS: dump_quality_stats(sd, level); break;
        case NX_PKT_DATA_CPB_PROPERTIES: dump_cpb(sd, level); break;
        case NX_PKT_DATA_MASTERING_DISPLAY_METADATA: dump_mastering_display(sd, level); break;
        case NX_PKT_DATA_SPHERICAL: dump_spherical(sd, width, height, level); break;
        case NX_PKT_DATA_CONTENT_LIGHT_LEVEL: dump_content_light(sd, level); break;
        case NX_PKT_DATA_DOVI_CONF: dump_dovi_conf(sd, level); break;
        case NX_PKT_DATA_S12M_TIMECODE: dump_s12m_timecode(sd, frame_rate, level); break;
        case NX_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT: dump_ambient_viewing(sd, level); break;
        case NX_PKT_DATA_FRAME_CROPPING: dump_cropping(sd, level); break;
        case NX_PKT_DATA_3D_REFERENCE_DISPLAYS: dump_tdrdi(sd, level); break;
        // Types without a helper still show their size, so no entry in the array is passed over
        // silently.
        default:
            if (name)
                nx_log(nullptr, level, "(%zu bytes)", sd->size);
            else
                nx_log(nullptr, level, "unknown side data type %d (%zu bytes)",
                       static_cast<int>(sd->type), sd->size);
            break;
        }
        // Ends the line in one place for all types, which is why the helpers leave their normal
        // output without a newline.
        nx_log(nullptr, level, "\n");
    }
}

// Stream lines ----------------------------------------------------------

void print_fps(double d, const char *postfix, int level)
{
    const long long v = llrintf(static_cast<float>(d * 100));
    if (!v)
        nx_log(nullptr, level, "%1.4f %s", d, postfix);
    else if (v % 100)
        nx_log(nullptr, level, "%3.2f %s", d, postfix);
    else if (v % (100 * 1000))
        nx_log(nullptr, level, "%1.0f %s", d, postfix);
    else
        nx_log(nullptr, level, "%1.0fk %s", d / 1000, postfix);
}


// A codec context carrying the stream parameters, for the description.
NxCodecContextPtr describe_context(const NXFormatContext *ic, const NXCodecParameters *par)
{
    // Each failure below returns null, and the owning pointer frees whatever was built so far.
    // Callers must test the result before writing to it.
    NxCodecContextPtr avctx(nx_codec_context_alloc(nullptr));
    if (!avctx || nx_codec_params_to_context(avctx.get(), par) < 0)
        return nullptr;
    // When a separator is set, the context gets the same one that dump_stream_format puts before
    // the frame rates.
    if (ic->dump_separator && nx_opt_set(avctx.get(), "dump_separator", ic->dump_separator, 0) < 0)
        return nullptr;
    return avctx;
}

// Looks at one format according to direction. A missing format counts as having no flags, so ids
// are then not shown.
int format_flags(const NXFormatContext *ic, int is_output)
{
    if (is_output)
        return ic->oformat ? ic->oformat->flags : 0;
    return ic->iformat ? ic->iformat->flags : 0;
}

// Builds one line out of many log calls, from the stream number to the dispositions, and then adds
// metadata and side data on indented lines. group_index is not printed: zero or more merely
// selects the deeper indentation. If no context can be built for the description, nothing at all
// is logged for the stream.
void dump_stream_format(const NXFormatContext *ic, int i, int group_index, int index,
                        int is_output, int level)
{
    const NXStream *st = ic->streams[i];
    const KRStreamInternal *sti = kr_sti(st);
    const char *separator = ic->dump_separator ? ic->dump_separator : ", ";
    const char *prefix = group_index >= 0 ? "  " : "";
    const char *indent = group_index >= 0 ? "      " : "    ";

    NxCodecContextPtr avctx = describe_context(ic, st->codecpar);
    if (!avctx)
        return;
    // Where the stream has a codec context of its own, these values replace those of the temporary
    // one. They must be in place before nx_codec_describe runs; the stream's context is just read.
    if (sti->avctx) {
        avctx->properties = sti->avctx->properties;
        avctx->codec = sti->avctx->codec;
        avctx->qmin = sti->avctx->qmin;
        avctx->qmax = sti->avctx->qmax;
        avctx->coded_width = sti->avctx->coded_width;
        avctx->coded_height = sti->avctx->coded_height;
    }
    char buf[256];
    // Terminated up front, so buf is a valid string even if the description writes nothing.
    buf[0] = 0;
    nx_codec_describe(buf, sizeof(buf), avctx.get(), is_output);
    avctx.reset();

    nx_log(nullptr, level, "%s  Stream #%d", prefix, index);
    nx_log(nullptr, level, ":%d", i);
    if (format_flags(ic, is_output) & NXFMT_SHOW_IDS)
        nx_log(nullptr, level, "[0x%x]", st->id);
    if (const NXDictionaryEntry *lang =
            nx_dict_get(st->metadata, "language", nullptr, NX_DICT_MATCH_CASE))
        nx_log(nullptr, level, "(%s)", lang->value);
    // Fixed at debug level whatever level the line has, so the frame count and exact time base
    // join the line just when debug output is enabled.
    nx_log(nullptr, NX_LOG_DEBUG, ", %d, %d/%d", sti->codec_info_nb_frames, st->time_base.num,
           st->time_base.den);
    nx_log(nullptr, level, ": %s", buf);

    // The stream's ratio is added when it is set and differs in value from the one in the codec
    // parameters, so 2:2 against 1:1 adds nothing.
    if (st->sample_aspect_ratio.num &&
        !same_ratio(st->sample_aspect_ratio, st->codecpar->sample_aspect_ratio)) {
        int dar_num, dar_den;
        // A 720x576 picture with a sample ratio of 64:45 gives 46080:25920, which reduces to a
        // display ratio of 16:9. The casts keep the products from overflowing int.
        nx_reduce(&dar_num, &dar_den,
                  static_cast<int64_t>(st->codecpar->width) * st->sample_aspect_ratio.num,
                  static_cast<int64_t>(st->codecpar->height) * st->sample_aspect_ratio.den,
                  1024 * 1024);
        nx_log(nullptr, level, ", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num,
               st->sample_aspect_ratio.den, dar_num, dar_den);
    }

    if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO) {
        // All three are worked out before anything is logged: the separator must appear once if
        // any rate follows, and each postfix ends in a comma just when another rate comes after
        // it.
        const bool fps = valid_q(st->avg_frame_rate);
        const bool tbr = valid_q(st->r_frame_rate);
        const bool tbn = valid_q(st->time_base);
        if (fps || tbr || tbn)
            nx_log(nullptr, level, "%s", separator);
        if (fps)
            print_fps(q2d(st->avg_frame_rate), tbr || tbn ? "fps, " : "fps", level);
        if (tbr)
            print_fps(q2d(st->r_frame_rate), tbn ? "tbr, " : "tbr", level);
        // The time base is seconds per tick, so its inverse is shown: 1/90000 prints as 90k tbn.
        // valid_q has ruled out a division by zero.
        if (tbn)
            print_fps(1 / q2d(st->time_base), "tbn", level);
    }

    // A start of zero is treated like an unset one and left out of the line.
    if (st->start_time != NX_NOPTS_VALUE && st->start_time != 0 && valid_q(st->time_base))
        nx_log(nullptr, level, ", start %.6f", st->start_time * q2d(st->time_base));

    dump_dispositions(st->disposition, level);
    nx_log(nullptr, level, "\n");
    if (sti->unreadable[0])
        nx_log(nullptr, level, "%sNot read: %s\n", indent, sti->unreadable);

    dump_metadata(st->metadata, indent, level);
    dump_side_data(st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data,
                   st->codecpar->width, st->codecpar->height, st->avg_frame_rate, indent, level);
}

// Stream groups ---------------------------------------------------------

void print_group_id(const NXFormatContext *ic, const NXStreamGroup *stg, int is_output)
{
    if (format_flags(ic, is_output) & NXFMT_SHOW_IDS)
        nx_log(nullptr, NX_LOG_INFO, "[0x%" PRIx64 "]", stg->id);
}

// The codec description of a group's first stream at the group's size,
// from its first space on.
void describe_group(const NXFormatContext *ic, const NXStreamGroup *stg, int width, int height,
                    int coded_width, int coded_height, int is_output)
{
    // A group without a first stream has no codec parameters to start from, so its heading stays
    // without a description.
    if (!stg->nb_streams || !stg->streams[0])
        return;
    NxCodecContextPtr avctx = describe_context(ic, stg->streams[0]->codecpar);
    if (!avctx)
        return;
    // Set after the parameters were copied in, because copying them later would bring back the
    // size of the single stream.
    avctx->width = width;
    avctx->height = height;
    avctx->coded_width = coded_width;
    avctx->coded_height = coded_height;
    char buf[512];
    buf[0] = 0;
    nx_codec_describe(buf, sizeof(buf), avctx.get(), is_output);
    // Drops the first word of the description and keeps the space after it, which separates the
    // rest from the heading already on the line. Text without a space logs nothing.
    if (const char *p = strchr(buf, ' '))
        nx_log(nullptr, NX_LOG_INFO, "%s", p);
}

// Marks the stream even when its lines were logged at verbose level and filtered out.
// nx_dump_format then does not list it again at info level, so the group's heading may be all that
// stands for it.
void dump_group_stream(const NXFormatContext *ic, uint8_t *printed, const NXStream *st,
                       int group_index, int index, int is_output, int level)
{
    dump_stream_format(ic, st->index, group_index, index, is_output, level);
    printed[st->index] = 1;
}

void dump_iamf_audio_element(const NXFormatContext *ic, uint8_t *printed,
                             const NXStreamGroup *stg, int i, int index, int is_output)
{
    const NXIAMFAudioElement *audio_element = stg->params.iamf_audio_element;
    nx_log(nullptr, NX_LOG_INFO, " IAMF Audio Element:");
    dump_dispositions(stg->disposition, NX_LOG_INFO);
    nx_log(nullptr, NX_LOG_INFO, "\n");
    dump_metadata(stg->metadata, "    ", NX_LOG_INFO);
    // A group without parameters still gets its heading, dispositions and metadata, but its
    // streams stay unmarked and are left for other steps to list.
    if (!audio_element)
        return;
    for (unsigned j = 0; j < audio_element->nb_layers; j++) {
        const NXIAMFLayer *layer = audio_element->layers[j];
        nx_log(nullptr, NX_LOG_INFO, "    Layer %u:", j);
        char buf[512];
        if (nx_channel_layout_describe(&layer->ch_layout, buf, sizeof(buf)) >= 0)
            nx_log(nullptr, NX_LOG_INFO, " %s", buf);
        nx_log(nullptr, NX_LOG_INFO, "\n");
        // Each layer starts again at the group's first stream and lists streams until their
        // channels reach the layer's total. With streams of 2, 2, 1 and 1 channels, a stereo layer
        // lists the first and a six-channel layer lists all four, so the first appears twice. The
        // bound on k ends the loop when the group has too few channels.
        int channels = 0;
        for (unsigned k = 0; channels < layer->ch_layout.nb_channels && k < stg->nb_streams;
             k++) {
            const NXStream *st = stg->streams[k];
            dump_group_stream(ic, printed, st, i, index, is_output, NX_LOG_VERBOSE);
            channels += st->codecpar->ch_layout.nb_channels;
        }
    }
}

// Takes no printed array because it dumps no streams: a mix refers to audio elements by id, and
// those are groups that list their streams themselves.
void dump_iamf_mix_presentation(const NXFormatContext *ic, const NXStreamGroup *stg, int index,
                                int is_output)
{
    const NXIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
    nx_log(nullptr, NX_LOG_INFO, " IAMF Mix Presentation:");
    dump_dispositions(stg->disposition, NX_LOG_INFO);
    nx_log(nullptr, NX_LOG_INFO, "\n");
    dump_metadata(stg->metadata, "    ", NX_LOG_INFO);
    if (!mix)
        return;
    dump_dictionary(mix->annotations, "Annotations", "    ", NX_LOG_INFO);
    for (unsigned j = 0; j < mix->nb_submixes; j++) {
        const NXIAMFSubmix *submix = mix->submixes[j];
        nx_log(nullptr, NX_LOG_INFO, "    Submix %u:\n", j);
        for (unsigned k = 0; k < submix->nb_elements; k++) {
            const NXIAMFSubmixElement *element = submix->elements[k];
            // Searches all groups for the audio element this entry names. Testing the type as well
            // as the id keeps a group of another kind with the same id from matching. The first
            // match ends the search, and an id without a match logs nothing.
            for (unsigned l = 0; l < ic->nb_stream_groups; l++) {
                const NXStreamGroup *audio_element = ic->stream_groups[l];
                if (audio_element->type != NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT ||
                    audio_element->id != element->audio_element_id)
                    continue;
                nx_log(nullptr, NX_LOG_INFO, "      IAMF Audio Element #%d:%u", index, l);
                print_group_id(ic, audio_element, is_output);
                nx_log(nullptr, NX_LOG_INFO, "\n");
                // These annotations belong to the submix element, not to the audio element group
                // it refers to.
                dump_dictionary(element->annotations, "Annotations", "        ", NX_LOG_INFO);
                break;
            }
        }
        for (unsigned k = 0; k < submix->nb_layouts; k++) {
            const NXIAMFSubmixLayout *layout = submix->layouts[k];
            nx_log(nullptr, NX_LOG_INFO, "      Layout #%u:", k);
            // sound_system is read for these two types alone; other layouts show just their
            // number.
            if (layout->layout_type == NX_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS ||
                layout->layout_type == NX_IAMF_SUBMIX_LAYOUT_TYPE_BINAURAL) {
                char buf[512];
                if (nx_channel_layout_describe(&layout->sound_system, buf, sizeof(buf)) >= 0)
                    nx_log(nullptr, NX_LOG_INFO, " %s", buf);
            }
            nx_log(nullptr, NX_LOG_INFO, "\n");
        }
    }
}

// Tile streams are logged at verbose level and the group's remaining streams at info level. The
// order matters: the first loop marks the tiles, so the second picks up just what is still
// unmarked.
void dump_tile_grid(const NXFormatContext *ic, uint8_t *printed, const NXStreamGroup *stg, int i,
                    int index, int is_output)
{
    const NXStreamGroupTileGrid *grid = stg->params.tile_grid;
    nx_log(nullptr, NX_LOG_INFO, " Tile Grid:");
    if (grid)
        describe_group(ic, stg, grid->width, grid->height, grid->coded_width,
                       grid->coded_height, is_output);
    dump_dispositions(stg->disposition, NX_LOG_INFO);
    nx_log(nullptr, NX_LOG_INFO, "\n");
    dump_metadata(stg->metadata, "    ", NX_LOG_INFO);
    if (grid) {
        // There is no frame rate at hand for a grid, so 0/1 is passed; dump_side_data uses it for
        // timecodes alone.
        dump_side_data(grid->coded_side_data, grid->nb_coded_side_data, grid->width,
                       grid->height, NXRational{0, 1}, "    ", NX_LOG_INFO);
        for (unsigned k = 0; k < grid->nb_tiles; k++) {
            // idx counts within the group's own stream list, whereas printed is indexed by the
            // stream's number in the container.
            const unsigned idx = grid->offsets[k].idx;
            if (idx >= stg->nb_streams)
                continue;
            const NXStream *st = stg->streams[idx];
            // Several tiles may share one stream, and a program may have shown it before; the mark
            // prevents a second listing in both cases.
            if (st && !printed[st->index])
                dump_group_stream(ic, printed, st, i, index, is_output, NX_LOG_VERBOSE);
        }
    }
    for (unsigned k = 0; k < stg->nb_streams; k++) {
        const NXStream *st = stg->streams[k];
        if (!printed[st->index])
            dump_group_stream(ic, printed, st, i, index, is_output, NX_LOG_INFO);
    }
}

// One size serves as both display and coded size in the description. Streams are dumped without
// consulting printed, so one already listed under a program appears again here.
void dump_lcevc(const NXFormatContext *ic, uint8_t *printed, const NXStreamGroup *stg, int i,
                int index, int is_output)
{
    const NXStreamGroupLCEVC *lcevc = stg->params.lcevc;
    nx_log(nullptr, NX_LOG_INFO, " LCEVC:");
    if (lcevc)
        describe_group(ic, stg, lcevc->width, lcevc->height, lcevc->width, lcevc->height,
                       is_output);
    nx_log(nullptr, NX_LOG_INFO, "\n");
    for (unsigned k = 0; k < stg->nb_streams; k++)
        dump_group_stream(ic, printed, stg->streams[k], i, index, is_output, NX_LOG_VERBOSE);
}

// Logs the common start of the heading, and the function for the group's type continues on that
// same line. i is passed on as the group index, where it does no more than select the deeper
// indentation for streams.
void dump_stream_group(const NXFormatContext *ic, uint8_t *printed, int i, int index,
                       int is_output)
{
    const NXStreamGroup *stg = ic->stream_groups[i];
    nx_log(nullptr, NX_LOG_INFO, "  Stream group #%d:%d", index, i);
    print_group_id(ic, stg, is_output);
    nx_log(nullptr, NX_LOG_INFO, ":");
    switch (stg->type) {
    case NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT:
        dump_iamf_audio_element(ic, printed, stg, i, index, is_output);
        break;
    case NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION:
        dump_iamf_mix_presentation(ic, stg, index, is_output);
        break;
    case NX_STREAM_GROUP_PARAMS_TILE_GRID:
        dump_tile_grid(ic, printed, stg, i, index, is_output);
        break;
    case NX_STREAM_GROUP_PARAMS_LCEVC:
        dump_lcevc(ic, printed, stg, i, index, is_output);
        break;
    default:
        break;
    }
}

void dump_duration(const NXFormatContext *ic)
{
    nx_log(nullptr, NX_LOG_INFO, "  Duration: ");
    if (ic->duration != NX_NOPTS_VALUE) {
        // Rounded to the printed hundredths unless that would overflow.
        const int64_t duration = ic->duration + (ic->duration <= INT64_MAX - 5000 ? 5000 : 0);
        // A duration of 61996000 was rounded to 62001000 above, which gives 62 whole seconds and
        // prints as 00:01:02.00. Hours are not folded into days.
        int64_t secs = duration / US_PER_SECOND;
        const int64_t us = duration % US_PER_SECOND;
        int64_t mins = secs / 60;
        secs %= 60;
        const int64_t hours = mins / 60;
        mins %= 60;
        nx_log(nullptr, NX_LOG_INFO, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%02" PRId64, hours,
               mins, secs, (100 * us) / US_PER_SECOND);
    } else {
        nx_log(nullptr, NX_LOG_INFO, "N/A");
    }
    if (ic->start_time != NX_NOPTS_VALUE) {
        nx_log(nullptr, NX_LOG_INFO, ", start: ");
        // Quotient and remainder are made positive separately and the sign is logged on its own;
        // otherwise -500000 would lose its minus, as its seconds are 0. It prints as -0.500000.
        // Dividing first also keeps llabs away from INT64_MIN, which has no positive counterpart.
        const int64_t secs = std::llabs(ic->start_time / US_PER_SECOND);
        const int64_t us = std::llabs(ic->start_time % US_PER_SECOND);
        nx_log(nullptr, NX_LOG_INFO, "%s%d.%06d", ic->start_time >= 0 ? "" : "-",
               static_cast<int>(secs), static_cast<int>(us));
    }
    nx_log(nullptr, NX_LOG_INFO, ", bitrate: ");
    // Zero stands for an unknown rate. The division truncates, so 1999 shows as 1 kb/s.
    if (ic->bit_rate)
        nx_log(nullptr, NX_LOG_INFO, "%" PRId64 " kb/s", ic->bit_rate / 1000);
    else
        nx_log(nullptr, NX_LOG_INFO, "N/A");
    nx_log(nullptr, NX_LOG_INFO, "\n");
}

void dump_chapters(const NXFormatContext *ic, int index)
{
    if (!ic->nb_chapters)
        return;
    nx_log(nullptr, NX_LOG_INFO, "  Chapters:\n");
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const NXChapter *ch = ic->chapters[i];
        nx_log(nullptr, NX_LOG_INFO, "    Chapter #%d:%u: ", index, i);
        // Each chapter brings its own time base, so times are converted to seconds one chapter at
        // a time.
        nx_log(nullptr, NX_LOG_INFO, "start %f, ", ch->start * q2d(ch->time_base));
        nx_log(nullptr, NX_LOG_INFO, "end %f\n", ch->end * q2d(ch->time_base));
        dump_metadata(ch->metadata, "      ", NX_LOG_INFO);
    }
}

// A stream named by several programs is dumped under each of them, because printed is set here but
// not consulted.
void dump_programs(const NXFormatContext *ic, uint8_t *printed, int index, int is_output)
{
    if (!ic->nb_programs)
        return;
    unsigned total = 0;
    for (unsigned j = 0; j < ic->nb_programs; j++) {
        const NXProgram *program = ic->programs[j];
        const NXDictionaryEntry *name = nx_dict_get(program->metadata, "name", nullptr, 0);
        nx_log(nullptr, NX_LOG_INFO, "  Program %d %s\n", program->id, name ? name->value : "");
        dump_metadata(program->metadata, "    ", NX_LOG_INFO);
        for (unsigned k = 0; k < program->nb_stream_indexes; k++) {
            // The bound check below also covers a container without streams: no index passes it,
            // so the null printed array is not touched.
            const unsigned s = program->stream_index[k];
            // A program naming a stream that does not exist has nothing to show.
            if (s >= ic->nb_streams)
                continue;
            // A group index of -1 selects the shallow indentation used for streams outside groups.
            dump_stream_format(ic, static_cast<int>(s), -1, index, is_output, NX_LOG_INFO);
            printed[s] = 1;
        }
        total += program->nb_stream_indexes;
    }
    // Just the heading is logged here. Streams still unmarked come later, from the stream groups
    // or the final loop in nx_dump_format.
    if (total < ic->nb_streams)
        nx_log(nullptr, NX_LOG_INFO, "  No Program\n");
}

// Hexadecimal and packet dumps ---------------------------------------------

// Where a dump goes: a file, or the log at a level.
struct DumpSink {
    // Non-null selects the file, and avcl and level are then ignored. The sink does not close it.
    FILE *f;
    void *avcl;
    int level;

    // The implicit object counts as argument 1 for the format check, so the format is number 2 and
    // its values start at 3.
    void print(const char *fmt, ...) const NX_PRINTF_FMT(2, 3)
    {
        va_list vl;
        va_start(vl, fmt);
        if (f)
            vfprintf(f, fmt, vl);
        else
            nx_vlog(avcl, level, fmt, vl);
        va_end(vl);
    }
};

// Each row holds an offset, 16 hex cells and the same bytes as text. For 20 bytes the second row
// starts with 00000010 and has 4 values and 12 blank cells, which keeps its text under that of the
// first. A size of zero or less prints nothing.
void hex_dump(const DumpSink &out, const uint8_t *buf, int size)
{
    for (int i = 0; i < size; i += 16) {
        const int len = NXMIN(16, size - i);
        out.print("%08x ", i);
        for (int j = 0; j < 16; j++) {
            if (j < len)
                out.print(" %02x", buf[i + j]);
            else
                out.print("   ");
        }
        out.print(" ");
        for (int j = 0; j < len; j++) {
            int c = buf[i + j];
            // Bytes outside printable ASCII, such as line feeds, would break up the text column,
            // so a dot takes their place.
            if (c < ' ' || c > '~')
                c = '.';
            out.print("%c", c);
        }
        out.print("\n");
    }
}

// Times are tick counts scaled to seconds: with a time base of 1/1000, a pts of 1500 prints as
// 1.500. Unset dts and pts values are tested for first, as the marker would otherwise be scaled
// like a real time.
void pkt_dump(const DumpSink &out, const NXPacket *pkt, int dump_payload, NXRational time_base)
{
    out.print("stream #%d:\n", pkt->stream_index);
    out.print("  keyframe=%d\n", (pkt->flags & NX_PKT_FLAG_KEY) != 0);
    out.print("  duration=%0.3f\n", pkt->duration * q2d(time_base));
    out.print("  dts=");
    if (pkt->dts == NX_NOPTS_VALUE)
        out.print("N/A");
    else
        out.print("%0.3f", pkt->dts * q2d(time_base));
    out.print("  pts=");
    if (pkt->pts == NX_NOPTS_VALUE)
        out.print("N/A");
    else
        out.print("%0.3f", pkt->pts * q2d(time_base));
    out.print("\n");
    out.print("  size=%d\n", pkt->size);
    if (dump_payload)
        hex_dump(out, pkt->data, pkt->size);
}

} // namespace

// Runs the steps in a fixed order, with printed holding one byte per stream to connect them.
// Programs, then groups, mark the streams they list, and the final loop shows just those left
// unmarked. Moving a step would change where streams appear.
void nx_dump_format(NXFormatContext *ic, int index, const char *url, int is_output)
{
    // Stays null when there are no streams. A failed allocation ends the dump before anything is
    // logged.
    uint8_t *printed = nullptr;
    if (ic->nb_streams) {
        printed = static_cast<uint8_t *>(nx_mallocz(ic->nb_streams));
        if (!printed)
            return;
    }
    const char *name = is_output ? (ic->oformat ? ic->oformat->name : "")
                                 : (ic->iformat ? ic->iformat->name : "");
    nx_log(nullptr, NX_LOG_INFO, "%s #%d, %s, %s '%s':\n", is_output ? "Output" : "Input", index,
           name, is_output ? "to" : "from", url ? url : "");
    dump_metadata(ic->metadata, "  ", NX_LOG_INFO);
    // Duration, start time and bitrate are shown for inputs alone.
    if (!is_output)
        dump_duration(ic);
    dump_chapters(ic, index);
    dump_programs(ic, printed, index, is_output);
    for (unsigned i = 0; i < ic->nb_stream_groups; i++)
        dump_stream_group(ic, printed, static_cast<int>(i), index, is_output);
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (!printed[i])
            dump_stream_format(ic, static_cast<int>(i), -1, index, is_output, NX_LOG_INFO);
    nx_free(printed);
}

// The 0 fills the level, which goes unread while f is set. f must not be null, since the sink
// would then choose the log.
void nx_hex_dump(FILE *f, const uint8_t *buf, int size)
{
    hex_dump(DumpSink{f, nullptr, 0}, buf, size);
}

// The null file is what sends the rows to the log, with avcl as its context.
void nx_hex_dump_log(void *avcl, int level, const uint8_t *buf, int size)
{
    hex_dump(DumpSink{nullptr, avcl, level}, buf, size);
}

// st supplies nothing but the time base for converting ticks; the stream number in the output
// comes from the packet.
void nx_pkt_dump2(FILE *f, const NXPacket *pkt, int dump_payload, const NXStream *st)
{
    pkt_dump(DumpSink{f, nullptr, 0}, pkt, dump_payload, st->time_base);
}

// Gives the same text as nx_pkt_dump2, but each piece is a separate log call, so one line is
// spread over several calls at the given level.
void nx_pkt_dump_log2(void *avcl, int level, const NXPacket *pkt, int dump_payload,
                      const NXStream *st)
{
    pkt_dump(DumpSink{nullptr, avcl, level}, pkt, dump_payload, st->time_base);
}
