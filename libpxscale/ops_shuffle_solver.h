// Byte-shuffle solver: expresses a whole op list that only moves, repeats,
// byte-swaps or zeroes bytes as one byte permutation table.
#pragma once

#include <cstdint>

#include "libpxscale/ops.h"

// Fills shuffle[0 .. size - 1]: entry k is the input byte that output byte
// k copies, or clear for an output byte no input feeds. Returns the pixels
// one table covers and the bytes it reads and writes; -95 when the list is
// no byte shuffle (nothing written), -22 when it is malformed.
int pxs_ops_solve_shuffle(const PXOpList *ops, uint8_t *shuffle, int size, uint8_t clear,
                          int *read_bytes, int *write_bytes);
