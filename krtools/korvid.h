// State and records that every stage of the korvid front end shares: the
// process-wide arrays of files, graphs and decoders, the run flags, the
// benchmark stamps, and the side record frames and packets carry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <pthread.h>

#include "krtools/cmdutils.h"
#include "libnxformat/url.h"
#include "libnxutil/bprint.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/rational.h"

struct Decoder;
struct Encoder;
struct FileOptions;
struct FilterGraph;
struct HWDevice;
struct InputFilter;
struct InputLateMeta;
struct InputStreamGroup;
struct KRCodec;
struct MetaPlan;
struct NXClass;
struct NXCodecParameters;
struct NXDictionary;
struct NXExpr;
struct NXFormatContext;
struct NXIOContext;
struct NXFrame;
struct NXFrameSideData;
struct NXFifo;
struct NXBufferRef;
struct NXFilterContext;
struct NXFilterGraph;
struct NXFilterInOut;
struct OutputFilter;
struct NXPacket;
struct NXStream;
struct NXStreamGroup;
struct OutputStream;
struct Scheduler;
struct SyncQueue;
struct SchNodeRef;
struct ViewSpec;

struct InputStream;
struct NXBSFContext;
struct NXBufferRef;
struct NXCodec;
struct NXCodecContext;
struct OutputFilter;
struct NXCodecDescriptor;

// What a decoder reads once when it opens, filled by the input stream
// set-up (or by a standalone decoder's opening).
#define DECODER_FLAG_FIX_SUB_DURATION (1 << 0)
#define DECODER_FLAG_TS_UNRELIABLE    (1 << 1)
#define DECODER_FLAG_FRAMERATE_FORCED (1 << 2)
#define DECODER_FLAG_TOP_FIELD_FIRST  (1 << 3)
#define DECODER_FLAG_SEND_END_TS      (1 << 4)
#define DECODER_FLAG_BITEXACT         (1 << 5)

enum HWAccelID {
    HWACCEL_NONE = 0,
    HWACCEL_AUTO = 1,
    HWACCEL_GENERIC = 2,
};

struct DecoderOptions {
    int flags;
    char *name;
    void *log_parent;
    const KRCodec *codec;
    const NXCodecParameters *par;
    int hwaccel_id;
    int hwaccel_device_type;
    char *hwaccel_device;
    int hwaccel_output_format;
    NXRational time_base;
    NXRational framerate;
};

// The public head of a decoder node; the decoder stage keeps its private
// state in the record that begins with these fields.
struct Decoder {
    const NXClass *klass;
    int type;
    uint8_t *subtitle_header;
    int subtitle_header_size;
    uint64_t frames_decoded;
    uint64_t samples_decoded;
    uint64_t decode_errors;
};

struct InputFile {
    const NXClass *klass;
    int index;
    NXFormatContext *ctx;
    // -itsoffset, microseconds.
    int64_t input_ts_offset;
    // -isync, -1 when not given.
    int input_sync_ref;
    int64_t start_time_effective;
    // Added to every packet by the demuxer thread, microseconds.
    int64_t ts_offset;
    int64_t start_time;
    InputStream **streams;
    int nb_streams;
    InputStreamGroup **stream_groups;
    int nb_stream_groups;

    // Private to the input set-up and the demuxer thread.
    char log_name[32];
    int64_t wallclock_start;
    // Accumulated correction for timestamp discontinuities.
    int64_t ts_offset_discont;
    int64_t last_ts;
    int64_t recording_time;
    int accurate_seek;
    // Loops left for -stream_loop, -1 endless.
    int loop;
    int have_audio_dec;
    int64_t duration;
    NXRational time_base;
    int64_t min_pts;
    NXRational min_pts_tb;
    int64_t max_pts;
    NXRational max_pts_tb;
    // Streams with a lower index are not reported as new.
    int nb_streams_warn;
    float readrate;
    double readrate_initial_burst;
    float readrate_catchup;
    Scheduler *sch;
    NXPacket *pkt_heartbeat;
    int read_started;
    int nb_streams_used;
    int nb_streams_finished;
    // The latest end of a packet read (microseconds, the input's time
    // line, NX_NOPTS_VALUE before the first): how far the input got, set by
    // the demuxer thread, read by the outputs when the run is stopped
    // (both through std::atomic_ref).
    int64_t read_front;
    // The widest a track of this input fell behind read_front and then
    // had packets again (microseconds, 0 before any): how far apart the
    // input interleaves its tracks. Set by the demuxer thread, read at a
    // stop (both through std::atomic_ref).
    int64_t read_spread;
    // First read error other than end of file (0 when none); written by
    // the demuxer thread, read by the main thread once it is joined.
    int read_error;
    // Where -ss asked the input to start, in microseconds on the input's
    // own time line (the seek target); NX_NOPTS_VALUE without -ss.
    int64_t start_point;
    // Set by the demuxer thread before it ends: no packet reached the
    // start point, and where the last one ended (NX_NOPTS_VALUE when none
    // was read).
    int ends_before_start;
    int64_t end_before_start;
    // The metadata the input met late (korvid_demux_late_meta.cpp): set
    // by the demuxer thread, taken by the outputs at their trailer.
    InputLateMeta *late_meta;
};

struct InputStream {
    const NXClass *klass;
    InputFile *file;
    int index;
    NXStream *st;
    int user_set_discard;
    NXCodecParameters *par;
    Decoder *decoder;
    const KRCodec *dec;
    NXRational framerate;
    int top_field_first;
    int fix_sub_duration;
    InputFilter **filters;
    int nb_filters;

    // Private to the input set-up and the demuxer thread.
    int sch_idx_stream;
    int sch_idx_dec;
    double ts_scale;
    // Bit 1: decoded for an output stream, bit 2: for a filter input.
    int decoding_needed;
    // 1 until the stream is first used.
    int discard;
    // A map asked for this stream, which its input lists but cannot read.
    int refused;
    int finished;
    // The demuxer has read the stream's last packet, which the demux core
    // still holds: the stream ends once that is sent.
    bool read_end_pending;
    int streamcopy_needed;
    int have_sub2video;
    int reinit_filters;
    int autorotate;
    int apply_cropping;
    int force_display_matrix;
    int drop_changed;
    int wrap_correction_done;
    int saw_first_ts;
    int64_t first_dts;
    int64_t next_dts;
    int64_t dts;
    NXBSFContext *bsf;
    uint64_t nb_packets;
    uint64_t data_size;
    // Where the stream's last packet read ends (microseconds, as the
    // input's read_front); NX_NOPTS_VALUE before the first.
    int64_t read_end;
    // read_end as the input's spread is measured from: none at the first
    // packet and at each start of a looping input (demuxer thread only).
    int64_t spread_from;

    // Set up once, read seldom: kept apart from what every packet reads.
    char log_name[32];
    const NXCodecDescriptor *codec_desc;
    NXDictionary *decoder_opts;
    DecoderOptions dec_opts;
    char dec_name[16];
    NXFrame *decoded_params;
};

struct InputStreamGroup {
    const NXClass *klass;
    InputFile *file;
    int index;
    FilterGraph *fg;
    const NXStreamGroup *stg;
    char log_name[32];
};

// ---- Per-frame and per-packet statistics lines -------------------------

// Kinds of a statistics format component: literal text, then the
// directives in the order of their names.
enum StatsComponentType {
    STATS_LITERAL = 0,
    STATS_FILE_IDX = 1,      // fidx
    STATS_STREAM_IDX = 2,    // sidx
    STATS_FRAME_NUM = 3,     // n
    STATS_FRAME_NUM_IN = 4,  // ni
    STATS_TIMEBASE = 5,      // tb
    STATS_TIMEBASE_IN = 6,   // tbi
    STATS_PTS = 7,           // pts
    STATS_PTS_TIME = 8,      // t
    STATS_PTS_IN = 9,        // ptsi
    STATS_PTS_TIME_IN = 10,  // ti
    STATS_DTS = 11,          // dts
    STATS_DTS_TIME = 12,     // dt
    STATS_SAMPLE_NUM = 13,   // sn
    STATS_NB_SAMPLES = 14,   // samp
    STATS_PKT_SIZE = 15,     // size
    STATS_BITRATE = 16,      // br
    STATS_AVG_BITRATE = 17,  // abr
    STATS_KEYFRAME = 18,     // key
};

struct StatsComponent {
    int type;
    // Literal components only: owned, NUL-terminated.
    char *str;
    size_t str_len;
};

// One open statistics file, shared by every format naming the same path.
struct StatsFileEntry {
    char *path;
    NXIOContext *io;
    // Held while one line is written, by whichever record writes it, so
    // that records sharing the file never interleave within a line.
    pthread_mutex_t lock;
};

// A parsed -stats_*_fmt with the file it writes to. Writers hold *lock
// for each whole line; the lock belongs to the shared file entry.
struct StatsFormat {
    StatsComponent *components;
    int nb_components;
    NXIOContext *io;
    pthread_mutex_t *lock;
    // Set once the record has its file and lock.
    int lock_initialized;
};

// Parses fmt for ost into *sf (zeroed before the call) and opens path, or
// reuses the file already opened under exactly that text. is_pre: the
// format describes frames entering the encoder. 0 or a negative error;
// after a failure *sf may hold components, freed by stats_format_uninit.
int stats_format_parse(OutputStream *ost, StatsFormat *sf, int is_pre, const char *path,
                       const char *fmt);
// Copies the text from *cursor up to the first unescaped delim (a
// backslash makes the next character literal) into a new buffer in *dst
// with its length in *dst_len, leaving *cursor on the delimiter or the
// end. Copying nothing gives *dst null and leaves *cursor alone. 0 or
// out of memory.
int stats_format_unescape(char **dst, size_t *dst_len, const char **cursor, char delim);
// Frees the components of one record; the file stays open in the table.
void stats_format_uninit(StatsFormat *sf);
// Closes every statistics file and empties the table; once, at clean-up.
void stats_files_close(void);

// ---- Forced key frames --------------------------------------------------

enum KeyframeForceType {
    // A time list, an expression, or nothing.
    KF_FORCE_NONE = 0,
    // Wherever the decoded source frame was a key frame.
    KF_FORCE_SOURCE = 1,
    // Wherever the frame's metadata holds "nxflt.scd.time".
    KF_FORCE_SCD_METADATA = 3,
};

// Indices into KeyframeForceCtx.expr_const_values, in the order of the
// expression's variable names "n", "n_forced", "prev_forced_n",
// "prev_forced_t", "t".
enum {
    FKF_N,
    FKF_N_FORCED,
    FKF_PREV_FORCED_N,
    FKF_PREV_FORCED_T,
    FKF_T,
    FKF_NB,
};

// Filled by output_key_frames_setup; the encoder stage reads it per frame.
struct KeyframeForceCtx {
    int type;
    // First frame's timestamp, stored by the encoder stage; starts as
    // "no timestamp".
    int64_t ref_pts;
    // Microseconds, ascending; owned.
    int64_t *pts;
    int nb_pts;
    // Next entry of pts to reach.
    int index;
    NXExpr *pexpr;
    double expr_const_values[FKF_NB];
};

// Frees the time list and the expression.
void kf_force_ctx_uninit(KeyframeForceCtx *kf);

enum {
    RUN_SUCCEEDED,
    RUN_FAILED,
    // Ended by a signal or an error of its input: what was written stays.
    RUN_CUT_SHORT,
};

struct OutputFile {
    const NXClass *klass;
    int index;
    const char *url;
    OutputStream **streams;
    int nb_streams;
    int64_t recording_time;
    int64_t start_time;
    int bitexact;
    char name[32];
    NXFormatContext *ctx;
    Scheduler *sch;
    int sch_idx;
    unsigned *sch_stream_idx;
    int nb_sch_stream_idx;
    NXDictionary *opts;
    NXDictionary *enc_opts_used;
    int64_t limit_filesize;
    std::atomic<int64_t> bytes_written;
    int header_written;
    // The muxer refused the header (and said why).
    int header_failed;
    // Local path of the output file when this run created it; the file is
    // removed again when the run ends before its header was written, when
    // it fails, or when it is cut short leaving the file without packets or
    // without its trailer.
    char *created_file;
    int trailer_written;
    // RUN_*: how the run ended, set before the files are freed.
    int run_end;
    // This output's own writing failed (its muxer thread, header, trailer
    // or close): it alone is removed, the other outputs are kept.
    std::atomic<int> failed;
    // The error of its muxer thread (0 when none), for the run's last line.
    int fail_ret;
    SyncQueue *sq_mux;
    NXPacket *sq_pkt;
    // How the set-up filled the output's metadata, kept to carry what the
    // inputs meet late (korvid_mux_late_meta.cpp).
    MetaPlan *meta_plan;
};

// The leading fields of an output stream; the output set-up defines the
// rest of the record after these.
struct OutputStream {
    const NXClass *klass;
    int type;
    OutputFile *file;
    int index;
    InputStream *ist;
    NXStream *st;
    Encoder *enc;

    std::atomic<uint64_t> packets_written;
    // Of the last encoded packet, lambda units; -1 unknown.
    std::atomic<int> quality;
    int fix_sub_duration_heartbeat;
    // What the muxer receives: from the encoder, or the input's for a copy.
    NXCodecParameters *par_in;
    NXBSFContext *bsf_ctx;
    NXPacket *bsf_pkt;
    NXPacket *pkt;
    // Muxer stream in the scheduler, -1 when not registered.
    int sch_idx;
    int sch_idx_enc;
    int sch_idx_src;
    // Slot in the file's muxer sync queue, -1 when none.
    int sq_idx_mux;
    int64_t max_frames;
    // Microseconds.
    int64_t ts_copy_start;
    int64_t last_mux_dts;
    int64_t stream_duration;
    NXRational stream_duration_tb;
    int copy_initial_nonkeyframes;
    int copy_prior_start;
    int ts_drop;

    // Muxer stage state.
    uint64_t data_size_mux;
    // Where the packets handed to the interleaver end when shown (the
    // latest pts plus its duration, in the stream's time base);
    // NX_NOPTS_VALUE before the first.
    int64_t mux_end;
    // The stream ended of itself, before the run was stopped.
    int ended_before_stop;
    // Carry of the sample-exact rescale of copied audio.
    int64_t ts_rescale_delta_last;
    int streamcopy_started;
    // Where the copy of the input ends (input_file_copy_limit), read once at
    // the first packet: the input's record shares its cache lines with what
    // its demuxer thread writes for every packet.
    int64_t copy_limit;
    bool copy_limit_known;
    // Of the stats files, the muxer's is looked at for every packet.
    StatsFormat stats_mux_pre;

    // Set up once, read seldom: kept apart from what every packet reads.
    // -force_key_frames (output_key_frames_setup).
    KeyframeForceCtx kf;
    // -stats_enc_pre, -stats_enc_post (stats_format_parse).
    StatsFormat enc_stats_pre;
    StatsFormat enc_stats_post;
    // -1 unless -top forces one.
    int top_field_first;
    int bitexact;
    // 0 when not forced.
    int bits_per_raw_sample;
    // -aspect, 0/0 when not forced.
    NXRational frame_aspect_ratio;
    char *logfile_prefix;
    // The pass-1 statistics log.
    FILE *logfile;
    FilterGraph *fg_simple;
    OutputFilter *filter;
    char *attachment_filename;
    char name[32];
    NXRational frame_rate;
    NXRational max_frame_rate;
    int force_fps;
    const char *apad;
};

// OutputFilterSettings flags.
#define OFILTER_FLAG_DISABLE_CONVERT (1 << 0)
#define OFILTER_FLAG_AUDIO_24BIT     (1 << 1)
#define OFILTER_FLAG_AUTOSCALE       (1 << 2)
#define OFILTER_FLAG_AUTOROTATE      (1 << 3)
#define OFILTER_FLAG_CROP            (1 << 4)

// What an encoder asks of the filter output feeding it. Lists end as the
// codec's own lists do; a null list accepts anything.
struct OutputFilterSettings {
    const char *name;
    const NXCodec *enc;
    int64_t trim_start_us;
    int64_t trim_duration_us;
    int64_t ts_offset;
    // Numerator -1: the demuxer's time base, -2: the filter's; 0/0 unset.
    NXRational enc_timebase;
    NXDictionary *sws_opts;
    NXDictionary *swr_opts;
    // Negative when unset.
    int64_t nb_threads;
    unsigned flags;
    // Pixel or sample format, -1 for any.
    int format;
    int width;
    int height;
    int color_space;
    int color_range;
    int alpha_mode;
    unsigned crop_top;
    unsigned crop_bottom;
    unsigned crop_left;
    unsigned crop_right;
    // A frame-rate mode (VSYNC_*, or 3).
    int vsync_method;
    NXRational frame_rate;
    NXRational max_frame_rate;
    int sample_rate;
    NXChannelLayout ch_layout;
    const int *formats;
    const int *sample_rates;
    const NXChannelLayout *ch_layouts;
    const NXRational *frame_rates;
    const int *color_spaces;
    const int *color_ranges;
    const int *alpha_modes;
    NXFrameSideData **side_data;
    int nb_side_data;
    const ViewSpec *vs;
};
typedef OutputFilterSettings FilterOutputOptions;

// An encoder node.
struct Encoder {
    const NXClass *klass;
    NXCodecContext *enc_ctx;
    uint64_t frames_encoded;
    uint64_t samples_encoded;
    void *log_parent;
    char log_name[32];
    uint64_t data_size;
    uint64_t packets_encoded;
    int opened;
    // The first packet carries a copy of the codec parameters (the encoder
    // feeds a loopback decoder).
    int attach_par;
    Scheduler *sch;
    unsigned sch_idx;
};

// ---- Filter graphs ---------------------------------------------------------

// FilterInputOptions.flags.
#define IFILTER_FLAG_AUTOROTATE   (1 << 0)
#define IFILTER_FLAG_REINIT       (1 << 1)
#define IFILTER_FLAG_CFR          (1 << 2)
#define IFILTER_FLAG_CROP         (1 << 3)
#define IFILTER_FLAG_DROPCHANGED  (1 << 4)

// Encoder time base requests besides an explicit value.
#define ENC_TIME_BASE_DEMUX  (-1)
#define ENC_TIME_BASE_FILTER (-2)

// Frame opaque values that mark frames without pictures.
#define FRAME_OPAQUE_SUB_HEARTBEAT 1
#define FRAME_OPAQUE_EOF           2
#define FRAME_OPAQUE_SEND_COMMAND  3

// The downmix side-data payload as the filter inputs keep it.
struct DownmixInfo {
    int preferred_downmix_type;
    double center_mix_level;
    double center_mix_level_ltrt;
    double surround_mix_level;
    double surround_mix_level_ltrt;
    double lfe_mix_level;
};

// How a source binds to a filter-graph input; filled by whoever feeds it.
struct FilterInputOptions {
    // Microseconds; NX_NOPTS_VALUE and INT64_MAX for none.
    int64_t trim_start_us;
    int64_t trim_end_us;
    char *name;
    // Handed to the "buffer" source; the time base with IFILTER_FLAG_CFR.
    NXRational framerate;
    unsigned crop_top;
    unsigned crop_bottom;
    unsigned crop_left;
    unsigned crop_right;
    int sub2video_width;
    int sub2video_height;
    int flags;
    // Parameters for an input that ends before any frame; inputs bound to
    // input streams only.
    NXFrame *fallback;
};

struct InputFilter {
    FilterGraph *graph;
    char *name;
    int index;
    int type;
    NXFilterContext *filter;
    char *input_name;
    char *linklabel;
    FilterInputOptions opts;
    OutputFilter *ofilter_src;
    int type_src;
    int eof;
    int bound;
    int drop_warned;
    uint64_t nb_dropped;

    // Parameters learned from frames.
    int format;
    int width;
    int height;
    NXRational sample_aspect_ratio;
    int color_space;
    int color_range;
    // Transfer of the first frame: tells whether the graph leaves HDR.
    int color_trc;
    int alpha_mode;
    int sample_rate;
    NXChannelLayout ch_layout;
    NXRational time_base;
    NXFrameSideData **side_data;
    int nb_side_data;

    // Frames that arrived before the graph could be configured.
    NXFifo *frame_queue;
    NXBufferRef *hw_frames_ctx;

    int displaymatrix_present;
    int displaymatrix_applied;
    int32_t displaymatrix[9];

    int downmixinfo_present;
    DownmixInfo downmixinfo;

    // Subtitles rendered onto a video canvas.
    struct {
        NXFrame *frame;
        int64_t last_pts;
        int64_t end_pts;
        unsigned initialize;
    } sub2video;
};

struct OutputFilter {
    const NXClass *klass;
    FilterGraph *graph;
    char *name;
    int index;
    NXFilterContext *filter;
    char *output_name;
    int bound;
    char *linklabel;
    char *apad;
    int type;
    std::atomic<uint64_t> nb_frames_dup;
    std::atomic<uint64_t> nb_frames_drop;
    void *log_parent;
    char log_name[32];
    int needed;

    // Requested parameters.
    int format;
    int width;
    int height;
    int sample_rate;
    NXChannelLayout ch_layout;
    int color_space;
    int color_range;
    int alpha_mode;
    unsigned crop_top;
    unsigned crop_bottom;
    unsigned crop_left;
    unsigned crop_right;
    NXFrameSideData **side_data;
    int nb_side_data;

    NXRational tb_out;
    int tb_out_locked;
    NXRational sample_aspect_ratio;
    NXDictionary *sws_opts;
    NXDictionary *swr_opts;

    // Acceptable values when no single one is requested.
    const int *formats;
    const NXChannelLayout *ch_layouts;
    const int *sample_rates;
    const int *color_spaces;
    const int *color_ranges;
    const int *alpha_modes;

    int32_t displaymatrix[9];

    NXRational enc_timebase;
    int64_t trim_start_us;
    int64_t trim_duration_us;
    int64_t ts_offset;
    int64_t next_pts;

    // Frame-rate conversion state.
    NXFrame *last_frame;
    int64_t frame_number;
    int64_t frames_prev_hist[3];
    uint64_t dup_warning;
    int last_dropped;
    int dropped_keyframe;
    int fps_mode;
    NXRational framerate;
    NXRational max_framerate;
    const NXRational *framerate_supported;
    int framerate_clip;
    // A variable-rate output whose stated rate is coarser than its
    // timestamps gets a time base that holds both; a time within the
    // tolerance (ticks) of the stated grid goes on it. Step 0: no grid.
    int64_t rate_grid_step;
    double rate_grid_tolerance;

    unsigned flags;
};

struct FilterGraph {
    const NXClass *klass;
    // Position in filter_graphs; -1 for a simple graph.
    int index;
    InputFilter **inputs;
    int nb_inputs;
    OutputFilter **outputs;
    int nb_outputs;
    // Made for a stream group: removed silently when nobody needs it.
    int is_internal;
    char *graph_desc;
    // Where the execution-graph printer collects this graph's text.
    NXBPrint graph_print_buf;
    char log_name[32];
    int is_simple;
    // No filter of the configured graph changes frame data.
    int is_meta;
    // The description holds a filter that makes frames on its own.
    int have_sources;
    int disable_conversions;
    unsigned nb_outputs_done;
    int nb_threads;
    NXFrame *frame;
    NXFrame *frame_enc;
    Scheduler *sch;
    unsigned sch_idx;
};

// Payload of a command frame.
struct QueuedFilterCommand {
    char *target;
    char *command;
    char *arg;
    double time;
    int all_filters;
};

int filter_graph_is_simple(const FilterGraph *fg);
// Binds a graph input to a decoded input stream.
int input_filter_bind_stream(InputFilter *ifilter, InputStream *ist, const ViewSpec *vs);
// Feeds ifilter from output out_idx of graph fg_src.
int filter_output_bind_input(InputFilter *ifilter, FilterGraph *fg_src, int out_idx);
// Parses desc into graph; the open pads come back in *inputs and *outputs.
int filter_graph_parse(void *logctx, NXFilterGraph *graph, const char *desc,
                       NXFilterInOut **inputs, NXFilterInOut **outputs, NXBufferRef *hw_device);
// Queues a filter command for the graph's thread; failures drop it.
void filter_graph_send_keyboard_command(FilterGraph *fg, double time, const char *target,
                                        const char *command, const char *arg, int all_filters);
void filter_graph_free(FilterGraph **pfg);
// The free callback of a QueuedFilterCommand buffer.
void filter_command_free(void *opaque, uint8_t *data);

// Decodes ist for the filter input ifilter and fills its options; *src is
// where the input connects.
int input_stream_add_filter(InputStream *ist, InputFilter *ifilter, int is_simple,
                            const ViewSpec *vs, FilterInputOptions *opts, SchNodeRef *src);
// Binds a loopback decoder's output to a filter input: names the options
// "dec%d" and requests the view; *src is the decoder output.
int decoder_output_name(Decoder *dec, InputFilter *ifilter, FilterInputOptions *opts,
                        const ViewSpec *vs, SchNodeRef *src);
// Microsecond stamps: monotonic real time and the process's CPU times.
struct BenchmarkTimes {
    int64_t real_us;
    int64_t user_cpu_us;
    int64_t sys_cpu_us;
};

// Carried as the opaque reference of frames and packets through the
// pipeline; each stage writes what later stages and statistics need.
struct FrameSideRecord {
    int64_t dts_estimate;
    uint64_t dec_frame_num;
    int64_t dec_pts;
    NXRational dec_time_base;
    NXRational filter_frame_rate;
    int bits_per_raw_sample;
    // Monotonic microseconds: 0 demuxer, 1 decoder input, 2 decoder
    // output, 3 filter input, 4 filter output, 5 encoder input, 6 encoder
    // output.
    int64_t stage_times[7];
    NXCodecParameters *enc_params;
    NXFrameSideData **carried_side_data;
    int nb_carried_side_data;
};

extern InputFile **input_files;
extern int nb_input_files;
extern OutputFile **output_files;
extern int nb_output_files;
extern FilterGraph **filter_graphs;
extern int nb_filter_graphs;
extern Decoder **decoders;
extern int nb_decoders;

extern std::atomic<int> transcode_started;
extern std::atomic<int> signal_count;
extern std::atomic<int> last_signal;
// Set to STOP_KEY when the [q] key stopped the run; see run_stopping().
enum { STOP_KEY = 1 };
extern std::atomic<int> stop_requested;
extern BenchmarkTimes benchmark_now;

// -benchmark_all.
extern int benchmark_all;

InputStream *input_streams_next(InputStream *prev);
OutputStream *output_streams_next(OutputStream *prev);

// Non-zero asks a blocking I/O operation to give up: one signal before the
// pipeline runs, two once it runs.
int io_interrupt_callback(void);

// True once the run is being stopped (a signal or the [q] key): streams
// that end from then on end because of the stop, not of themselves.
// Inline: the muxer asks it of every packet.
inline bool run_stopping(void)
{
    return signal_count.load() || stop_requested.load();
}
// {io_interrupt_callback, no opaque}: given to every I/O context the front
// end opens.
extern const NXIOInterruptCB transcoder_interrupt_cb;
// Given to input files: the first signal interrupts their reads, also while
// the pipeline runs.
extern const NXIOInterruptCB input_interrupt_cb;

BenchmarkTimes *benchmark_timestamps(BenchmarkTimes *t);
// With -benchmark_all, logs the time since the last stamps and takes new
// ones (a null format only takes stamps).
void benchmark_line(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The cause of a failed set-up in a few words ("no stream matches map
// '0:v'"), which the last error line carries, since that is the line
// scripts log. The first cause set wins; "" when none was set.
void failure_cause_set(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
const char *failure_cause(void);
// Forgets the cause: a new command line starts without one.
void failure_cause_clear(void);
// "input file #N (url) is damaged: ..." for the first input whose reader
// found that damage lost a track or data that this run could have used;
// false when none did. buf may be null.
bool input_damage_describe(char *buf, size_t size);
// "input file #N (url) ends at T, before the start at S" for the first
// input that ends before the start -ss asked for; false when none does.
bool input_ends_before_start_describe(char *buf, size_t size);
// An output selects its streams itself (it has no -map).
void stream_auto_selection_note(void);

// Names the calling thread, cut to the 15 characters the system keeps.
void kr_thread_set_name(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

FrameSideRecord *frame_side_record_writable(NXFrame *frame);
const FrameSideRecord *frame_side_record_readonly(NXFrame *frame);
FrameSideRecord *packet_side_record_writable(NXPacket *pkt);
const FrameSideRecord *packet_side_record_readonly(NXPacket *pkt);
// The free callback of a record's buffer.
void frame_side_record_free(void *opaque, uint8_t *data);

// Set-up stages of the pipeline that the command-line driver calls. Each
// opener takes the group's options, its argument (URL or decoder
// selection) and the scheduler, and returns 0 or a negative error.
int input_file_setup(FileOptions *o, const char *url, Scheduler *sch);
int output_file_setup(FileOptions *o, const char *url, Scheduler *sch);
int loopback_decoder_create(FileOptions *o, const char *arg, Scheduler *sch);

// Prints the input's statistics when its demuxer thread read anything,
// frees it and clears the pointer; accepts an empty pointer.
void input_file_close(InputFile **pf);

// Where the input's -t/-to ends the copies of its streams, in the
// microseconds of its packets' timestamps; INT64_MAX when unlimited. The
// demuxer ends a copy at the first packet decoded there; the muxer hides
// the pictures kept before it but shown from there on.
int64_t input_file_copy_limit(const InputFile *f);
// The first input stream of that media type, over all inputs, that is not
// yet used and not disabled; null when there is none.
InputStream *input_stream_find_unused(int media_type);
// Frees a decoder node and clears the pointer; accepts an empty pointer.
void decoder_free(Decoder **pdec);
// Creates and opens the decoder of an input stream; its scheduler index or
// a negative error.
int decoder_setup_for_stream(Decoder **pdec, Scheduler *sch, NXDictionary **dec_opts,
                             const DecoderOptions *o, NXFrame *param_out);
// The decoder output that delivers the view vs (none: the default view),
// created when needed, in *src; 0 or a negative error.
int decoder_request_view(Decoder *dec, const ViewSpec *vs, SchNodeRef *src);

// Marks the encoder as feeding a loopback decoder; its scheduler index.
int encoder_mark_loopback(Encoder *enc);

// Returned by a decoder whose decode error rate exceeds -max_error_rate;
// the run then exits with status 69.
#define KRERROR_DECODE_ERROR_RATE NXERRTAG('E', 'R', 'E', 'D')
// Its text: the library's error table does not know the code.
inline constexpr const char *kDecodeErrorRateText = "decode error rate above -max_error_rate";

// How an input stream is used.
enum InputStreamUse {
    INPUT_STREAM_COPY = 0,
    INPUT_STREAM_DECODE_FOR_OUTPUT = 1,
    INPUT_STREAM_DECODE_FOR_FILTER = 2,
};
// Turns the stream on for that use, creating its decoder on first
// decoding; *src is where consumers connect. 0 or a negative error.
int input_stream_enable_decoding(InputStream *ist, InputStreamUse use, const ViewSpec *vs,
                                 SchNodeRef *src);

// Creates a filter graph from *graph_desc, taking the description over in
// every case (*graph_desc is cleared). Without pfg the graph is a complex
// one appended to filter_graphs.
int filter_graph_setup(FilterGraph **pfg, char **graph_desc, Scheduler *sch,
                       const FilterOutputOptions *opts);
// Binds every still unbound input and output of the complex graphs.
int filter_graphs_bind_all(void);

// Steps of the output file set-up after the streams exist, in this order:
// metadata maps with chapters and default metadata, stream groups,
// programs, -metadata values, dispositions, forced key frames. Each
// returns 0 or a negative error.
int output_meta_copy(OutputFile *of, const FileOptions *o);
int output_groups_create(OutputFile *of, const FileOptions *o);
int output_programs_create(OutputFile *of, const FileOptions *o);
int output_meta_set(OutputFile *of, const FileOptions *o);

// Metadata an input meets after its outputs were set up: the whole file's,
// which a read that can seek gets at open (korvid_demux_late_meta.cpp).
// An output set up from the input asks for it (in the main thread, before
// the threads start); after each read the demuxer thread then keeps a copy
// of what the input holds when such metadata was met, which the output
// takes at its trailer.
int input_late_meta_want(InputFile *f);
// Called when f->late_meta is set and the file flags metadata met late.
// 0, or a negative error when it could not be kept (what was kept before
// stays as it was).
int input_late_meta_update(InputFile *f);
// Copies into *dst, with nx_dict_copy's flags, the input's metadata as
// last kept: its own (stream -1) or a stream's. 1 when any was met late
// (and copied), else 0 (nothing copied), or a negative error.
int input_late_meta_copy(InputFile *f, int stream, NXDictionary **dst, int flags);
// The entries kept and handed out so far (a statistic for the tests).
uint64_t input_late_meta_entries_copied(const InputFile *f);
void input_late_meta_free(InputFile *f);

// The steps of the set-up that fill an output's metadata, kept in order
// (korvid_mux_late_meta.cpp): a copy from an input's dictionary (file is
// its index) or a key set or deleted (value null), to the output's
// dictionary of type 'g', 's', 'c' or 'p' and index. Each copy keeps
// what its source held then. 0 or a negative error.
int meta_plan_copy(OutputFile *of, int file, char type_in, int idx_in, const NXDictionary *src,
                   char type_out, int idx_out, int flags);
int meta_plan_set(OutputFile *of, char type_out, int idx_out, const char *key, const char *value);
void meta_plan_free(OutputFile *of);
// Before the trailer: what the inputs met late, carried into the output's
// metadata by the steps of its set-up as if it had been there then, where
// the output writes its metadata at the trailer; named in one line where
// it has written it already. 0 or a negative error.
int output_late_meta_apply(OutputFile *of);
int output_dispositions_set(OutputFile *of, const FileOptions *o);
int output_key_frames_setup(OutputFile *of, const FileOptions *o);

// Splits a metadata specifier ("", "g", "s[:spec]", "c[:index]",
// "p[:index]") into its type letter, index and stream specifier (the
// text after "s:", or "" for plain "s"; points into spec). 0 or invalid
// argument.
int metadata_spec_parse(void *logctx, const char *spec, char *type, int *index,
                        const char **stream_spec);

// Orders two int64_t for qsort.
int compare_ints(const void *a, const void *b);

// ---- Output set-up ---------------------------------------------------------
// Each returns 0 or a negative error; everything runs on the main thread
// while an output file is opened.

// The name an output file or stream logs under.
const char *output_file_log_name(void *ctx);
const char *output_stream_log_name(void *ctx);
// Creates every stream of the file: graph outputs, maps or automatic
// choices, attachments.
int map_output_streams(OutputFile *of, const FileOptions *o);
int create_video_stream(OutputFile *of, const FileOptions *o);
int create_audio_stream(OutputFile *of, const FileOptions *o);
int create_data_stream(OutputFile *of, const FileOptions *o);
int create_subtitle_stream(OutputFile *of, const FileOptions *o);
// Logs and returns true when ist is an attached picture that of's writer
// cannot hold as it is (a JPEG cover copied to WebM): the line names the
// picture and the option that leaves it out of the output of options o.
bool refuse_attached_picture_copy(OutputFile *of, const FileOptions *o, const InputStream *ist);
// Creates one stream fed by ist or ofilter (neither for an attachment);
// *post receives it when given.
int output_stream_setup(OutputFile *of, const FileOptions *o, int type, InputStream *ist,
                        OutputFilter *ofilter, const ViewSpec *vs, OutputStream **post);
// The per-media-type options of a stream being set up; *keep_pix_fmt and
// *vsync_method receive what the filter output needs.
int output_stream_type_settings(OutputStream *ost, const FileOptions *o, int *keep_pix_fmt,
                                int *vsync_method);
// Fills the muxer parameters of a copied stream from its input.
int output_stream_copy_setup(OutputFile *of, const FileOptions *o, OutputStream *ost,
                             NXDictionary *encoder_opts);

// Warns about codec options of opts that no stream took (those in used),
// and fails on options that do not apply to the direction.
int report_codec_options_not_applied(const NXDictionary *opts, const NXDictionary *used,
                                     void *logctx, int decode);

// ---- Filter graphs bound to encoders ----------------------------------------
// Creates the one-input one-output graph of an encoded stream from
// *graph_desc (taken over), fed by ist and bound to the encoder node.
int simple_filter_graph_init(FilterGraph **pfg, InputStream *ist, char **graph_desc,
                             Scheduler *sch, unsigned sch_idx_enc,
                             const OutputFilterSettings *opts);
// Binds a complex graph's output to the encoder node; clears its label.
int output_filter_bind_stream(OutputFilter *ofilter, unsigned sch_idx_enc,
                              const OutputFilterSettings *opts);

// Signal handlers and, with -stdin, the raw terminal mode.
void terminal_and_signals_init(void);
void terminal_restore(void);
void signal_handler(int sig);
// Reads and acts on one key at most every 100 ms; NXERROR_EXIT when "q"
// was pressed, else 0.
int keyboard_poll(int64_t cur_time);

// ---- Encode stage ----------------------------------------------------------
// A zeroed encoder with a codec context for codec; 0 or -12.
int encoder_alloc(Encoder **penc, const NXCodec *codec, Scheduler *sch, unsigned sch_idx,
                  void *log_parent);
void encoder_free(Encoder **penc);
// The scheduler's open callback (arg is the OutputStream): the fixed audio
// frame size, 0, or a negative error.
int encode_stage_open_codec(void *arg, const NXFrame *frame);
// The encoder thread (arg is the OutputStream).
int encode_stage_thread(void *arg);
// Sends a frame (null: flush) and forwards every packet; 0 when more input
// is needed, NXERROR_EOF once drained, or an error.
int encode_frame(OutputFile *of, OutputStream *ost, NXFrame *frame, NXPacket *pkt);
// One statistics line for a frame (before encoding) or a packet.
void stats_line_write(OutputStream *ost, StatsFormat *fmt, NXFrame *frame, NXPacket *pkt,
                      uint64_t frame_num);

// The -vstats file, opened by the first video packet.
extern FILE *vstats_file;

// ---- Mux stage ---------------------------------------------------------------
// The muxer thread and its init callback (arg is the OutputFile).
int mux_stage_thread(void *arg);
int mux_write_header(void *arg);
// Final codec parameters and bitstream filters of a stream once its
// encoder is open (enc_ctx null: stream copy).
int output_stream_ready(OutputFile *of, OutputStream *ost, const NXCodecContext *enc_ctx);
// Bytes written so far, -1 without an I/O context.
int64_t output_file_size(OutputFile *of);
// Trailer and statistics: 0, NXERROR_EOF or an error.
int output_file_finish(OutputFile *of);
void output_file_free(OutputFile **pof);
// True when the run's end means the file it created is not kept.
bool output_file_unkept(const OutputFile *of);
// The line that names the first output whose own writing failed, and what
// became of the others; empty when none failed.
void output_failures_describe(char *buf, size_t size);
// Output files whose description was printed.
extern std::atomic<unsigned> nb_outputs_described;

// ---- Progress and the run ------------------------------------------------------
void print_progress_report(int is_last_report, int64_t timer_start, int64_t cur_time,
                           int64_t pts);
// The whole program: the exit status.
int transcoder_main(int argc, char **argv);

// 1 for a graph that belongs to one output stream.
int filter_graph_is_simple(const FilterGraph *fg);
// Frees a graph with its inputs and outputs and clears the pointer;
// accepts an empty pointer.
void filter_graph_free(FilterGraph **pfg);
// Queues (or, with a negative time, sends at once) a command typed on the
// keyboard to the matching filters of the graph.
void filter_graph_send_keyboard_command(FilterGraph *fg, double time, const char *target,
                                        const char *command, const char *arg, int all_filters);

// Renders a filter graph after a configuration attempt (graph: the
// configured library graph, or null when none was built) into its stored
// text, replacing what was there. 0 or a negative error.
int graph_print_filtergraph(FilterGraph *fg, NXFilterGraph *graph);
// -print_graphs and -print_graphs_file.
int write_execution_graphs(FilterGraph **graphs, int nb_graphs, InputFile **ifiles,
                           int nb_ifiles, OutputFile **ofiles, int nb_ofiles);

// A named hardware device of the process-wide registry.
struct HWDevice {
    char *name;
    // An NXHWDeviceType.
    int type;
    NXBufferRef *device_ref;
};

// The only registered device of that type; null when there is none or
// more than one.
HWDevice *hw_registry_find_type(int type);
// The registered hardware device of that exact name, or null.
HWDevice *hw_registry_find_name(const char *name);
// A default name ("%s%d", type name and the lowest free number below
// 1000) that no registered device uses, owned by the caller; or null.
char *hw_registry_make_name(int type);
// Parses an -init_hw_device specification, creates and registers the
// device; 0 or a negative error.
int hw_registry_create_from_spec(const char *spec, HWDevice **dev);
// Creates a device of that type on device (may be null) with a default
// name and registers it; 0 or a negative error.
int hw_registry_create_default(int type, const char *device, HWDevice **dev);
// The device filter graphs use for their hardware filters, or null.
NXBufferRef *hw_registry_filter_device(void);
// Frees every registered device.
void hw_registry_free_all(void);
