// Presentation property boxes of MOV/MP4 tracks: colour, pixel aspect,
// clean aperture, field order, HDR metadata, stereoscopic and spherical
// video, spatial audio, track kinds and the uuid extension boxes.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "libnxcodec/nxcodec.h"
#include "libnxformat/dovi_isom.h"
#include "libnxformat/internal.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxutil/bprint.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/utils.h"
#include "libnxutil/video_side_data.h"

namespace {

// Holds the text form of a box tag in its own buffer, so that it can be built inside a log call.
// The temporary lives until the end of that full expression, which covers the call it is an
// argument of; a pointer from str() must not be kept beyond that.
struct FourccText {
    char buf[NX_FOURCC_MAX_STRING_SIZE];
    explicit FourccText(uint32_t t) { nx_fourcc_make_string(buf, t); }
    const char *str() const { return buf; }
};

// kr_mov_read_fiel stores these in the stream's field_order as plain integers, so the order of the
// names is part of the result: field_tt is 2 and field_bt is 5. Inserting or moving a name changes
// what the rest of the program sees.
enum FieldOrder {
    field_unknown,
    field_progressive,
    field_tt,
    field_bb,
    field_tb,
    field_bt,
};

// These three identifiers are kept in file order, because kr_mov_read_uuid compares them byte by
// byte with the first 16 bytes of the box.
constexpr uint8_t uuid_manifest[16] = {0xa5, 0xd4, 0x0b, 0x30, 0xe8, 0x14, 0x11, 0xdd,
                                       0xba, 0x2f, 0x08, 0x00, 0x20, 0x0c, 0x9a, 0x66};
constexpr uint8_t uuid_xmp[16] = {0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                                  0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac};
constexpr uint8_t uuid_spherical[16] = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                                        0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};

// One value of a scheme and the disposition bits it adds. An entry may carry several bits at once,
// as "caption" does, and they are or-ed into what the stream already has.
struct KindMapValue {
    const char *value;
    int disposition;
};

constexpr KindMapValue dash_role_values[] = {
    {"caption", NX_DISPOSITION_HEARING_IMPAIRED | NX_DISPOSITION_CAPTIONS},
    {"commentary", NX_DISPOSITION_COMMENT},
    {"description", NX_DISPOSITION_VISUAL_IMPAIRED | NX_DISPOSITION_DESCRIPTIONS},
    {"dub", NX_DISPOSITION_DUB},
    {"forced-subtitle", NX_DISPOSITION_FORCED},
};

// Ties a scheme identifier to its value table. The table is held by pointer and length, so tables
// of different lengths can share this type; nb_values has to be the length of the array that
// values points to.
struct KindMapScheme {
    const char *scheme;
    const KindMapValue *values;
    size_t nb_values;
};

constexpr KindMapScheme kind_schemes[] = {
    {"urn:mpeg:dash:role:2011", dash_role_values, std::size(dash_role_values)},
};

// Code points the name tables only call "reserved" count as unnamed.
int named_or_unspecified(int value, const char *(*name)(int))
{
    // The result is either the value itself or 2, the code point for "unspecified". The name
    // function may return null for a number it doesn't know, hence the test before strcmp. Each
    // colour field goes through here separately, so one unknown number does not discard the other
    // two.
    const char *n = name(value);
    return n && strcmp(n, "reserved") ? value : 2;
}

// Takes over a payload record as one of the track's owned side-data
// blocks, freeing what it held before.
template <typename T> void keep_payload(uint8_t **slot, size_t *slot_size, T *record, size_t size)
{
    // The slot becomes the owner of the record, and the caller must not free it afterwards. The
    // next replacement releases it through nx_free, so the record has to come from the matching
    // allocator. The size is stored along with the pointer because the slot is a bare byte pointer
    // that no longer tells the type.
    nx_free(*slot);
    *slot = reinterpret_cast<uint8_t *>(record);
    *slot_size = size;
}

// The inverse of the cast in keep_payload. T must be the type that was stored in that slot, as
// nothing here checks it.
template <typename T> T *payload(uint8_t *slot) { return reinterpret_cast<T *>(slot); }

// Returns the track's stereo record, making it on first use, so that several boxes (eyes, pack,
// hfov) can each fill in their own fields of the same record. Calling it has an effect others can
// see: kr_mov_read_st3d and parse_spherical_xmp test sc->stereo3d for null to learn whether stereo
// data was already given. Call it once the input has been accepted. Null means out of memory.
NXStereo3D *track_stereo3d(KRMovTrack *sc)
{
    if (!sc->stereo3d) {
        size_t size;
        NXStereo3D *s = nx_stereo3d_alloc_size(&size);
        if (!s)
            return nullptr;
        keep_payload(&sc->stereo3d, &sc->stereo3d_size, s, size);
    }
    return payload<NXStereo3D>(sc->stereo3d);
}

// Unlike track_stereo3d this makes a new record each time and replaces the one the track had, so a
// later description wins where the caller does not test sc->spherical first. The allocation comes
// before the old record is freed: if it fails, the track keeps what it had. The track owns the
// returned pointer.
NXSphericalMapping *new_spherical(KRMovTrack *sc, NXSphericalProjection projection)
{
    size_t size;
    NXSphericalMapping *s = nx_spherical_alloc(&size);
    if (!s)
        return nullptr;
    s->projection = projection;
    keep_payload(&sc->spherical, &sc->spherical_size, s, size);
    return s;
}

// MaxCLL and MaxFALL, unless the track already has them.
int read_light_level(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc, const char *duplicate)
{
    // The clli and coll boxes fill the same slot, so whichever comes first is kept, even when the
    // second is of the other kind. The caller passes the warning text, since this function can't
    // tell which box it is reading. A duplicate is no error.
    if (sc->coll) {
        nx_log(c->fc, NX_LOG_WARNING, "%s", duplicate);
        return 0;
    }
    size_t size;
    NXContentLightMetadata *m = nx_content_light_metadata_alloc(&size);
    if (!m)
        return NXERROR(ENOMEM);
    m->MaxCLL = nxio_rb16(pb);
    m->MaxFALL = nxio_rb16(pb);
    keep_payload(&sc->coll, &sc->coll_size, m, size);
    return 0;
}

// a < b for rationals with positive denominators.
bool less_q(NXRational a, NXRational b)
{
    // Cross-multiplying avoids any rounding: 3/2 < 5/3 is tested as 9 < 10. The products of two
    // 32-bit numbers fit in 64 bits. A negative denominator would turn the comparison round, so
    // kr_mov_read_clap refuses those, and zero ones, before it gets here.
    return static_cast<int64_t>(a.num) * b.den < static_cast<int64_t>(b.num) * a.den;
}

// Integer division rounds towards zero, so 1079/2 gives 539 and -1/2 gives 0. The denominator must
// not be zero; the caller checks its edges for that first.
int64_t trunc_q(NXRational q) { return static_cast<int64_t>(q.num) / q.den; }

// Decides in one place what a bad clean aperture means. Normally it is logged as a warning and 0
// is returned, so that the file opens without cropping; with NX_EF_EXPLODE set it becomes an error
// that stops the parse. Callers return this value directly.
int clap_invalid(KRMovContext *c)
{
    const bool explode = c->fc->error_recognition & NX_EF_EXPLODE;
    nx_log(c->fc, explode ? NX_LOG_ERROR : NX_LOG_WARNING, "Invalid clap box\n");
    return explode ? NXERROR_INVALIDDATA : 0;
}

// Reads a child box header, checking its size against what is left.
bool child_header(NXIOContext *pb, int64_t left, uint32_t *size, uint32_t *type)
{
    *size = nxio_rb32(pb);
    *type = nxio_rl32(pb);
    // The size counts the 8 header bytes just read, and left must still include them too. The
    // lower bound matters to the callers' loops: they skip or pass on size - 8, which would wrap
    // around in unsigned arithmetic below 8, and they subtract size from left, which would never
    // end on a size of 0.
    return *size >= 8 && *size <= left;
}

// Collects what the children say in locals and writes them to the track at the end, so an invalid
// child leaves the track's stereo record as it was. On success exactly left bytes have been
// consumed, which kr_mov_read_vexu relies on to find the next child.
int read_eyes(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc, int64_t left)
{
    NXStereo3DType type = NX_STEREO3D_2D;
    NXStereo3DView view = NX_STEREO3D_VIEW_UNSPEC;
    NXStereo3DPrimaryEye eye = NX_PRIMARY_EYE_NONE;
    int flags = 0;
    uint32_t baseline = 0;
    NXRational adjustment = {0, 1};

    while (left > 0) {
        uint32_t size, type_tag;
        if (!child_header(pb, left, &size, &type_tag)) {
            nx_log(c->fc, NX_LOG_ERROR, "Invalid child size in eyes box\n");
            return NXERROR_INVALIDDATA;
        }
        if (type_tag == kr_mov_tag("stri")) {
            // 13 bytes are the 8 of the header, 4 of version and flags, and the one byte of
            // payload. With the size fixed, the reads below consume the child exactly.
            if (size != 13) {
                nx_log(c->fc, NX_LOG_ERROR, "Invalid size of stri box: %d\n", static_cast<int>(size));
                return NXERROR_INVALIDDATA;
            }
            nxio_skip(pb, 4);
            const int b = nxio_r8(pb);
            if (b & 8)
                flags |= NX_STEREO3D_FLAG_INVERT;
            // The packed case has to be tested first, since both single-eye tests would also match
            // it. The low two bits say which eyes are present and bit 3 asks for inversion: 3
            // gives packed, 1 left, 2 right, and 9 is the left eye with the invert flag.
            if ((b & 3) == 3)
                view = NX_STEREO3D_VIEW_PACKED;
            else if (b & 1)
                view = NX_STEREO3D_VIEW_LEFT;
            else if (b & 2)
                view = NX_STEREO3D_VIEW_RIGHT;
            // Any eye bit moves the type from 2D to unspecified: stereo is present, but this box
            // does not say how the views are arranged. The pack box supplies that. The type also
            // serves as the marker, after the loop, that there is something to store.
            if (b & 3)
                type = NX_STEREO3D_UNSPEC;
        } else if (type_tag == kr_mov_tag("hero")) {
            if (size != 13) {
                nx_log(c->fc, NX_LOG_ERROR, "Invalid size of hero box: %d\n", static_cast<int>(size));
                return NXERROR_INVALIDDATA;
            }
            nxio_skip(pb, 4);
            const int e = nxio_r8(pb);
            if (e == 0)
                eye = NX_PRIMARY_EYE_NONE;
            else if (e == 1)
                eye = NX_PRIMARY_EYE_LEFT;
            else if (e == 2)
                eye = NX_PRIMARY_EYE_RIGHT;
            else
                nx_log(c->fc, NX_LOG_WARNING, "Unknown hero eye type: %d\n", e);
        } else if (type_tag == kr_mov_tag("cams") || type_tag == kr_mov_tag("cmfy")) {
            // The two boxes have the same shape, a single inner box holding one 32-bit number, and
            // are read by the same code. The 24 bytes are the outer header (8) plus the inner box
            // (16), which is its own header (8), version and flags (4) and the number (4).
            const bool cams = type_tag == kr_mov_tag("cams");
            if (size != 24) {
                nx_log(c->fc, NX_LOG_ERROR,
                       cams ? "Invalid size of cams box: %d\n" : "Invalid size of cmfy box: %d\n",
                       static_cast<int>(size));
                return NXERROR_INVALIDDATA;
            }
            const uint32_t inner_size = nxio_rb32(pb);
            const uint32_t inner_type = nxio_rl32(pb);
            if (inner_type != (cams ? kr_mov_tag("blin") : kr_mov_tag("dadj"))) {
                nx_log(c->fc, NX_LOG_ERROR,
                       cams ? "Expected blin box, got %s\n" : "Expected dadj box, got %s\n",
                       FourccText(inner_type).str());
                return NXERROR_INVALIDDATA;
            }
            if (inner_size != 16) {
                nx_log(c->fc, NX_LOG_ERROR,
                       cams ? "Invalid size of blin box: %d\n" : "Invalid size of dadj box: %d\n",
                       static_cast<int>(inner_size));
                return NXERROR_INVALIDDATA;
            }
            nxio_skip(pb, 4);
            // The baseline is kept as the integer read, while the disparity adjustment is signed
            // and counted in ten-thousandths: a stored 200 becomes 200/10000, or 0.02, and
            // 0xFFFFFF38 becomes -200/10000.
            if (cams)
                baseline = nxio_rb32(pb);
            else
                adjustment = NXRational{static_cast<int32_t>(nxio_rb32(pb)), 10000};
        } else {
            nx_log(c->fc, NX_LOG_WARNING, "Unknown tag in eyes: %s\n", FourccText(type_tag).str());
            nxio_skip(pb, size - 8);
        }
        left -= size;
    }

    // Without a stri child that names an eye, nothing is stored, and a primary eye, baseline or
    // adjustment read above is dropped. When there is one, these fields of an existing record are
    // overwritten, those of absent children with their defaults; the field of view from an hfov
    // box is not touched.
    if (type == NX_STEREO3D_UNSPEC) {
        NXStereo3D *s = track_stereo3d(sc);
        if (!s)
            return NXERROR(ENOMEM);
        s->type = type;
        s->flags = flags;
        s->view = view;
        s->primary_eye = eye;
        s->baseline = baseline;
        s->horizontal_disparity_adjustment = adjustment;
    }
    return 0;
}

// Reads how the two views are arranged within a frame. It changes the type alone, so the view, eye
// and baseline that an earlier eyes box stored in the same record stay. As in read_eyes, the
// children must add up to exactly left bytes.
int read_pack(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc, int64_t left)
{
    bool found = false;
    NXStereo3DType type = NX_STEREO3D_2D;
    while (left > 0) {
        uint32_t size, type_tag;
        if (!child_header(pb, left, &size, &type_tag)) {
            nx_log(c->fc, NX_LOG_ERROR, "Invalid child size in pack box\n");
            return NXERROR_INVALIDDATA;
        }
        if (type_tag == kr_mov_tag("pkin")) {
            if (size != 16) {
                nx_log(c->fc, NX_LOG_ERROR, "Invalid size of pkin box: %d\n", static_cast<int>(size));
                return NXERROR_INVALIDDATA;
            }
            nxio_skip(pb, 4);
            // The kind is itself a four-character code and is compared like a box tag. Zero passes
            // without a warning, and neither zero nor an unknown kind sets found, so the track's
            // record is then neither created nor changed.
            const uint32_t kind = nxio_rl32(pb);
            if (kind == kr_mov_tag("side")) {
                type = NX_STEREO3D_SIDEBYSIDE;
                found = true;
            } else if (kind == kr_mov_tag("over")) {
                type = NX_STEREO3D_TOPBOTTOM;
                found = true;
            } else if (kind != 0) {
                nx_log(c->fc, NX_LOG_WARNING, "Unknown tag in pkin: %s\n", FourccText(kind).str());
            }
        } else {
            nx_log(c->fc, NX_LOG_WARNING, "Unknown tag in pack: %s\n", FourccText(type_tag).str());
            nxio_skip(pb, size - 8);
        }
        left -= size;
    }
    if (found) {
        NXStereo3D *s = track_stereo3d(sc);
        if (!s)
            return NXERROR(ENOMEM);
        s->type = type;
    }
    return 0;
}

// The size given here is that of the payload, without the header of proj. Its minimum of 16 covers
// the prji child: 8 bytes of header, 4 of version and flags and 4 for the projection kind.
int read_proj(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc, int64_t size)
{
    if (size < 16) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid size for proj box: %lu\n",
               static_cast<unsigned long>(size));
        return NXERROR_INVALIDDATA;
    }
    const uint32_t prji_size = nxio_rb32(pb);
    const uint32_t prji_tag = nxio_rl32(pb);
    if (prji_tag != kr_mov_tag("prji")) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid child box of proj box: %s\n",
               FourccText(prji_tag).str());
        return NXERROR_INVALIDDATA;
    }
    if (prji_size < 16) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid size for prji box: %d\n", static_cast<int>(prji_size));
        return NXERROR_INVALIDDATA;
    }
    if (prji_size > 16)
        nx_log(c->fc, NX_LOG_WARNING, "Box has more bytes (%d) than prji box required (16) \n",
               static_cast<int>(prji_size));
    // Version and flags are read as one number, so a single test covers both: a version of 1 with
    // no flags reads as 0x01000000 and is refused. This is reported as unsupported (ENOSYS) rather
    // than as invalid data.
    const uint32_t version_flags = nxio_rb32(pb);
    if (version_flags) {
        nx_log(c->fc, NX_LOG_ERROR, "prji version %u, flag %u are not supported\n",
               version_flags >> 24, version_flags & 0xFFFFFF);
        return NXERROR(ENOSYS);
    }
    const uint32_t kind = nxio_rl32(pb);
    NXSphericalProjection projection;
    if (kind == kr_mov_tag("rect"))
        projection = NX_SPHERICAL_RECTILINEAR;
    else if (kind == kr_mov_tag("equi"))
        projection = NX_SPHERICAL_EQUIRECTANGULAR;
    else if (kind == kr_mov_tag("hequ"))
        projection = NX_SPHERICAL_HALF_EQUIRECTANGULAR;
    else if (kind == kr_mov_tag("fish"))
        projection = NX_SPHERICAL_FISHEYE;
    else if (kind == kr_mov_tag("prim"))
        projection = NX_SPHERICAL_PARAMETRIC_IMMERSIVE;
    else {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid projection type in prji box: %s\n",
               FourccText(kind).str());
        return NXERROR_INVALIDDATA;
    }
    if (!new_spherical(sc, projection))
        return NXERROR(ENOMEM);
    // 16 bytes of the payload were read above. Skipping the remainder, be it extra bytes in prji
    // or boxes after it, leaves the reader at the end of proj, where kr_mov_read_vexu expects the
    // next child. For a payload of exactly 16 this skips nothing.
    nxio_skip(pb, size - 16);
    return 0;
}

// Reads the rest of a uuid box as zero-terminated text.
int read_text(NXIOContext *pb, int64_t len, char **text)
{
    // Asking whether the input can hold that many bytes comes before the allocation, so that a
    // length made up by a damaged box does not lead to a huge buffer. The length must also fit an
    // int for the read below; kr_mov_read_uuid ensures it by refusing boxes of INT_MAX bytes or
    // more.
    if (!kr_mov_input_holds(pb, len))
        return NXERROR_INVALIDDATA;
    char *buf = static_cast<char *>(nx_malloc(static_cast<size_t>(len) + 1));
    if (!buf)
        return NXERROR(ENOMEM);
    int ret = krio_read_size(pb, reinterpret_cast<uint8_t *>(buf), static_cast<int>(len));
    if (ret < 0) {
        nx_free(buf);
        return ret;
    }
    // The terminator goes into the extra byte allocated above, since the parsers search this text
    // with string functions. *text is set on success alone, and the caller then owns the buffer;
    // after an error there is nothing to free.
    buf[len] = 0;
    *text = buf;
    return 0;
}

// Appends one number to c->bitrates for each systemBitrate attribute, in the order of the text.
// The list is added to, never reset, so a second manifest box continues it.
int parse_manifest_bitrates(KRMovContext *c, const char *text)
{
    static const char key[] = "systemBitrate=\"";
    for (const char *p = nx_stristr(text, key); p; p = nx_stristr(p, key)) {
        // Moves past the attribute name and its opening quote, both to stand on the digits and to
        // let the next search go on from here instead of finding the same place again.
        p += sizeof(key) - 1;
        // strtol reports overflow through errno but does not clear it on success, so an older
        // error would otherwise be taken for one of this number.
        errno = 0;
        char *end;
        const long v = strtol(p, &end, 10);
        // An unusable number still takes its place in the list as 0, so later entries keep their
        // positions. "128000" followed by the closing quote gives 128000; "128k", a negative
        // number or one above INT_MAX gives 0.
        const int rate = (errno || v < 0 || v > INT_MAX || *end != '"') ? 0 : static_cast<int>(v);
        int *grown = static_cast<int *>(
            nx_realloc_array(c->bitrates, static_cast<size_t>(c->bitrates_count) + 1, sizeof(int)));
        if (!grown)
            return NXERROR(ENOMEM);
        // The member is replaced once the call is known to have succeeded. Assigning its result
        // directly would lose the old array on failure.
        c->bitrates = grown;
        c->bitrates[c->bitrates_count++] = rate;
    }
    return 0;
}

// The text after tag (case-insensitive), or null.
const char *after_tag(const char *text, const char *tag_text)
{
    const char *p = nx_stristr(text, tag_text);
    return p ? p + strlen(tag_text) : nullptr;
}

// Tests that the text right after the first occurrence of the tag begins with value. What follows
// is not looked at, so the closing tag need not be matched, but white space before the value makes
// the test fail.
bool tag_followed_by(const char *text, const char *tag_text, const char *value)
{
    const char *p = after_tag(text, tag_text);
    return p && nx_stristart(p, value, nullptr);
}

// Converts whole degrees to 16.16 fixed point: "45" becomes 45 * 65536 = 2949120. strtol stops at
// a decimal point, so "45.7" also counts as 45. A missing tag gives 0.
int32_t degrees_16_16(const char *text, const char *tag_text)
{
    const char *p = after_tag(text, tag_text);
    if (!p)
        return 0;
    const long v = strtol(p, nullptr, 10);
    // This is the range of the integer half of a 16.16 number. At its lower end -32768 * 65536 is
    // exactly the smallest 32-bit value, so the product below fits.
    if (v < -32768 || v > 32767)
        return 0;
    return static_cast<int32_t>(v * 65536);
}

int parse_spherical_xmp(KRMovContext *c, KRMovTrack *sc, const char *text)
{
    // Four conditions must hold together: a stitching software tag is there, the video is marked
    // both spherical and stitched, and the projection is equirectangular. A mapping the track
    // already has, for instance from an sv3d box, takes precedence, and then the text changes
    // nothing, not even the stereo mode.
    if (!sc->spherical && nx_stristr(text, "<GSpherical:StitchingSoftware>") &&
        tag_followed_by(text, "<GSpherical:Spherical>", "true") &&
        tag_followed_by(text, "<GSpherical:Stitched>", "true") &&
        tag_followed_by(text, "<GSpherical:ProjectionType>", "equirectangular")) {
        NXSphericalMapping *s = new_spherical(sc, NX_SPHERICAL_EQUIRECTANGULAR);
        if (!s)
            return NXERROR(ENOMEM);
        // The stereo mode is taken from here when no box has described it yet. The test on
        // sc->stereo3d must come before track_stereo3d, which would create the record. A mode that
        // is neither of the two known arrangements is stored as 2D.
        if (const char *mode = after_tag(text, "<GSpherical:StereoMode>"); mode && !sc->stereo3d) {
            NXStereo3D *st3d = track_stereo3d(sc);
            if (!st3d)
                return NXERROR(ENOMEM);
            if (nx_stristart(mode, "left-right", nullptr))
                st3d->type = NX_STEREO3D_SIDEBYSIDE;
            else if (nx_stristart(mode, "top-bottom", nullptr))
                st3d->type = NX_STEREO3D_TOPBOTTOM;
            else
                st3d->type = NX_STEREO3D_2D;
        }
        s->yaw = degrees_16_16(text, "<GSpherical:InitialViewHeadingDegrees>");
        s->pitch = degrees_16_16(text, "<GSpherical:InitialViewPitchDegrees>");
        s->roll = degrees_16_16(text, "<GSpherical:InitialViewRollDegrees>");
    }
    // Reached with no mapping when the conditions above failed. That is worth a warning but not an
    // error: the track plays as ordinary video.
    if (!sc->spherical)
        nx_log(c->fc, NX_LOG_WARNING, "Invalid spherical metadata found\n");
    return 0;
}

} // namespace

// Handles two kinds of content under one box: an ICC profile, copied as bytes, and numeric colour
// codes, stored in the codec parameters. The target is the current stream or, without one, the
// HEIF item being described; an item can take the profile but not the codes.
int kr_mov_read_colr(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_get_current_stream(c);
    // An item without a stream keeps an ICC profile for its derived image.
    KRHEIFItem *item = !st && c->cur_item_id != -1 ? kr_mov_get_heif_item(c, c->cur_item_id)
                                                   : nullptr;
    if (!st && !item)
        return 0;

    // The kind is read with a call that reports a short read, so a truncated box is an error here
    // instead of passing for an unknown kind. Unknown kinds are a warning and leave the colour
    // settings alone.
    uint8_t type_bytes[4];
    int ret = krio_read_size(pb, type_bytes, 4);
    if (ret < 0)
        return ret;
    const uint32_t type = NX_RL32(type_bytes);
    if (type != kr_mov_tag("nclx") && type != kr_mov_tag("nclc") && type != kr_mov_tag("prof")) {
        nx_log(c->fc, NX_LOG_WARNING, "unsupported color_parameter_type %s\n",
               FourccText(type).str());
        return 0;
    }

    if (type == kr_mov_tag("prof")) {
        // The profile is whatever follows the 4-byte kind. The upper bound leaves room for the
        // padding and lets the length pass as an int, and the input is asked for the bytes before
        // any buffer of that size is made.
        const int64_t size = atom.size - 4;
        if (size < 0 || size > INT_MAX - NX_INPUT_BUFFER_PADDING_SIZE || !kr_mov_input_holds(pb, size))
            return NXERROR_INVALIDDATA;
        if (!st) {
            // A second profile replaces the first. The pointer and size are cleared together
            // before the new allocation, so that if it fails the item has no profile, rather than
            // a size without data.
            nx_freep(&item->icc_profile);
            item->icc_profile_size = 0;
            // At least one byte is requested, so that a null result means out of memory and not
            // merely an empty profile.
            item->icc_profile = static_cast<uint8_t *>(nx_malloc(size ? static_cast<size_t>(size) : 1));
            if (!item->icc_profile)
                return NXERROR(ENOMEM);
            item->icc_profile_size = size;
            ret = krio_read_size(pb, item->icc_profile, static_cast<int>(size));
            return ret < 0 ? ret : 0;
        }
        NXCodecParameters *par = st->codecpar;
        NXPacketSideData *sd = nx_side_data_array_new(&par->coded_side_data,
                                                      &par->nb_coded_side_data,
                                                      NX_PKT_DATA_ICC_PROFILE,
                                                      static_cast<size_t>(size));
        if (!sd)
            return NXERROR(ENOMEM);
        ret = krio_read_size(pb, sd->data, static_cast<int>(size));
        return ret < 0 ? ret : 0;
    }

    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    int primaries = static_cast<int>(nxio_rb16(pb));
    int transfer = static_cast<int>(nxio_rb16(pb));
    int matrix = static_cast<int>(nxio_rb16(pb));
    nx_log(c->fc, NX_LOG_TRACE, "%s: pri %d trc %d matrix %d", FourccText(type).str(), primaries,
           transfer, matrix);
    if (type == kr_mov_tag("nclx")) {
        // Unlike nclc, nclx has a further byte whose top bit is the full-range flag: 0x80 gives 1
        // and 0x7F gives 0. For nclc the byte is not read and color_range keeps its earlier value.
        const unsigned full = nxio_r8(pb) >> 7;
        nx_log(c->fc, NX_LOG_TRACE, " full %u", full);
        par->color_range = full ? NXCOL_RANGE_JPEG : NXCOL_RANGE_MPEG;
    }
    nx_log(c->fc, NX_LOG_TRACE, "\n");
    par->color_primaries = named_or_unspecified(primaries, nx_color_primaries_name);
    par->color_trc = named_or_unspecified(transfer, nx_color_transfer_name);
    par->color_space = named_or_unspecified(matrix, nx_color_space_name);
    return 0;
}

int kr_mov_read_pasp(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    const int h_spacing = static_cast<int>(nxio_rb32(pb));
    const int v_spacing = static_cast<int>(nxio_rb32(pb));
    nx_log(c->fc, NX_LOG_TRACE, "pasp: hSpacing %d, vSpacing %d\n", h_spacing, v_spacing);
    // A vertical spacing of 0 would make the pixel aspect a division by zero, so such a pair is
    // ignored as a whole and the track keeps the spacing it had.
    if (v_spacing) {
        sc->h_spacing = h_spacing;
        sc->v_spacing = v_spacing;
    }
    return 0;
}

// Turns the clean aperture, given as a size and an offset from the picture's centre, into the
// numbers of pixels to crop on each side. The result is attached as side data; the coded width and
// height are not changed. It needs the picture size, so that has to be known before this box.
int kr_mov_read_clap(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    (void)atom;
    NXStream *st = kr_mov_get_current_stream(c);
    if (!st)
        return 0;
    NXCodecParameters *par = st->codecpar;
    int width = par->width;
    int height = par->height;
    if ((!width || !height) && c->cur_item_id != -1) {
        // An item's stream gets its size only after the properties.
        const KRHEIFItem *item = kr_mov_get_heif_item(c, c->cur_item_id);
        if (item) {
            width = item->width;
            height = item->height;
        }
    }
    if (!width || !height)
        return clap_invalid(c);

    auto read_q = [pb]() {
        const int num = static_cast<int32_t>(nxio_rb32(pb));
        const int den = static_cast<int32_t>(nxio_rb32(pb));
        return NXRational{num, den};
    };
    // Evaluation order matters here: each call takes the next 8 bytes of the box, numerator first.
    // The offsets may have negative numerators, as the aperture can lie on either side of the
    // centre, whereas the sizes may not.
    const NXRational aperture_width = read_q();
    const NXRational aperture_height = read_q();
    const NXRational horiz_off = read_q();
    const NXRational vert_off = read_q();

    if (aperture_width.num < 0 || aperture_width.den < 0 || aperture_height.num < 0 ||
        aperture_height.den < 0 || horiz_off.den < 0 || vert_off.den < 0)
        return clap_invalid(c);
    // A zero denominator is no number at all.
    if (!aperture_width.den || !aperture_height.den || !horiz_off.den || !vert_off.den)
        return clap_invalid(c);
    // An aperture larger than the picture is refused. Equality is allowed, as a box may crop in
    // one direction only, or not at all.
    if (less_q(NXRational{width, 1}, aperture_width) || less_q(NXRational{height, 1}, aperture_height))
        return clap_invalid(c);

    nx_log(c->fc, NX_LOG_TRACE,
           "clap: apertureWidth %d/%d, apertureHeight %d/%d horizOff %d/%d vertOff %d/%d\n",
           aperture_width.num, aperture_width.den, aperture_height.num, aperture_height.den,
           horiz_off.num, horiz_off.den, vert_off.num, vert_off.den);

    const NXRational half = {1, 2};
    const NXRational one = {1, 1};
    // Pixel positions run from 0 to width - 1, so the centre is at (width - 1) / 2 and the edges
    // lie (aperture - 1) / 2 to each side. For a height of 1088, an aperture of 1080 and no
    // offset, the centre is 1087/2 and the edges are 1087/2 - 1079/2 = 4 and 1087/2 + 1079/2 =
    // 1083.
    const NXRational pc_x = nx_add_q(NXRational{width - 1, 2}, horiz_off);
    const NXRational pc_y = nx_add_q(NXRational{height - 1, 2}, vert_off);
    const NXRational half_w = nx_mul_q(nx_sub_q(aperture_width, one), half);
    const NXRational half_h = nx_mul_q(nx_sub_q(aperture_height, one), half);
    const NXRational edges[4] = {nx_sub_q(pc_x, half_w), nx_add_q(pc_x, half_w),
                                 nx_sub_q(pc_y, half_h), nx_add_q(pc_y, half_h)};
    for (const NXRational &e : edges)
        if (!e.den) // out of the 32-bit range
            return clap_invalid(c);
    int64_t left = trunc_q(edges[0]);
    int64_t right = trunc_q(edges[1]);
    int64_t top = trunc_q(edges[2]);
    int64_t bottom = trunc_q(edges[3]);

    if (left < 0 || right > width - 1 || top < 0 || bottom > height - 1)
        return clap_invalid(c);
    // Until here right and bottom are the positions of the last pixels kept; from here on they
    // count the pixels dropped after them. In the example above, bottom becomes 1087 - 1083 = 4,
    // so 4 rows go at the top and 4 at the bottom.
    right = width - 1 - right;
    bottom = height - 1 - bottom;

    // An aperture covering the whole picture is valid but crops nothing, so no side data is added
    // for it.
    if (!left && !right && !top && !bottom)
        return 0;
    // Catches apertures that leave no pixel. With a width of 10 and an aperture of 0 the edges
    // come out as 5 and 4, which pass the range test, but 5 dropped on the left and 9 - 4 = 5 on
    // the right make up the full 10.
    if (left + right >= width || top + bottom >= height)
        return clap_invalid(c);

    NXPacketSideData *sd = nx_side_data_array_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                  NX_PKT_DATA_FRAME_CROPPING, 16);
    if (!sd)
        return NXERROR(ENOMEM);
    // The layout is four 32-bit little-endian counts in the order top, bottom, left, right.
    // Whoever reads this side data depends on that order.
    NX_WL32(sd->data, top);
    NX_WL32(sd->data + 4, bottom);
    NX_WL32(sd->data + 8, left);
    NX_WL32(sd->data + 12, right);
    return 0;
}

int kr_mov_read_fiel(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size < 2)
        return NXERROR_INVALIDDATA;
    // The high byte is the number of fields and the low byte their arrangement: 0x0100 is
    // progressive and 0x0209 gives field_tb. With one field the low byte is not looked at.
    const unsigned v = nxio_rb16(pb);
    int order = field_unknown;
    if ((v >> 8) == 1) {
        order = field_progressive;
    } else if ((v >> 8) == 2) {
        switch (v & 0xFF) {
        case 1: order = field_tt; break;
        case 6: order = field_bb; break;
        case 9: order = field_tb; break;
        case 14: order = field_bt; break;
        default: break;
        }
    }
    // A value of 0 stands for "not stated" and passes silently. Other unknown values are logged,
    // but still store field_unknown and are not an error.
    if (order == field_unknown && v)
        nx_log(c->fc, NX_LOG_ERROR, "Unknown MOV field order 0x%04x\n", v);
    st->codecpar->field_order = order;
    return 0;
}

// Reads the mastering display's colours and luminance. It shares its slot with kr_mov_read_smdm,
// so the first of either box is kept. The minimum of 24 bytes is the sum of the reads: eight
// 16-bit coordinates and two 32-bit luminances.
int kr_mov_read_mdcv(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return NXERROR_INVALIDDATA;
    if (atom.size < 24) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid Mastering Display Color Volume box\n");
        return NXERROR_INVALIDDATA;
    }
    if (sc->mastering) {
        nx_log(c->fc, NX_LOG_WARNING, "Ignoring duplicate Mastering Display Color Volume\n");
        return 0;
    }
    size_t size;
    NXMasteringDisplayMetadata *m = nx_mastering_display_metadata_alloc_size(&size);
    if (!m)
        return NXERROR(ENOMEM);
    // The box lists green, blue, red.
    for (int i : {1, 2, 0}) {
        // Coordinates are counted in steps of 1/50000, so a stored 17000 means 0.34. Luminance
        // below is in steps of 1/10000, so 10000000 means 1000.
        m->display_primaries[i][0] = NXRational{static_cast<int>(nxio_rb16(pb)), 50000};
        m->display_primaries[i][1] = NXRational{static_cast<int>(nxio_rb16(pb)), 50000};
    }
    m->white_point[0] = NXRational{static_cast<int>(nxio_rb16(pb)), 50000};
    m->white_point[1] = NXRational{static_cast<int>(nxio_rb16(pb)), 50000};
    m->max_luminance = NXRational{static_cast<int>(nxio_rb32(pb)), 10000};
    m->min_luminance = NXRational{static_cast<int>(nxio_rb32(pb)), 10000};
    m->has_primaries = 1;
    m->has_luminance = 1;
    keep_payload(&sc->mastering, &sc->mastering_size, m, size);
    return 0;
}

// Fills the same record as kr_mov_read_mdcv from a box with a version and other units. An unknown
// version is skipped with a warning before the duplicate test, so it can't take the slot from a
// later box that is understood.
int kr_mov_read_smdm(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return NXERROR_INVALIDDATA;
    if (atom.size < 5) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty Mastering Display Metadata box\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported Mastering Display Metadata box version %d\n",
               version);
        return 0;
    }
    if (sc->mastering) {
        nx_log(c->fc, NX_LOG_WARNING, "Ignoring duplicate Mastering Display Metadata\n");
        return 0;
    }
    nxio_rb24(pb); // flags
    size_t size;
    NXMasteringDisplayMetadata *m = nx_mastering_display_metadata_alloc_size(&size);
    if (!m)
        return NXERROR(ENOMEM);
    // The primaries are stored in the order in which they are read, without the reordering that
    // mdcv needs. The numbers are binary fixed point: 16 fraction bits for coordinates, 8 for the
    // maximum luminance (256000 is 1000) and 14 for the minimum.
    for (int i = 0; i < 3; i++) {
        m->display_primaries[i][0] = NXRational{static_cast<int>(nxio_rb16(pb)), 1 << 16};
        m->display_primaries[i][1] = NXRational{static_cast<int>(nxio_rb16(pb)), 1 << 16};
    }
    m->white_point[0] = NXRational{static_cast<int>(nxio_rb16(pb)), 1 << 16};
    m->white_point[1] = NXRational{static_cast<int>(nxio_rb16(pb)), 1 << 16};
    m->max_luminance = NXRational{static_cast<int>(nxio_rb32(pb)), 1 << 8};
    m->min_luminance = NXRational{static_cast<int>(nxio_rb32(pb)), 1 << 14};
    m->has_primaries = 1;
    m->has_luminance = 1;
    keep_payload(&sc->mastering, &sc->mastering_size, m, size);
    return 0;
}

// This form has no version field: its payload starts directly with the two light levels, 2 bytes
// each, which gives the minimum of 4.
int kr_mov_read_clli(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return NXERROR_INVALIDDATA;
    if (atom.size < 4) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty Content Light Level Info box\n");
        return NXERROR_INVALIDDATA;
    }
    return read_light_level(c, pb, sc, "Ignoring duplicate CLLI/COLL\n");
}

// The same two light levels as in clli, but after a version byte and 3 bytes of flags, which have
// to be consumed before read_light_level takes over at the first value.
int kr_mov_read_coll(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return NXERROR_INVALIDDATA;
    if (atom.size <= 4) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty Content Light Level box\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported Content Light Level box version %d\n", version);
        return 0;
    }
    nxio_rb24(pb); // flags
    return read_light_level(c, pb, sc, "Ignoring duplicate COLL\n");
}

int kr_mov_read_amve(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return NXERROR_INVALIDDATA;
    if (atom.size < 6) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty Ambient Viewing Environment Info box\n");
        return NXERROR_INVALIDDATA;
    }
    if (sc->ambient) {
        nx_log(c->fc, NX_LOG_WARNING, "Ignoring duplicate AMVE\n");
        return 0;
    }
    size_t size;
    NXAmbientViewingEnvironment *a = nx_ambient_viewing_environment_alloc(&size);
    if (!a)
        return NXERROR(ENOMEM);
    // The illuminance is in steps of 1/10000 and the chromaticity of the light in steps of
    // 1/50000, the same steps as in mdcv. The record is handed to the track after it has been
    // filled.
    a->ambient_illuminance = NXRational{static_cast<int>(nxio_rb32(pb)), 10000};
    a->ambient_light_x = NXRational{static_cast<int>(nxio_rb16(pb)), 50000};
    a->ambient_light_y = NXRational{static_cast<int>(nxio_rb16(pb)), 50000};
    keep_payload(&sc->ambient, &sc->ambient_size, a, size);
    return 0;
}

int kr_mov_read_dvcc_dvvc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    uint8_t buf[KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE];
    // Longer boxes are cut to the buffer and shorter ones are passed on with their real length, so
    // the parser has to go by size and not by the size of the array.
    const int size = static_cast<int>(std::min<int64_t>(atom.size, sizeof(buf)));
    const int ret = krio_read_size(pb, buf, size);
    if (ret < 0)
        return ret;
    return kr_isom_parse_dvcc_dvvc(c->fc, st, buf, size);
}

int kr_mov_read_vpcc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size < 5) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty VP Codec Configuration box\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    if (version != 1) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported VP Codec Configuration box version %d\n",
               version);
        return 0;
    }
    nxio_rb24(pb); // flags
    nxio_r8(pb);   // profile
    nxio_r8(pb);   // level
    // The low bit of this byte is the full-range flag, and the bits above it are not used here:
    // 0x81 selects the full range and 0x80 the limited one.
    const int depth_range = nxio_r8(pb);
    const int primaries = nxio_r8(pb);
    const int transfer = nxio_r8(pb);
    const int matrix = nxio_r8(pb);
    // The size is expected to be 0. The test stands before the first write to the codec
    // parameters, so a box refused here leaves the stream's colour settings as they were.
    if (nxio_rb16(pb)) // codec initialisation data size
        return NXERROR_INVALIDDATA;

    NXCodecParameters *par = st->codecpar;
    par->color_range = depth_range & 1 ? NXCOL_RANGE_JPEG : NXCOL_RANGE_MPEG;
    par->color_primaries = named_or_unspecified(primaries, nx_color_primaries_name);
    par->color_trc = named_or_unspecified(transfer, nx_color_transfer_name);
    par->color_space = named_or_unspecified(matrix, nx_color_space_name);
    return 0;
}

int kr_mov_read_st3d(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    if (atom.size < 5) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty stereoscopic video box\n");
        return NXERROR_INVALIDDATA;
    }
    // A second description is an error here, not a warning. It is enough that another box has
    // created the stereo record, since the test looks at the record and not at its type.
    if (sc->stereo3d)
        return NXERROR_INVALIDDATA;

    nxio_skip(pb, 4); // version and flags
    const int mode = nxio_r8(pb);
    // The mode is translated before the record is requested. For an unknown mode the function
    // leaves without creating one, so a later source of stereo data still finds the slot empty.
    NXStereo3DType type;
    switch (mode) {
    case 0: type = NX_STEREO3D_2D; break;
    case 1: type = NX_STEREO3D_TOPBOTTOM; break;
    case 2: type = NX_STEREO3D_SIDEBYSIDE; break;
    default:
        nx_log(c->fc, NX_LOG_WARNING, "Unknown st3d mode value %d\n", mode);
        return 0;
    }
    NXStereo3D *s = track_stereo3d(sc);
    if (!s)
        return NXERROR(ENOMEM);
    s->type = type;
    return 0;
}

int kr_mov_read_hfov(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    if (atom.size != 4) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid size of hfov box: %lu\n",
               static_cast<unsigned long>(atom.size));
        return NXERROR_INVALIDDATA;
    }
    NXStereo3D *s = track_stereo3d(sc);
    if (!s)
        return NXERROR(ENOMEM);
    // The angle is in thousandths of a degree: a stored 63500 is 63.5. It goes into the shared
    // stereo record, which is created if this is the first box to need it.
    s->horizontal_field_of_view = NXRational{static_cast<int>(nxio_rb32(pb)), 1000};
    return 0;
}

// Walks a fixed sequence of nested boxes: svhd, then proj holding prhd and a box for the
// projection. Each header is read as a size and a tag, and a missing box or unknown version ends
// the walk with 0. The track is touched at the very end, so leaving early keeps any mapping it
// had.
int kr_mov_read_sv3d(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    if (atom.size < 8) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty spherical video box\n");
        return NXERROR_INVALIDDATA;
    }

    uint32_t size = nxio_rb32(pb);
    // The header, version and flags of svhd take 12 bytes, and the text after them must have at
    // least one more. This also keeps size - 12 in the skip below from wrapping around.
    if (size <= 12 || size > atom.size)
        return NXERROR_INVALIDDATA;
    if (nxio_rl32(pb) != kr_mov_tag("svhd")) {
        nx_log(c->fc, NX_LOG_ERROR, "Missing spherical video header\n");
        return 0;
    }
    int version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unknown spherical version %d\n", version);
        return 0;
    }
    nxio_rb24(pb);         // flags
    nxio_skip(pb, size - 12); // metadata source

    size = nxio_rb32(pb);
    if (size > atom.size)
        return NXERROR_INVALIDDATA;
    if (nxio_rl32(pb) != kr_mov_tag("proj")) {
        nx_log(c->fc, NX_LOG_ERROR, "Missing projection box\n");
        return 0;
    }
    size = nxio_rb32(pb);
    if (size > atom.size)
        return NXERROR_INVALIDDATA;
    if (nxio_rl32(pb) != kr_mov_tag("prhd")) {
        nx_log(c->fc, NX_LOG_ERROR, "Missing projection header box\n");
        return 0;
    }
    version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unknown spherical version %d\n", version);
        return 0;
    }
    nxio_rb24(pb); // flags
    // The angles are signed 16.16 degrees and are stored as read, in the same unit that
    // degrees_16_16 produces for the XMP form: 90 degrees is 90 * 65536 = 5898240.
    const int32_t yaw = static_cast<int32_t>(nxio_rb32(pb));
    const int32_t pitch = static_cast<int32_t>(nxio_rb32(pb));
    const int32_t roll = static_cast<int32_t>(nxio_rb32(pb));

    size = nxio_rb32(pb);
    if (size > atom.size)
        return NXERROR_INVALIDDATA;
    const uint32_t kind = nxio_rl32(pb);
    version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unknown spherical version %d\n", version);
        return 0;
    }
    nxio_rb24(pb); // flags

    NXSphericalProjection projection;
    uint32_t padding = 0, t = 0, b = 0, l = 0, r = 0;
    if (kind == kr_mov_tag("cbmp")) {
        const int layout = static_cast<int>(nxio_rb32(pb));
        if (layout) {
            nx_log(c->fc, NX_LOG_WARNING, "Unsupported cubemap layout %d\n", layout);
            return 0;
        }
        projection = NX_SPHERICAL_CUBEMAP;
        padding = nxio_rb32(pb);
    } else if (kind == kr_mov_tag("equi")) {
        t = nxio_rb32(pb);
        b = nxio_rb32(pb);
        l = nxio_rb32(pb);
        r = nxio_rb32(pb);
        // Opposite bounds are fractions of the picture in 32-bit fixed point, so together they
        // must stay below the whole. Writing the test as a subtraction avoids the overflow that t
        // + b could have: with t and b both 0x80000000 the sum would wrap to 0, but 0x80000000 >=
        // 0x7FFFFFFF is caught.
        if (b >= UINT_MAX - t || r >= UINT_MAX - l) {
            nx_log(c->fc, NX_LOG_ERROR, "Invalid bounding rectangle coordinates %u,%u,%u,%u\n",
                   l, t, r, b);
            return NXERROR_INVALIDDATA;
        }
        // If every bound is 0 the frame covers the full sphere; a single non-zero bound makes it a
        // tile of a larger one.
        projection = (l || t || r || b) ? NX_SPHERICAL_EQUIRECTANGULAR_TILE
                                        : NX_SPHERICAL_EQUIRECTANGULAR;
    } else {
        nx_log(c->fc, NX_LOG_ERROR, "Unknown projection type: %s\n", FourccText(kind).str());
        return 0;
    }

    NXSphericalMapping *s = new_spherical(sc, projection);
    if (!s)
        return NXERROR(ENOMEM);
    s->yaw = yaw;
    s->pitch = pitch;
    s->roll = roll;
    s->padding = padding;
    s->bound_left = l;
    s->bound_top = t;
    s->bound_right = r;
    s->bound_bottom = b;
    return 0;
}

// Dispatches the children of the box to read_eyes, read_pack and read_proj, which share the
// track's stereo and spherical records. The position is tracked by left alone, so a child reader
// that succeeds must consume its whole payload, size - 8 bytes; otherwise the next header is read
// from the wrong place.
int kr_mov_read_vexu(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    if (atom.size < 8) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty video extension usage box\n");
        return NXERROR_INVALIDDATA;
    }
    int64_t left = atom.size;
    while (left > 0) {
        uint32_t size, type;
        if (!child_header(pb, left, &size, &type)) {
            nx_log(c->fc, NX_LOG_ERROR, "Invalid child size in vexu box\n");
            return NXERROR_INVALIDDATA;
        }
        int ret = 0;
        if (type == kr_mov_tag("eyes")) {
            ret = read_eyes(c, pb, sc, size - 8);
        } else if (type == kr_mov_tag("pack")) {
            ret = read_pack(c, pb, sc, size - 8);
        } else if (type == kr_mov_tag("proj")) {
            ret = read_proj(c, pb, sc, size - 8);
        } else {
            nx_log(c->fc, NX_LOG_WARNING, "Unknown tag in vexu: %s\n", FourccText(type).str());
            nxio_skip(pb, size - 8);
        }
        if (ret < 0)
            return ret;
        left -= size;
    }
    return 0;
}

int kr_mov_read_uuid(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    // 16 bytes are needed for the identifier itself. The upper limit lets the lengths derived
    // below be passed as an int, with room for the terminator that read_text adds.
    if (atom.size < 16 || atom.size >= INT_MAX)
        return NXERROR_INVALIDDATA;

    uint8_t uuid[16];
    int ret = krio_read_size(pb, uuid, sizeof(uuid));
    if (ret < 0)
        return ret;
    int64_t len = atom.size - 16;

    if (!memcmp(uuid, uuid_manifest, 16)) {
        if (len < 4)
            return NXERROR_INVALIDDATA;
        // The manifest starts with 4 bytes that are not part of its text, which is why the length
        // handed to read_text is reduced by the same amount.
        nxio_skip(pb, 4);
        char *text;
        ret = read_text(pb, len - 4, &text);
        if (ret < 0)
            return ret;
        ret = parse_manifest_bitrates(c, text);
        nx_free(text);
        return ret;
    }
    if (!memcmp(uuid, uuid_xmp, 16)) {
        if (!c->export_xmp) {
            nxio_skip(pb, len);
            return 0;
        }
        char *text;
        ret = read_text(pb, len, &text);
        if (ret < 0)
            return ret;
        // Unlike in the other two branches the text is not freed here: it is handed to the
        // dictionary with NX_DICT_KEEP_VALUE. Adding a free after this call would release a string
        // the metadata may still use.
        return nx_dict_set(&c->fc->metadata, "xmp", text, NX_DICT_KEEP_VALUE);
    }
    if (!memcmp(uuid, uuid_spherical, 16)) {
        char *text;
        ret = read_text(pb, len, &text);
        if (ret < 0)
            return ret;
        ret = parse_spherical_xmp(c, sc, text);
        nx_free(text);
        return ret;
    }
    return 0;
}

int kr_mov_read_sa3d(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    // 16 is the smallest complete box: 12 bytes of fixed fields (version, type, order, channel
    // order, normalization, channel count) and one 4-byte channel index.
    if (atom.size < 16) {
        nx_log(c->fc, NX_LOG_ERROR, "SA3D audio box too small\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported SA3D box version %d\n", version);
        return 0;
    }
    const int type = nxio_r8(pb);
    if (type & 0x7F) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported ambisonic type %d\n", type & 0x7F);
        return 0;
    }
    // The top bit of the type announces a head-locked stereo pair, two channels in addition to the
    // ambisonic ones. The other seven bits must be 0.
    const int head_locked = type & 0x80 ? 2 : 0;
    const uint32_t order = nxio_rb32(pb);
    const int channel_order = nxio_r8(pb);
    if (channel_order) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported channel_order %d\n", channel_order);
        return 0;
    }
    const int normalization = nxio_r8(pb);
    if (normalization) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported normalization %d\n", normalization);
        return 0;
    }
    const uint32_t channels = nxio_rb32(pb);
    // An ambisonic signal of order n has (n + 1) squared channels: order 1 needs 4, or 6 with the
    // head-locked pair. Limiting the order to 31, at most 1024 + 2 channels, keeps the count small
    // and the arithmetic from wrapping. For higher orders -1 merely serves the log message.
    const int64_t expected =
        order <= 31 ? static_cast<int64_t>(order + 1) * (order + 1) + head_locked : -1;
    if (order > 31 || channels != expected) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid number of channels (%d / %d)\n",
               static_cast<int>(channels), static_cast<int>(expected));
        return 0;
    }

    const int nb = static_cast<int>(channels);
    NXChannelLayout layout{};
    if (nx_channel_layout_custom_init(&layout, nb) < 0)
        return 0;
    for (int i = 0; i < nb; i++) {
        const uint32_t index = nxio_rb32(pb);
        if (index >= channels) {
            nx_log(c->fc, NX_LOG_ERROR, "Invalid channel index (%d / %d)\n",
                   static_cast<int>(index), nb);
            nx_channel_layout_uninit(&layout);
            return 0;
        }
        const int x = static_cast<int>(index);
        // Indexes below the ambisonic count map to ambisonic components, and the last two, if
        // head-locked, to front left and the channel after it. With 6 channels, index 3 is the
        // fourth component, 4 is front left and 5 the next one.
        layout.u.map[i].id = x < nb - head_locked
                                 ? static_cast<NXChannel>(NX_CHAN_AMBISONIC_BASE + x)
                                 : static_cast<NXChannel>(NX_CHAN_FRONT_LEFT + x - (nb - head_locked));
    }
    // Asks for the map to be turned into its canonical form, so that a plain channel order is not
    // kept as a custom one. On failure the new layout is dropped and the stream keeps its old one.
    if (nx_channel_layout_retype(&layout, NX_CHANNEL_ORDER_UNSPEC,
                                 NX_CHANNEL_LAYOUT_RETYPE_FLAG_CANONICAL) < 0) {
        nx_channel_layout_uninit(&layout);
        return 0;
    }
    // The stream's old layout is released first, then the new one is moved in by plain assignment.
    // Its map now belongs to the codec parameters, so the local must not be uninitialised after
    // this.
    nx_channel_layout_uninit(&st->codecpar->ch_layout);
    st->codecpar->ch_layout = layout;
    return 0;
}

int kr_mov_read_sand(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    if (atom.size < 5) {
        nx_log(c->fc, NX_LOG_ERROR, "Empty SAND audio box\n");
        return NXERROR_INVALIDDATA;
    }
    const int version = nxio_r8(pb);
    if (version) {
        nx_log(c->fc, NX_LOG_WARNING, "Unsupported SAND box version %d\n", version);
        return 0;
    }
    // The box being present with a known version is the whole message; its remaining bytes are not
    // read here.
    st->disposition |= NX_DISPOSITION_NON_DIEGETIC;
    return 0;
}

int kr_mov_read_kind(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    // The smallest box has 4 bytes of version and flags and two empty strings, one terminator
    // each.
    if (atom.size < 6)
        return NXERROR_INVALIDDATA;
    const int version = nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    if (version || flags) {
        nx_log(c->fc, NX_LOG_ERROR, "Unsupported 'kind' box with version %d, flags: %x", version,
               flags);
        return NXERROR_INVALIDDATA;
    }

    NXBPrint scheme, value;
    nx_bprint_init(&scheme, 0, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprint_init(&value, 0, NX_BPRINT_SIZE_UNLIMITED);
    int ret = 0;
    int64_t size = atom.size - 4;
    int64_t len = krio_read_cstring_to_bprint(pb, &scheme, size);
    if (len < 0) {
        ret = static_cast<int>(len);
    } else if (len + 1 >= size) {
        ret = NXERROR_INVALIDDATA; // no room for the value
    } else {
        size -= len + 1;
        len = krio_read_cstring_to_bprint(pb, &value, size);
        if (len < 0)
            ret = static_cast<int>(len);
        else if (len == size)
            ret = NXERROR_INVALIDDATA; // the value has no terminator
    }

    if (!ret) {
        nx_log(c->fc, NX_LOG_TRACE, "%s stream %d KindBox(scheme: %s, value: %s)\n",
               nx_get_media_type_string(st->codecpar->codec_type), st->index, scheme.str,
               value.str);
        // Schemes and values are matched by how they begin, and the loops don't stop at a match,
        // so more than one entry may add its bits. An unknown scheme or value is no error and
        // leaves the disposition as it is.
        for (const KindMapScheme &m : kind_schemes) {
            if (!nx_strstart(scheme.str, m.scheme, nullptr))
                continue;
            for (size_t i = 0; i < m.nb_values; i++)
                if (nx_strstart(value.str, m.values[i].value, nullptr))
                    st->disposition |= m.values[i].disposition;
        }
    }
    // Success and failure both come through here, since the unlimited buffers may have grown on
    // the heap. That is why the errors above are kept in ret instead of being returned at once.
    nx_bprint_finalize(&scheme, nullptr);
    nx_bprint_finalize(&value, nullptr);
    return ret;
}
