// Steps of the mux stage below its thread loop, shared with its tests.
#pragma once

#include "krtools/korvid.h"

// Repairs the packet's timestamps for the container and writes it; end of
// file once the file reached its size limit (the packet is dropped).
int mux_write_packet(OutputFile *of, OutputStream *ost, NXPacket *pkt);
// Writes pkt (null: end of the stream) directly or through the file's sync
// queue; *stream_eof is set when the queue says this stream is done.
int mux_sync_queue_step(OutputFile *of, OutputStream *ost, NXPacket *pkt, bool *stream_eof);
// Filters and writes one packet (null: the stream ended). End of file with
// *stream_eof set finishes the stream; without it, the whole muxer.
int mux_packet_filter(OutputFile *of, OutputStream *ost, NXPacket *pkt, NXPacket *hb_pkt,
                      bool *stream_eof);
