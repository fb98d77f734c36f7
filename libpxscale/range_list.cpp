// The received source-line ranges of the slice interface.
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"

// Inserts one range into an array kept sorted by start, without overlaps and with touching ranges
// merged. It finds the slot, rejects an overlap with either neighbour, makes room, inserts, then
// merges left and right. Every error return comes before the list is changed.
int pxs_range_add(PXRangeList *r, unsigned start, unsigned len)
{
    // A range that wraps past 32 bits cannot be compared with the others.
    if (len > UINT32_MAX - start)
        return NXERROR(EINVAL);
    const unsigned end = start + len;

    unsigned i = 0;
    while (i < r->nb_ranges && r->ranges[i].start <= start)
        i++;
    if (i > 0) {
        const PXRange &prev = r->ranges[i - 1];
        if (start < prev.start + prev.len)
            return NXERROR(EINVAL);
    }
    if (i < r->nb_ranges && r->ranges[i].start < end)
        return NXERROR(EINVAL);

    if (r->nb_ranges + 1 > r->ranges_allocated) {
        const unsigned want = r->ranges_allocated ? r->ranges_allocated * 2 : 8;
        auto *grown = static_cast<PXRange *>(nx_malloc_array(want, sizeof(PXRange)));
        if (!grown)
            return NXERROR(ENOMEM);
        if (r->nb_ranges)
            memcpy(grown, r->ranges, r->nb_ranges * sizeof(PXRange));
        // The old array is freed only once its entries are copied, so a failed allocation above
        // leaves the list usable.
        nx_free(r->ranges);
        r->ranges = grown;
        r->ranges_allocated = want;
    }
    memmove(r->ranges + i + 1, r->ranges + i, (r->nb_ranges - i) * sizeof(PXRange));
    r->ranges[i] = {start, len};
    r->nb_ranges++;

    // Merge with the neighbours it touches.
    if (i > 0 && r->ranges[i - 1].start + r->ranges[i - 1].len == start) {
        r->ranges[i - 1].len += len;
        memmove(r->ranges + i, r->ranges + i + 1, (r->nb_ranges - i - 1) * sizeof(PXRange));
        r->nb_ranges--;
        // Step back to the merged entry so the next check tests the grown range. With {0,8} and
        // {16,8} stored, adding {8,8} gives {0,16} here and {0,24} below.
        i--;
    }
    if (i + 1 < r->nb_ranges && r->ranges[i].start + r->ranges[i].len == r->ranges[i + 1].start) {
        r->ranges[i].len += r->ranges[i + 1].len;
        memmove(r->ranges + i + 1, r->ranges + i + 2, (r->nb_ranges - i - 2) * sizeof(PXRange));
        r->nb_ranges--;
    }
    return 0;
}
