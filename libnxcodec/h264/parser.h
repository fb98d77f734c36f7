// The "h264" parser: access units, key frames and stream properties of an
// H.264 stream without decoding it.
#pragma once

#include <cstdint>

#include "libnxcodec/h264/parse.h"
#include "libnxcodec/h264/ps.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxcodec/h264/sei.h"
#include "libnxcodec/parser.h"
#include "libnxutil/rational.h"

struct KRH264ParserContext {
    KRParseContext frame_state;
    KRH264ParamSetStore ps;
    KRH264DSPFuncs dsp; // for its start-code candidate search
    KRH264POCState poc;
    KRH264SEIState sei;
    int is_avc;
    int nal_length_size;
    int empty_nal_warned; // a 0-length unit was reported for this stream
    int got_first;
    int picture_structure;
    uint8_t parse_history[6];
    int parse_history_count;
    int parse_last_mb;
    int64_t reference_dts;
    int last_frame_num;
    int last_picture_structure;
    // The frame rate reduced last, from these terms: slices of one stream
    // give the same terms again and again.
    int64_t framerate_num, framerate_den;
    NXRational framerate;
    // Unescaped NAL units, kept from one packet to the next.
    uint8_t *rbsp_buffer;
    unsigned int rbsp_buffer_size;
};

int kr_h264_parser_init(NXCodecParserContext *s);
int kr_h264_parser_parse(NXCodecParserContext *s, NXCodecContext *avctx,
                         const uint8_t **poutbuf, int *poutbuf_size, const uint8_t *buf,
                         int buf_size);
void kr_h264_parser_close(NXCodecParserContext *s);
int kr_h264_find_frame_end(KRH264ParserContext *p, const uint8_t *buf, int buf_size,
                           void *logctx);
// 1 when the slice header carries memory_management_control_operation 5.
int kr_h264_scan_mmco_reset(KRH264ParserContext *p, int picture_type, KRBitReader *gb,
                            void *logctx);
