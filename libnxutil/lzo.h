// LZO1X decompression into a bounded output buffer. Decoding never fails
// hard: problems are reported as flags, and the counts tell how much input
// and output space is left.
#pragma once

#define NX_LZO_INPUT_EXHAUSTED  1  // the input ended before the end marker
#define NX_LZO_OUTPUT_EXHAUSTED 2  // the output space was too small
#define NX_LZO_BAD_BACKREF      4  // a match reached before the output start
#define NX_LZO_MALFORMED        8  // the stream is malformed

// Decodes *inlen bytes of in into the *outlen bytes at out. Returns 0 when
// the stream was decoded up to its end marker, else the flags above. On
// return *inlen holds the input bytes not consumed (0 when decoding ran
// past the end) and *outlen the output space not used. Reads and writes
// stay within the two buffers as given.
int nx_lzo1x_decode(void *out, int *outlen, const void *in, int *inlen);
