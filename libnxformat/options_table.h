// The option tables of NXFormatContext (71 rows), NXStream (28 rows) and
// NXStreamGroup (21 rows) with their named constants grouped by unit.
// Included by options.cpp only.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "libnxformat/internal.h"
#include "libnxutil/opt.h"

namespace {

// Bound to NXFormatContext, so it serves format_options only and is undefined right after that
// table. The later tables spell out offsetof with their own struct. An offset taken from the wrong
// struct would still compile, as it is only an int, but the option would then write to an
// unrelated place in the object.
#define OFF(x) static_cast<int>(offsetof(NXFormatContext, x))
// Marks a row as meant for writing. Rows that apply in both directions combine it with the
// decoding flag: packetsize carries this flag alone, probesize the decoding flag alone, and
// max_delay both. The two short names are undefined at the end of the header, so that they cannot
// replace identifiers in the source that includes it.
#define E NX_OPT_FLAG_ENCODING_PARAM
#define D NX_OPT_FLAG_DECODING_PARAM
// Builds a row for a named value. It has offset 0 because it stores nothing itself; it only gives
// a name to val for the option that shares its unit string. A misspelt unit compiles but cuts the
// name off from its option. The unit is also what tells equal names apart: "flush_packets" is both
// a constant in unit "fflags" and an integer option of its own, and "strict" is both an option and
// the constant 1 in unit "strict".
#define CONST_ROW(name, help, val, flags, unit) \
    {name, help, 0, NX_OPT_TYPE_CONST, {.i64 = (val)}, INT_MIN, INT_MAX, flags, unit}

// Rows with a null name end each table, so new rows go before that one. The member used for a
// default must fit the type: .i64 for numbers, flags and booleans, .str for strings and binary
// data. Two fields are reachable under two names, error_recognition by f_err_detect and
// err_detect, strict_std_compliance by f_strict and strict; keep the defaults and limits of each
// pair equal. Limits of 64-bit rows go through double, where INT64_MAX rounds up to 2^63. For
// seek_hold the default is 256 << 20 = 268435456, between 65536 and 1073741824.
const NXOption format_options[] = {
    {"nxioflags", nullptr, OFF(nxio_flags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, INT_MIN, INT_MAX, D|E, "nxioflags"},
    CONST_ROW("direct", "reduce buffering", NXIO_FLAG_DIRECT, D|E, "nxioflags"),
    {"probesize", "set probing size", OFF(probesize), NX_OPT_TYPE_INT64, {.i64 = 5000000}, 32, (double)INT64_MAX, D, nullptr},
    {"formatprobesize", "number of bytes to probe file format", OFF(format_probesize), NX_OPT_TYPE_INT, {.i64 = 1 << 20}, 0, INT_MAX - 1, D, nullptr},
    {"packetsize", "set packet size", OFF(packet_size), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, E, nullptr},
    {"fflags", nullptr, OFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = NXFMT_FLAG_AUTO_BSF}, INT_MIN, INT_MAX, D|E, "fflags"},
    CONST_ROW("flush_packets", "reduce the latency by flushing out packets immediately", NXFMT_FLAG_FLUSH_PACKETS, E, "fflags"),
    CONST_ROW("ignidx", "ignore index", NXFMT_FLAG_IGNIDX, D, "fflags"),
    CONST_ROW("genpts", "generate pts", NXFMT_FLAG_GENPTS, D, "fflags"),
    CONST_ROW("nofillin", "do not fill in missing values that can be exactly calculated", NXFMT_FLAG_NOFILLIN, D, "fflags"),
    CONST_ROW("noparse", "disable NXParsers, this needs nofillin too", NXFMT_FLAG_NOPARSE, D, "fflags"),
    CONST_ROW("igndts", "ignore dts", NXFMT_FLAG_IGNDTS, D, "fflags"),
    CONST_ROW("discardcorrupt", "discard corrupted frames", NXFMT_FLAG_DISCARD_CORRUPT, D, "fflags"),
    CONST_ROW("sortdts", "try to interleave outputted packets by dts", NXFMT_FLAG_SORT_DTS, D, "fflags"),
    CONST_ROW("fastseek", "fast but inaccurate seeks", NXFMT_FLAG_FAST_SEEK, D, "fflags"),
    CONST_ROW("nobuffer", "reduce the latency introduced by optional buffering", NXFMT_FLAG_NOBUFFER, D, "fflags"),
    CONST_ROW("bitexact", "do not write random/volatile data", NXFMT_FLAG_BITEXACT, E, "fflags"),
    CONST_ROW("autobsf", "add needed bsfs automatically", NXFMT_FLAG_AUTO_BSF, E, "fflags"),
    {"seek2any", "allow seeking to non-keyframes on demuxer level when supported", OFF(seek2any), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"analyzeduration", "specify how many microseconds are analyzed to probe the input", OFF(max_analyze_duration), NX_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX, D, nullptr},
    {"cryptokey", "decryption key", OFF(key), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, D, nullptr},
    {"indexmem", "max memory used for timestamp index (per stream)", OFF(max_index_size), NX_OPT_TYPE_INT, {.i64 = 1 << 20}, 0, INT_MAX, D, nullptr},
    {"rtbufsize", "max memory used for buffering real-time frames", OFF(max_picture_buffer), NX_OPT_TYPE_INT, {.i64 = 3041280}, 0, INT_MAX, D, nullptr},
    {"fdebug", "print specific debug info", OFF(debug), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, E|D, "fdebug"},
    CONST_ROW("ts", nullptr, NXFMT_DEBUG_TS, E|D, "fdebug"),
    {"max_delay", "maximum muxing or demuxing delay in microseconds", OFF(max_delay), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, E|D, nullptr},
    {"start_time_realtime", "wall-clock time when stream begins (PTS==0)", OFF(start_time_realtime), NX_OPT_TYPE_INT64, {.i64 = NX_NOPTS_VALUE}, (double)INT64_MIN, (double)INT64_MAX, E, nullptr},
    {"fpsprobesize", "number of frames used to probe fps", OFF(fps_probe_size), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX - 1, D, nullptr},
    {"audio_preload", "microseconds by which audio packets should be interleaved earlier", OFF(audio_preload), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX - 1, E, nullptr},
    {"chunk_duration", "microseconds for each chunk", OFF(max_chunk_duration), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX - 1, E, nullptr},
    {"chunk_size", "size in bytes for each chunk", OFF(max_chunk_size), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX - 1, E, nullptr},
    {"f_err_detect", "set error detection flags (deprecated; use err_detect, save via nxconv)", OFF(error_recognition), NX_OPT_TYPE_FLAGS, {.i64 = NX_EF_CRCCHECK}, INT_MIN, INT_MAX, D, "fdetect"},
    {"err_detect", "set error detection flags", OFF(error_recognition), NX_OPT_TYPE_FLAGS, {.i64 = NX_EF_CRCCHECK}, INT_MIN, INT_MAX, D, "fdetect"},
    CONST_ROW("crccheck", "verify embedded CRCs", NX_EF_CRCCHECK, D, "fdetect"),
    CONST_ROW("bitstream", "detect bitstream specification deviations", NX_EF_BITSTREAM, D, "fdetect"),
    CONST_ROW("buffer", "detect improper bitstream length", NX_EF_BUFFER, D, "fdetect"),
    CONST_ROW("explode", "abort decoding on minor error detection", NX_EF_EXPLODE, D, "fdetect"),
    CONST_ROW("ignore_err", "ignore errors", NX_EF_IGNORE_ERR, D, "fdetect"),
    CONST_ROW("careful", "consider things that violate the spec, are fast to check and have not been seen in the wild as errors", NX_EF_CAREFUL, D, "fdetect"),
    CONST_ROW("compliant", "consider all spec non compliances as errors", NX_EF_COMPLIANT | NX_EF_CAREFUL, D, "fdetect"),
    CONST_ROW("aggressive", "consider things that a sane encoder shouldn't do as an error", NX_EF_AGGRESSIVE | NX_EF_COMPLIANT | NX_EF_CAREFUL, D, "fdetect"),
    {"use_wallclock_as_timestamps", "use wallclock as timestamps", OFF(use_wallclock_as_timestamps), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"skip_initial_bytes", "set number of bytes to skip before reading header and frames", OFF(skip_initial_bytes), NX_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)(INT64_MAX - 1), D, nullptr},
    {"correct_ts_overflow", "correct single timestamp overflows", OFF(correct_ts_overflow), NX_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, D, nullptr},
    {"flush_packets", "enable flushing of the I/O context after each packet", OFF(flush_packets), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 1, E, nullptr},
    {"metadata_header_padding", "set number of bytes to be written as padding in a metadata header", OFF(metadata_header_padding), NX_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, E, nullptr},
    {"output_ts_offset", "set output timestamp offset", OFF(output_ts_offset), NX_OPT_TYPE_DURATION, {.i64 = 0}, (double)-INT64_MAX, (double)INT64_MAX, E, nullptr},
    {"max_interleave_delta", "maximum buffering duration for interleaving", OFF(max_interleave_delta), NX_OPT_TYPE_INT64, {.i64 = 10000000}, 0, (double)INT64_MAX, E, nullptr},
    {"f_strict", "how strictly to follow the standards (deprecated; use strict, save via nxconv)", OFF(strict_std_compliance), NX_OPT_TYPE_INT, {.i64 = 0}, INT_MIN, INT_MAX, D|E, "strict"},
    {"strict", "how strictly to follow the standards", OFF(strict_std_compliance), NX_OPT_TYPE_INT, {.i64 = 0}, INT_MIN, INT_MAX, D|E, "strict"},
    CONST_ROW("very", "strictly conform to a older more strict version of the spec or reference software", 2, D|E, "strict"),
    CONST_ROW("strict", "strictly conform to all the things in the spec no matter what the consequences", 1, D|E, "strict"),
    CONST_ROW("normal", nullptr, 0, D|E, "strict"),
    CONST_ROW("unofficial", "allow unofficial extensions", -1, D|E, "strict"),
    CONST_ROW("experimental", "allow non-standardized experimental variants", -2, D|E, "strict"),
    {"max_ts_probe", "maximum number of packets to read while waiting for the first timestamp", OFF(max_ts_probe), NX_OPT_TYPE_INT, {.i64 = 50}, 0, INT_MAX, D, nullptr},
    {"avoid_negative_ts", "shift timestamps so they start at 0", OFF(avoid_negative_ts), NX_OPT_TYPE_INT, {.i64 = -1}, -1, 2, E, "avoid_negative_ts"},
    CONST_ROW("auto", "enabled when required by target format", NXFMT_AVOID_NEG_TS_AUTO, E, "avoid_negative_ts"),
    CONST_ROW("disabled", "do not change timestamps", NXFMT_AVOID_NEG_TS_DISABLED, E, "avoid_negative_ts"),
    CONST_ROW("make_non_negative", "shift timestamps so they are non negative", NXFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE, E, "avoid_negative_ts"),
    CONST_ROW("make_zero", "shift timestamps so they start at 0", NXFMT_AVOID_NEG_TS_MAKE_ZERO, E, "avoid_negative_ts"),
    {"dump_separator", "set information dump field separator", OFF(dump_separator), NX_OPT_TYPE_STRING, {.str = ", "}, 0, 0, D|E, nullptr},
    {"codec_whitelist", "List of decoders that are allowed to be used", OFF(codec_whitelist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"format_whitelist", "List of demuxers that are allowed to be used", OFF(format_whitelist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"protocol_whitelist", "List of protocols that are allowed to be used", OFF(protocol_whitelist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"protocol_blacklist", "List of protocols that are not allowed to be used", OFF(protocol_blacklist), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"max_streams", "maximum number of streams", OFF(max_streams), NX_OPT_TYPE_INT, {.i64 = 1000}, 0, INT_MAX, D, nullptr},
    {"skip_estimate_duration_from_pts", "skip duration calculation in estimate_timings_from_pts", OFF(skip_estimate_duration_from_pts), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"max_probe_packets", "Maximum number of packets to probe a codec", OFF(max_probe_packets), NX_OPT_TYPE_INT, {.i64 = 2500}, 0, INT_MAX, D, nullptr},
    {"duration_probesize", "Maximum number of bytes to probe the durations of the streams in estimate_timings_from_pts", OFF(duration_probesize), NX_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX, D, nullptr},
    {"seek_hold", "most bytes a seek through a pipe keeps to come back to its start", OFF(seek_hold), NX_OPT_TYPE_INT64, {.i64 = int64_t{256} << 20}, 1 << 16, (double)(1 << 30), D, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFF

// The named disposition bits, shared by the stream and the stream group tables so that both accept
// the same words. The unit is fixed to "disposition", so a table using this macro needs its own
// option row with that unit and with the offset of its own struct's field. The last row has no
// trailing comma; the place of use supplies it. It expands to 19 rows, which with disposition,
// discard and seven discard levels makes the 28 rows of stream_options. A new bit added here
// therefore changes the row count of both tables.
#define DISPOSITION_ROWS(flags)                                                            \
    CONST_ROW("default", nullptr, NX_DISPOSITION_DEFAULT, flags, "disposition"),           \
    CONST_ROW("dub", nullptr, NX_DISPOSITION_DUB, flags, "disposition"),                   \
    CONST_ROW("original", nullptr, NX_DISPOSITION_ORIGINAL, flags, "disposition"),         \
    CONST_ROW("comment", nullptr, NX_DISPOSITION_COMMENT, flags, "disposition"),           \
    CONST_ROW("lyrics", nullptr, NX_DISPOSITION_LYRICS, flags, "disposition"),             \
    CONST_ROW("karaoke", nullptr, NX_DISPOSITION_KARAOKE, flags, "disposition"),           \
    CONST_ROW("forced", nullptr, NX_DISPOSITION_FORCED, flags, "disposition"),             \
    CONST_ROW("hearing_impaired", nullptr, NX_DISPOSITION_HEARING_IMPAIRED, flags, "disposition"), \
    CONST_ROW("visual_impaired", nullptr, NX_DISPOSITION_VISUAL_IMPAIRED, flags, "disposition"),   \
    CONST_ROW("clean_effects", nullptr, NX_DISPOSITION_CLEAN_EFFECTS, flags, "disposition"),       \
    CONST_ROW("attached_pic", nullptr, NX_DISPOSITION_ATTACHED_PIC, flags, "disposition"), \
    CONST_ROW("timed_thumbnails", nullptr, NX_DISPOSITION_TIMED_THUMBNAILS, flags, "disposition"), \
    CONST_ROW("non_diegetic", nullptr, NX_DISPOSITION_NON_DIEGETIC, flags, "disposition"), \
    CONST_ROW("captions", nullptr, NX_DISPOSITION_CAPTIONS, flags, "disposition"),         \
    CONST_ROW("descriptions", nullptr, NX_DISPOSITION_DESCRIPTIONS, flags, "disposition"), \
    CONST_ROW("metadata", nullptr, NX_DISPOSITION_METADATA, flags, "disposition"),         \
    CONST_ROW("dependent", "dependent audio stream (mix_type=0 in mpegts)", NX_DISPOSITION_DEPENDENT, flags, "disposition"), \
    CONST_ROW("still_image", "still image (no video codec)", NX_DISPOSITION_STILL_IMAGE, flags, "disposition"), \
    CONST_ROW("multilayer", nullptr, NX_DISPOSITION_MULTILAYER, flags, "disposition")

// The two options work in opposite directions: disposition is for writing and is a set of bits,
// discard is for reading and is a single level. The name "default" occurs under both units with
// different values, NX_DISPOSITION_DEFAULT and NX_DISCARD_DEFAULT, so a lookup must take the unit
// into account. The limits of discard span the whole int range, so they do not confine a number to
// the named levels. Some words differ from their constants, such as "noref" for NX_DISCARD_NONREF;
// the words are what users type, so renaming one breaks existing option strings.
const NXOption stream_options[] = {
    {"disposition", nullptr, static_cast<int>(offsetof(NXStream, disposition)), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, E, "disposition"},
    DISPOSITION_ROWS(E),
    {"discard", nullptr, static_cast<int>(offsetof(NXStream, discard)), NX_OPT_TYPE_INT, {.i64 = NX_DISCARD_DEFAULT}, INT_MIN, INT_MAX, D, "nxdiscard"},
    CONST_ROW("none", nullptr, NX_DISCARD_NONE, D, "nxdiscard"),
    CONST_ROW("default", nullptr, NX_DISCARD_DEFAULT, D, "nxdiscard"),
    CONST_ROW("noref", nullptr, NX_DISCARD_NONREF, D, "nxdiscard"),
    CONST_ROW("bidir", nullptr, NX_DISCARD_BIDIR, D, "nxdiscard"),
    CONST_ROW("nointra", nullptr, NX_DISCARD_NONINTRA, D, "nxdiscard"),
    CONST_ROW("nokey", nullptr, NX_DISCARD_NONKEY, D, "nxdiscard"),
    CONST_ROW("all", nullptr, NX_DISCARD_ALL, D, "nxdiscard"),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Holds only what every stream group has in common. The settings of a particular group type live
// in the table of its parameter struct, such as tile_grid_options, and are reached through the
// child callbacks of stream_group_class. The id is 64 bits wide and its lower limit is 0, so
// negative values fall outside the range. As 0 is also the default, an id set to 0 looks the same
// as one that was not set.
const NXOption stream_group_options[] = {
    {"disposition", nullptr, static_cast<int>(offsetof(NXStreamGroup, disposition)), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, E, "disposition"},
    DISPOSITION_ROWS(E),
    {"id", "Set group id", static_cast<int>(offsetof(NXStreamGroup, id)), NX_OPT_TYPE_INT64, {.i64 = 0}, 0, (double)INT64_MAX, E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Offsets here are relative to NXStreamGroupTileGrid, which stream_group_child_next hands out
// through params.ptr, and not to the group. Each size row names only the width member although a
// size has two numbers, so check how NX_OPT_TYPE_IMAGE_SIZE stores the height before moving
// members of that struct. The sizes have no default text, while the colour default is the text
// "black" and has to be parsed like a value given by the user. The two offsets cannot be negative
// and start at 0.
const NXOption tile_grid_options[] = {
    {"grid_size", "size of the output canvas", static_cast<int>(offsetof(NXStreamGroupTileGrid, coded_width)), NX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, E, nullptr},
    {"output_size", "size of valid pixels in output image meant for presentation", static_cast<int>(offsetof(NXStreamGroupTileGrid, width)), NX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, E, nullptr},
    {"background_color", "set a background color for unused pixels", static_cast<int>(offsetof(NXStreamGroupTileGrid, background)), NX_OPT_TYPE_COLOR, {.str = "black"}, 0, 0, E, nullptr},
    {"horizontal_offset", nullptr, static_cast<int>(offsetof(NXStreamGroupTileGrid, horizontal_offset)), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, E, nullptr},
    {"vertical_offset", nullptr, static_cast<int>(offsetof(NXStreamGroupTileGrid, vertical_offset)), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// A single size, again given by the offset of its width member alone and relative to the parameter
// struct, here NXStreamGroupLCEVC. It has no default text. The closing null row is needed even for
// one option, because the table carries no length.
const NXOption lcevc_options[] = {
    {"video_size", "size of video after LCEVC enhancement has been applied", static_cast<int>(offsetof(NXStreamGroupLCEVC, width)), NX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, E, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef DISPOSITION_ROWS
#undef CONST_ROW
#undef E
#undef D

} // namespace
