// The per-stream state an Ogg demuxer shares with its codec modules, and
// the codec record through which it calls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxformat/nxformat.h"

struct KROggStream;

struct KROggCodec {
    const uint8_t *magic;
    uint8_t magicsize;
    int nb_header; // header packets before the first data packet
    // Called for each header packet; 1 when the packet was a header, 0 when
    // it was data, or a negative error.
    int (*header)(NXFormatContext *s, NXStream *st, KROggStream *os);
    // Called for each data packet; sets pduration, returns 1 when the packet
    // is to be skipped, or a negative error.
    int (*packet)(NXFormatContext *s, NXStream *st, KROggStream *os);
    void (*cleanup)(KROggStream *os);
};

#define KR_OGG_FLAG_EOS 4

struct KROggStream {
    uint8_t *buf;         // page data, packets back to back
    unsigned int bufpos;  // bytes of buf holding data
    unsigned int pstart;  // current packet: offset in buf
    unsigned int psize;   // current packet: size
    int pflags;           // NX_PKT_FLAG_* of the current packet
    int pduration;        // duration of the current packet
    int64_t granule;      // granule position of the page
    int64_t lastpts;
    int64_t lastdts;
    int flags;            // KR_OGG_FLAG_*
    int nsegs, segp;      // lacing values of the page and the next one to read
    uint8_t segments[255];
    int end_trimming;     // samples to cut from the end of the stream
    uint8_t *new_metadata; // packed dictionary for the next packet, owned
    size_t new_metadata_size;
    uint8_t *new_extradata; // extradata for the next packet, owned
    int new_extradata_size;
    const KROggCodec *codec;
    void *priv; // the codec module's state, owned by it
};

extern const KROggCodec kr_vorbis_codec;

// Reads a Vorbis identification header into st's codec parameters.
int kr_vorbis_parse_header(NXFormatContext *s, NXStream *st, const uint8_t *p, int size);
// Replaces st's metadata with the current comment packet's and packs it into
// os->new_metadata. 0 for packets too short to hold comments.
int kr_vorbis_update_metadata(NXFormatContext *s, NXStream *st, KROggStream *os);
int kr_vorbis_header(NXFormatContext *s, NXStream *st, KROggStream *os);
int kr_vorbis_packet(NXFormatContext *s, NXStream *st, KROggStream *os);
void kr_vorbis_cleanup(KROggStream *os);
