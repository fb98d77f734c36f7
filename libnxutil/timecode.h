// SMPTE timecodes: frame numbers to hh:mm:ss:ff (or hh:mm:ss;ff with
// drop-frame counting at multiples of 30000/1001), the 32-bit binary form of
// SMPTE ST 12-1 and the 25-bit timecode of MPEG GOP headers.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"

#define NX_TIMECODE_STR_SIZE 23

enum NXTimecodeFlag {
    NX_TIMECODE_FLAG_DROPFRAME = 1 << 0,      // drop-frame counting
    NX_TIMECODE_FLAG_24HOURSMAX = 1 << 1,     // hours wrap at 24
    NX_TIMECODE_FLAG_ALLOWNEGATIVE = 1 << 2,  // negative timecodes get a '-'
};

struct NXTimecode {
    int start;        // frame number of the first frame
    uint32_t flags;   // NXTimecodeFlag bits
    NXRational rate;  // frame rate
    unsigned fps;     // rounded frames per second; all ones when unknown
};

// Frame number as counted in drop-frame timecode at fps (a multiple of 30).
int nx_timecode_adjust_ntsc_framenum2(int framenum, int fps);

uint32_t nx_timecode_get_smpte(NXRational rate, int drop, int hh, int mm, int ss, int ff);
uint32_t nx_timecode_get_smpte_from_framenum(const NXTimecode *tc, int framenum);

// The text of a frame number; buf holds NX_TIMECODE_STR_SIZE bytes.
char *nx_timecode_make_string(const NXTimecode *tc, char *buf, int framenum);
char *nx_timecode_make_smpte_tc_string2(char *buf, NXRational rate, uint32_t tcsmpte,
                                        int prevent_df, int skip_field);
char *nx_timecode_make_smpte_tc_string(char *buf, uint32_t tcsmpte, int prevent_df);
char *nx_timecode_make_mpeg_tc_string(char *buf, uint32_t tc25bit);

void nx_timecode_unpack_smpte(int *drop, unsigned *hh, unsigned *mm, unsigned *ss,
                              unsigned *ff, NXRational rate, uint32_t tcsmpte,
                              int prevent_df, int skip_field);

// 0 for a supported rate (24, 25, 30, 48, 50, 60, 100, 120, 150 rounded).
int nx_timecode_check_rate(NXRational rate);

// 0 or -22; the record is filled even on failure, but only a successfully
// initialised timecode may be used.
int nx_timecode_init(NXTimecode *tc, NXRational rate, int flags, int frame_start,
                     void *log_ctx);
int nx_timecode_init_from_components(NXTimecode *tc, NXRational rate, int flags, int hh,
                                     int mm, int ss, int ff, void *log_ctx);
// "hh:mm:ss:ff" or, for drop frame, "hh:mm:ss;ff" (any separator other than
// ':' before the frames selects drop frame).
int nx_timecode_init_from_string(NXTimecode *tc, NXRational rate, const char *str,
                                 void *log_ctx);
