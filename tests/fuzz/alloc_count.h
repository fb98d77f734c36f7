// Counts the bytes the C allocator holds, for the replay of a fuzz corpus:
// each input can be held to a total of live allocations, as the fuzzing
// engine's memory limit does, so a count bomb fails its replay instead of
// passing slowly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Starts an input: the peak restarts from what is held now, and with a
// non-zero cap (in bytes) allocations beyond it are refused where the
// allocator allows (sanitizer builds only record them).
void alloc_count_begin(size_t cap);
// Ends an input: the most bytes held, or asked for and refused, above the
// start at any time during it.
size_t alloc_count_end();

} // namespace fuzz
