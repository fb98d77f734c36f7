// ATSC A/53 closed-caption user data.
#pragma once

struct NXBufferRef;

// Appends the cc_data triples of an A/53 payload (the bytes after "GA94")
// to *pdata; returns cc_count, 0 without caption data, or an error.
int kr_parse_a53_cc(NXBufferRef **pdata, const void *data, int size);
