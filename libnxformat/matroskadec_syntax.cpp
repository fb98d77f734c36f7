// The Matroska element tree that the demuxer reads: for every element its
// id, value type, default and the record field its value lands in.
#include <cstddef>
#include <cstdint>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"

namespace {

// Builds the constant tables that describe the Matroska element tree as data, so that one generic
// reader can fill the demuxer's records without code for each element. The small constexpr helpers
// each make one entry, and each table lists the children of one element and closes with an end
// entry that points back to the parent table. Offsets are relative to the record being filled: a
// nest adds its own offset for its children, while a list has its children describe one element of
// an array. A child table must therefore use the record type that its parent entry selects. The
// tables outside the namespace are the entry points for the header, the Segment, single late
// elements, Clusters and BlockGroups.
constexpr KREbmlSyntax e_uint(uint32_t id, size_t off, uint64_t def = 0)
{
    // The type tag and the def member set below belong together: EBML_UINT goes with def.u,
    // EBML_SINT with def.i, and so on through the other helpers. An entry with a mismatched pair
    // would have its default read as the wrong type.
    KREbmlSyntax s{id, EBML_UINT, 0, 0, off, {}};
    s.def.u = def;
    return s;
}

// Like e_uint, but the record also learns how often the element occurred. That tells a stated 0
// from an absent element: parse_track reads flag_original_count before it trusts flag_original.
constexpr KREbmlSyntax e_uint_counted(uint32_t id, size_t off, uint64_t def = 0)
{
    KREbmlSyntax s = e_uint(id, off, def);
    s.is_counted = 1;
    return s;
}

// Signed variant for values that may be negative, with its default in def.i.
constexpr KREbmlSyntax e_sint(uint32_t id, size_t off, int64_t def = 0)
{
    KREbmlSyntax s{id, EBML_SINT, 0, 0, off, {}};
    s.def.i = def;
    return s;
}

// Signed and counted. It takes no default, so e_sint supplies 0, and the count is what shows
// whether the 0 was stated.
constexpr KREbmlSyntax e_sint_counted(uint32_t id, size_t off)
{
    KREbmlSyntax s = e_sint(id, off);
    s.is_counted = 1;
    return s;
}

// The default is a double, so an element without an explicit one reads as 0.0. Code such as
// parse_colour treats that 0 as "not stated".
constexpr KREbmlSyntax e_float(uint32_t id, size_t off, double def = 0)
{
    KREbmlSyntax s{id, EBML_FLOAT, 0, 0, off, {}};
    s.def.f = def;
    return s;
}

// Counted float, for a field where 0.0 is a legal stated value, such as the minimum luminance.
constexpr KREbmlSyntax e_float_counted(uint32_t id, size_t off, double def = 0)
{
    KREbmlSyntax s = e_float(id, off, def);
    s.is_counted = 1;
    return s;
}

// The default is a pointer to a string constant or null. With null the field can stay null, so
// users such as parse_track test codec_id, name and language before reading them.
constexpr KREbmlSyntax e_str(uint32_t id, size_t off, const char *def = nullptr)
{
    KREbmlSyntax s{id, EBML_STR, 0, 0, off, {}};
    s.def.s = def;
    return s;
}

// Same layout as e_str and the same def.s default. Only the type tag differs, marking text that
// may go beyond ASCII.
constexpr KREbmlSyntax e_utf8(uint32_t id, size_t off, const char *def = nullptr)
{
    KREbmlSyntax s{id, EBML_UTF8, 0, 0, off, {}};
    s.def.s = def;
    return s;
}

// Binary payloads have no default. The field is a record with data and size, and a size of 0
// stands for an absent element, which is what the track code tests for.
constexpr KREbmlSyntax e_bin(uint32_t id, size_t off)
{
    return KREbmlSyntax{id, EBML_BIN, 0, 0, off, {}};
}

// One nested element whose fields live inside the current record at off. With off 0 the child
// table writes to the same record as its parent, which is how purely structural levels are
// flattened away.
constexpr KREbmlSyntax e_nest(uint32_t id, size_t off, const KREbmlSyntax *child)
{
    KREbmlSyntax s{id, EBML_NEST, 0, 0, off, {}};
    s.def.n = child;
    return s;
}

// A repeatable nested element. The nonzero elem_size is what sets it apart from e_nest: off then
// locates the list in the current record, and the child's offsets count from the start of one
// array element. elem_size must be the sizeof of the record that the child table uses.
constexpr KREbmlSyntax e_list(uint32_t id, size_t elem_size, size_t off, const KREbmlSyntax *child)
{
    KREbmlSyntax s{id, EBML_NEST, 0, elem_size, off, {}};
    s.def.n = child;
    return s;
}

// A direct child of the Segment. Its offset is fixed at 0, so the child tables address
// KRMatroskaDemuxContext itself.
constexpr KREbmlSyntax e_level1(uint32_t id, const KREbmlSyntax *child)
{
    KREbmlSyntax s{id, EBML_LEVEL1, 0, 0, 0, {}};
    s.def.n = child;
    return s;
}

// Names an element that is expected here but stores nothing. Its type is the same EBML_NONE as the
// end entry's, and the nonzero id is what keeps the two apart.
constexpr KREbmlSyntax e_skip(uint32_t id)
{
    return KREbmlSyntax{id, EBML_NONE, 0, 0, 0, {}};
}

// Marks an id at which reading of the current level ends, so that another table can take over from
// that element.
constexpr KREbmlSyntax e_stop(uint32_t id)
{
    return KREbmlSyntax{id, EBML_STOP, 0, 0, 0, {}};
}

// Closes a table. Id 0 is the terminator, and def.n holds the parent table rather than a child, so
// an id unknown at this level can be looked up one level higher. Null means that there is no level
// above.
constexpr KREbmlSyntax e_end(const KREbmlSyntax *parent)
{
    KREbmlSyntax s{0, EBML_NONE, 0, 0, 0, {}};
    s.def.n = parent;
    return s;
}

// Shortens the entries. The record named here must be the one the table is applied to, as nothing
// checks that at compile time.
#define OFF(rec, field) offsetof(rec, field)

// The tables refer to each other in both directions, parents through their nest and list entries
// and children through their end entries, so they must all be declared before the first is
// defined. The extern is needed because a const array without an initializer would otherwise not
// compile.
extern const KREbmlSyntax ebml_header[];
extern const KREbmlSyntax matroska_info[];
extern const KREbmlSyntax matroska_tracks[];
extern const KREbmlSyntax matroska_track[];
extern const KREbmlSyntax matroska_track_video[];
extern const KREbmlSyntax matroska_track_video_color[];
extern const KREbmlSyntax matroska_mastering_meta[];
extern const KREbmlSyntax matroska_track_video_projection[];
extern const KREbmlSyntax matroska_track_audio[];
extern const KREbmlSyntax matroska_track_encodings[];
extern const KREbmlSyntax matroska_track_encoding[];
extern const KREbmlSyntax matroska_track_encoding_compression[];
extern const KREbmlSyntax matroska_track_encoding_encryption[];
extern const KREbmlSyntax matroska_track_operation[];
extern const KREbmlSyntax matroska_track_combine_planes[];
extern const KREbmlSyntax matroska_track_plane[];
extern const KREbmlSyntax matroska_block_addition_mapping[];
extern const KREbmlSyntax matroska_attachments[];
extern const KREbmlSyntax matroska_attachment[];
extern const KREbmlSyntax matroska_chapters[];
extern const KREbmlSyntax matroska_chapter[];
extern const KREbmlSyntax matroska_chapter_entry[];
extern const KREbmlSyntax matroska_chapter_display[];
extern const KREbmlSyntax matroska_index[];
extern const KREbmlSyntax matroska_index_entry[];
extern const KREbmlSyntax matroska_index_pos[];
extern const KREbmlSyntax matroska_tags[];
extern const KREbmlSyntax matroska_tag[];
extern const KREbmlSyntax matroska_tagtargets[];
extern const KREbmlSyntax matroska_simpletag[];
extern const KREbmlSyntax matroska_seekhead[];
extern const KREbmlSyntax matroska_seekhead_entry[];
extern const KREbmlSyntax matroska_blockadditions[];
extern const KREbmlSyntax matroska_blockmore[];

// Fills a KREbmlHeader. An absent field reads as its default here: read versions 1, sizes of at
// most 8 bytes, ids of at most 4, and "(none)" as a document type. The two written versions
// default to 0, which shows that they were not stated.
const KREbmlSyntax ebml_header[] = {
    e_uint(EBML_ID_EBMLREADVERSION, OFF(KREbmlHeader, version), 1),
    e_uint(EBML_ID_EBMLMAXSIZELENGTH, OFF(KREbmlHeader, max_size), 8),
    e_uint(EBML_ID_EBMLMAXIDLENGTH, OFF(KREbmlHeader, id_length), 4),
    e_str(EBML_ID_DOCTYPE, OFF(KREbmlHeader, doctype), "(none)"),
    e_uint(EBML_ID_DOCTYPEREADVERSION, OFF(KREbmlHeader, doctype_version), 1),
    e_uint(EBML_ID_EBMLVERSION, OFF(KREbmlHeader, write_version)),
    e_uint(EBML_ID_DOCTYPEVERSION, OFF(KREbmlHeader, doctype_write_version)),
    e_end(kr_ebml_header_syntax),
};

// Writes straight into the demux context. time_scale is in nanoseconds per tick, so the default
// 1000000 makes a tick one millisecond; duration counts such ticks, and track_audio multiplies the
// two for a length in nanoseconds. muxingapp is kept because mkv_field_order checks it for a
// swapped field order.
const KREbmlSyntax matroska_info[] = {
    e_uint(MATROSKA_ID_TIMECODESCALE, OFF(KRMatroskaDemuxContext, time_scale), 1000000),
    e_float(MATROSKA_ID_DURATION, OFF(KRMatroskaDemuxContext, duration)),
    e_utf8(MATROSKA_ID_TITLE, OFF(KRMatroskaDemuxContext, title)),
    e_skip(MATROSKA_ID_WRITINGAPP),
    e_utf8(MATROSKA_ID_MUXINGAPP, OFF(KRMatroskaDemuxContext, muxingapp)),
    e_bin(MATROSKA_ID_DATEUTC, OFF(KRMatroskaDemuxContext, date_utc)),
    e_skip(MATROSKA_ID_SEGMENTUID),
    e_end(kr_matroska_segment),
};

// Chromaticities and luminance limits. Only the minimum luminance is counted, as 0 is a real value
// for it: parse_colour needs to know that it was stated, while a chromaticity of 0 can simply
// count as absent.
const KREbmlSyntax matroska_mastering_meta[] = {
    e_float(MATROSKA_ID_VIDEOCOLOR_RX, OFF(KRMatroskaMasteringMeta, r_x)),
    e_float(MATROSKA_ID_VIDEOCOLOR_RY, OFF(KRMatroskaMasteringMeta, r_y)),
    e_float(MATROSKA_ID_VIDEOCOLOR_GX, OFF(KRMatroskaMasteringMeta, g_x)),
    e_float(MATROSKA_ID_VIDEOCOLOR_GY, OFF(KRMatroskaMasteringMeta, g_y)),
    e_float(MATROSKA_ID_VIDEOCOLOR_BX, OFF(KRMatroskaMasteringMeta, b_x)),
    e_float(MATROSKA_ID_VIDEOCOLOR_BY, OFF(KRMatroskaMasteringMeta, b_y)),
    e_float(MATROSKA_ID_VIDEOCOLOR_WHITEX, OFF(KRMatroskaMasteringMeta, white_x)),
    e_float(MATROSKA_ID_VIDEOCOLOR_WHITEY, OFF(KRMatroskaMasteringMeta, white_y)),
    e_float(MATROSKA_ID_VIDEOCOLOR_LUMINANCEMAX, OFF(KRMatroskaMasteringMeta, max_luminance)),
    e_float_counted(MATROSKA_ID_VIDEOCOLOR_LUMINANCEMIN, OFF(KRMatroskaMasteringMeta, min_luminance)),
    e_end(matroska_track_video_color),
};

// The matrix, transfer and primaries default to 2, the code point for "unspecified", rather than
// 0. The siting and range fields default to 0, which parse_colour leaves unset. The mastering data
// is embedded in the same record.
const KREbmlSyntax matroska_track_video_color[] = {
    e_uint(MATROSKA_ID_VIDEOCOLORMATRIXCOEFF, OFF(KRMatroskaTrackVideoColor, matrix_coefficients), 2),
    e_uint(MATROSKA_ID_VIDEOCOLORBITSPERCHANNEL, OFF(KRMatroskaTrackVideoColor, bits_per_channel)),
    e_uint(MATROSKA_ID_VIDEOCOLORCHROMASUBHORZ, OFF(KRMatroskaTrackVideoColor, chroma_sub_horz)),
    e_uint(MATROSKA_ID_VIDEOCOLORCHROMASUBVERT, OFF(KRMatroskaTrackVideoColor, chroma_sub_vert)),
    e_uint(MATROSKA_ID_VIDEOCOLORCBSUBHORZ, OFF(KRMatroskaTrackVideoColor, cb_sub_horz)),
    e_uint(MATROSKA_ID_VIDEOCOLORCBSUBVERT, OFF(KRMatroskaTrackVideoColor, cb_sub_vert)),
    e_uint(MATROSKA_ID_VIDEOCOLORCHROMASITINGHORZ, OFF(KRMatroskaTrackVideoColor, chroma_siting_horz)),
    e_uint(MATROSKA_ID_VIDEOCOLORCHROMASITINGVERT, OFF(KRMatroskaTrackVideoColor, chroma_siting_vert)),
    e_uint(MATROSKA_ID_VIDEOCOLORRANGE, OFF(KRMatroskaTrackVideoColor, range)),
    e_uint(MATROSKA_ID_VIDEOCOLORTRANSFERCHARACTERISTICS,
           OFF(KRMatroskaTrackVideoColor, transfer_characteristics), 2),
    e_uint(MATROSKA_ID_VIDEOCOLORPRIMARIES, OFF(KRMatroskaTrackVideoColor, primaries), 2),
    e_uint(MATROSKA_ID_VIDEOCOLORMAXCLL, OFF(KRMatroskaTrackVideoColor, max_cll)),
    e_uint(MATROSKA_ID_VIDEOCOLORMAXFALL, OFF(KRMatroskaTrackVideoColor, max_fall)),
    e_nest(MATROSKA_ID_VIDEOCOLORMASTERINGMETA, OFF(KRMatroskaTrackVideoColor, mastering_meta),
           matroska_mastering_meta),
    e_end(matroska_track_video),
};

// All fields default to 0, so a track without a projection looks like a rectangular one with no
// rotation, for which parse_projection adds nothing.
const KREbmlSyntax matroska_track_video_projection[] = {
    e_uint(MATROSKA_ID_VIDEOPROJECTIONTYPE, OFF(KRMatroskaTrackVideoProjection, type)),
    e_bin(MATROSKA_ID_VIDEOPROJECTIONPRIVATE, OFF(KRMatroskaTrackVideoProjection, private_data)),
    e_float(MATROSKA_ID_VIDEOPROJECTIONPOSEYAW, OFF(KRMatroskaTrackVideoProjection, yaw)),
    e_float(MATROSKA_ID_VIDEOPROJECTIONPOSEPITCH, OFF(KRMatroskaTrackVideoProjection, pitch)),
    e_float(MATROSKA_ID_VIDEOPROJECTIONPOSEROLL, OFF(KRMatroskaTrackVideoProjection, roll)),
    e_end(matroska_track_video),
};

// Several defaults are sentinels. UINT64_MAX in a display size means "not stated", which
// check_video_geometry replaces with the cropped size when the unit is pixels; a stereo_mode of
// MATROSKA_VIDEO_STEREOMODE_TYPE_NB lies one past the last mode, so absence differs from a stated
// mode 0. The colour is a list although one is used, as its element count tells whether it was
// present.
const KREbmlSyntax matroska_track_video[] = {
    e_float(MATROSKA_ID_VIDEOFRAMERATE, OFF(KRMatroskaTrackVideo, frame_rate)),
    e_uint(MATROSKA_ID_VIDEODISPLAYWIDTH, OFF(KRMatroskaTrackVideo, display_width), UINT64_MAX),
    e_uint(MATROSKA_ID_VIDEODISPLAYHEIGHT, OFF(KRMatroskaTrackVideo, display_height), UINT64_MAX),
    e_uint(MATROSKA_ID_VIDEOPIXELWIDTH, OFF(KRMatroskaTrackVideo, pixel_width)),
    e_uint(MATROSKA_ID_VIDEOPIXELHEIGHT, OFF(KRMatroskaTrackVideo, pixel_height)),
    e_bin(MATROSKA_ID_VIDEOCOLORSPACE, OFF(KRMatroskaTrackVideo, color_space)),
    e_uint(MATROSKA_ID_VIDEOALPHAMODE, OFF(KRMatroskaTrackVideo, alpha_mode)),
    e_list(MATROSKA_ID_VIDEOCOLOR, sizeof(KRMatroskaTrackVideoColor), OFF(KRMatroskaTrackVideo, color),
           matroska_track_video_color),
    e_nest(MATROSKA_ID_VIDEOPROJECTION, OFF(KRMatroskaTrackVideo, projection),
           matroska_track_video_projection),
    e_uint(MATROSKA_ID_VIDEOPIXELCROPB, OFF(KRMatroskaTrackVideo, pixel_cropb)),
    e_uint(MATROSKA_ID_VIDEOPIXELCROPT, OFF(KRMatroskaTrackVideo, pixel_cropt)),
    e_uint(MATROSKA_ID_VIDEOPIXELCROPL, OFF(KRMatroskaTrackVideo, pixel_cropl)),
    e_uint(MATROSKA_ID_VIDEOPIXELCROPR, OFF(KRMatroskaTrackVideo, pixel_cropr)),
    e_uint(MATROSKA_ID_VIDEODISPLAYUNIT, OFF(KRMatroskaTrackVideo, display_unit)),
    e_uint(MATROSKA_ID_VIDEOFLAGINTERLACED, OFF(KRMatroskaTrackVideo, interlaced)),
    e_uint(MATROSKA_ID_VIDEOFIELDORDER, OFF(KRMatroskaTrackVideo, field_order),
           MATROSKA_VIDEO_FIELDORDER_UNDETERMINED),
    e_uint(MATROSKA_ID_VIDEOSTEREOMODE, OFF(KRMatroskaTrackVideo, stereo_mode),
           MATROSKA_VIDEO_STEREOMODE_TYPE_NB),
    e_skip(MATROSKA_ID_VIDEOASPECTRATIO),
    e_end(matroska_track),
};

// The defaults hold for an Audio element that leaves the fields out. Without the element the
// record stays at 0, and audio_rate_usable tells the two cases apart by a rate of 0 with no
// channels. The 8000.0 must stay equal to kDefaultSamplingFrequency in the track code. An
// out_samplerate of 0 is later replaced with samplerate.
const KREbmlSyntax matroska_track_audio[] = {
    e_float(MATROSKA_ID_AUDIOSAMPLINGFREQ, OFF(KRMatroskaTrackAudio, samplerate), 8000.0),
    e_float(MATROSKA_ID_AUDIOOUTSAMPLINGFREQ, OFF(KRMatroskaTrackAudio, out_samplerate)),
    e_uint(MATROSKA_ID_AUDIOBITDEPTH, OFF(KRMatroskaTrackAudio, bitdepth)),
    e_uint(MATROSKA_ID_AUDIOCHANNELS, OFF(KRMatroskaTrackAudio, channels), 1),
    e_end(matroska_track),
};

// An absent algorithm reads as 0, which Matroska defines as zlib, so a bare compression element
// leads track_encoding to list the track as unreadable. For header stripping, settings holds the
// bytes to put back.
const KREbmlSyntax matroska_track_encoding_compression[] = {
    e_uint(MATROSKA_ID_ENCODINGCOMPALGO, OFF(KRMatroskaTrackCompression, algo), 0),
    e_bin(MATROSKA_ID_ENCODINGCOMPSETTINGS, OFF(KRMatroskaTrackCompression, settings)),
    e_end(matroska_track_encoding),
};

// Only the algorithm and the key id are kept. The key id ends up as the stream's enc_key_id
// metadata, and the signature and cipher details are passed over.
const KREbmlSyntax matroska_track_encoding_encryption[] = {
    e_uint(MATROSKA_ID_ENCODINGENCALGO, OFF(KRMatroskaTrackEncryption, algo)),
    e_bin(MATROSKA_ID_ENCODINGENCKEYID, OFF(KRMatroskaTrackEncryption, key_id)),
    e_skip(MATROSKA_ID_ENCODINGENCAESSETTINGS),
    e_skip(MATROSKA_ID_ENCODINGSIGALGO),
    e_skip(MATROSKA_ID_ENCODINGSIGHASHALGO),
    e_skip(MATROSKA_ID_ENCODINGSIGKEYID),
    e_skip(MATROSKA_ID_ENCODINGSIGNATURE),
    e_end(matroska_track_encoding),
};

// scope is a set of bits: 1 for the frames, 2 for the CodecPrivate. With the defaults an encoding
// is a compression (type 0) of the frames only.
const KREbmlSyntax matroska_track_encoding[] = {
    e_uint(MATROSKA_ID_ENCODINGSCOPE, OFF(KRMatroskaTrackEncoding, scope), 1),
    e_uint(MATROSKA_ID_ENCODINGTYPE, OFF(KRMatroskaTrackEncoding, type), 0),
    e_nest(MATROSKA_ID_ENCODINGCOMPRESSION, OFF(KRMatroskaTrackEncoding, compression),
           matroska_track_encoding_compression),
    e_nest(MATROSKA_ID_ENCODINGENCRYPTION, OFF(KRMatroskaTrackEncoding, encryption),
           matroska_track_encoding_encryption),
    e_skip(MATROSKA_ID_ENCODINGORDER),
    e_end(matroska_track_encodings),
};

// The enclosing nest in matroska_track has offset 0, so the list is addressed from KRMatroskaTrack
// and not from a record of its own.
const KREbmlSyntax matroska_track_encodings[] = {
    e_list(MATROSKA_ID_TRACKCONTENTENCODING, sizeof(KRMatroskaTrackEncoding),
           OFF(KRMatroskaTrack, encodings), matroska_track_encoding),
    e_end(matroska_track),
};

// One plane of a combined track: the uid of the track that holds it and which view it is.
// track_video matches the uid against the other tracks.
const KREbmlSyntax matroska_track_plane[] = {
    e_uint(MATROSKA_ID_TRACKPLANEUID, OFF(KRMatroskaTrackPlane, uid)),
    e_uint(MATROSKA_ID_TRACKPLANETYPE, OFF(KRMatroskaTrackPlane, type)),
    e_end(matroska_track_combine_planes),
};

// The list sits in KRMatroskaTrackOperation, which the nest in matroska_track selects and the one
// in matroska_track_operation passes on with offset 0.
const KREbmlSyntax matroska_track_combine_planes[] = {
    e_list(MATROSKA_ID_TRACKPLANE, sizeof(KRMatroskaTrackPlane),
           OFF(KRMatroskaTrackOperation, combine_planes), matroska_track_plane),
    e_end(matroska_track_operation),
};

// A structural level only. It adds no offset, so its child still writes to the operation record.
const KREbmlSyntax matroska_track_operation[] = {
    e_nest(MATROSKA_ID_TRACKCOMBINEPLANES, 0, matroska_track_combine_planes),
    e_end(matroska_track),
};

// The type decides how value and extradata are used. check_block_addition_mappings validates the
// value against it and parses extradata for the Dolby Vision types.
const KREbmlSyntax matroska_block_addition_mapping[] = {
    e_uint(MATROSKA_ID_BLKADDIDVALUE, OFF(KRMatroskaBlockAdditionMapping, value)),
    e_str(MATROSKA_ID_BLKADDIDNAME, OFF(KRMatroskaBlockAdditionMapping, name)),
    e_uint(MATROSKA_ID_BLKADDIDTYPE, OFF(KRMatroskaBlockAdditionMapping, type)),
    e_bin(MATROSKA_ID_BLKADDIDEXTRADATA, OFF(KRMatroskaBlockAdditionMapping, extradata)),
    e_end(matroska_track),
};

// The main per-track record. The number, type and codec id have no default, so an absent one reads
// as 0 or null, which parse_track detects. The default flag is on and the language is "eng" unless
// stated. The original flag is counted because 0 and absence mean different dispositions. The
// content encodings nest at offset 0, while video, audio and operation are records inside the
// track.
const KREbmlSyntax matroska_track[] = {
    e_uint(MATROSKA_ID_TRACKNUMBER, OFF(KRMatroskaTrack, num)),
    e_utf8(MATROSKA_ID_TRACKNAME, OFF(KRMatroskaTrack, name)),
    e_uint(MATROSKA_ID_TRACKUID, OFF(KRMatroskaTrack, uid)),
    e_uint(MATROSKA_ID_TRACKTYPE, OFF(KRMatroskaTrack, type)),
    e_str(MATROSKA_ID_CODECID, OFF(KRMatroskaTrack, codec_id)),
    e_bin(MATROSKA_ID_CODECPRIVATE, OFF(KRMatroskaTrack, codec_priv)),
    e_uint(MATROSKA_ID_CODECDELAY, OFF(KRMatroskaTrack, codec_delay)),
    e_str(MATROSKA_ID_TRACKLANGUAGE, OFF(KRMatroskaTrack, language), "eng"),
    e_uint(MATROSKA_ID_TRACKDEFAULTDURATION, OFF(KRMatroskaTrack, default_duration)),
    e_float(MATROSKA_ID_TRACKTIMECODESCALE, OFF(KRMatroskaTrack, time_scale), 1.0),
    e_uint(MATROSKA_ID_TRACKFLAGCOMMENTARY, OFF(KRMatroskaTrack, flag_comment)),
    e_uint(MATROSKA_ID_TRACKFLAGDEFAULT, OFF(KRMatroskaTrack, flag_default), 1),
    e_uint(MATROSKA_ID_TRACKFLAGFORCED, OFF(KRMatroskaTrack, flag_forced)),
    e_uint(MATROSKA_ID_TRACKFLAGHEARINGIMPAIRED, OFF(KRMatroskaTrack, flag_hearingimpaired)),
    e_uint(MATROSKA_ID_TRACKFLAGVISUALIMPAIRED, OFF(KRMatroskaTrack, flag_visualimpaired)),
    e_uint(MATROSKA_ID_TRACKFLAGTEXTDESCRIPTIONS, OFF(KRMatroskaTrack, flag_textdescriptions)),
    e_uint_counted(MATROSKA_ID_TRACKFLAGORIGINAL, OFF(KRMatroskaTrack, flag_original)),
    e_nest(MATROSKA_ID_TRACKVIDEO, OFF(KRMatroskaTrack, video), matroska_track_video),
    e_nest(MATROSKA_ID_TRACKAUDIO, OFF(KRMatroskaTrack, audio), matroska_track_audio),
    e_nest(MATROSKA_ID_TRACKOPERATION, OFF(KRMatroskaTrack, operation), matroska_track_operation),
    e_nest(MATROSKA_ID_TRACKCONTENTENCODINGS, 0, matroska_track_encodings),
    e_uint(MATROSKA_ID_TRACKMAXBLKADDID, OFF(KRMatroskaTrack, max_block_additional_id)),
    e_list(MATROSKA_ID_TRACKBLKADDMAPPING, sizeof(KRMatroskaBlockAdditionMapping),
           OFF(KRMatroskaTrack, block_addition_mappings), matroska_block_addition_mapping),
    e_uint(MATROSKA_ID_SEEKPREROLL, OFF(KRMatroskaTrack, seek_preroll)),
    e_skip(MATROSKA_ID_TRACKFLAGENABLED),
    e_skip(MATROSKA_ID_TRACKFLAGLACING),
    e_skip(MATROSKA_ID_CODECNAME),
    e_skip(MATROSKA_ID_CODECDECODEALL),
    e_skip(MATROSKA_ID_CODECINFOURL),
    e_skip(MATROSKA_ID_CODECDOWNLOADURL),
    e_skip(MATROSKA_ID_TRACKMINCACHE),
    e_skip(MATROSKA_ID_TRACKMAXCACHE),
    e_end(matroska_tracks),
};

// Each TrackEntry adds one KRMatroskaTrack to the context's list. kr_matroska_parse_tracks later
// walks that array in the same order.
const KREbmlSyntax matroska_tracks[] = {
    e_list(MATROSKA_ID_TRACKENTRY, sizeof(KRMatroskaTrack), OFF(KRMatroskaDemuxContext, tracks),
           matroska_track),
    e_end(kr_matroska_segment),
};

// The payload is held as a binary field next to its name and MIME type, each of which may be
// absent.
const KREbmlSyntax matroska_attachment[] = {
    e_uint(MATROSKA_ID_FILEUID, OFF(KRMatroskaAttachment, uid)),
    e_utf8(MATROSKA_ID_FILENAME, OFF(KRMatroskaAttachment, filename)),
    e_str(MATROSKA_ID_FILEMIMETYPE, OFF(KRMatroskaAttachment, mime)),
    e_bin(MATROSKA_ID_FILEDATA, OFF(KRMatroskaAttachment, bin)),
    e_utf8(MATROSKA_ID_FILEDESC, OFF(KRMatroskaAttachment, description)),
    e_end(matroska_attachments),
};

// Attachments collect in one list of the demux context, one record for each attached file.
const KREbmlSyntax matroska_attachments[] = {
    e_list(MATROSKA_ID_ATTACHEDFILE, sizeof(KRMatroskaAttachment),
           OFF(KRMatroskaDemuxContext, attachments), matroska_attachment),
    e_end(kr_matroska_segment),
};

// Reached at offset 0 from the chapter entry, so the string lands in the chapter's own title. A
// chapter shown in several languages has that single field for all of them, and the language and
// country are not kept.
const KREbmlSyntax matroska_chapter_display[] = {
    e_utf8(MATROSKA_ID_CHAPSTRING, OFF(KRMatroskaChapter, title)),
    e_skip(MATROSKA_ID_CHAPLANG),
    e_skip(MATROSKA_ID_CHAPCOUNTRY),
    e_end(matroska_chapter_entry),
};

// The times default to 2 to the power of 63, which no signed 64-bit timestamp can reach as a
// positive number. A chapter that really starts at 0 is thus distinct from one without a start.
// Nested atoms are skipped, so a chapter inside a chapter does not become an entry.
const KREbmlSyntax matroska_chapter_entry[] = {
    e_uint(MATROSKA_ID_CHAPTERTIMESTART, OFF(KRMatroskaChapter, start), 0x8000000000000000ULL),
    e_uint(MATROSKA_ID_CHAPTERTIMEEND, OFF(KRMatroskaChapter, end), 0x8000000000000000ULL),
    e_uint(MATROSKA_ID_CHAPTERUID, OFF(KRMatroskaChapter, uid)),
    e_nest(MATROSKA_ID_CHAPTERDISPLAY, 0, matroska_chapter_display),
    e_skip(MATROSKA_ID_CHAPTERFLAGHIDDEN),
    e_skip(MATROSKA_ID_CHAPTERFLAGENABLED),
    e_skip(MATROSKA_ID_CHAPTERPHYSEQUIV),
    e_skip(MATROSKA_ID_CHAPTERATOM),
    e_end(matroska_chapter),
};

// The list belongs to the demux context because the edition level above adds no offset. Chapters
// of several editions therefore share one list.
const KREbmlSyntax matroska_chapter[] = {
    e_list(MATROSKA_ID_CHAPTERATOM, sizeof(KRMatroskaChapter), OFF(KRMatroskaDemuxContext, chapters),
           matroska_chapter_entry),
    e_skip(MATROSKA_ID_EDITIONUID),
    e_skip(MATROSKA_ID_EDITIONFLAGHIDDEN),
    e_skip(MATROSKA_ID_EDITIONFLAGDEFAULT),
    e_skip(MATROSKA_ID_EDITIONFLAGORDERED),
    e_end(matroska_chapters),
};

// The edition itself has no record. Offset 0 passes the demux context on to matroska_chapter.
const KREbmlSyntax matroska_chapters[] = {
    e_nest(MATROSKA_ID_EDITIONENTRY, 0, matroska_chapter),
    e_end(kr_matroska_segment),
};

// The relative position is counted because 0 is a possible offset inside a Cluster. Without the
// count it could not be told from a cue that gives the Cluster alone.
const KREbmlSyntax matroska_index_pos[] = {
    e_uint(MATROSKA_ID_CUETRACK, OFF(KRMatroskaIndexPos, track)),
    e_uint(MATROSKA_ID_CUECLUSTERPOSITION, OFF(KRMatroskaIndexPos, pos)),
    e_uint_counted(MATROSKA_ID_CUERELATIVEPOSITION, OFF(KRMatroskaIndexPos, relative_pos)),
    e_skip(MATROSKA_ID_CUEDURATION),
    e_skip(MATROSKA_ID_CUEBLOCKNUMBER),
    e_end(matroska_index_entry),
};

// One cue time can hold positions for several tracks, hence the inner list in each
// KRMatroskaIndex.
const KREbmlSyntax matroska_index_entry[] = {
    e_uint(MATROSKA_ID_CUETIME, OFF(KRMatroskaIndex, time)),
    e_list(MATROSKA_ID_CUETRACKPOSITION, sizeof(KRMatroskaIndexPos), OFF(KRMatroskaIndex, pos),
           matroska_index_pos),
    e_end(matroska_index),
};

// Cue points gather in the demux context's index, each with its own list of positions.
const KREbmlSyntax matroska_index[] = {
    e_list(MATROSKA_ID_POINTENTRY, sizeof(KRMatroskaIndex), OFF(KRMatroskaDemuxContext, index),
           matroska_index_entry),
    e_end(kr_matroska_segment),
};

// Recursive: the last list entry names this same table, so a tag can carry sub-tags to further
// depth, each in the sub list of its parent record. Two ids fill def, so a tag written with either
// one reads the same. A tag without a language reads as "und".
const KREbmlSyntax matroska_simpletag[] = {
    e_utf8(MATROSKA_ID_TAGNAME, OFF(KRMatroskaSimpleTag, name)),
    e_utf8(MATROSKA_ID_TAGSTRING, OFF(KRMatroskaSimpleTag, string)),
    e_str(MATROSKA_ID_TAGLANG, OFF(KRMatroskaSimpleTag, lang), "und"),
    e_uint(MATROSKA_ID_TAGDEFAULT, OFF(KRMatroskaSimpleTag, def)),
    e_uint(MATROSKA_ID_TAGDEFAULT_BUG, OFF(KRMatroskaSimpleTag, def)),
    e_list(MATROSKA_ID_SIMPLETAG, sizeof(KRMatroskaSimpleTag), OFF(KRMatroskaSimpleTag, sub),
           matroska_simpletag),
    e_end(matroska_tag),
};

// The uids default to 0 when the tag names no such target, and typevalue reads as 50 when it is
// left out.
const KREbmlSyntax matroska_tagtargets[] = {
    e_str(MATROSKA_ID_TAGTARGETS_TYPE, OFF(KRMatroskaTagTarget, type)),
    e_uint(MATROSKA_ID_TAGTARGETS_TYPEVALUE, OFF(KRMatroskaTagTarget, typevalue), 50),
    e_uint(MATROSKA_ID_TAGTARGETS_TRACKUID, OFF(KRMatroskaTagTarget, trackuid)),
    e_uint(MATROSKA_ID_TAGTARGETS_CHAPTERUID, OFF(KRMatroskaTagTarget, chapteruid)),
    e_uint(MATROSKA_ID_TAGTARGETS_ATTACHUID, OFF(KRMatroskaTagTarget, attachuid)),
    e_end(matroska_tag),
};

// A tag has one target record and a list of simple tags. The target is embedded, so its defaults
// apply even to a tag that states no targets.
const KREbmlSyntax matroska_tag[] = {
    e_list(MATROSKA_ID_SIMPLETAG, sizeof(KRMatroskaSimpleTag), OFF(KRMatroskaTag, tag),
           matroska_simpletag),
    e_nest(MATROSKA_ID_TAGTARGETS, OFF(KRMatroskaTag, target), matroska_tagtargets),
    e_end(matroska_tags),
};

// Tags gather in one list of the demux context. The same table serves the Segment and
// kr_matroska_late_tags.
const KREbmlSyntax matroska_tags[] = {
    e_list(MATROSKA_ID_TAG, sizeof(KRMatroskaTag), OFF(KRMatroskaDemuxContext, tags), matroska_tag),
    e_end(kr_matroska_segment),
};

// An absent position reads as UINT64_MAX, which no seek can reach, as 0 would point at a real
// place.
const KREbmlSyntax matroska_seekhead_entry[] = {
    e_uint(MATROSKA_ID_SEEKID, OFF(KRMatroskaSeekhead, id)),
    e_uint(MATROSKA_ID_SEEKPOSITION, OFF(KRMatroskaSeekhead, pos), UINT64_MAX),
    e_end(matroska_seekhead),
};

// Each entry pairs an element id with its position. The list is in the demux context, available
// after this level has been read.
const KREbmlSyntax matroska_seekhead[] = {
    e_list(MATROSKA_ID_SEEKENTRY, sizeof(KRMatroskaSeekhead), OFF(KRMatroskaDemuxContext, seekhead),
           matroska_seekhead_entry),
    e_end(kr_matroska_segment),
};

// One additional payload of a block. The id reads as 1 when it is left out, the value that
// check_block_addition_mappings also expects for the default and opaque types.
const KREbmlSyntax matroska_blockmore[] = {
    e_uint(MATROSKA_ID_BLOCKADDID, OFF(KRMatroskaBlockMore, additional_id), 1),
    e_bin(MATROSKA_ID_BLOCKADDITIONAL, OFF(KRMatroskaBlockMore, additional)),
    e_end(matroska_blockadditions),
};

// Offset 0 in the BlockGroup's nest makes these offsets count from KRMatroskaBlock, so the
// payloads lie beside the block they belong to.
const KREbmlSyntax matroska_blockadditions[] = {
    e_list(MATROSKA_ID_BLOCKMORE, sizeof(KRMatroskaBlockMore), OFF(KRMatroskaBlock, blockmore),
           matroska_blockmore),
    e_end(kr_matroska_blockgroup),
};

} // namespace

// Reads the EBML header and stops at the Segment, which kr_matroska_segments then opens. Its end
// entry has no parent, as this is a top level.
const KREbmlSyntax kr_ebml_header_syntax[] = {
    e_nest(EBML_ID_HEADER, 0, ebml_header),
    e_stop(MATROSKA_ID_SEGMENT),
    e_end(nullptr),
};

// The Cluster entry is a stop, so reading the Segment's metadata ends where the blocks begin. The
// level-1 elements before it may come in whatever order the file has them.
const KREbmlSyntax kr_matroska_segment[] = {
    e_stop(MATROSKA_ID_CLUSTER),
    e_level1(MATROSKA_ID_INFO, matroska_info),
    e_level1(MATROSKA_ID_TRACKS, matroska_tracks),
    e_level1(MATROSKA_ID_ATTACHMENTS, matroska_attachments),
    e_level1(MATROSKA_ID_CHAPTERS, matroska_chapters),
    e_level1(MATROSKA_ID_CUES, matroska_index),
    e_level1(MATROSKA_ID_TAGS, matroska_tags),
    e_level1(MATROSKA_ID_SEEKHEAD, matroska_seekhead),
    e_end(kr_matroska_segments),
};

// A one-entry version of the Segment level for reading an Info element on its own. It shares
// matroska_info, so a change there affects both ways of reading. The parent is
// kr_matroska_segments, as this table stands in place of the Segment's.
const KREbmlSyntax kr_matroska_late_info[] = {
    e_level1(MATROSKA_ID_INFO, matroska_info),
    e_end(kr_matroska_segments),
};

// As for the late Info, with the Tags element alone. Its tags use the same list as those read with
// the Segment.
const KREbmlSyntax kr_matroska_late_tags[] = {
    e_level1(MATROSKA_ID_TAGS, matroska_tags),
    e_end(kr_matroska_segments),
};

// Accepts the Cues alone and fills the same index list as the Segment's own entry.
const KREbmlSyntax kr_matroska_late_cues[] = {
    e_level1(MATROSKA_ID_CUES, matroska_index),
    e_end(kr_matroska_segments),
};

// The file's top level after the header. Entering the Segment adds no offset, so everything under
// it starts from the demux context.
const KREbmlSyntax kr_matroska_segments[] = {
    e_nest(MATROSKA_ID_SEGMENT, 0, kr_matroska_segment),
    e_end(nullptr),
};

// The offsets count from KRMatroskaBlock although the nest that leads here, in
// kr_matroska_cluster_parsing, adds 0 to a KRMatroskaCluster. This works while block is the first
// member of the cluster record. The reference is counted, so that a BlockGroup without one can be
// told from one that refers to a relative time of 0.
const KREbmlSyntax kr_matroska_blockgroup[] = {
    e_bin(MATROSKA_ID_BLOCK, OFF(KRMatroskaBlock, bin)),
    e_nest(MATROSKA_ID_BLOCKADDITIONS, 0, matroska_blockadditions),
    e_uint(MATROSKA_ID_BLOCKDURATION, OFF(KRMatroskaBlock, duration)),
    e_sint(MATROSKA_ID_DISCARDPADDING, OFF(KRMatroskaBlock, discard_padding)),
    e_sint_counted(MATROSKA_ID_BLOCKREFERENCE, OFF(KRMatroskaBlock, reference)),
    e_skip(MATROSKA_ID_CODECSTATE),
    // Id 1 never occurs: the entry only sets non_simple when a BlockGroup
    // is entered.
    e_uint(1, OFF(KRMatroskaBlock, non_simple), 1),
    e_end(kr_matroska_cluster_parsing),
};

// The first two entries read one block; the cluster-enter table starts at
// the third so that entering a Cluster stops before its first block.
const KREbmlSyntax kr_matroska_cluster_parsing[] = {
    e_bin(MATROSKA_ID_SIMPLEBLOCK, OFF(KRMatroskaCluster, block) + OFF(KRMatroskaBlock, bin)),
    e_nest(MATROSKA_ID_BLOCKGROUP, 0, kr_matroska_blockgroup),
    e_uint_counted(MATROSKA_ID_CLUSTERTIMECODE, OFF(KRMatroskaCluster, timecode)),
    e_stop(MATROSKA_ID_SIMPLEBLOCK),
    e_stop(MATROSKA_ID_BLOCKGROUP),
    e_skip(MATROSKA_ID_CLUSTERPOSITION),
    e_skip(MATROSKA_ID_CLUSTERPREVSIZE),
    e_end(kr_matroska_segment),
};

// The index 2 is tied to the order of kr_matroska_cluster_parsing: it steps over the two entries
// that read a block, so the stop entries for the same ids take effect. An entry added or moved at
// the start of that table needs this index changed with it.
const KREbmlSyntax kr_matroska_cluster_enter[] = {
    e_nest(MATROSKA_ID_CLUSTER, 0, &kr_matroska_cluster_parsing[2]),
    e_end(nullptr),
};
