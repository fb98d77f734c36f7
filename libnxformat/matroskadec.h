// The Matroska/WebM demuxer's records: the EBML reader's syntax entries,
// the records that the element tree fills, and the demuxer context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/packet.h"
#include "libnxformat/matroskadec_frame_grid.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/buffer.h"

struct NXVorbisParseContext;

// Value types of a syntax entry.
enum KREbmlType {
    EBML_NONE,  // skipped
    EBML_UINT,
    EBML_SINT,
    EBML_FLOAT,
    EBML_STR,
    EBML_UTF8,
    EBML_BIN,
    EBML_NEST,
    EBML_LEVEL1,
    EBML_STOP,
    EBML_TYPE_COUNT,
};

#define EBML_UNKNOWN_LENGTH UINT64_MAX
#define EBML_MAX_DEPTH 16
#define MATROSKA_MAX_LEVEL1_ELEMENTS 64

// Parse results besides 0 and errors.
#define LEVEL_ENDED 3
#define KR_EBML_STOP 1

struct KREbmlSyntax;

union KREbmlDefault {
    uint64_t u;
    int64_t i;
    double f;
    const char *s;
    const KREbmlSyntax *n;
};

// One entry of a syntax table; a table ends with an entry of id 0 whose
// default holds the parent table (or null).
struct KREbmlSyntax {
    uint32_t id;
    uint8_t type;     // KREbmlType
    uint8_t is_counted; // a 32-bit counter follows the 8-byte target field
    size_t list_elem_size;
    size_t data_offset;
    KREbmlDefault def;
};

struct KREbmlList {
    int nb_elem;
    unsigned alloc_elem_size;
    void *elem;
};

struct KREbmlBin {
    int size;
    NXBufferRef *buf;
    uint8_t *data;
    int64_t pos;
};

struct KREbmlHeader {
    uint64_t version; // EBMLReadVersion
    uint64_t max_size;
    uint64_t id_length;
    char *doctype;
    uint64_t doctype_version; // DocTypeReadVersion
    uint64_t write_version;   // EBMLVersion (0: not stated)
    uint64_t doctype_write_version; // DocTypeVersion (0: not stated)
};

struct KRMatroskaTrackCompression {
    uint64_t algo;
    KREbmlBin settings;
};

struct KRMatroskaTrackEncryption {
    uint64_t algo;
    KREbmlBin key_id;
};

struct KRMatroskaTrackEncoding {
    uint64_t scope;
    uint64_t type;
    KRMatroskaTrackCompression compression;
    KRMatroskaTrackEncryption encryption;
};

struct KRMatroskaMasteringMeta {
    double r_x, r_y, g_x, g_y, b_x, b_y;
    double white_x, white_y;
    double max_luminance;
    double min_luminance;
    unsigned min_luminance_count; // counter of LuminanceMin
};

struct KRMatroskaTrackVideoColor {
    uint64_t matrix_coefficients;
    uint64_t bits_per_channel;
    uint64_t chroma_sub_horz;
    uint64_t chroma_sub_vert;
    uint64_t cb_sub_horz;
    uint64_t cb_sub_vert;
    uint64_t chroma_siting_horz;
    uint64_t chroma_siting_vert;
    uint64_t range;
    uint64_t transfer_characteristics;
    uint64_t primaries;
    uint64_t max_cll;
    uint64_t max_fall;
    KRMatroskaMasteringMeta mastering_meta;
};

struct KRMatroskaTrackVideoProjection {
    uint64_t type;
    KREbmlBin private_data;
    double yaw;
    double pitch;
    double roll;
};

struct KRMatroskaTrackVideo {
    double frame_rate;
    uint64_t display_width;
    uint64_t display_height;
    uint64_t pixel_width;
    uint64_t pixel_height;
    uint64_t cropped_width;
    uint64_t cropped_height;
    KREbmlBin color_space;
    uint64_t pixel_cropt;
    uint64_t pixel_cropl;
    uint64_t pixel_cropb;
    uint64_t pixel_cropr;
    uint64_t display_unit;
    uint64_t interlaced;
    uint64_t field_order;
    uint64_t stereo_mode;
    uint64_t alpha_mode;
    KREbmlList color;
    KRMatroskaTrackVideoProjection projection;

    // Damage broke the element off after the field at this position: the
    // later fields kept their defaults (0: intact).
    int64_t damaged_at;
};

struct KRMatroskaTrackAudio {
    double samplerate;
    double out_samplerate;
    uint64_t bitdepth;
    uint64_t channels;
    // As in KRMatroskaTrackVideo.
    int64_t damaged_at;

    // RealAudio reassembly: a group of sub_packet_h sub-packets of
    // frame_size bytes is deinterleaved into buf once all have come.
    int interleaved;
    int coded_framesize;
    int sub_packet_h;
    int frame_size;
    int sub_packet_size;
    int sub_packet_cnt;
    int pkt_cnt;
    int64_t buf_timecode;
    // The group's sub-packets in the order they came, grown with them.
    uint8_t *sub_packets;
    int sub_packets_size;
    uint8_t *buf;
};

struct KRMatroskaTrackPlane {
    uint64_t uid;
    uint64_t type;
};

struct KRMatroskaTrackOperation {
    KREbmlList combine_planes;
};

struct KRMatroskaBlockAdditionMapping {
    uint64_t value;
    char *name;
    uint64_t type;
    KREbmlBin extradata;
};

struct KRMatroskaTrack {
    // What a block of the track reads or moves first, together, so that a
    // file of many tracks costs a block few cache lines of its track.
    uint64_t num;
    uint64_t type;
    double time_scale;
    uint64_t default_duration;
    KRMatroskaTrackAudio audio;
    // Set up from the parsed fields.
    NXStream *stream;
    int64_t end_timecode;
    int64_t codec_delay_in_track_tb;
    int ms_compat;
    int needs_decoding;
    // An H.264 or HEVC track without CodecPrivate: its first frame tells
    // whether it is in start-code form (readable) or length-prefixed (the
    // configuration that says how is lost).
    int config_missing;
    // Its frames cannot be read without the configuration: none is passed
    // on, so that no writer takes them for readable ones.
    int config_lost;

    // Its last laced block, while no later block of the track has come:
    // where the block lies, its frame count and where its last frame
    // starts as its duration spreads them, checked against the track's
    // next block.
    int lace_pending;
    int lace_count;
    int lace_from_default; // its duration was the track's DefaultDuration
    int64_t lace_pos;
    int64_t lace_start;
    int64_t lace_last_time;
    // The Cluster it lies in, and that Cluster's Timestamp.
    int64_t lace_cluster;
    uint64_t lace_cluster_time;
    // How far a block's time may lie ahead of a later block's (a picture
    // shown after pictures decoded after it), from the blocks read so far
    // (time_seen: the latest time among them, since the last seek or
    // resync, is time_latest).
    int64_t time_lead;
    int64_t time_latest;
    int time_seen;

    // An audio track's run of blocks, which places its next block where a
    // writer wrapped the block's 16-bit relative time (see
    // kr_matroska_block_rel_time): run_known once a block was read since
    // the start, a seek or damage; the time of the last one (in the
    // stream's time base, before the codec delay), its duration (0: not
    // known) and the step from the one before it (0: not known);
    // run_restarted once a seek or damage made it start again. A block read
    // at the place the run gives is noted once (wrap_noted).
    int run_known;
    int run_restarted;
    int64_t run_last;
    int64_t run_duration;
    int64_t run_step;
    int wrap_noted;
    // A raw PCM track's run of samples (see kr_matroska_check_pcm_run):
    // the bytes of a sample of every channel (0: not known yet, -1: not
    // raw PCM), where its last block's samples end (in the stream's time
    // base, pcm_run_known once a block was read since the start, a seek or
    // damage), and the Void bytes met in Clusters until then.
    int pcm_frame_bytes;
    int pcm_run_known;
    int64_t pcm_run_end;
    int64_t pcm_run_voids;
    // The size of its last block, and what its samples last.
    int pcm_run_size;
    int64_t pcm_run_ticks;
    // The Void bytes met in Clusters up to its last block (see
    // kr_matroska_check_void_gap).
    int64_t void_mark;
    // A video track's grid of picture times, which does the same for its
    // blocks.
    KRMatroskaFrameGrid grid;

    // Where its first packet lies in the file (0: none read yet), and its
    // latest packet's place; the reader's seek count when it last started
    // (its first packet since a seek taken), whether a frame after its
    // first was a key frame, and whether a seek that found none of its
    // frames standing alone was named (see kr_matroska_track_start).
    int64_t first_pkt_pos;
    int64_t last_pkt_pos;
    unsigned seeks_seen;
    int key_seen;
    int seek_start_named;

    // The rest of the parsed fields.
    uint64_t uid;
    char *name;
    char *codec_id;
    KREbmlBin codec_priv;
    char *language;
    uint64_t flag_default;
    uint64_t flag_forced;
    uint64_t flag_comment;
    uint64_t flag_hearingimpaired;
    uint64_t flag_visualimpaired;
    uint64_t flag_textdescriptions;
    uint64_t flag_original;
    unsigned flag_original_count; // counter of FlagOriginal
    uint64_t seek_preroll;
    KRMatroskaTrackVideo video;
    KRMatroskaTrackOperation operation;
    KREbmlList encodings;
    uint64_t codec_delay;
    uint64_t max_block_additional_id;
    KREbmlList block_addition_mappings;

    // The stream of a track this build cannot read, kept to be listed
    // (stream stays null: no block of it is read).
    NXStream *listed;
    uint32_t palette[256];
    int has_palette;
    // The TrackEntry broke off on damage: its later fields were skipped.
    int damaged;
    // Vorbis: a laced block without a duration times its frames by their
    // sample counts, and a frame's count takes the window size of the frame
    // before it, which the parser keeps from block to block (none known at
    // the start and after a seek). Made at the first block.
    NXVorbisParseContext *vorbis_parser;
    int vorbis_parser_failed;
};

struct KRMatroskaAttachment {
    uint64_t uid;
    char *filename;
    char *description;
    char *mime;
    KREbmlBin bin;

    NXStream *stream;
};

struct KRMatroskaChapter {
    uint64_t start;
    uint64_t end;
    uint64_t uid;
    char *title;

    NXChapter *chapter;
};

struct KRMatroskaIndexPos {
    uint64_t track;
    uint64_t pos;
    // Where the block lies in its Cluster's data, when stated.
    uint64_t relative_pos;
    unsigned relative_pos_count; // counter of CueRelativePosition
};

// A block that a cue addresses, by its place in its Cluster's data.
struct KRMatroskaCuedBlock {
    uint64_t cluster_pos; // from the start of the Segment's data
    uint64_t relative_pos;
    uint64_t track;
    uint64_t time; // the cue's
};

// A key frame that a cue states by its time only (no place in its
// Cluster): a block of the track at that time is in the Cluster.
struct KRMatroskaCuedTime {
    uint64_t cluster_pos; // from the start of the Segment's data
    uint64_t time;
    uint64_t track;
};

struct KRMatroskaIndex {
    uint64_t time;
    KREbmlList pos;
};

// A Void element met in a Cluster while no cues witnessed it: the
// Cluster's start and its data's, the Void's start and end (in the file).
struct KRMatroskaLateVoid {
    int64_t cluster;
    int64_t data_start;
    int64_t start;
    int64_t end;
};

struct KRMatroskaSimpleTag {
    char *name;
    char *string;
    char *lang;
    uint64_t def;
    KREbmlList sub;
};

struct KRMatroskaTagTarget {
    char *type;
    uint64_t typevalue;
    uint64_t trackuid;
    uint64_t chapteruid;
    uint64_t attachuid;
};

struct KRMatroskaTag {
    KRMatroskaTagTarget target;
    KREbmlList tag;
};

struct KRMatroskaSeekhead {
    uint64_t id;
    uint64_t pos;
};

struct KRMatroskaLevel {
    int64_t start;
    uint64_t length;
    // The element whose data this is (id 0: not known), to name it when
    // the input ends inside it.
    uint32_t id;
    int64_t elem_start;
};

struct KRMatroskaBlockMore {
    uint64_t additional_id;
    KREbmlBin additional;
};

struct KRMatroskaBlock {
    uint64_t duration;
    int64_t reference;
    unsigned reference_count; // counter of ReferenceBlock
    uint64_t non_simple;
    KREbmlBin bin;
    KREbmlList blockmore;
    int64_t discard_padding;
};

struct KRMatroskaCluster {
    KRMatroskaBlock block;
    uint64_t timecode;
    unsigned timecode_count; // counter of Timestamp: 0 while the time is unknown
    int64_t pos;
    // Where its children start, for the cues of its blocks.
    int64_t data_start;
    // The loss of this Cluster's blocks for want of a time is logged.
    int time_lost_logged;
    // Its cues were looked up for its time.
    int cues_tried;
    // Its Timestamp is all ones and contradicted: taken as lost.
    int timecode_damaged;
    // The blocks that cues address in it (a range of cued_blocks), the
    // next one not yet met.
    int cued_next;
    int cued_end;
    // Where it ends; -1 when its size is unknown.
    int64_t end;
    // The key frames that cues state by time in it (a range of
    // cued_times), those met (one bit each, for the first 64), and the
    // first Void met in it (0: none).
    int cued_time_first;
    int cued_time_end;
    uint64_t cued_times_met;
    // Those first 64 in ascending time, each far below the top of the
    // range (a block's check then looks only at the ones near its time).
    bool cued_times_ascend;
    int64_t void_at;
};

struct KRMatroskaLevel1Element {
    int64_t pos;
    uint32_t id;
    int parsed;
};

// A Cluster met: where it lies, its Timestamp, and whether the next one
// marked is the one that follows it in the file.
struct KRMatroskaClusterMark {
    int64_t pos;
    uint64_t time;
    int followed;
};

// TrackNumbers below this, or below four per track, are looked up in a
// table.
constexpr int KR_MATROSKA_SMALL_TRACK_NUMS = 64;
// The size of a pooled block buffer (KRMatroskaDemuxContext.small_blocks):
// payloads of a few samples, with their padding.
constexpr size_t KR_MATROSKA_SMALL_BLOCK = 128;
// Elements looked at, at most, to find a block, a Timestamp or a run of
// Voids ahead: a few reads, whatever the file.
constexpr int KR_MATROSKA_MAX_SCAN = 16;

struct KRMatroskaListedTags;

struct KRMatroskaDemuxContext {
    NXFormatContext *ctx;

    KRMatroskaLevel levels[EBML_MAX_DEPTH];
    int num_levels;
    uint32_t current_id;
    int64_t resync_pos;
    int unknown_count;

    uint64_t time_scale;
    double duration;
    char *title;
    char *muxingapp;
    KREbmlBin date_utc;
    KREbmlList tracks;
    KREbmlList attachments;
    KREbmlList chapters;
    KREbmlList index;
    KREbmlList tags;
    KREbmlList seekhead;

    int64_t segment_start;

    NXPacket *pkt;
    KRPacketList queue;

    int done;
    // The first damage met while reading packets, returned instead of end
    // of file at the end; 0 for an undamaged file.
    int end_error;
    // Where bytes after the end of the Segment start (0: none met).
    int64_t after_segment;

    int skip_to_keyframe;
    uint64_t skip_to_timecode;

    // The Cues: 1 not read yet, 0 read (or being read), -1 reading them
    // failed (the index may lack what they held).
    int cues_parsing_deferred;
    // Following the SeekHead stopped at an element it places that failed
    // to parse (Tracks, Chapters, Attachments, ...): those listed after it
    // were not read. It says nothing of the Cues.
    int seekhead_failed;

    KRMatroskaLevel1Element level1_elems[MATROSKA_MAX_LEVEL1_ELEMENTS];
    int num_level1_elems;

    KRMatroskaCluster current_cluster;

    // Blocks of the current Cluster read before its Timestamp, in their
    // order: held until the Timestamp comes and times them, or until the
    // Cluster ends without one (then a cue may time them, else they are
    // named as lost). held_bytes counts what they take.
    KRMatroskaBlock *held;
    int nb_held;
    int held_alloc;
    int64_t held_bytes;
    // The buffer the small held payloads are copied into, its bytes taken,
    // and how many such buffers were made (a statistic for the tests).
    NXBufferRef *held_chunk;
    int held_chunk_used;
    int64_t held_chunks;
    // Blocks of at most KR_MATROSKA_SMALL_BLOCK bytes with their padding
    // are read into buffers of this pool (made at the first): a buffer
    // comes back from the thread that drops the packet without a free and
    // an allocation each, and its record with it. Null before the first.
    // The buffers it ever made (a statistic for the tests).
    NXBufferPool *small_blocks;
    int64_t small_block_buffers;
    // What the held copies of blocks already read take, and the most it
    // took at once (a statistic for the tests).
    int64_t held_read_bytes;
    int64_t held_read_bytes_peak;
    // The held blocks are being read at a known time (release_time of the
    // Cluster at release_pos), held_next the next one: one as each packet
    // is asked for, so that the queue holds one block's packets rather
    // than those of all of them.
    int held_releasing;
    int held_next;
    int64_t release_pos;
    uint64_t release_time;
    // Packets in the queue, and the most at once (a statistic for the
    // tests).
    int queued;
    int queued_peak;

    // The cues as witnesses (below) are made: at the first Cluster or seek.
    int cue_witnesses_made;

    int is_webm;

    // The cues as witnesses (a Cluster's first ones), freed at close: the
    // positions of the Clusters they address (sorted, unique, from the
    // Segment's data) and the blocks (sorted by Cluster and place), and the
    // times a cue matches a block within (the file's rounding of times: a
    // tick of its TimestampScale, at least 1 ms). A Void where one should be
    // is named once a cue of the same kind has been found right (the cues
    // are then known to address this file), the first miss kept till then.
    uint64_t *cued_clusters;
    int nb_cued_clusters;
    uint64_t cue_slack;
    int next_cued_cluster;
    KRMatroskaCuedBlock *cued_blocks;
    int nb_cued_blocks;
    int cued_clusters_found;
    int cued_blocks_found;
    int64_t cluster_miss_pos; // in the file; 0: none held
    int64_t block_miss_pos;   // in the file; 0: none held
    uint64_t block_miss_track;
    // The Cues were parsed for the witnesses but are not in the index yet.
    int cues_unindexed;
    // Reads made to look at what lies where a cue points (bounded).
    int witness_reads;
    // The last Void elements met one after another at the Segment level
    // (their starts, the end of the last), as many as a look at a cued
    // place goes over: where a cue addresses one and the input cannot go
    // back to it, it is still known to be a Void.
    int64_t segment_voids[KR_MATROSKA_MAX_SCAN];
    int nb_segment_voids;
    // The bytes of the Void elements met in Clusters, from the start; the
    // first PCM loss that they witness in a Cluster that cues address,
    // named once the cues had their say (see kr_matroska_check_pcm_run).
    int64_t cluster_void_bytes;
    // Where the last of those starts, and whether the tracks' ends were
    // held against them once the input ended.
    int64_t cluster_void_last;
    int void_ends_checked;
    // Those met while no cues witnessed them, for the Cues that come after
    // the Clusters (see kr_matroska_note_late_void); full once no more are
    // kept.
    KRMatroskaLateVoid *late_voids;
    int nb_late_voids;
    int late_voids_alloc;
    int late_voids_full;
    int pcm_loss_pending;
    int pcm_loss_stream;
    uint64_t pcm_loss_track;
    double pcm_loss_seconds;
    int64_t pcm_loss_pos;
    int pcm_loss_frames; // the loss is of coded frames, not of samples
    int64_t segment_voids_end;
    // Read in one pass (or followed): where the SeekHead entries looked at
    // so far (the first listed_tags_indexed) place Tags, for a Tags element
    // met after the Clusters to be known in one look; freed at close.
    KRMatroskaListedTags *listed_tags;
    int listed_tags_indexed;
    // SeekHead entries looked at by the reads in one pass, for the listed
    // Tags and for the elements an edit moved (statistics for the tests).
    uint64_t tags_entries_walked;
    uint64_t moved_entries_walked;
    // Elements walked to measure the blocks of raw PCM tracks that state
    // no usable BitDepth or Channels (a statistic for the tests).
    uint64_t pcm_elements_walked;
    // The tracks' places sorted by TrackNumber (then by place), and the
    // place of each stream's track (-1: none), made for the tracks at
    // track_order_elem once they are set up; freed at close. The tracks
    // the lookups looked at (a statistic for the tests).
    int *track_order;
    int nb_track_order;
    const void *track_order_elem;
    int *track_of_stream;
    unsigned nb_track_of_stream;
    // The place of the track of each small TrackNumber (-1: none), as the
    // lookup by number finds it, so that blocks of the usual numbers take
    // no search: numbers up to four per track (or KR_MATROSKA_SMALL_TRACK_NUMS),
    // so that the table stays linear in the tracks.
    int *track_of_num;
    unsigned nb_track_of_num;
    uint64_t track_lookup_steps;
    // Key frames of the index looked at by the late Cues' check (a bound
    // the tests keep: linear in the cues).
    uint64_t late_cue_keys_looked;
    // The cued times the blocks' checks looked at (a statistic for the
    // tests).
    uint64_t cued_times_looked;
    // Seeks made (each leaves the walk afresh).
    unsigned seeks;

    // The input is followed as it is written (0: not looked up yet, 1: no,
    // or no longer, 2: yes): its end of file is a wait for more, bounded
    // by -rw_timeout.
    int followed;
    // The input ended inside an element (cut_found): the innermost one,
    // its id (0: the cut fell in an id) and where it starts.
    int cut_found;
    uint32_t cut_id;
    int64_t cut_pos;
    // The key frames that cues state by time only (sorted by Cluster), as
    // the blocks above: a miss where a Void lies in the Cluster is named
    // once one was met (the first kept till then).
    KRMatroskaCuedTime *cued_times;
    int nb_cued_times;
    int cued_times_found;
    // The Clusters (in the file, sorted) whose index entries a seek has
    // checked against the key frames they hold.
    int64_t *key_checked;
    int nb_key_checked;
    int key_checked_alloc;
    int64_t time_miss_cluster; // in the file; 0: none held
    uint64_t time_miss_track;
    uint64_t time_miss_time;
    // The first Cluster's Timestamp (first_cluster_known; -1: unreadable),
    // where the Segment's Duration counts from.
    int first_cluster_known;
    int64_t first_cluster_time;
    // A Cluster Timestamp of all ones that no cue judges: the Cluster's
    // blocks are held till the next Cluster's Timestamp (or the input's
    // end) judges it with them, on every kind of input alike.
    int time_doubt;
    int64_t doubt_cluster;
    uint64_t doubt_time;
    // Read in one pass (or followed) with no Info before the Clusters, the
    // SeekHead placing one past them: where it lies in the file (0: none
    // awaited; -1: wherever it is met, a SeekHead still to come may place
    // it). Till it comes the blocks are read with the default scale;
    // a scale of its own (late_time_scale, 0: none) times the blocks read
    // after it in the streams' time bases, those read before (blocks_timed)
    // being lost.
    int64_t info_awaited;
    uint64_t late_time_scale;
    int blocks_timed;
    // Read in one pass, the Info (or a SeekHead that may list it) lay past
    // what the input holds of the Clusters before it: a scale of its own
    // that comes after blocks were timed is refused, not named as damage.
    int info_past_hold;
    // Read in one pass, a SeekHead listed lay past that hold (what it lists
    // is not known), and the moved elements already named as left out (1:
    // Attachments, 2: Chapters): met after the Clusters, they are named once.
    int seekhead_past_hold;
    unsigned moved_named;
    // The Cluster whose first block was met (its position), and the track
    // of that block where it lies at the Cluster's Timestamp (0: none),
    // with that Timestamp: the track times that Cluster itself.
    int64_t opened_cluster;
    uint64_t cluster_opener;
    uint64_t cluster_opener_time;
    // The relative time the check of cued times read the block being read
    // at (its track, 0: none; its Cluster's time and its stated time), for
    // the block's reading not to work it out again; no longer once it is
    // read.
    const KRMatroskaTrack *cued_rel_track;
    uint64_t cued_rel_cluster_time;
    int16_t cued_rel_stated;
    int64_t cued_rel;
    // Read in one pass: the input keeps the bytes that the probe reads
    // ahead, for a seek to come back into, until the probe is over.
    int probe_hold;
    // Where a seek lands (matroskadec_seek_landing.cpp): the Clusters met,
    // the one read last (-1: none since the seek counted in mark_seeks),
    // the longest an audio
    // block has sounded with its codec delay (ticks), and the Cluster the
    // index gave the seek.
    KRMatroskaClusterMark *cluster_marks;
    int nb_cluster_marks;
    int cluster_marks_alloc;
    int mark_read_last;
    unsigned mark_seeks;
    int64_t audio_reach;
    int64_t landing_pos;
};

extern const NXInputFormat kr_matroska_demuxer;

// The element tree.
extern const KREbmlSyntax kr_ebml_header_syntax[];
extern const KREbmlSyntax kr_matroska_segments[];
extern const KREbmlSyntax kr_matroska_segment[];
// The Segment's Info alone, read into the context.
extern const KREbmlSyntax kr_matroska_late_info[];
// The Segment's Tags alone, their Tag entries added to the context's.
extern const KREbmlSyntax kr_matroska_late_tags[];
extern const KREbmlSyntax kr_matroska_late_cues[];
extern const KREbmlSyntax kr_matroska_cluster_enter[];
extern const KREbmlSyntax kr_matroska_cluster_parsing[];
extern const KREbmlSyntax kr_matroska_blockgroup[];

// EBML reader.
int kr_ebml_read_num(KRMatroskaDemuxContext *matroska, NXIOContext *pb, int max_size,
                     uint64_t *number, int eof_forbidden);
int kr_ebml_parse_element(KRMatroskaDemuxContext *matroska, const KREbmlSyntax *syntax,
                          void *data);
void kr_ebml_free(const KREbmlSyntax *syntax, void *data);
KRMatroskaLevel1Element *kr_matroska_add_level1(KRMatroskaDemuxContext *matroska, uint32_t id,
                                                int64_t pos);
int kr_matroska_parse_level1_at(KRMatroskaDemuxContext *matroska, int64_t pos);
int kr_matroska_resync(KRMatroskaDemuxContext *matroska, int64_t last_pos);
// An EBML id (1 to 4 bytes) or size (1 to 8 bytes; -1 when unknown) read
// straight from the input; false at its end or on a malformed one.
bool kr_matroska_read_id(NXIOContext *pb, uint32_t *id);
bool kr_matroska_read_size(NXIOContext *pb, int64_t *size);
// The id of the element at the Segment level that is to be read next (0
// where none can be read), the input left where it was. 0 or an error.
int kr_matroska_next_id(KRMatroskaDemuxContext *matroska, uint32_t *id);
// The length of an EBML id (1..4 bytes) from its marker bit.
int kr_ebml_id_length(uint32_t id);
// Whether the input is a file followed as it is written.
bool kr_matroska_followed(KRMatroskaDemuxContext *matroska);
// Whether the input has ended: its end of file, or for a followed file
// the wait for more that timed out (named once; the file is then read as a
// finished one).
bool kr_matroska_input_ended(KRMatroskaDemuxContext *matroska, NXIOContext *pb);

// Header, tracks and tags.
int kr_matroska_probe(const NXProbeData *p);
int kr_matroska_read_header(NXFormatContext *s);
// The Info that the SeekHead places where the next element lies, read once
// the Clusters before it were (the input cannot go back for it): judged
// against the scale the blocks were read with. Returns as
// kr_ebml_parse_element; *read is false when another element lies there
// (nothing is read then).
int kr_matroska_read_late_info(KRMatroskaDemuxContext *matroska, bool *read);
// The Info awaited but never met: named as lost.
void kr_matroska_late_info_lost(KRMatroskaDemuxContext *matroska);
// The Tags that a SeekHead places where the next element lies and that
// were not read at open (the input read in one pass), read as the open
// reads them, their metadata flagged as updated and late. Returns as
// kr_ebml_parse_element; *read is false when nothing was read.
int kr_matroska_read_late_tags(KRMatroskaDemuxContext *matroska, int64_t pos, bool *read);
void kr_matroska_listed_tags_free(KRMatroskaDemuxContext *matroska);
// Reads the level-1 element that a SeekHead entry places at pos, once (an
// element read before, or one the level-1 table cannot take, is left): 1
// when read, 0 when left, a negative error when its parse failed, which
// stops the SeekHead being followed (seekhead_failed).
int kr_matroska_read_listed(KRMatroskaDemuxContext *matroska, uint32_t id, int64_t pos);
// The Tag entries from first on, as metadata of the file, its tracks,
// chapters and attachments.
void kr_matroska_tags_to_metadata(NXFormatContext *s, KRMatroskaDemuxContext *matroska, int first);
int kr_matroska_read_close(NXFormatContext *s);
void kr_matroska_convert_tags(NXFormatContext *s, KREbmlList *list, NXDictionary **metadata,
                              const char *prefix);
void kr_matroska_add_index_entries(KRMatroskaDemuxContext *matroska);
int kr_matroska_parse_tracks(NXFormatContext *s);
// Whether a TrackType is one Matroska defines, whether read or not.
bool kr_matroska_track_type_known(uint64_t type);
int kr_matroska_get_qt_codec(KRMatroskaTrack *track, uint32_t *fourcc, NXCodecID *codec_id);
// Makes the tables the lookups below take once the tracks and their
// streams are set up (until then, and for streams made later, they walk
// the tracks). 0 or a negative error code.
int kr_matroska_index_tracks(KRMatroskaDemuxContext *matroska);
// The track of a number, or null; the second names an unknown one.
KRMatroskaTrack *kr_matroska_track_of_num(KRMatroskaDemuxContext *matroska, uint64_t num);
KRMatroskaTrack *kr_matroska_find_track_by_num(KRMatroskaDemuxContext *matroska, uint64_t num);
// The track a stream is read from, or null.
KRMatroskaTrack *kr_matroska_track_of_stream(KRMatroskaDemuxContext *matroska, int stream_index);
// A packet of track handed out: made a key frame where it starts the
// track's decoding though its writer flagged none (see the file).
void kr_matroska_track_start(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXPacket *pkt);

// Clusters, blocks and seeking.
// On input read in one pass: keeps the bytes from pos on (the header's
// start, then the first Cluster's) while the probe reads ahead, so that a
// seek can come back to any key frame it read.
void kr_matroska_keep_read_ahead(KRMatroskaDemuxContext *matroska, int64_t pos, bool clusters);
// Through input read in one pass, at the first Cluster (first_cluster: its
// position; the input is after its id): reads the Tracks, Chapters and
// Attachments that the SeekHeads place after it (the Info too where the
// header had none, or with chapters, and the SeekHeads they list),
// within the seek hold's bound (-seek_hold), and comes back. 0, or NXERROR(ESPIPE) where the Tracks lie past the
// bound (named), or another negative error.
int kr_matroska_read_moved_elements(KRMatroskaDemuxContext *matroska, int64_t first_cluster);
// A level-1 element of this id met after the Clusters that the open did
// not read: Attachments or Chapters that a SeekHead past the hold may list
// are named as left out, once.
void kr_matroska_moved_met_late(KRMatroskaDemuxContext *matroska, uint32_t id);
int kr_matroska_read_packet(NXFormatContext *s, NXPacket *pkt);
int kr_matroska_read_seek(NXFormatContext *s, int stream_index, int64_t timestamp, int flags);
// Where a seek lands (matroskadec_seek_landing.cpp). A block's Cluster
// marked as it is read; whether a block read after a seek is dropped
// before the landing (an audio block that sounds past it is kept);
// the Cluster to read from for a block of every track to hold `time`
// (pos: the indexed one); and the landing of a seek on st at entry for
// target: the Cluster to read from, and the time blocks are kept from
// (read_past: a one-pass read-ahead met the track past target).
void kr_matroska_mark_cluster(KRMatroskaDemuxContext *matroska, int64_t pos, uint64_t time);
bool kr_matroska_seek_skips(KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track, const NXStream *st,
                            uint64_t timecode, uint64_t duration, int is_keyframe, int64_t cluster_pos);
int64_t kr_matroska_lookback(KRMatroskaDemuxContext *matroska, int64_t pos, int64_t time);
int64_t kr_matroska_landing(KRMatroskaDemuxContext *matroska, const NXStream *st, const struct KRIndexEntry *entry,
                            int64_t target, uint64_t *skip, bool read_past);
int kr_matroska_parse_block(KRMatroskaDemuxContext *matroska, NXBufferRef *buf, uint8_t *data,
                            int size, int64_t pos, uint64_t cluster_time, uint64_t block_duration,
                            int is_keyframe, KRMatroskaBlockMore *blockmore, int nb_blockmore,
                            int64_t cluster_pos, int64_t discard_padding);
int kr_matroska_decode_content(uint8_t **buf, int *buf_size, KRMatroskaTrack *track);
// The relative time of a block of an audio or video track in a Cluster at
// cluster_time: the stated one, or, where the writer wrapped it (a block
// that lies farther from its Cluster's Timestamp than the 16-bit range
// reaches, written off by a multiple of 65536 ticks), the one at which the
// track's run of blocks or the grid of its frames places it. Changes
// nothing: the run and the grid move on as the block is read.
int64_t kr_matroska_block_rel_time(const KRMatroskaDemuxContext *matroska, const KRMatroskaTrack *track,
                                   uint64_t cluster_time, int16_t stated);
// A block met in the Cluster at cluster_pos: the first one met there opens
// it (see cluster_opener). Asked again of the same Cluster, nothing.
void kr_matroska_note_cluster_opener(KRMatroskaDemuxContext *matroska, int64_t cluster_pos, uint64_t cluster_time,
                                     uint64_t track, int16_t stated);
// The frames of a block: the sizes of its laces (type: its lacing, 0 to 3)
// from *buf, which moves past their headers. 0 or an error.
constexpr int KR_MATROSKA_MAX_LACES = 256;
int kr_matroska_split_laces(KRMatroskaDemuxContext *matroska, uint8_t **buf, int *buf_size, int type,
                            uint32_t lace_size[KR_MATROSKA_MAX_LACES], int *laces);
// An EBML number read from memory: its length, or an error.
int kr_ebml_read_num_mem(const uint8_t *data, int size, int max_len, uint64_t *num);
// Reads a block of the current Cluster at the Cluster's time.
int kr_matroska_read_block(KRMatroskaDemuxContext *matroska, const KRMatroskaCluster *cluster,
                           KRMatroskaBlock *block);

// What the file states, as witness of what is read (matroskadec_witness.cpp).
// A Void element met at the Segment level, from start to end.
void kr_matroska_note_segment_void(KRMatroskaDemuxContext *matroska, int64_t start, int64_t end);
void kr_matroska_block_lost(KRMatroskaDemuxContext *matroska, const KRMatroskaBlock *block);
// A raw PCM track's block of size bytes of samples at time (the stream's
// time base) from pos: where a Void lies since the track's last block and
// the samples skip what it could hold, the block it took is named as lost
// (matroskadec_pcm_run.cpp).
void kr_matroska_check_pcm_run(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, const NXStream *st,
                               int64_t time, int size, int64_t pos);
// A block at pos of an audio or video track other than raw PCM, in a
// Cluster at cluster_time, its header from its relative time on at header
// (size bytes from there), its BlockDuration duration (0: none), a Void
// having been met in a Cluster since the track's last block: where the
// time skips by whole frames that the Void's bytes could have held, the
// frames it took are named as lost (matroskadec_void_gap.cpp). Called
// before the block moves the track's times on.
void kr_matroska_check_void_gap(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, const NXStream *st,
                                uint64_t cluster_time, const uint8_t *header, int size, uint64_t duration,
                                int64_t pos);
// A loss that a Void witnesses, of samples or of frames: named at once, or,
// where cues stand witness, held for them till the Cluster's end.
void kr_matroska_void_loss(KRMatroskaDemuxContext *matroska, int stream, uint64_t track, double seconds,
                           int64_t pos, bool frames);
// A Cluster has ended, or the input: the PCM loss held for the cues' word
// is named, where they named nothing.
void kr_matroska_name_pcm_loss(KRMatroskaDemuxContext *matroska);
// The input has ended: a track whose samples or frames stop short of
// where the Segment's Duration, or the other tracks, run on, a Void met
// since its last block that could hold what is missing, has that loss
// named (the first such; nothing where a loss was named before). The raw
// PCM tracks are judged by their samples (matroskadec_pcm_run.cpp), the
// others by their frames (matroskadec_void_gap.cpp).
void kr_matroska_check_void_ends(KRMatroskaDemuxContext *matroska);
void kr_matroska_check_pcm_ends(KRMatroskaDemuxContext *matroska);
// Where the track at track_index is due to run to (its time base, the
// Segment's ticks): the Segment's Duration's end, or the latest end of
// another sound or picture track; INT64_MIN where none is known.
int64_t kr_matroska_due_end(const KRMatroskaDemuxContext *matroska, int track_index);
// Names the loss of a track's last seconds that a Void took.
void kr_matroska_end_lost(KRMatroskaDemuxContext *matroska, const NXStream *st, uint64_t track, double seconds,
                          bool frames);
// A Void from start to end met in the Cluster at level cluster while no
// cues witness the Clusters: kept for the Cues that may come after them
// (matroskadec_late_cues.cpp).
void kr_matroska_note_late_void(KRMatroskaDemuxContext *matroska, const KRMatroskaLevel *cluster, int64_t start,
                                int64_t end);
// The input has ended: the Cues read after the Clusters name what they
// place where such a Void lies, as the read with the Cues first names it.
void kr_matroska_check_late_cues(KRMatroskaDemuxContext *matroska);
// At the Segment level after the Clusters, such Voids having been met:
// the Cues there read into the index (else skipped, as all a read in one
// pass meets there). Returns as kr_ebml_parse_element; *read is false when
// nothing was read.
int kr_matroska_read_late_cues(KRMatroskaDemuxContext *matroska, bool *read);
void kr_matroska_load_cues(KRMatroskaDemuxContext *matroska);
void kr_matroska_make_witnesses(KRMatroskaDemuxContext *matroska);
void kr_matroska_cues_after_seek(KRMatroskaDemuxContext *matroska);
// A Cluster just entered (its data end at end, or -1): the blocks cued in
// it, and its Timestamp against what the file says of it.
void kr_matroska_find_cued_blocks(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster);
void kr_matroska_check_cluster_time(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster, int64_t end);
// An element met at the Segment level at pos, against the cued Clusters.
void kr_matroska_check_cued_cluster(KRMatroskaDemuxContext *matroska, int64_t pos, bool is_cluster);
// An element met in a Cluster at pos (-1: the Cluster has ended), against
// the blocks cued there by place and by time.
void kr_matroska_check_cued_block(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster, int64_t pos,
                                  const KRMatroskaBlock *block);
void kr_matroska_check_cued_time(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster,
                                 const KRMatroskaBlock *block);
void kr_matroska_check_cued_times_at_end(KRMatroskaDemuxContext *matroska, KRMatroskaCluster *cluster);
// Whether a block of a BlockGroup without ReferenceBlock is a key frame:
// so by the format's rules, unless its video picture says it is not
// (matroskamux writes every picture so). flags: the Block header's;
// data, size: what follows the header.
bool kr_matroska_group_block_key(const KRMatroskaTrack *track, int flags, const uint8_t *data, int size);
// The index entry a seek lands on (st's, for timestamp and flags, from
// index on; -1: none), its Cluster checked first: entries there that no
// key frame of the track holds (Cues may point at any block) no longer
// count as key frames, and the search is made again.
int kr_matroska_checked_seek_entry(KRMatroskaDemuxContext *matroska, NXStream *st, int64_t timestamp, int flags,
                                   int index);
// A BlockGroup without its Block at pos in the Cluster.
void kr_matroska_group_without_block(KRMatroskaDemuxContext *matroska, const KRMatroskaCluster *cluster,
                                     int64_t pos);
// Blocks held for want of their Cluster's Timestamp.
int kr_matroska_block_without_time(KRMatroskaDemuxContext *matroska, KRMatroskaBlock *block);
int kr_matroska_release_held(KRMatroskaDemuxContext *matroska);
// Reads the next held block of a release under way (held_releasing).
int kr_matroska_release_next(KRMatroskaDemuxContext *matroska);
void kr_matroska_drop_held(KRMatroskaDemuxContext *matroska);
// The blocks held for a Timestamp in doubt, once the next Cluster's
// Timestamp (next, or -1 when it has none) judges it: read at it, or
// named as lost.
int kr_matroska_settle_doubt(KRMatroskaDemuxContext *matroska, int64_t next);
// A laced block's spread against the track's next block at time next, in
// the Cluster at next_cluster.
void kr_matroska_check_lace_spread(KRMatroskaDemuxContext *matroska, KRMatroskaTrack *track, NXStream *st,
                                   int64_t next, int64_t next_cluster);
// A block of the track read in a Cluster at cluster_time, at block_time
// from it: how far the track's times run ahead of later ones.
void kr_matroska_note_block_time(KRMatroskaTrack *track, uint64_t cluster_time, int16_t block_time);
void kr_matroska_name_cut(KRMatroskaDemuxContext *matroska);

// The cues as witnesses (matroskadec_cues.cpp), made once: from the index
// where the Cues were parsed into it, else with read_file straight from
// the Cues that the SeekHead places, a Cluster's first cues kept.
void kr_matroska_make_cue_witnesses(KRMatroskaDemuxContext *matroska, bool read_file);
// The same from the Cues at cues_pos (-1: none) where the index holds none:
// input read in one pass that holds them while it reads what lies beyond.
void kr_matroska_make_cue_witnesses_at(KRMatroskaDemuxContext *matroska, int64_t cues_pos);
// Forgets what the blocks read so far showed the checks: at a seek, a
// resync and a read of blocks read before.
void kr_matroska_witness_reset(KRMatroskaDemuxContext *matroska);
