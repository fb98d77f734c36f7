// Pairing the frames of several video inputs by time: the synchroniser pulls
// frames from every input, brings their timestamps into one time base and
// calls its owner whenever a new set of current frames is ready. Inputs with
// the highest sync level still running drive the events; the others are
// sampled. Embedded by filters with several inputs and one output.
#pragma once

#include <cstdint>

#include "libnxfilter/filters.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/rational.h"

// What an input shows before its first and after its last frame.
enum KRFrameSyncExtMode {
    KR_FRAMESYNC_EXT_STOP = 0,     // before: no event; after: the output ends
    KR_FRAMESYNC_EXT_NULL = 1,     // the input has no frame
    KR_FRAMESYNC_EXT_INFINITY = 2, // the first/last frame holds for ever
};

enum KRFrameSyncEofAction {
    KR_FRAMESYNC_EOF_REPEAT = 0,
    KR_FRAMESYNC_EOF_ENDALL = 1,
    KR_FRAMESYNC_EOF_PASS = 2,
};

enum KRFrameSyncTsMode { KR_FRAMESYNC_TS_DEFAULT = 0, KR_FRAMESYNC_TS_NEAREST = 1 };

enum KRFrameSyncInState : uint8_t {
    KR_FRAMESYNC_STATE_BOF = 0,
    KR_FRAMESYNC_STATE_RUN = 1,
    KR_FRAMESYNC_STATE_EOF = 2,
};

struct KRFrameSyncIn {
    int before;
    int after;
    NXRational time_base;
    NXFrame *frame;
    NXFrame *frame_next;
    int64_t pts;
    int64_t pts_next;
    uint8_t have_next;
    uint8_t state;
    unsigned sync;
    int ts_mode;
};

struct KRFrameSync {
    const NXClass *nx_class;
    NXFilterContext *parent;
    unsigned nb_in;
    NXRational time_base;
    int64_t pts;
    int (*on_event)(KRFrameSync *fs);
    void *opaque;
    unsigned sync_level;
    uint8_t frame_ready;
    uint8_t eof;
    KRFrameSyncIn *in;
    int opt_repeatlast;
    int opt_shortest;
    int opt_eof_action;
    int opt_ts_sync_mode;
};

extern const NXClass kr_framesync_class;

const char *kr_framesync_item_name(void *ptr);
// Yields the synchroniser's class once, for owners whose only child it is.
const NXClass *kr_framesync_child_class_iterate(void **iter);

void kr_framesync_preinit(KRFrameSync *fs);
int kr_framesync_init(KRFrameSync *fs, NXFilterContext *parent, unsigned nb_in);
int kr_framesync_configure(KRFrameSync *fs);
int kr_framesync_activate(KRFrameSync *fs);
// The current frame of input in; with get set the caller owns it (a new
// reference when another input may still need it), else it is borrowed.
int kr_framesync_get_frame(KRFrameSync *fs, unsigned in, NXFrame **rframe, unsigned get);
void kr_framesync_uninit(KRFrameSync *fs);

// Two inputs: main (drives the events) and second (sampled).
int kr_framesync_init_dualinput(KRFrameSync *fs, NXFilterContext *parent);
int kr_framesync_dualinput_get(KRFrameSync *fs, NXFrame **f0, NXFrame **f1);
int kr_framesync_dualinput_get_writable(KRFrameSync *fs, NXFrame **f0, NXFrame **f1);
