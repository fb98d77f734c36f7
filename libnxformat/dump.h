// The human-readable description of an opened input or an initialised
// output written to the log, and hexadecimal and packet dumps for debugging.
#pragma once

#include <cstdint>
#include <cstdio>

#include "libnxformat/nxformat.h"

void nx_dump_format(NXFormatContext *ic, int index, const char *url, int is_output);

// Rows of 16 bytes: offset, hexadecimal bytes, printable characters. The
// file form logs at level 0 when f is null.
void nx_hex_dump(FILE *f, const uint8_t *buf, int size);
void nx_hex_dump_log(void *avcl, int level, const uint8_t *buf, int size);

// A packet's stream, key flag, times (through the stream's time base) and
// size, then its payload when dump_payload is set.
void nx_pkt_dump2(FILE *f, const NXPacket *pkt, int dump_payload, const NXStream *st);
void nx_pkt_dump_log2(void *avcl, int level, const NXPacket *pkt, int dump_payload,
                      const NXStream *st);
