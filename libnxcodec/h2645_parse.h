// Splitting H.264/HEVC packets into NAL units and removing emulation
// prevention bytes, shared by the H.264 and HEVC decoders and parsers.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"

struct NXBufferRef;

// One NAL unit of a split packet.
struct KRH2645NAL {
    const uint8_t *data; // unescaped, header included; 64 zero bytes follow
    int size;
    int size_bits;       // up to the stop bit; negative when unusable
    int raw_size;        // input bytes consumed, escapes included
    const uint8_t *raw_data;
    KRBitReader gb;      // after the header once it is parsed
    int type;
    int ref_idc;         // H.264
    int temporal_id;     // HEVC, VVC
    int nuh_layer_id;    // HEVC, VVC
    int skipped_count;   // emulation prevention bytes removed
    int skipped_capacity;
    int *skipped_pos;    // index in data of the zero before each removed byte
};

struct KRH2645Packet {
    KRH2645NAL *nals;
    uint8_t *rbsp_buffer;
    NXBufferRef *rbsp_ref; // owns rbsp_buffer with KR_H2645_FLAG_REF_COMPATIBLE
    int rbsp_capacity;
    int rbsp_used;
    int nal_count;
    int nals_allocated;
    unsigned nals_bytes;
    int empty_nal_warned; // a 0-length unit was reported for this stream
};

#define KR_H2645_FLAG_IS_NALFF         1 // length-prefixed input
#define KR_H2645_FLAG_SMALL_PADDING    2 // units may point into the input
#define KR_H2645_FLAG_REF_COMPATIBLE   4 // keep the RBSP store in a buffer reference

// Room for the largest coded macroblock pair after the last unit.
#define KR_H2645_RBSP_RESERVE 262144

int kr_h2645_packet_split(KRH2645Packet *pkt, const uint8_t *buf, int length, void *logctx,
                          int nal_length_size, int codec_id, int flags);
// Unescapes one unit into the packet's RBSP store; returns the input bytes
// consumed or NXERROR(ENOMEM).
int kr_h2645_extract_rbsp(const uint8_t *src, int length, KRH2645Packet *pkt, KRH2645NAL *nal,
                          int small_padding);
void kr_h2645_packet_uninit(KRH2645Packet *pkt);
// Name of an H.264 nal_unit_type.
const char *kr_h264_nal_unit_name(int type);
