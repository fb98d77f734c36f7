// The transcoder's command-line vocabulary: the option table, the per-file
// option record it fills, the global options record, the settings written
// by global options, the option handlers, and the driver that turns the
// whole command line into opened inputs, outputs and filter graphs.
#pragma once

#include <cstdint>

#include "krtools/cmdutils.h"

struct HWDevice;
struct NXCodec;
struct NXIOContext;
struct Scheduler;

// Group kinds, in the order of korvid_groups[].
enum KorvidGroupKind {
    GROUP_OUTFILE = 0,
    GROUP_INFILE = 1,
    GROUP_DECODER = 2,
};

// Frame-rate modes (-fps_mode, -vsync).
enum VideoSyncMethod {
    VSYNC_AUTO = -1,
    VSYNC_PASSTHROUGH = 0,
    VSYNC_CFR = 1,
    VSYNC_VFR = 2,
    // Constant rate without duplicating the first frames; chosen
    // automatically or given as the number 3.
    VSYNC_VSCFR = 3,
    VSYNC_DROP = 4,
};

// -abort_on flags.
#define ABORT_ON_FLAG_EMPTY_OUTPUT        (1 << 0)
#define ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM (1 << 1)

// One -map result.
struct StreamMapEntry {
    int disabled;
    int file_index;
    int stream_index;
    // -1 when the mapping did not name a stream group by index.
    int group_index;
    // Filter-graph output label for a mapping written as "[label]", else null.
    char *linklabel;
    ViewSpec vs;
};

// The values of one file group. Fields written by options bear the
// option's (canonical) name; times are microseconds.
struct FileOptions {
    CmdOptionGroup *group;

    int64_t ss;
    int64_t sseof;
    int seek_timestamp;
    char *f;

    PerStreamOptionList codec;
    PerStreamOptionList channel_layout;
    PerStreamOptionList ac;
    PerStreamOptionList ar;
    PerStreamOptionList r;
    PerStreamOptionList fpsmax;
    PerStreamOptionList s;
    PerStreamOptionList pix_fmt;

    // Input files.
    int64_t itsoffset;
    int stream_loop;
    int re;
    float readrate;
    float readrate_catchup;
    double readrate_initial_burst;
    int accurate_seek;
    int thread_queue_size;
    int isync;
    int find_stream_info;
    PerStreamOptionList itsscale;
    PerStreamOptionList dump_attachment;
    PerStreamOptionList hwaccel;
    PerStreamOptionList hwaccel_device;
    PerStreamOptionList hwaccel_output_format;
    PerStreamOptionList autorotate;
    PerStreamOptionList apply_cropping;

    // Output files.
    StreamMapEntry *stream_maps;
    int nb_stream_maps;
    char **attachments;
    int nb_attachments;
    int map_chapters;
    int64_t t;
    int64_t to;
    int64_t fs;
    float muxpreload;
    float muxdelay;
    float shortest_buf_duration;
    int shortest;
    int bitexact;
    int vn;
    int an;
    int sn;
    int dn;
    // Output stream index text -> stream id text.
    NXDictionary *stream_ids;

    PerStreamOptionList metadata;
    PerStreamOptionList frames;
    PerStreamOptionList bsf;
    PerStreamOptionList tag;
    PerStreamOptionList sample_fmt;
    PerStreamOptionList qscale;
    PerStreamOptionList force_key_frames;
    PerStreamOptionList fps_mode;
    PerStreamOptionList force_fps;
    PerStreamOptionList aspect;
    PerStreamOptionList display_rotation;
    PerStreamOptionList display_hflip;
    PerStreamOptionList display_vflip;
    PerStreamOptionList rc_override;
    PerStreamOptionList intra_matrix;
    PerStreamOptionList inter_matrix;
    PerStreamOptionList chroma_intra_matrix;
    PerStreamOptionList top;
    PerStreamOptionList map_metadata;
    PerStreamOptionList pre;
    PerStreamOptionList copyinkf;
    PerStreamOptionList copypriorss;
    PerStreamOptionList filter;
    PerStreamOptionList filter_script;
    PerStreamOptionList reinit_filter;
    PerStreamOptionList drop_changed;
    PerStreamOptionList fix_sub_duration;
    PerStreamOptionList fix_sub_duration_heartbeat;
    PerStreamOptionList canvas_size;
    PerStreamOptionList pass;
    PerStreamOptionList passlogfile;
    PerStreamOptionList max_muxing_queue_size;
    PerStreamOptionList muxing_queue_data_threshold;
    PerStreamOptionList guess_layout_max;
    PerStreamOptionList apad;
    PerStreamOptionList discard;
    PerStreamOptionList disposition;
    PerStreamOptionList program;
    PerStreamOptionList stream_group;
    PerStreamOptionList time_base;
    PerStreamOptionList enc_time_base;
    PerStreamOptionList autoscale;
    PerStreamOptionList bits_per_raw_sample;
    PerStreamOptionList stats_enc_pre;
    PerStreamOptionList stats_enc_post;
    PerStreamOptionList stats_mux_pre;
    PerStreamOptionList stats_enc_pre_fmt;
    PerStreamOptionList stats_enc_post_fmt;
    PerStreamOptionList stats_mux_pre_fmt;

    // Nesting depth of preset files being read.
    int preset_depth;
};

// Target of the global group.
struct GlobalOptions {
    Scheduler *sch;
    // -filter_complex descriptions, owned until the driver takes them.
    char **filtergraphs;
    int nb_filtergraphs;
};

// The option table (196 rows and an end row) and its group kinds.
extern const CmdOption korvid_options[];
extern const CmdOptionGroupKind korvid_groups[];
extern const int nb_korvid_groups;

// Fills a fresh record with the initial values; the group is borrowed.
void file_options_init(FileOptions *o, CmdOptionGroup *g);
// Frees every value stored in the record and leaves it empty.
void file_options_free(FileOptions *o);

// ---- Settings written by global options ----------------------------------
// Named after their options; -y, -n and -stdin carry an "opt_" prefix
// because "stdin" is taken by the C library and one-letter globals would
// shadow local names everywhere.
extern int opt_y;
extern int opt_n;
extern int opt_stdin;
extern int ignore_unknown;
extern int copy_unknown;
extern int recast_media;
extern int benchmark;
extern int dump;
extern int hex;
extern float frame_drop_threshold;
extern int copyts;
extern int start_at_zero;
extern int copytb;
extern float dts_delta_threshold;
extern float dts_error_threshold;
extern int xerror;
extern int filter_buffered_frames;
extern int filter_complex_threads;
extern int print_graphs;
extern char *print_graphs_file;
extern char *print_graphs_format;
extern int auto_conversion_filters;
extern int stats;
extern int debug_ts;
extern float max_error_rate;
extern int vstats_version;

// Written by handlers only.
extern char *vstats_filename;
extern char *filter_nbthreads;
extern int abort_on_flags;
extern NXIOContext *progress_nxio;
// Microseconds between statistics and -progress updates.
extern int64_t stats_period;
// -vsync: a VideoSyncMethod, VSYNC_AUTO until given.
extern int video_sync_method;
extern HWDevice *filter_hw_device;

// ---- Handlers --------------------------------------------------------------
// Called as (target, key as typed, value); per-file handlers get the
// group's FileOptions, global ones the GlobalOptions.
int option_deprecated_noop(void *target, const char *key, const char *value);
int option_adrift_threshold(void *target, const char *key, const char *value);
int option_timelimit(void *target, const char *key, const char *value);
int option_filter_hw_device(void *target, const char *key, const char *value);
int option_list_hwaccels(void *target, const char *key, const char *value);
int option_dcodec(void *target, const char *key, const char *value);
int option_scodec(void *target, const char *key, const char *value);
int option_acodec(void *target, const char *key, const char *value);
int option_vcodec(void *target, const char *key, const char *value);
int option_af(void *target, const char *key, const char *value);
int option_vf(void *target, const char *key, const char *value);
int option_aq(void *target, const char *key, const char *value);
int option_aframes(void *target, const char *key, const char *value);
int option_vframes(void *target, const char *key, const char *value);
int option_dframes(void *target, const char *key, const char *value);
int option_tag(void *target, const char *key, const char *value);
int option_timecode(void *target, const char *key, const char *value);
int option_vstats_file(void *target, const char *key, const char *value);
int option_vstats(void *target, const char *key, const char *value);
int option_filter_threads(void *target, const char *key, const char *value);
int option_filter_complex(void *target, const char *key, const char *value);
int option_filter_complex_script(void *target, const char *key, const char *value);
int option_abort_on(void *target, const char *key, const char *value);
int option_progress(void *target, const char *key, const char *value);
int option_timestamp(void *target, const char *key, const char *value);
int option_init_hw_device(void *target, const char *key, const char *value);
int option_bitrate(void *target, const char *key, const char *value);
int option_profile(void *target, const char *key, const char *value);
int option_streamid(void *target, const char *key, const char *value);
int option_qscale(void *target, const char *key, const char *value);
int option_attach(void *target, const char *key, const char *value);
int option_stats_period(void *target, const char *key, const char *value);
int option_sdp_file(void *target, const char *key, const char *value);
int option_target(void *target, const char *key, const char *value);
int option_map(void *target, const char *key, const char *value);
int option_vsync(void *target, const char *key, const char *value);

// ---- Used by file set-up ---------------------------------------------------

// Parses a frame-rate mode into *vsync_var; is_global selects the -vsync
// rules (unknown text kept, numbers accepted while still automatic).
int fps_mode_parse(const char *arg, int *vsync_var, int file_idx, int st_idx, int is_global);
// The encoder (or decoder) named name, of media type codec_type unless
// -recast_media is on; 0 or a negative error.
int find_codec_for_option(void *logctx, const char *name, int codec_type, int encoder,
                          const NXCodec **pcodec);
// The recording time of a file from -t, -to and -ss (INT64_MAX for no
// limit); invalid argument when -to does not come after -ss.
int recording_time_resolve(void *logctx, const FileOptions *o, int64_t *recording_time);
// 0 when url may be written, NXERROR_EXIT when the run should stop
// quietly, or invalid argument.
int output_overwrite_check(const char *url);

// ---- The driver ------------------------------------------------------------

typedef int (*FileOpener)(FileOptions *o, const char *arg, Scheduler *sch);

// Applies and opens every group of one kind in command-line order.
int open_group_files(const CmdOptionGroupList *l, const char *inout, Scheduler *sch,
                     FileOpener open_file);
// Driver steps after the files are open: the effective start time and
// timestamp offset of every input, then the -isync adjustments (0 or
// invalid argument).
void input_start_times_correct(void);
int input_sync_offsets_apply(void);

// 0 when every file is open, NXERROR_EXIT when the run should end with
// exit code 0, or a negative error.
int command_line_to_files(int argc, char **argv, Scheduler *sch);
