// The private record of a decoder node, shared by its set-up and its
// thread; nothing outside the decoder stage uses it.
#pragma once

#include <cstdint>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "libnxutil/rational.h"

struct NXCodecContext;
struct NXDictionary;
struct NXFrame;
struct NXPacket;

// A view asked for by a filter input, and the decoder output it leaves by.
struct DecoderViewRequest {
    ViewSpec vs;
    unsigned out_idx;
};

// A view of the current video sequence and the outputs it goes to.
struct DecoderViewMap {
    unsigned id;
    uint64_t out_mask;
};

// Requests beyond this many are refused: output masks are 64 bits wide.
inline constexpr int DECODER_MAX_VIEW_REQUESTS = 64;

struct DecoderPriv {
    Decoder dec;

    // Freed when the thread ends.
    NXCodecContext *dec_ctx;
    NXFrame *frame;
    // Sends one frame to several outputs.
    NXFrame *frame_tmp_ref;
    NXPacket *pkt;

    // A nonzero numerator replaces every video frame's aspect ratio.
    NXRational sar_override;
    NXRational framerate_in;
    // DECODER_FLAG_*.
    int flags;
    int apply_cropping;

    int hwaccel_pix_fmt;
    int hwaccel_id;
    int hwaccel_device_type;
    int hwaccel_output_format;

    int64_t last_frame_pts;
    int64_t last_frame_duration_est;
    NXRational last_frame_tb;
    int64_t last_filter_in_rescale_delta;
    int last_frame_sample_rate;

    // Subtitle decoders with DECODER_FLAG_FIX_SUB_DURATION only.
    NXFrame *sub_prev[2];
    NXFrame *sub_heartbeat;

    // Frames the decoder marked as not decoded (their samples stand in for
    // what it names), which count against -max_error_rate, and that name.
    uint64_t frames_not_decoded;
    char not_decoded_what[128];
    // The decoder's note on what it leaves out of its frames was logged.
    bool not_applied_noted;

    Scheduler *sch;
    unsigned sch_idx;

    // Position in decoders[] for loopback decoders, else -1.
    int index;

    void *log_parent;
    char log_name[32];
    char *parent_name;

    // The codec options hold "view_ids": views are not mapped here.
    int multiview_user_config;
    DecoderViewRequest *views_requested;
    int nb_views_requested;
    // Touched only by the get-format and get-buffer hooks.
    DecoderViewMap *view_map;
    int nb_view_map;

    // Loopback decoders open on their first packet with these.
    NXDictionary *standalone_opts;
    const NXCodec *standalone_codec;
};

static_assert(offsetof(DecoderPriv, dec) == 0, "the public head comes first");

inline DecoderPriv *decoder_priv(Decoder *d)
{
    return reinterpret_cast<DecoderPriv *>(d);
}

// Opens a loopback decoder from its first packet, which carries the
// encoder's parameters in its side record.
int decoder_standalone_open(DecoderPriv *dp, const NXPacket *pkt);
