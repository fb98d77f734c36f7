// Random 32-bit seeds from the system, with a timer-entropy fallback.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills dst with len bytes from /dev/urandom. Returns 0, or NXERROR_UNKNOWN
// when the device cannot be opened or gives fewer bytes.
int kr_read_random(void *dst, size_t len);

// The fallback seed: timer jitter gathered into a process-wide pool that
// keeps accumulating across calls, condensed with SHA-1. Thread-safe.
uint32_t kr_get_timer_seed(void);

// A seed from /dev/urandom, or from kr_get_timer_seed when that fails.
uint32_t nx_get_random_seed(void);
