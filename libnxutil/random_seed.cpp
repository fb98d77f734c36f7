#include "libnxutil/random_seed.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "libnxutil/error.h"
#include "libnxutil/file_open.h"
#include "libnxutil/sha.h"

namespace {

uint64_t read_tsc(void)
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

// The pool persists for the process so that every fallback seed adds to
// the entropy of the ones before; the mutex keeps concurrent callers from
// racing on it.
std::mutex pool_mutex;
uint32_t pool[512];
uint64_t pool_index;

// Whether enough entropy has been gathered: 1/32 s of processor time and a
// few samples (many more on the first call, when the pool is still empty).
bool enough(clock_t t, clock_t t_first, uint64_t i, uint64_t i0)
{
    return t - t_first >= 31250 && ((i0 && i - i0 > 4) || i - i0 > 64);
}

}  // namespace

int kr_read_random(void *dst, size_t len)
{
    FILE *fp = kr_fopen_cloexec("/dev/urandom", "r");
    if (!fp)
        return NXERROR_UNKNOWN;
    setvbuf(fp, nullptr, _IONBF, 0);
    const size_t got = fread(dst, 1, len, fp);
    fclose(fp);
    return got == len ? 0 : NXERROR_UNKNOWN;
}

uint32_t kr_get_timer_seed(void)
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    uint64_t &i = pool_index;
    const uint64_t i0 = i;
    uint64_t tsc = read_tsc();
    pool[13] ^= (uint32_t)tsc;
    pool[41] ^= (uint32_t)(tsc >> 32);

    clock_t t_prev = 0, t_first = 0;
    int32_t d_prev = 0;
    unsigned r0 = 0, r1 = 0, r2 = 0;  // lengths of runs of equal readings
    for (;;) {
        const clock_t t = clock();
        const uint32_t d = (uint32_t)(t - t_prev);
        const uint32_t dm = d % 3294638521U;
        bool skip_runs = false;
        if (t > t_prev + 2 * (clock_t)d_prev + 1) {
            // The clock jumped: its step is worth keeping.
            pool[++i & 511] += dm;
            if (enough(t, t_first, i, i0))
                break;
        } else if (t != t_prev && r0 && r1 && r2 && r0 != r1 && r0 != r2) {
            pool[++i & 511] += r0 + r1 + r2;
            if (enough(t, t_first, i, i0))
                break;
            r2 = r1;
            r1 = r0;
            r0 = 0;
            skip_runs = true;
        } else {
            pool[i & 511] = pool[i & 511] * 1664525 + 1013904223 + dm;
        }
        if (!skip_runs) {
            if (t == t_prev) {
                r0++;
            } else {
                if (r0 != r1) {
                    r2 = r1;
                    r1 = r0;
                }
                r0 = 0;
            }
        }
        d_prev = (int32_t)d;
        t_prev = t;
        if (!t_first)
            t_first = t;
    }
    tsc = read_tsc();
    pool[111] += (uint32_t)tsc;

    NXSHA sha;
    uint8_t digest[20];
    nx_sha_init(&sha, 160);
    nx_sha_update(&sha, reinterpret_cast<const uint8_t *>(pool), sizeof(pool));
    nx_sha_final(&sha, digest);
    auto be32 = [&](int k) {
        return (uint32_t)digest[k] << 24 | (uint32_t)digest[k + 1] << 16 |
               (uint32_t)digest[k + 2] << 8 | digest[k + 3];
    };
    return be32(0) + be32(16);
}

uint32_t nx_get_random_seed(void)
{
    uint32_t seed;
    if (kr_read_random(&seed, sizeof(seed)) == 0)
        return seed;
    return kr_get_timer_seed();
}
