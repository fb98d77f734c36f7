// The length of an Opus packet told by its table-of-contents byte
// (RFC 6716, section 3.1), for containers that give no durations.
#pragma once

#include <cstdint>

// Samples at 48 kHz in one Opus packet of `size` bytes: the frame size of
// the TOC's configuration times the frame count of its code. 0 for an
// empty or malformed packet, or one over the 120 ms that a packet may hold.
int kr_opus_packet_samples(const uint8_t *buf, int size);
