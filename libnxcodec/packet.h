// Packets: one unit of compressed data with timestamps, flags and typed
// side data; standalone side-data arrays; packet lists and packet FIFOs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/defs.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/rational.h"

struct NXContainerFifo;

enum NXPacketSideDataType : int {
    NX_PKT_DATA_PALETTE,
    NX_PKT_DATA_NEW_EXTRADATA,
    NX_PKT_DATA_PARAM_CHANGE,
    NX_PKT_DATA_H263_MB_INFO,
    NX_PKT_DATA_REPLAYGAIN,
    NX_PKT_DATA_DISPLAYMATRIX,
    NX_PKT_DATA_STEREO3D,
    NX_PKT_DATA_AUDIO_SERVICE_TYPE,
    NX_PKT_DATA_QUALITY_STATS,
    NX_PKT_DATA_FALLBACK_TRACK,
    NX_PKT_DATA_CPB_PROPERTIES,
    NX_PKT_DATA_SKIP_SAMPLES,
    NX_PKT_DATA_JP_DUALMONO,
    NX_PKT_DATA_STRINGS_METADATA,
    NX_PKT_DATA_SUBTITLE_POSITION,
    NX_PKT_DATA_MATROSKA_BLOCKADDITIONAL,
    NX_PKT_DATA_WEBVTT_IDENTIFIER,
    NX_PKT_DATA_WEBVTT_SETTINGS,
    NX_PKT_DATA_METADATA_UPDATE,
    NX_PKT_DATA_MPEGTS_STREAM_ID,
    NX_PKT_DATA_MASTERING_DISPLAY_METADATA,
    NX_PKT_DATA_SPHERICAL,
    NX_PKT_DATA_CONTENT_LIGHT_LEVEL,
    NX_PKT_DATA_A53_CC,
    NX_PKT_DATA_ENCRYPTION_INIT_INFO,
    NX_PKT_DATA_ENCRYPTION_INFO,
    NX_PKT_DATA_AFD,
    NX_PKT_DATA_PRFT,
    NX_PKT_DATA_ICC_PROFILE,
    NX_PKT_DATA_DOVI_CONF,
    NX_PKT_DATA_S12M_TIMECODE,
    NX_PKT_DATA_DYNAMIC_HDR10_PLUS,
    NX_PKT_DATA_IAMF_MIX_GAIN_PARAM,
    NX_PKT_DATA_IAMF_DEMIXING_INFO_PARAM,
    NX_PKT_DATA_IAMF_RECON_GAIN_INFO_PARAM,
    NX_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT,
    NX_PKT_DATA_FRAME_CROPPING,
    NX_PKT_DATA_LCEVC,
    NX_PKT_DATA_3D_REFERENCE_DISPLAYS,
    NX_PKT_DATA_RTCP_SR,
    NX_PKT_DATA_EXIF,
    NX_PKT_DATA_NB,
};

// Payload sizes above this cannot carry their padding in an int.
#define NX_PACKET_MAX_PAYLOAD (INT32_MAX - NX_INPUT_BUFFER_PADDING_SIZE - 1)

struct NXPacketSideData {
    uint8_t *data; // owned, followed by NX_INPUT_BUFFER_PADDING_SIZE zero bytes
    size_t size;
    NXPacketSideDataType type;
};

#define NX_PKT_FLAG_KEY     (1 << 0)
#define NX_PKT_FLAG_CORRUPT (1 << 1)
#define NX_PKT_FLAG_DISCARD (1 << 2)
#define NX_PKT_FLAG_DISPOSABLE (1 << 4) // no other frame depends on this one

struct NXPacket {
    NXBufferRef *buf; // holds the payload; null when the caller owns data
    int64_t pts;
    int64_t dts;
    uint8_t *data;
    int size;
    int stream_index;
    int flags;
    NXPacketSideData *side_data;
    int side_data_elems;
    int64_t duration;
    int64_t pos;
    void *opaque;
    NXBufferRef *opaque_ref;
    NXRational time_base;
};

// The "Producer Reference Time" side-data record.
struct NXProducerReferenceTime {
    int64_t wallclock;
    int flags;
};

NXPacket *nx_packet_create(void);
void nx_packet_destroy(NXPacket **pkt);
void nx_packet_init_defaults(NXPacket *pkt);
int nx_packet_clear(NXPacket *pkt);
int nx_packet_new_payload(NXPacket *pkt, int size);
void nx_packet_shrink(NXPacket *pkt, int size);
int nx_packet_grow(NXPacket *pkt, int grow_by);
int nx_packet_from_data(NXPacket *pkt, uint8_t *data, int size);
int nx_packet_ref(NXPacket *dst, const NXPacket *src);
NXPacket *nx_packet_clone(const NXPacket *src);
void nx_packet_move(NXPacket *dst, NXPacket *src);
int nx_packet_copy_props(NXPacket *dst, const NXPacket *src);
int nx_packet_make_refcounted(NXPacket *pkt);
int nx_packet_make_writable(NXPacket *pkt);
void nx_packet_rescale_ts(NXPacket *pkt, NXRational tb_src, NXRational tb_dst);

uint8_t *nx_packet_side_data_new(NXPacket *pkt, NXPacketSideDataType type, size_t size);
int nx_packet_side_data_attach(NXPacket *pkt, NXPacketSideDataType type, uint8_t *data,
                               size_t size);
uint8_t *nx_packet_side_data_get(const NXPacket *pkt, NXPacketSideDataType type,
                                 size_t *size);
int nx_packet_side_data_shrink(NXPacket *pkt, NXPacketSideDataType type, size_t size);
void nx_packet_free_side_data(NXPacket *pkt);
const char *nx_packet_side_data_name(NXPacketSideDataType type);
uint8_t *nx_packet_pack_dictionary(const NXDictionary *dict, size_t *size);
int nx_packet_unpack_dictionary(const uint8_t *data, size_t size, NXDictionary **dict);
int kr_side_data_set_prft(NXPacket *pkt, int64_t timestamp);

// Standalone side-data arrays (stream-level side data).
const NXPacketSideData *nx_side_data_array_get(const NXPacketSideData *sd, int nb_sd,
                                               NXPacketSideDataType type);
NXPacketSideData *nx_side_data_array_add(NXPacketSideData **psd, int *pnb_sd,
                                         NXPacketSideDataType type, void *data, size_t size);
NXPacketSideData *nx_side_data_array_new(NXPacketSideData **psd, int *pnb_sd,
                                         NXPacketSideDataType type, size_t size);
void nx_side_data_array_remove(NXPacketSideData *sd, int *pnb_sd, NXPacketSideDataType type);
void nx_side_data_array_free(NXPacketSideData **psd, int *pnb_sd);
// Replaces *dst (freed first) by deep copies of the entries; on failure
// *dst keeps the entries copied so far with a matching count.
int kr_side_data_array_copy(NXPacketSideData **dst, int *nb_dst, const NXPacketSideData *src,
                            int nb_src);

struct KRPacketListEntry {
    KRPacketListEntry *next;
    NXPacket pkt;
};

struct KRPacketList {
    KRPacketListEntry *head;
    KRPacketListEntry *tail;
    // The node last taken out, kept for the next put: a list that packets
    // stream through allocates nothing per packet. Freed with the list.
    KRPacketListEntry *spare;
};

// The memory a held packet costs: its list entry, its payload and the rest
// of its buffer, which a pool may have made far larger than the payload,
// up to a pool's smallest class (a larger buffer is shared). Every queue
// that is bounded by bytes counts a packet so: many small packets cost what
// they hold, not their payload.
int64_t kr_packet_held_bytes(const NXPacket *pkt);

// Insert at the head of a non-empty list instead of the tail.
#define KR_PACKET_LIST_FLAG_PREPEND (1 << 0)

int kr_packet_list_put(KRPacketList *list, NXPacket *pkt,
                       int (*copy)(NXPacket *dst, const NXPacket *src), int flags);
int kr_packet_list_get(KRPacketList *list, NXPacket *pkt);
void kr_packet_list_free(KRPacketList *list);
// A node for list (its spare, or a new one) with next cleared and the
// packet left as it was; null when out of memory. It goes back through
// kr_packet_list_get or kr_packet_list_free like any other node.
KRPacketListEntry *kr_packet_list_new_entry(KRPacketList *list);

NXContainerFifo *nx_packet_fifo_alloc(unsigned flags);
