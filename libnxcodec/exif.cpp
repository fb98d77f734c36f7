/*
 * Decodes EXIF blocks, which are TIFF directories, into an in-memory tree of entries, and edits,
 * prints and rewrites that tree. Decoding recurses from directory to entry to linked directory,
 * sharing one ParseState that bounds the work and refuses loops. Directories chained after the
 * first become entries under pseudo tags, which the writer takes out again to rebuild the chain.
 * Entries own their values, prefixes and nested directories, so setting one copies its input and
 * kr_exif_free_ifd releases a whole tree. For a frame, the tree is matched to its size and display
 * matrix and re-encoded when something changed.
 */
#include "libnxcodec/exif.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "libnxcodec/bytestream.h"
#include "libnxcodec/tiff_common.h"
#include "libnxutil/bprint.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/display.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

// Bytes one value takes in the file, indexed by TIFF type; in_memory_size gives the often wider
// size after decoding. A SHORT takes 2 bytes here and 8 in memory. Index 0 is the invalid type and
// index 13 the 4-byte offset of a linked directory.
const uint8_t kr_exif_type_sizes[14] = {
    0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4,
};

namespace {

// The name is stored inside the row, so pointers returned by kr_exif_tag_name stay valid for the
// whole run. A literal of more than 31 characters would not compile.
struct TagName {
    char name[32];
    uint16_t id;
};

// Searched linearly in both directions, the first match winning. Tags from different directories
// share this one table, so an id is looked up without regard to the directory it came from. The
// last rows name the pseudo tags under which chained directories are stored.
constexpr TagName tag_names[] = {
    {"GPSVersionID", 0x00}, {"GPSLatitudeRef", 0x01}, {"GPSLatitude", 0x02},
    {"GPSLongitudeRef", 0x03}, {"GPSLongitude", 0x04}, {"GPSAltitudeRef", 0x05},
    {"GPSAltitude", 0x06}, {"GPSTimeStamp", 0x07}, {"GPSSatellites", 0x08},
    {"GPSStatus", 0x09}, {"GPSMeasureMode", 0x0A}, {"GPSDOP", 0x0B},
    {"GPSSpeedRef", 0x0C}, {"GPSSpeed", 0x0D}, {"GPSTrackRef", 0x0E},
    {"GPSTrack", 0x0F}, {"GPSImgDirectionRef", 0x10}, {"GPSImgDirection", 0x11},
    {"GPSMapDatum", 0x12}, {"GPSDestLatitudeRef", 0x13}, {"GPSDestLatitude", 0x14},
    {"GPSDestLongitudeRef", 0x15}, {"GPSDestLongitude", 0x16},
    {"GPSDestBearingRef", 0x17}, {"GPSDestBearing", 0x18},
    {"GPSDestDistanceRef", 0x19}, {"GPSDestDistance", 0x1A},
    {"GPSProcessingMethod", 0x1B}, {"GPSAreaInformation", 0x1C},
    {"GPSDateStamp", 0x1D}, {"GPSDifferential", 0x1E},
    {"ImageWidth", 0x100}, {"ImageLength", 0x101}, {"BitsPerSample", 0x102},
    {"Compression", 0x103}, {"PhotometricInterpretation", 0x106},
    {"Orientation", 0x112}, {"SamplesPerPixel", 0x115},
    {"PlanarConfiguration", 0x11C}, {"YCbCrSubSampling", 0x212},
    {"YCbCrPositioning", 0x213}, {"XResolution", 0x11A}, {"YResolution", 0x11B},
    {"ResolutionUnit", 0x128}, {"StripOffsets", 0x111}, {"RowsPerStrip", 0x116},
    {"StripByteCounts", 0x117}, {"JPEGInterchangeFormat", 0x201},
    {"JPEGInterchangeFormatLength", 0x202}, {"TransferFunction", 0x12D},
    {"WhitePoint", 0x13E}, {"PrimaryChromaticities", 0x13F},
    {"YCbCrCoefficients", 0x211}, {"ReferenceBlackWhite", 0x214},
    {"DateTime", 0x132}, {"ImageDescription", 0x10E}, {"Make", 0x10F},
    {"Model", 0x110}, {"Software", 0x131}, {"Artist", 0x13B},
    {"Copyright", 0x8298}, {"ExifVersion", 0x9000}, {"FlashpixVersion", 0xA000},
    {"ColorSpace", 0xA001}, {"ComponentsConfiguration", 0x9101},
    {"CompressedBitsPerPixel", 0x9102}, {"PixelXDimension", 0xA002},
    {"PixelYDimension", 0xA003}, {"MakerNote", 0x927C}, {"UserComment", 0x9286},
    {"RelatedSoundFile", 0xA004}, {"DateTimeOriginal", 0x9003},
    {"DateTimeDigitized", 0x9004}, {"SubSecTime", 0x9290},
    {"SubSecTimeOriginal", 0x9291}, {"SubSecTimeDigitized", 0x9292},
    {"ImageUniqueID", 0xA420}, {"ExposureTime", 0x829A}, {"FNumber", 0x829D},
    {"ExposureProgram", 0x8822}, {"SpectralSensitivity", 0x8824},
    {"ISOSpeedRatings", 0x8827}, {"OECF", 0x8828}, {"ShutterSpeedValue", 0x9201},
    {"ApertureValue", 0x9202}, {"BrightnessValue", 0x9203},
    {"ExposureBiasValue", 0x9204}, {"MaxApertureValue", 0x9205},
    {"SubjectDistance", 0x9206}, {"MeteringMode", 0x9207}, {"LightSource", 0x9208},
    {"Flash", 0x9209}, {"FocalLength", 0x920A}, {"SubjectArea", 0x9214},
    {"FlashEnergy", 0xA20B}, {"SpatialFrequencyResponse", 0xA20C},
    {"FocalPlaneXResolution", 0xA20E}, {"FocalPlaneYResolution", 0xA20F},
    {"FocalPlaneResolutionUnit", 0xA210}, {"SubjectLocation", 0xA214},
    {"ExposureIndex", 0xA215}, {"SensingMethod", 0xA217}, {"FileSource", 0xA300},
    {"SceneType", 0xA301}, {"CFAPattern", 0xA302}, {"CustomRendered", 0xA401},
    {"ExposureMode", 0xA402}, {"WhiteBalance", 0xA403},
    {"DigitalZoomRatio", 0xA404}, {"FocalLengthIn35mmFilm", 0xA405},
    {"SceneCaptureType", 0xA406}, {"GainControl", 0xA407}, {"Contrast", 0xA408},
    {"Saturation", 0xA409}, {"Sharpness", 0xA40A},
    {"DeviceSettingDescription", 0xA40B}, {"SubjectDistanceRange", 0xA40C},
    {"RelatedImageFileFormat", 0x1000}, {"RelatedImageWidth", 0x1001},
    {"RelatedImageLength", 0x1002}, {"PrintImageMatching", 0xC4A5},
    {"ExifIFD", 0x8769}, {"GPSInfo", 0x8825}, {"InteropIFD", 0xA005},
    {"GlobalParametersIFD", 0x0190}, {"ProfileIFD", 0xC6F5},
    {"IFD1", 0xFFFC}, {"IFD2", 0xFFFB}, {"IFD3", 0xFFFA}, {"IFD4", 0xFFF9},
    {"IFD5", 0xFFF8}, {"IFD6", 0xFFF7}, {"IFD7", 0xFFF6}, {"IFD8", 0xFFF5},
    {"IFD9", 0xFFF4}, {"IFD10", 0xFFF3}, {"IFD11", 0xFFF2}, {"IFD12", 0xFFF1},
    {"IFD13", 0xFFF0}, {"IFD14", 0xFFEF}, {"IFD15", 0xFFEE}, {"IFD16", 0xFFED},
};
// Catches a row lost or added by accident; change the number together with the table.
static_assert(sizeof(tag_names) / sizeof(tag_names[0]) == 142);

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagImageWidth = 0x0100;
constexpr uint16_t kTagImageLength = 0x0101;
constexpr uint16_t kTagExifIFD = 0x8769;
constexpr uint16_t kTagPixelX = 0xA002;
constexpr uint16_t kTagPixelY = 0xA003;
constexpr uint16_t kTagMakerNote = 0x927C;
// Pseudo tags count downwards: the first chained directory gets 0xFFFC, the second 0xFFFB, down to
// 0xFFED. That gives 0xFFFC - 0xFFED + 1 = 16 slots, which sizes the extras array of the writer
// and, with one more for the first directory, the top array of the decoder.
constexpr uint16_t kTagFirstExtraIFD = 0xFFFC;
constexpr uint16_t kTagLastExtraIFD = 0xFFED;

// Deepest level, counting the top as 0, at which parse_ifd accepts a directory with entries. An
// empty directory is still accepted one level further down. find_entry stops its descent at the
// same depth.
constexpr int kMaxDepth = 3;
constexpr unsigned kMaxEntriesPerIFD = 4096;
// With the widest file value of 8 bytes this gives 2147483632 bytes, still below INT_MAX, so
// counts and byte sizes that pass this limit fit the int arguments of the reader.
constexpr uint32_t kMaxCount = 268435454;
// A whole tree may hold at most this many entries: directories can share
// their bytes (several entries linking one offset), so per-directory limits
// alone would let a small block expand geometrically.
constexpr uint32_t kMaxTotalEntries = 4 * kMaxEntriesPerIFD;
// Room for the top directory and the links to levels 1 to 4: a directory at level 3 may still link
// to one at level 4, which is accepted only when empty and so links no further.
constexpr int kMaxNestedAncestors = kMaxDepth + 2;

// State shared by all directories of one decode.
struct ParseState {
    // Entries the rest of the tree may still hold. parse_ifd subtracts before allocating, and a
    // directory that later fails does not give its share back.
    uint32_t entries_left;
    uint64_t value_bytes_left; // values may also be shared; bound their copies
    // A stack of the directories on the path from the top to the current one, not of each one
    // visited. Two entries may therefore share a directory, while a link back to a parent is
    // refused.
    int ancestors[kMaxNestedAncestors]; // offsets of directories being parsed
    int nb_ancestors;
};

// Starts a decode with full budgets and an empty path. The caller must then push the offset of its
// first directory, or a link back to that directory would not be noticed at once.
void init_parse_state(ParseState *st, const KRByteReader *r)
{
    st->entries_left = kMaxTotalEntries;
    // Four times the block plus a fixed allowance, so a 1000-byte block may yield 8096 bytes of
    // values. The 64-bit cast keeps the product from overflowing an int.
    st->value_bytes_left = 4 * (uint64_t)(r->end - r->start) + 4096;
    st->nb_ancestors = 0;
}

// Size of one decoded value. Integers are widened to 64 bits and FLOAT to double, so each numeric
// family needs one accessor whatever its file width. Linked directories and unknown types give 0,
// meaning there is no plain value to allocate.
size_t in_memory_size(uint32_t type)
{
    switch (type) {
    case KR_TIFF_BYTE: case KR_TIFF_SBYTE: case KR_TIFF_UNDEFINED:
    case KR_TIFF_STRING:
        return 1;
    case KR_TIFF_SHORT: case KR_TIFF_LONG:
        return sizeof(uint64_t);
    case KR_TIFF_SSHORT: case KR_TIFF_SLONG:
        return sizeof(int64_t);
    case KR_TIFF_RATIONAL: case KR_TIFF_SRATIONAL:
        return sizeof(NXRational);
    case KR_TIFF_FLOAT: case KR_TIFF_DOUBLE:
        return sizeof(double);
    default:
        return 0;
    }
}

// Bytes to allocate for count values of a plain type (ASCII gets its zero).
size_t value_alloc_size(uint32_t type, uint32_t count)
{
    // The extra byte terminates the string, so even a string with count 0 gets a one-byte
    // allocation. For other types count 0 gives size 0.
    if (type == KR_TIFF_STRING)
        return (size_t)count + 1;
    return (size_t)count * in_memory_size(type);
}

// Reinterprets the 32 bits as a float through memcpy, since a pointer cast would break the
// aliasing rules. float_to_int is the inverse, used when writing.
float int_to_float(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

uint32_t float_to_int(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Releases what the entry owns but not the entry itself, which lives in its directory's array. The
// type decides which member of value is live, so it must be set before the value is filled and
// must not be changed without freeing first.
void free_entry(NXExifEntry *e)
{
    if (e->type == KR_TIFF_IFD)
        kr_exif_free_ifd(&e->value.ifd);
    else
        nx_freep(&e->value.ptr);
    nx_freep(&e->prefix);
    e->prefix_size = 0;
}

// Reads count values of a plain type at the reader into e.
int read_values(KRByteReader *r, int le, NXExifEntry *e)
{
    size_t alloc = value_alloc_size(e->type, e->count);
    // Zeroed memory supplies the string terminator, because the read below fills just count bytes.
    // With size 0 the pointer stays null and the loop does not run.
    void *p = alloc ? nx_mallocz(alloc) : nullptr;
    if (alloc && !p)
        return NXERROR(ENOMEM);
    e->value.ptr = p;

    for (uint32_t i = 0; i < e->count; i++) {
        switch (e->type) {
        case KR_TIFF_BYTE: case KR_TIFF_SBYTE: case KR_TIFF_UNDEFINED:
        case KR_TIFF_STRING:
            // Byte-sized types are copied in one go on the first pass, which then returns instead
            // of looping.
            kr_bytes_read_buffer(r, e->value.ubytes, (int)e->count);
            return 0;
        case KR_TIFF_SHORT:
            e->value.uint[i] = kr_tiff_get_short(r, le);
            break;
        case KR_TIFF_LONG:
            e->value.uint[i] = kr_tiff_get_long(r, le);
            break;
        case KR_TIFF_SSHORT:
            // The cast to the signed file width comes before widening, so 0xFFFF is stored as -1
            // and not as 65535.
            e->value.sint[i] = (int16_t)kr_tiff_get_short(r, le);
            break;
        case KR_TIFF_SLONG:
            e->value.sint[i] = (int32_t)kr_tiff_get_long(r, le);
            break;
        case KR_TIFF_RATIONAL: case KR_TIFF_SRATIONAL:
            // Numerator first, then denominator. Both land in signed ints even for the unsigned
            // type; the writer casts back, so the 32 bits survive a round trip.
            e->value.rat[i].num = (int)kr_tiff_get_long(r, le);
            e->value.rat[i].den = (int)kr_tiff_get_long(r, le);
            break;
        case KR_TIFF_FLOAT:
            e->value.dbl[i] = int_to_float(kr_tiff_get_long(r, le));
            break;
        case KR_TIFF_DOUBLE:
            e->value.dbl[i] = kr_tiff_get_double(r, le);
            break;
        default:
            return 0;
        }
    }
    return 0;
}

// Length of the prefix before a maker note's directory, or -1 when the
// maker note is kept as raw bytes.
int makernote_prefix(const KRByteReader *r)
{
    int left = kr_bytes_left(r);
    const uint8_t *p = r->cur;
    // The longest signature compared below is 12 bytes, so this check covers those memcmp calls.
    // Shorter notes stay raw.
    if (left < 12)
        return -1;
    // Compares with memcmp and an explicit length because the signatures contain zero bytes, at
    // which a string compare would stop.
    auto starts = [&](const char *sig, int n) { return !memcmp(p, sig, n); };
    if (starts("AOC\0", 4))
        return 6;
    if (starts("QVC\0\0\0", 6))
        return -1;
    if (starts("FOVEON\0\0", 8))
        return 10;
    if (starts("FUJI", 4))
        return -1;
    if (starts("OLYMP\0", 6))
        return 8;
    if (starts("OLYMPUS\0II", 10))
        return -1;
    if (starts("Panasonic\0\0\0", 12))
        return 12;
    if (starts("SIGMA\0\0\0", 8))
        return 10;
    if (starts("SONY DSC \0\0\0", 12))
        return 12;
    if (starts("Nikon\0", 6)) {
        // This signature may be followed by a TIFF header of its own at byte 10. Such a note is
        // kept raw, as its offsets count from that inner header while this reader seeks from the
        // start of the outer block. The test reads up to byte 13, hence the check for 14 bytes.
        if (left < 14 || !memcmp(p + 10, "MM\0*", 4) || !memcmp(p + 10, "II*\0", 4))
            return -1;
        return 8;
    }
    // With no known signature the directory is assumed to begin at the first byte. If that guess
    // fails to parse, parse_entry falls back to raw bytes.
    return 0;
}

int64_t parse_ifd(void *logctx, KRByteReader *r, int le, int depth,
                  NXExifMetadata *ifd, int quiet, ParseState *st);

// Reads the directory an entry links to; the reader stands at its value.
int parse_linked(void *logctx, KRByteReader *r, int le, int depth, NXExifEntry *e,
                 int is_makernote, ParseState *st)
{
    // Offsets are compared after the seek, so they are the real reader positions. For a maker note
    // that is the position behind its prefix.
    int pos = kr_bytes_tell(r);
    for (int i = 0; i < st->nb_ancestors; i++) {
        if (st->ancestors[i] == pos) {
            // A loop in a maker note is logged quietly, because its caller then retries the note
            // as raw bytes instead of failing the decode.
            nx_log(logctx, is_makernote ? NX_LOG_DEBUG : NX_LOG_ERROR,
                   "IFD at offset %d links back to itself\n", pos);
            return NXERROR_INVALIDDATA;
        }
    }
    if (st->nb_ancestors >= kMaxNestedAncestors)
        return NXERROR_INVALIDDATA;
    // The offset is on the stack just while its directory is being parsed. The pop below must run
    // on failure too, since a failed maker note does not end the decode.
    st->ancestors[st->nb_ancestors++] = pos;
    int64_t ret = parse_ifd(logctx, r, le, depth + 1, &e->value.ifd, is_makernote, st);
    st->nb_ancestors--;
    // The next-directory offset that parse_ifd returns is dropped: chains are followed at the top
    // level, in kr_exif_decode.
    return ret < 0 ? (int)ret : 0;
}

// Reads one 12-byte entry: id, type, count, and a payload that is either the value itself or an
// offset to it. The entry must come in zeroed. A return of 0 may leave it with an id and type 0,
// which stands for an entry without a value. The reader ends up anywhere, so parse_ifd repositions
// it.
int parse_entry(void *logctx, KRByteReader *r, int le, int depth, NXExifEntry *e,
                ParseState *st)
{
    int p = kr_bytes_tell(r);
    unsigned id = kr_tiff_get_short(r, le);
    unsigned type = kr_tiff_get_short(r, le);
    uint32_t count = kr_tiff_get_long(r, le);
    uint32_t payload = kr_tiff_get_long(r, le);
    nx_log(logctx, NX_LOG_DEBUG,
           "TIFF Tag: id: 0x%04x, type: %d, count: %u, offset: %d, payload: %u\n",
           id, (int)type, count, p, payload);

    e->id = (uint16_t)id;
    if (type == 0) {
        nx_log(logctx, NX_LOG_DEBUG, "Skipping invalid TIFF tag 0\n");
        return 0;
    }
    // Also keeps type within kr_exif_type_sizes, which is indexed with it further down.
    if (type > KR_TIFF_IFD || count > kMaxCount)
        return NXERROR_INVALIDDATA;

    bool is_makernote = id == kTagMakerNote;
    // Known directory tags are followed whatever type they declare, since such links are commonly
    // stored as LONG. Maker notes are tried as directories first.
    if (type == KR_TIFF_IFD || kr_tiff_is_ifd_tag((int)id) || is_makernote) {
        if (!payload)
            return 0;
        if (payload > (uint32_t)INT_MAX)
            payload = INT_MAX; // clipped to the end by the seek
        kr_bytes_seek(r, (int)payload);
        int prefix = 0;
        if (is_makernote)
            prefix = makernote_prefix(r);
        if (prefix >= 0) {
            prefix = prefix < kr_bytes_left(r) ? prefix : kr_bytes_left(r);
            if (prefix) {
                e->prefix = (uint8_t *)nx_memdup(r->cur, prefix);
                if (!e->prefix)
                    return NXERROR(ENOMEM);
                e->prefix_size = (uint32_t)prefix;
                // The sum cannot overflow: a prefix above zero means at least 12 bytes were left
                // at payload, so both positions lie inside a block whose size is an int.
                kr_bytes_seek(r, (int)payload + prefix);
            }
            e->type = KR_TIFF_IFD;
            e->count = 1;
            int ret = parse_linked(logctx, r, le, depth, e, is_makernote, st);
            if (ret >= 0)
                return 0;
            // The failed parse has already released its directory, so clearing type and prefix
            // returns the entry to its empty state before the retry or the error return.
            e->type = 0;
            e->count = 0;
            nx_freep(&e->prefix);
            e->prefix_size = 0;
            // A broken ordinary link fails the directory that holds it. A broken maker note does
            // not, unless memory ran out. Budget spent on the failed attempt stays spent.
            if (!is_makernote || ret == NXERROR(ENOMEM))
                return ret;
            nx_log(logctx, NX_LOG_DEBUG, "unrecognized MakerNote IFD, retrying as blob\n");
        }
        // A maker note declared as a directory but kept raw needs a plain type, as read_values has
        // no case for linked directories. Its count is then taken as bytes.
        if (type == KR_TIFF_IFD)
            type = KR_TIFF_UNDEFINED;
    }

    uint64_t size = (uint64_t)count * kr_exif_type_sizes[type];
    // Values of up to 4 bytes sit in the payload field at p + 8, larger ones at the offset it
    // holds. Two SHORTs take 4 bytes and are inline; three take 6 and are read from the offset.
    kr_bytes_seek(r, size <= 4 ? p + 8 : (int)(payload > (uint32_t)INT_MAX ? INT_MAX : payload));
    if ((uint64_t)kr_bytes_left(r) < size)
        return NXERROR_INVALIDDATA;
    // This budget counts file bytes. Since a SHORT grows from 2 to 8 bytes, decoded memory can
    // reach about four times the budget.
    if (size > st->value_bytes_left) {
        nx_log(logctx, NX_LOG_ERROR, "too much value data in EXIF buffer\n");
        return NXERROR_INVALIDDATA;
    }
    st->value_bytes_left -= size;
    // Type and count are set once the size checks have passed, so a rejected entry still has type
    // 0 and freeing it is harmless.
    e->type = type;
    e->count = count;
    return read_values(r, le, e);
}

// Parses the directory at the reader and returns the offset of the next one in the chain, 0 at its
// end, or a negative error. ifd must come in initialised, because the allocation looks at its
// current array and size. An error while reading entries frees what was gathered. With quiet set,
// the messages of this level go to the debug log.
int64_t parse_ifd(void *logctx, KRByteReader *r, int le, int depth,
                  NXExifMetadata *ifd, int quiet, ParseState *st)
{
    int level = quiet ? NX_LOG_DEBUG : NX_LOG_ERROR;
    nx_log(logctx, NX_LOG_DEBUG, "parsing IFD list at offset: %d\n", kr_bytes_tell(r));

    if (kr_bytes_left(r) < 2) {
        nx_log(logctx, level, "not enough bytes remaining in EXIF buffer: 2 required\n");
        return NXERROR_INVALIDDATA;
    }
    unsigned entries = kr_tiff_get_short(r, le);
    // An entry takes 12 bytes, so a claimed count that the remaining bytes cannot hold is refused
    // before memory is allocated for it.
    if ((unsigned)kr_bytes_left(r) / 12 < entries) {
        nx_log(logctx, level, "not enough bytes remaining in EXIF buffer. entries: %u\n", entries);
        return NXERROR_INVALIDDATA;
    }
    if (entries > kMaxEntriesPerIFD) {
        nx_log(logctx, level, "too many entries: %u\n", entries);
        return NXERROR_INVALIDDATA;
    }
    nx_log(logctx, NX_LOG_DEBUG, "entry count for IFD: %u\n", entries);

    if (entries) {
        if (depth > kMaxDepth)
            return NXERROR_INVALIDDATA;
        if (entries > st->entries_left) {
            nx_log(logctx, level, "too many entries in EXIF data\n");
            return NXERROR_INVALIDDATA;
        }
        st->entries_left -= entries;
        nx_fast_malloc(&ifd->entries, &ifd->allocated, entries * sizeof(NXExifEntry));
        if (!ifd->entries) {
            ifd->allocated = 0;
            return NXERROR(ENOMEM);
        }
        // The entries must start zeroed: parse_entry leaves untouched fields as they are, and
        // cleanup relies on null pointers in entries not yet filled.
        memset(ifd->entries, 0, entries * sizeof(NXExifEntry));
    }

    for (unsigned i = 0; i < entries; i++) {
        int p = kr_bytes_tell(r);
        // Counted before parsing, so that the cleanup on error also releases whatever this entry
        // had already taken.
        ifd->count = i + 1;
        int ret = parse_entry(logctx, r, le, depth, &ifd->entries[i], st);
        if (ret < 0) {
            kr_exif_free_ifd(ifd);
            return ret;
        }
        // parse_entry may have jumped to a value or a linked directory, so the position is set
        // from the entry's own start.
        kr_bytes_seek(r, p + 12);
    }

    uint32_t next = kr_tiff_get_long(r, le);
    // Offsets from 2^31 up do not fit the int positions of the reader. Refusing them also lets
    // callers cast the result to int.
    if (next >= 0x80000000u) {
        kr_exif_free_ifd(ifd);
        return NXERROR_INVALIDDATA;
    }
    return next;
}

int copy_ifd(NXExifMetadata *dst, const NXExifMetadata *src);

// Fills e (zeroed) with copies of prefix and value.
int copy_entry_value(NXExifEntry *e, uint32_t type, uint32_t count, const uint8_t *prefix,
                     uint32_t prefix_size, const void *value)
{
    // Set first so that, when a later allocation fails, free_entry picks the right member of
    // value. This function does not clean up; its callers do.
    e->type = type;
    e->count = count;
    if (prefix_size) {
        e->prefix = (uint8_t *)nx_memdup(prefix, prefix_size);
        if (!e->prefix)
            return NXERROR(ENOMEM);
        e->prefix_size = prefix_size;
    }
    if (type == KR_TIFF_IFD)
        return copy_ifd(&e->value.ifd, (const NXExifMetadata *)value);
    // value must be laid out as in memory, not as in the file: one SHORT is read from 8 bytes.
    // Type 0 and unknown types give size 0 and are copied without a value.
    size_t size = value_alloc_size(type, count);
    if (type > KR_TIFF_IFD || !size)
        return 0;
    e->value.ptr = nx_malloc(size);
    if (!e->value.ptr)
        return NXERROR(ENOMEM);
    if (type == KR_TIFF_STRING) {
        // Copies count bytes and adds the terminator itself, so the source string need not be
        // terminated.
        memcpy(e->value.ptr, value, count);
        e->value.str[count] = 0;
    } else {
        memcpy(e->value.ptr, value, size);
    }
    return 0;
}

// Deep copy, recursing through copy_entry_value for linked directories. dst is overwritten without
// being freed, so it must own nothing; on failure it is left empty.
int copy_ifd(NXExifMetadata *dst, const NXExifMetadata *src)
{
    *dst = NXExifMetadata{};
    if (!src->count)
        return 0;
    nx_fast_mallocz(&dst->entries, &dst->allocated, src->count * sizeof(NXExifEntry));
    if (!dst->entries) {
        dst->allocated = 0;
        return NXERROR(ENOMEM);
    }
    for (uint32_t i = 0; i < src->count; i++) {
        const NXExifEntry *s = &src->entries[i];
        NXExifEntry *d = &dst->entries[i];
        // As in parse_ifd, the entry is counted before it is filled, so that a failed copy is
        // released together with the earlier ones.
        dst->count = i + 1;
        d->id = s->id;
        int ret = copy_entry_value(d, s->type, s->count, s->prefix, s->prefix_size,
                                   s->type == KR_TIFF_IFD ? (const void *)&s->value.ifd
                                                          : s->value.ptr);
        if (ret < 0) {
            kr_exif_free_ifd(dst);
            return ret;
        }
    }
    return 0;
}

// First entry with id: its directory and index, searching linked
// directories down to three levels below the top when recursive.
int find_entry(NXExifMetadata *ifd, uint16_t id, int recursive, int depth,
               NXExifMetadata **where, uint32_t *index)
{
    // The result is a position starting at 1, so that 0 can mean not found. For a linked directory
    // of 3 entries followed by the wanted entry, offset grows to 1 + 3 = 4 and the match at index
    // 1 returns 5. Code in this file relies on its sign; where and index give the actual place.
    int offset = 1;
    for (uint32_t i = 0; i < ifd->count; i++) {
        NXExifEntry *e = &ifd->entries[i];
        // Tested before descending, so a directory entry that itself has the id wins over a match
        // inside it.
        if (e->id == id) {
            *where = ifd;
            *index = i;
            return offset + (int)i;
        }
        if (e->type == KR_TIFF_IFD) {
            if (recursive && depth < kMaxDepth) {
                int ret = find_entry(&e->value.ifd, id, recursive, depth + 1, where, index);
                if (ret)
                    return ret + offset;
            }
            offset += (int)e->value.ifd.count;
        }
    }
    return 0;
}

int check_ifd_args(const NXExifMetadata *ifd)
{
    // A directory claiming entries must have an array. One with no entries may have a null array
    // and is valid.
    if (!ifd || (ifd->count && !ifd->entries))
        return NXERROR(EINVAL);
    return 0;
}

} // namespace

// Returns null for an unknown id; kr_exif_ifd_to_dict then prints the id in hexadecimal.
const char *kr_exif_tag_name(uint16_t id)
{
    for (const TagName &t : tag_names)
        if (t.id == id)
            return t.name;
    return nullptr;
}

// The match is exact and case-sensitive. The result is wider than an id so that -1 can mean not
// found, since 0 is the id of GPSVersionID.
int32_t kr_exif_tag_id_by_name(const char *name)
{
    if (!name)
        return -1;
    for (const TagName &t : tag_names)
        if (!strcmp(t.name, name))
            return t.id;
    return -1;
}

// Parses a single directory at the reader's position, with budgets of its own, and leaves it to
// the caller to follow the returned next offset. Offsets in the data count from the start of the
// reader.
int64_t kr_exif_parse_ifd(void *logctx, KRByteReader *r, int le, int depth,
                          NXExifMetadata *ifd, int quiet)
{
    ParseState st;
    init_parse_state(&st, r);
    st.ancestors[st.nb_ancestors++] = kr_bytes_tell(r);
    return parse_ifd(logctx, r, le, depth, ifd, quiet, &st);
}

// Decodes a whole block into ifd, which is overwritten without being freed and so must own
// nothing. Returns a negative error, or the position in data where reading stopped, counting
// skipped header bytes. After an error ifd holds nothing to free. Damage in a chained directory is
// not an error: the directories read before it are kept.
int kr_exif_decode(void *logctx, const uint8_t *data, uint64_t size,
                   NXExifMetadata *ifd, int header_mode)
{
    if (size > (uint64_t)INT_MAX)
        return NXERROR(EINVAL);

    uint64_t skip = 0;
    switch (header_mode) {
    case NX_EXIF_HEADER_TIFF:
        if (!size)
            return NXERROR_INVALIDDATA;
        break;
    case NX_EXIF_HEADER_NONE_LE:
    case NX_EXIF_HEADER_NONE_BE:
        break;
    case NX_EXIF_HEADER_OFFSET:
        if (size < 4)
            return NXERROR_INVALIDDATA;
        // The block starts with a big-endian count of bytes to pass over before the TIFF header. A
        // count of 6 gives a skip of 10. Adding in 64 bits keeps a huge count from wrapping round
        // to a small skip.
        skip = 4 + (uint64_t)NX_RB32(data);
        if (skip >= size)
            return NXERROR_INVALIDDATA;
        break;
    case NX_EXIF_HEADER_EXIF00:
        if (size <= 6)
            return NXERROR_INVALIDDATA;
        skip = 6;
        break;
    default:
        return NXERROR(EINVAL);
    }

    KRByteReader r;
    // The reader starts behind the skipped bytes, because TIFF offsets count from the TIFF header.
    kr_byte_reader_init(&r, data + skip, (int)(size - skip));
    int le;
    if (header_mode == NX_EXIF_HEADER_NONE_LE || header_mode == NX_EXIF_HEADER_NONE_BE) {
        le = header_mode == NX_EXIF_HEADER_NONE_LE;
    } else {
        int offset = 0;
        int ret = kr_tiff_decode_header(&r, &le, &offset);
        if (ret < 0) {
            nx_log(logctx, NX_LOG_ERROR, "invalid TIFF header in EXIF data: %s\n",
                   nx_err2str(ret));
            return ret;
        }
        kr_bytes_seek(&r, offset);
    }

    ParseState st;
    init_parse_state(&st, &r);
    // Offsets of the top-level directories: a chain that comes back to one
    // of them ends there.
    int top[17];
    // The array holds the first directory and the 16 chained ones the loop below can reach, so
    // nb_top cannot pass 17.
    int nb_top = 0;
    top[nb_top++] = kr_bytes_tell(&r);
    st.ancestors[st.nb_ancestors++] = top[0];

    *ifd = NXExifMetadata{};
    // A failure here fails the whole decode, and parse_ifd has already released its entries.
    int64_t next = parse_ifd(logctx, &r, le, 0, ifd, 0, &st);
    if (next < 0) {
        nx_log(logctx, NX_LOG_ERROR, "error decoding EXIF data: %s\n", nx_err2str((int)next));
        return (int)next;
    }

    // Ends after 16 chained directories, at a next offset of 0, or at the first problem.
    for (int tag = kTagFirstExtraIFD; tag >= kTagLastExtraIFD && next; tag--) {
        kr_bytes_seek(&r, (int)next);
        // The seek stops at the end of the data, so an offset beyond the block shows up as no
        // bytes left.
        if (!kr_bytes_left(&r))
            break;
        int pos = kr_bytes_tell(&r);
        bool seen = false;
        for (int i = 0; i < nb_top; i++)
            seen |= top[i] == pos;
        if (seen) {
            nx_log(logctx, NX_LOG_DEBUG, "IFD chain returns to offset %d\n", pos);
            break;
        }
        top[nb_top++] = pos;
        // The chained directory replaces the first as root of the path for loop checks. The entry
        // and byte budgets carry on, so one limit covers the whole chain.
        st.ancestors[0] = pos;

        NXExifMetadata extra{};
        next = parse_ifd(logctx, &r, le, 0, &extra, 1, &st);
        if (next < 0)
            break;
        nx_log(logctx, NX_LOG_DEBUG, "found extra IFD: %04x with next=%d\n", tag, (int)next);
        // The entry receives a deep copy, which is why extra is freed right after, whether or not
        // the call worked.
        int ret = kr_exif_set_entry(logctx, ifd, (uint16_t)tag, KR_TIFF_IFD, 1, nullptr, 0, &extra);
        kr_exif_free_ifd(&extra);
        if (ret < 0)
            break;
    }

    return (int)skip + kr_bytes_tell(&r);
}

// Takes a bare directory without a TIFF header, so the caller gives the byte order and offsets
// count from data. The tree lives just long enough to be printed into the dictionary.
int kr_exif_decode_ifd_to_dict(void *logctx, const uint8_t *data, int size, int le,
                               int depth, NXDictionary **metadata)
{
    if (size < 0)
        return NXERROR(EINVAL);
    KRByteReader r;
    kr_byte_reader_init(&r, data, size);
    NXExifMetadata ifd{};
    int64_t ret = kr_exif_parse_ifd(logctx, &r, le, depth, &ifd, 0);
    if (ret < 0)
        return (int)ret;
    int err = kr_exif_to_dict(logctx, &ifd, metadata);
    kr_exif_free_ifd(&ifd);
    return err;
}

// Returns a positive number when found, 0 when absent, or a negative error. The entry is borrowed
// from the tree: setting or removing entries may move or free it, so look it up again afterwards.
// value may be null just for an empty directory.
int kr_exif_get_entry(void *logctx, NXExifMetadata *ifd, uint16_t id, int flags,
                      NXExifEntry **value)
{
    (void)logctx;
    if (check_ifd_args(ifd) < 0 || (ifd->count && !value))
        return NXERROR(EINVAL);
    NXExifMetadata *where = nullptr;
    uint32_t index = 0;
    int ret = find_entry(ifd, id, flags & NX_EXIF_FLAG_RECURSIVE, 0, &where, &index);
    if (ret > 0)
        *value = &where->entries[index];
    return ret;
}

// Replaces the first entry with this id, or appends one. prefix and prefix_size must be given
// together or not at all, and value is required even for an empty directory. value and prefix must
// not point into ifd, because the old entry is freed, or the array moved, before they are copied.
// If copying fails on a replacement, the old value is gone and the entry stays with type 0.
int kr_exif_set_entry(void *logctx, NXExifMetadata *ifd, uint16_t id, uint32_t type,
                      uint32_t count, const uint8_t *prefix, uint32_t prefix_size,
                      const void *value)
{
    (void)logctx;
    // The file stores the entry count in 16 bits, so a directory may not grow beyond 65535
    // entries.
    if (check_ifd_args(ifd) < 0 || (!prefix) != (!prefix_size) || !value ||
        ifd->count >= 0xFFFF)
        return NXERROR(EINVAL);

    NXExifEntry *e = nullptr;
    for (uint32_t i = 0; i < ifd->count; i++) {
        if (ifd->entries[i].id == id) {
            e = &ifd->entries[i];
            break;
        }
    }
    bool appended = false;
    if (e) {
        free_entry(e);
    } else {
        void *grown = nx_fast_realloc(ifd->entries, &ifd->allocated,
                                      (ifd->count + 1) * sizeof(NXExifEntry));
        if (!grown)
            return NXERROR(ENOMEM);
        // Assigned after the check, so that a failed growth leaves the old array in place.
        ifd->entries = (NXExifEntry *)grown;
        e = &ifd->entries[ifd->count++];
        appended = true;
    }
    *e = NXExifEntry{};
    e->id = id;
    int ret = copy_entry_value(e, type, count, prefix, prefix_size, value);
    if (ret < 0) {
        // Releases what the failed copy had already allocated, then resets the entry so that a
        // later free finds nothing in it.
        free_entry(e);
        *e = NXExifEntry{};
        e->id = id;
        if (appended)
            ifd->count--;
        return ret;
    }
    return 0;
}

// Returns what the lookup returned: positive when an entry was removed, 0 when there was none.
// Later entries move down by one, so pointers and indexes into that directory become stale.
int kr_exif_remove_entry(void *logctx, NXExifMetadata *ifd, uint16_t id, int flags)
{
    (void)logctx;
    if (check_ifd_args(ifd) < 0)
        return NXERROR(EINVAL);
    NXExifMetadata *where = nullptr;
    uint32_t index = 0;
    int ret = find_entry(ifd, id, flags & NX_EXIF_FLAG_RECURSIVE, 0, &where, &index);
    if (ret <= 0)
        return ret;

    free_entry(&where->entries[index]);
    memmove(&where->entries[index], &where->entries[index + 1],
            (where->count - index - 1) * sizeof(NXExifEntry));
    // An emptied directory gives up its array, so count 0 and a null array go together here.
    if (!--where->count) {
        nx_freep(&where->entries);
        where->allocated = 0;
    }
    return ret;
}

// Returns a separate heap copy, or null for a null input or a failed allocation. The owner
// releases the contents with kr_exif_free_ifd and then the structure with nx_free, as
// kr_exif_write does.
NXExifMetadata *kr_exif_clone(const NXExifMetadata *ifd)
{
    if (!ifd)
        return nullptr;
    NXExifMetadata *copy = (NXExifMetadata *)nx_mallocz(sizeof(*copy));
    if (!copy)
        return nullptr;
    if (copy_ifd(copy, ifd) < 0) {
        nx_free(copy);
        return nullptr;
    }
    return copy;
}

// Frees entries and nested directories by recursing through free_entry, but not the structure
// itself, which is often a local or part of an entry. It is left empty and reusable, so a second
// call does nothing.
void kr_exif_free_ifd(NXExifMetadata *ifd)
{
    if (!ifd)
        return;
    for (uint32_t i = 0; i < ifd->count && ifd->entries; i++)
        free_entry(&ifd->entries[i]);
    nx_freep(&ifd->entries);
    ifd->count = 0;
    ifd->allocated = 0;
}

// ---------------------------------------------------------------------------
// Dictionary conversion

namespace {

// Appends the values as text in rows of 16, 8 or 4 depending on the type. An entry of type 0
// prints nothing and so ends up in the dictionary with an empty string.
void print_values(NXBPrint *bp, const NXExifEntry *e)
{
    int per_row;
    switch (e->type) {
    case KR_TIFF_STRING:
        nx_bprintf(bp, "%s", e->value.str ? e->value.str : "");
        return;
    case KR_TIFF_BYTE: case KR_TIFF_UNDEFINED: case KR_TIFF_SBYTE:
        per_row = 16;
        break;
    case KR_TIFF_SHORT: case KR_TIFF_LONG: case KR_TIFF_SSHORT: case KR_TIFF_SLONG:
        per_row = 8;
        break;
    case KR_TIFF_RATIONAL: case KR_TIFF_SRATIONAL: case KR_TIFF_FLOAT: case KR_TIFF_DOUBLE:
        per_row = 4;
        break;
    default:
        return;
    }
    if (!e->value.ptr)
        return;
    for (uint32_t i = 0; i < e->count; i++) {
        // No separator before the first value, a newline where a row starts, a comma otherwise.
        // With 8 per row, index 7 gets a comma and index 8 a newline.
        const char *sep = !i ? "" : i % per_row ? ", " : "\n";
        switch (e->type) {
        case KR_TIFF_BYTE: case KR_TIFF_UNDEFINED:
            nx_bprintf(bp, "%s%3i", sep, (int)e->value.ubytes[i]);
            break;
        case KR_TIFF_SBYTE:
            nx_bprintf(bp, "%s%3i", sep, (int)e->value.sbytes[i]);
            break;
        case KR_TIFF_SHORT: case KR_TIFF_LONG:
            nx_bprintf(bp, "%s%7u", sep, (uint32_t)e->value.uint[i]);
            break;
        case KR_TIFF_SSHORT: case KR_TIFF_SLONG:
            nx_bprintf(bp, "%s%7d", sep, (int32_t)e->value.sint[i]);
            break;
        case KR_TIFF_RATIONAL: case KR_TIFF_SRATIONAL:
            nx_bprintf(bp, "%s%7i:%-7i", sep, e->value.rat[i].num, e->value.rat[i].den);
            break;
        default:
            nx_bprintf(bp, "%s%.15g", sep, e->value.dbl[i]);
            break;
        }
    }
}

} // namespace

// Adds one dictionary item for each plain entry and recurses into linked directories, whose key
// becomes the prefix, giving names such as ExifIFD/PixelXDimension or IFD1/Compression. On an
// error, items added before it stay in the dictionary.
int kr_exif_ifd_to_dict(void *logctx, const NXExifMetadata *ifd, const char *prefix,
                        NXDictionary **metadata)
{
    if (!ifd || (ifd->count && !ifd->entries))
        return NXERROR(EINVAL);
    for (uint32_t i = 0; i < ifd->count; i++) {
        const NXExifEntry *e = &ifd->entries[i];
        NXBPrint kb;
        nx_bprint_init(&kb, 0, NX_BPRINT_SIZE_UNLIMITED);
        if (prefix && *prefix)
            nx_bprintf(&kb, "%s/", prefix);
        if (const char *name = kr_exif_tag_name(e->id))
            nx_bprintf(&kb, "%s", name);
        else
            nx_bprintf(&kb, "0x%04X", e->id);
        char *key = nullptr;
        if (!nx_bprint_is_complete(&kb)) {
            nx_bprint_finalize(&kb, nullptr);
            return NXERROR(ENOMEM);
        }
        int ret = nx_bprint_finalize(&kb, &key);
        if (ret < 0)
            return ret;

        if (e->type == KR_TIFF_IFD) {
            ret = kr_exif_ifd_to_dict(logctx, &e->value.ifd, key, metadata);
            nx_free(key);
            if (ret < 0)
                return ret;
            continue;
        }

        NXBPrint vb;
        // Starting size for the text: ten characters cover a number padded to 7 plus its
        // separator. It is computed in 64 bits and capped because count can be any 32-bit value in
        // a tree built by hand. The buffer may still grow.
        uint64_t init = 10 * (uint64_t)e->count;
        nx_bprint_init(&vb, init >= UINT32_MAX ? UINT32_MAX - 1 : (unsigned)init,
                       NX_BPRINT_SIZE_UNLIMITED);
        print_values(&vb, e);
        char *text = nullptr;
        if (!nx_bprint_is_complete(&vb)) {
            nx_bprint_finalize(&vb, nullptr);
            nx_free(key);
            return NXERROR(ENOMEM);
        }
        ret = nx_bprint_finalize(&vb, &text);
        if (ret < 0) {
            nx_free(key);
            return ret;
        }
        // The dictionary takes over key and text, so neither is freed here afterwards.
        ret = nx_dict_set(metadata, key, text, NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int kr_exif_to_dict(void *logctx, const NXExifMetadata *ifd, NXDictionary **metadata)
{
    return kr_exif_ifd_to_dict(logctx, ifd, "", metadata);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The largest output the writer accepts; its positions are ints.
constexpr uint64_t kMaxWriteSize = (uint64_t)INT_MAX - 16;

// Bytes a directory occupies with everything it points to; above
// kMaxWriteSize the result is only known to be too large.
uint64_t ifd_size(const NXExifMetadata *ifd)
{
    // Two bytes of entry count and four of next offset, plus 12 for each entry. A directory
    // holding one SHORT takes 6 + 12 = 18 bytes, and one holding a 10-byte string 6 + 12 + 10 =
    // 28. This sum must match what write_ifd emits, since the buffer is sized from it.
    uint64_t size = 6;
    for (uint32_t i = 0; i < ifd->count && size <= kMaxWriteSize; i++) {
        const NXExifEntry *e = &ifd->entries[i];
        size += 12;
        if (e->type == KR_TIFF_IFD) {
            size += e->prefix_size + ifd_size(&e->value.ifd);
        } else if (e->type < KR_TIFF_IFD) {
            uint64_t values = (uint64_t)e->count * kr_exif_type_sizes[e->type];
            // Up to 4 bytes fit in the entry's own payload field and need no further room.
            if (values > 4)
                size += values;
        }
    }
    return size;
}

// Checks the tree before sizes are computed and entries read: counts must fit the 16-bit field,
// and each directory with entries must have its array.
bool ifd_writable(const NXExifMetadata *ifd)
{
    if (ifd->count > 0xFFFF || (ifd->count && !ifd->entries))
        return false;
    for (uint32_t i = 0; i < ifd->count; i++)
        if (ifd->entries[i].type == KR_TIFF_IFD && !ifd_writable(&ifd->entries[i].value.ifd))
            return false;
    return true;
}

void put16(KRByteWriter *w, unsigned v, int le)
{
    le ? kr_bytes_put_le16(w, v) : kr_bytes_put_be16(w, v);
}

void put32(KRByteWriter *w, uint32_t v, int le)
{
    le ? kr_bytes_put_le32(w, v) : kr_bytes_put_be32(w, v);
}

void put_values(KRByteWriter *w, const NXExifEntry *e, int le)
{
    // Without values nothing is written, yet write_ifd still advances by the full size; the space
    // stays zero because the buffer was allocated zeroed.
    if (!e->value.ptr)
        return;
    switch (e->type) {
    case KR_TIFF_BYTE: case KR_TIFF_SBYTE: case KR_TIFF_UNDEFINED: case KR_TIFF_STRING:
        // Writes exactly count bytes; the terminator added in memory is not part of the file
        // value.
        kr_bytes_put_buffer(w, e->value.ubytes, (int)e->count);
        return;
    default:
        break;
    }
    for (uint32_t i = 0; i < e->count; i++) {
        switch (e->type) {
        case KR_TIFF_SHORT:  put16(w, (unsigned)e->value.uint[i], le); break;
        // The conversion keeps the low bits, so -1 goes out as 0xFFFF and is read back as -1.
        case KR_TIFF_SSHORT: put16(w, (unsigned)e->value.sint[i], le); break;
        case KR_TIFF_LONG:   put32(w, (uint32_t)e->value.uint[i], le); break;
        case KR_TIFF_SLONG:  put32(w, (uint32_t)e->value.sint[i], le); break;
        case KR_TIFF_RATIONAL: case KR_TIFF_SRATIONAL:
            put32(w, (uint32_t)e->value.rat[i].num, le);
            put32(w, (uint32_t)e->value.rat[i].den, le);
            break;
        case KR_TIFF_FLOAT:
            put32(w, float_to_int((float)e->value.dbl[i]), le);
            break;
        case KR_TIFF_DOUBLE: {
            uint64_t bits;
            memcpy(&bits, &e->value.dbl[i], sizeof(bits));
            le ? kr_bytes_put_le64(w, bits) : kr_bytes_put_be64(w, bits);
            break;
        }
        default:
            return;
        }
    }
}

// Writes one directory and all it links to, and returns the bytes used. The entry table comes
// first and the payloads follow in entry order, so the writer keeps jumping between the next table
// slot and the end of the payloads. It finishes just behind the next-offset field, which
// kr_exif_write depends on.
int write_ifd(void *logctx, KRByteWriter *w, const NXExifMetadata *ifd, int depth, int le)
{
    int s = kr_bytes_tell_p(w);
    put16(w, ifd->count, le);
    // First free byte after the table: count field, entries and next offset. A directory at 8 with
    // two entries has its payloads start at 8 + 2 + 24 + 4 = 38.
    int o = s + 2 + 12 * (int)ifd->count + 4;
    nx_log(logctx, NX_LOG_DEBUG, "writing IFD with %u entries and initial offset %d\n",
           ifd->count, o);

    for (uint32_t i = 0; i < ifd->count; i++) {
        const NXExifEntry *e = &ifd->entries[i];
        int p = kr_bytes_tell_p(w);
        nx_log(logctx, NX_LOG_DEBUG,
               "writing TIFF entry: id: 0x%04x, type: %d, count: %u, offset: %d, "
               "offset value: %d\n", e->id, (int)e->type, e->count, p, o);
        put16(w, e->id, le);
        if (e->type == KR_TIFF_IFD) {
            bool makernote = e->id == kTagMakerNote;
            // A maker note is declared as plain bytes, with its directory size as count. On decode
            // it is recognised by its tag, not its type.
            put16(w, makernote ? KR_TIFF_UNDEFINED : KR_TIFF_IFD, le);
            put32(w, makernote ? (uint32_t)ifd_size(&e->value.ifd) : e->count, le);
            put32(w, (uint32_t)o, le);
            kr_bytes_seek_p(w, o);
            kr_bytes_put_buffer(w, e->prefix, (int)e->prefix_size);
            int ret = write_ifd(logctx, w, &e->value.ifd, depth + 1, le);
            if (ret < 0)
                return ret;
            // ret covers the nested directory with its own payloads, so o again points at the
            // first unused byte.
            o += (int)e->prefix_size + ret;
            kr_bytes_seek_p(w, p + 12);
            continue;
        }
        put16(w, e->type, le);
        put32(w, e->count, le);
        uint64_t size = e->type < KR_TIFF_IFD
                            ? (uint64_t)e->count * kr_exif_type_sizes[e->type] : 0;
        if (size <= 4) {
            int field = kr_bytes_tell_p(w);
            // The whole field is cleared first, so a value shorter than 4 bytes is padded with
            // zeros. A single SHORT fills the first two bytes.
            put32(w, 0, le);
            kr_bytes_seek_p(w, field);
            put_values(w, e, le);
            kr_bytes_seek_p(w, field + 4);
        } else {
            put32(w, (uint32_t)o, le);
            kr_bytes_seek_p(w, o);
            put_values(w, e, le);
            o += (int)size;
            kr_bytes_seek_p(w, p + 12);
        }
        // Running out of room is noted by the writer and checked once per entry instead of after
        // each write.
        if (w->eof)
            return NXERROR(ENOSPC);
    }
    // Zero ends the chain at the top level, and kr_exif_write overwrites it when another directory
    // follows. The value written for a nested directory is ignored by parse_linked.
    put32(w, depth ? (uint32_t)o : 0, le);
    if (w->eof)
        return NXERROR(ENOSPC);
    return o - s;
}

} // namespace

// Encodes the tree into a new buffer and returns 0. *buffer must be null on entry and is set on
// success alone. Output is little-endian unless the headerless big-endian mode is asked for,
// whatever order the data was read in. ifd is not modified; chained directories are taken out of a
// clone.
int kr_exif_write(void *logctx, const NXExifMetadata *ifd, NXBufferRef **buffer,
                  int header_mode)
{
    if (!ifd || !buffer || *buffer || !ifd_writable(ifd))
        return NXERROR(EINVAL);

    uint64_t size = ifd_size(ifd);
    uint64_t header = 8;
    switch (header_mode) {
    case NX_EXIF_HEADER_NONE_LE: case NX_EXIF_HEADER_NONE_BE: header = 0; break;
    case NX_EXIF_HEADER_OFFSET: header = 4 + 8; break;
    case NX_EXIF_HEADER_EXIF00: header = 6 + 8; break;
    default: break;
    }
    // Below this limit even the longest header, 14 bytes, keeps the total under INT_MAX, so the
    // int casts further down hold.
    if (size > kMaxWriteSize) {
        nx_log(logctx, NX_LOG_ERROR, "EXIF data too large to write\n");
        return NXERROR(EINVAL);
    }
    uint64_t total = header + size;

    NXBufferRef *buf = nx_buffer_allocz(total);
    if (!buf)
        return NXERROR(ENOMEM);

    int le = header_mode != NX_EXIF_HEADER_NONE_BE;
    size_t skip = 0;
    if (header_mode == NX_EXIF_HEADER_EXIF00) {
        memcpy(buf->data, "Exif\0\0", 6);
        skip = 6;
    } else if (header_mode == NX_EXIF_HEADER_OFFSET) {
        skip = 4; // n = 0, already zero
    }
    KRByteWriter w;
    // Positions start behind the mode's leading bytes, so that the offsets write_ifd stores count
    // from the TIFF header.
    kr_byte_writer_init(&w, buf->data + skip, (int)(total - skip));
    if (header_mode != NX_EXIF_HEADER_NONE_LE && header_mode != NX_EXIF_HEADER_NONE_BE) {
        // The TIFF header: II for little-endian, the number 42, and offset 8 for the first
        // directory, which follows at once.
        kr_bytes_put_le16(&w, 0x4949);
        kr_bytes_put_le16(&w, 42);
        kr_bytes_put_le32(&w, 8);
    }

    // Extra top-level directories travel as pseudo-tag entries; pull them
    // out of a working copy so they can be chained after the first one.
    NXExifMetadata *work = nullptr;
    NXExifMetadata extras[kTagFirstExtraIFD - kTagLastExtraIFD + 1] = {};
    int nb_extras = 0;
    uint64_t popped_prefix = 0;
    int ret = 0;
    // kr_exif_get_entry takes a mutable tree but changes nothing, and entries are removed from the
    // clone only.
    NXExifMetadata *top = const_cast<NXExifMetadata *>(ifd);
    for (int tag = kTagFirstExtraIFD; tag >= kTagLastExtraIFD; tag--) {
        NXExifEntry *e = nullptr;
        ret = kr_exif_get_entry(logctx, work ? work : top, (uint16_t)tag, 0, &e);
        if (ret < 0) {
            nx_log(logctx, NX_LOG_ERROR, "error popping additional IFD: %s\n", nx_err2str(ret));
            goto fail;
        }
        // An entry with a pseudo tag but another type is ordinary data and stays in the directory.
        if (!ret || e->type != KR_TIFF_IFD)
            continue;
        nx_log(logctx, NX_LOG_DEBUG, "found extra IFD tag: %04x\n", tag);
        if (!work) {
            work = kr_exif_clone(ifd);
            if (!work)
                break;
            // The earlier pointer refers to the caller's tree, so the entry is looked up again in
            // the clone, which the removal below will change.
            kr_exif_get_entry(logctx, work, (uint16_t)tag, 0, &e);
        }
        // Must come before the removal, which frees the original. If the copy fails, the loop ends
        // and the entry stays in place to be written as a linked directory.
        if (copy_ifd(&extras[nb_extras], &e->value.ifd) < 0)
            break;
        popped_prefix += e->prefix_size;
        nb_extras++;
        kr_exif_remove_entry(logctx, work, (uint16_t)tag, 0);
    }

    {
        // The braces keep pos out of scope at the fail label, as C++ forbids a goto from above to
        // jump past its initialisation.
        int pos = kr_bytes_tell_p(&w);
        ret = write_ifd(logctx, &w, work ? work : ifd, 0, le);
        if (ret < 0) {
            nx_log(logctx, NX_LOG_ERROR, "error writing EXIF data: %s\n", nx_err2str(ret));
            goto fail;
        }
        for (int i = 0; i < nb_extras; i++) {
            // The next directory goes right behind the previous one and its payloads. If the first
            // starts at 8 and takes 38 bytes, this one starts at 46.
            int v = pos + ret;
            nx_log(logctx, NX_LOG_DEBUG, "writing additional ifd at: %d\n", v);
            // write_ifd stopped just behind the previous directory's next offset, so going back 4
            // bytes reaches that zero and replaces it with the link.
            kr_bytes_seek_back_p(&w, 4);
            put32(&w, (uint32_t)v, le);
            kr_bytes_seek_p(&w, v);
            pos = v;
            ret = write_ifd(logctx, &w, &extras[i], 0, le);
            if (ret < 0) {
                nx_log(logctx, NX_LOG_ERROR, "error writing additional IFD: %s\n",
                       nx_err2str(ret));
                goto fail;
            }
        }
    }

    // The total was computed with the chained directories as entries of the first. Chained, each
    // needs no 12-byte entry, and its prefix is not written. One of them without a prefix turns a
    // total of 100 into 88.
    buf->size = (size_t)(total - 12 * (uint64_t)nb_extras - popped_prefix);
    ret = 0;
    *buffer = buf;
    // Ownership has gone to the caller; success also runs through the cleanup below, which must
    // not release the buffer.
    buf = nullptr;

fail:
    for (int i = 0; i < nb_extras; i++)
        kr_exif_free_ifd(&extras[i]);
    if (work) {
        kr_exif_free_ifd(work);
        nx_free(work);
    }
    nx_buffer_unref(&buf);
    return ret;
}

// ---------------------------------------------------------------------------
// Orientation

int kr_exif_orientation_to_matrix(int32_t *matrix, int orientation)
{
    // Indexed by orientation minus 1. Orientation 6 is a plain turn of 90 degrees, and orientation
    // 5 the same turn with a horizontal flip.
    static constexpr struct { double angle; int flip; } map[8] = {
        {0, 0}, {0, 1}, {180, 0}, {180, 1}, {90, 1}, {90, 0}, {-90, 1}, {-90, 0},
    };
    if (orientation < 1 || orientation > 8)
        return NXERROR(EINVAL);
    nx_display_rotation_set(matrix, map[orientation - 1].angle);
    if (map[orientation - 1].flip)
        nx_display_matrix_flip(matrix, 1, 0);
    return 0;
}

// Returns an orientation from 1 to 8, or 0 when the matrix yields no finite angle. Angles between
// the quarter turns fall into the quadrant they lie in.
int kr_exif_matrix_to_orientation(const int32_t *matrix)
{
    static constexpr int table[8] = {1, 8, 3, 6, 4, 7, 2, 5};
    double angle = nx_display_rotation_get(matrix);
    if (!std::isfinite(angle))
        return 0;
    // An angle of -90 becomes -89 by truncation, then 271 after adding 360, which is quadrant 3
    // and gives orientation 6 when not mirrored. An angle of 90 gives quadrant 1 and orientation
    // 8.
    int r = (int)(angle + 0.5) % 360;
    if (r < 0)
        r += 360;
    int quadrant = r / 90;
    // A negative determinant of the 2x2 part means the picture is mirrored. The products are taken
    // in 64 bits, as two 32-bit matrix values can overflow an int.
    bool mirrored = (int64_t)matrix[0] * matrix[4] < (int64_t)matrix[1] * matrix[3];
    return table[(mirrored ? 4 : 0) + quadrant];
}

// ---------------------------------------------------------------------------
// Frame updates

namespace {

// Sets the first value of a present numeric entry; 1 when it changed.
int update_value(NXExifEntry *e, uint64_t v)
{
    // Unchanged values are reported as such, so that kr_exif_frame_to_buffer can reuse the
    // original bytes.
    if (e->value.uint[0] == v)
        return 0;
    e->value.uint[0] = v;
    return 1;
}

// Searches this directory alone, without following links, so that a tag of the same id in a nested
// directory is not mistaken for the one wanted.
NXExifEntry *find_top(NXExifMetadata *ifd, uint16_t id)
{
    for (uint32_t i = 0; i < ifd->count; i++)
        if (ifd->entries[i].id == id)
            return &ifd->entries[i];
    return nullptr;
}

// Must hold before update_value, which writes value.uint[0] without checks.
bool usable(const NXExifEntry *e, uint32_t type)
{
    return e && e->type == type && e->count && e->value.ptr;
}

} // namespace

// Brings orientation and size entries in line with the frame. Returns 1 when the tree changed, 0
// when it already matched, or a negative error, after which earlier changes remain in the tree.
int kr_exif_update_from_frame(void *logctx, const NXFrame *frame, NXExifMetadata *ifd)
{
    if (!frame || check_ifd_args(ifd) < 0)
        return NXERROR(EINVAL);

    // 1 means upright, which also applies to a frame without a display matrix; an existing
    // orientation entry is then reset to 1.
    uint64_t orientation = 1;
    const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX);
    if (sd && sd->size >= 9 * sizeof(int32_t)) {
        int32_t matrix[9];
        // Copied into a local array because the side data is a byte buffer, with no alignment for
        // int32_t assumed.
        memcpy(matrix, sd->data, sizeof(matrix));
        int o = kr_exif_matrix_to_orientation(matrix);
        // A matrix with no usable rotation says nothing about orientation.
        orientation = o ? (uint64_t)o : 1;
        if (orientation != 1)
            nx_log(logctx, NX_LOG_DEBUG, "matrix contains nontrivial EXIF orientation: %lu\n",
                   (unsigned long)orientation);
    }
    uint64_t width = frame->width > 0 ? (uint64_t)frame->width : 0;
    uint64_t height = frame->height > 0 ? (uint64_t)frame->height : 0;

    int changed = 0;
    int ret;
    // add tells whether a missing entry is worth creating. Upright orientation and unknown sizes
    // are not added, which spares a rewrite for a frame that needs none.
    struct { uint16_t id; uint32_t type; uint64_t value; bool add; } top[3] = {
        {kTagOrientation, KR_TIFF_SHORT, orientation, orientation != 1},
        {kTagImageWidth, KR_TIFF_LONG, width, width != 0},
        {kTagImageLength, KR_TIFF_LONG, height, height != 0},
    };
    for (auto &t : top) {
        NXExifEntry *e = find_top(ifd, t.id);
        if (usable(e, t.type)) {
            changed |= update_value(e, t.value);
        } else if (t.add) {
            // value is a uint64_t, the in-memory form of SHORT and LONG alike, so its address can
            // be passed for both.
            ret = kr_exif_set_entry(logctx, ifd, t.id, t.type, 1, nullptr, 0, &t.value);
            if (ret < 0)
                return ret;
            changed = 1;
        }
    }

    bool have_x = false, have_y = false;
    NXExifEntry *exif = find_top(ifd, kTagExifIFD);
    if (exif && exif->type == KR_TIFF_IFD) {
        NXExifEntry *x = find_top(&exif->value.ifd, kTagPixelX);
        NXExifEntry *y = find_top(&exif->value.ifd, kTagPixelY);
        // Set for an entry of whatever type, so one that is not a SHORT is left as it is and no
        // second entry is added.
        have_x = x != nullptr;
        have_y = y != nullptr;
        if (usable(x, KR_TIFF_SHORT))
            changed |= update_value(x, width);
        if (usable(y, KR_TIFF_SHORT))
            changed |= update_value(y, height);
    }

    // The entry is added as a SHORT, so a width of 1920 is added but one of 70000 is not.
    bool add_x = !have_x && width >= 1 && width <= 65534;
    bool add_y = !have_y && height >= 1 && height <= 65534;
    if (!add_x && !add_y)
        return changed;

    if (!exif || exif->type != KR_TIFF_IFD) {
        NXExifMetadata empty{};
        ret = kr_exif_set_entry(logctx, ifd, kTagExifIFD, KR_TIFF_IFD, 1, nullptr, 0, &empty);
        if (ret < 0)
            return ret;
        // Adding the entry may have moved the array, so the old pointer cannot be used. The two
        // calls below change the nested directory only, which leaves exif valid.
        exif = find_top(ifd, kTagExifIFD);
    }
    if (add_x && (ret = kr_exif_set_entry(logctx, &exif->value.ifd, kTagPixelX,
                                          KR_TIFF_SHORT, 1, nullptr, 0, &width)) < 0)
        return ret;
    if (add_y && (ret = kr_exif_set_entry(logctx, &exif->value.ifd, kTagPixelY,
                                          KR_TIFF_SHORT, 1, nullptr, 0, &height)) < 0)
        return ret;
    return 1;
}

// Returns 1 with newly encoded data when the frame's properties changed the tree, and 0 when they
// did not. Without EXIF side data it returns 0 and *buffer stays null, so callers must test the
// buffer as well as the result.
int kr_exif_frame_to_buffer(void *logctx, const NXFrame *frame, NXBufferRef **buffer,
                            int header_mode)
{
    if (!buffer || *buffer || !frame)
        return NXERROR(EINVAL);
    const NXFrameSideData *sd = nx_frame_get_side_data(frame, NX_FRAME_DATA_EXIF);
    if (!sd)
        return 0;

    NXExifMetadata ifd{};
    int ret = kr_exif_decode(logctx, sd->data, sd->size, &ifd, NX_EXIF_HEADER_TIFF);
    // Replaces the position returned by the decoder, so from here on a positive ret means that the
    // tree was changed.
    if (ret >= 0)
        ret = kr_exif_update_from_frame(logctx, frame, &ifd);
    if (ret > 0) {
        int err = kr_exif_write(logctx, &ifd, buffer, header_mode);
        if (err < 0)
            ret = err;
    } else if (ret == 0) {
        // Nothing changed, so the stored bytes are passed on: by reference when the side data is
        // reference-counted, as a copy otherwise.
        if (sd->buf) {
            *buffer = nx_buffer_ref(sd->buf);
        } else if ((*buffer = nx_buffer_alloc(sd->size))) {
            memcpy((*buffer)->data, sd->data, sd->size);
        }
        if (!*buffer)
            ret = NXERROR(ENOMEM);
    }
    // Reached on each path after decoding; a failed decode leaves the tree empty, so freeing it
    // does nothing.
    kr_exif_free_ifd(&ifd);
    return ret;
}
