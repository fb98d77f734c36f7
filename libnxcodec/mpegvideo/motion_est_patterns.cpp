// Full-pel search patterns of the motion estimator: from the best
// predictor, each walks to a local minimum of score plus vector cost,
// visiting every point at most once per map generation.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "libnxcodec/mpegvideo/motion_est_walk.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/nxassert.h"

using kr_me_walk::Walk;

namespace {

// Refines a whole-pel vector by testing points around it in a pattern that dia_size selects;
// kr_me_diamond_search makes that choice. Each pattern wraps the caller's best in a Walk, which
// moves best when a tested point scores lower, and returns the score that belongs to it. A round
// is therefore laid out from a copy of best taken beforehand, and comparing the two afterwards
// tells whether it moved. Points go through check where the pattern has done its own bounds test,
// and through check_clipped where it has not.
Walk make_walk(KRMPVEncContext *s, int *best, int dmin, int src_index, int ref_index,
               int penalty_factor, int size, int h, int flags)
{
    return Walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags, s->me.cmp);
}

// The coarse-to-fine step: r - 1 when the first size is not a power of
// two, r / 2 when it is.
struct Steps {
    // Decided once from the first size: 8 runs 8, 4, 2, 1, while 6 runs 6, 5, 4, 3, 2, 1 and does
    // not start halving when it reaches 4. Both end at 0, which stops the loops.
    bool halve;
    explicit Steps(int r) : halve(!(r & (r - 1))) {}
    int next(int r) const { return halve ? r / 2 : r - 1; }
};

// Repeats the hexagon of one size until a whole round leaves best in place, then goes to the next
// smaller size. A size of 0 returns the starting score untouched.
int hexagon(Walk &w, int r)
{
    if (!r)
        return w.dmin;
    const Steps steps(r);
    for (; r > 0; r = steps.next(r)) {
        int x, y;
        do {
            x = w.best[0];
            y = w.best[1];
            w.check_clipped(x - r, y);
            w.check_clipped(x + r, y);
            w.check_clipped(x + (r >> 1), y + r);
            w.check_clipped(x + (r >> 1), y - r);
            // At r = 1 the four tests above are already the direct neighbours. (-1) >> 1 is -1,
            // not 0, so the last two would add corner points.
            if (r > 1) {
                w.check_clipped(x + ((-r) >> 1), y + r);
                w.check_clipped(x + ((-r) >> 1), y - r);
            }
        } while (x != w.best[0] || y != w.best[1]);
    }
    return w.dmin;
}

// A local minimum of the SAB diamond.
struct Minimum {
    // The matching score plus the vector cost, the value the list is ordered by.
    int height;
    int x, y;
    // Set once no untested neighbour of the point can enter the list any more.
    int expanded;
};

// Fillers sort behind real entries, and any point of ordinary score displaces them.
constexpr int kFillerHeight = 1 << 30;

// In-place quicksort by height with an explicit stack; the order it leaves
// equal heights in decides which minima are expanded first.
void sort_minima(Minimum *list, int count)
{
    auto height = [list](int i) { return list[i].height; };
    auto swap = [list](int i, int j) { std::swap(list[i], list[j]); };
    struct Range {
        int a, b;
    };
    Range stack[KR_ME_MAP_SIZE];
    int sp = 0;
    stack[sp++] = {0, count - 1};
    while (sp > 0) {
        int a = stack[sp - 1].a, b = stack[sp - 1].b;
        sp--;
        while (a < b) {
            if (b == a + 1) {
                if (height(a) > height(b))
                    swap(a, b);
                break;
            }
            // Sorts the first, middle and last entries among themselves. This finishes ranges of
            // three and leaves the median in the middle as the pivot.
            const int m = a + (b - a) / 2;
            bool maybe_sorted = false;
            if (height(a) > height(b)) {
                if (height(b) > height(m))
                    swap(a, m);
                else
                    swap(a, b);
            } else if (height(a) > height(m)) {
                swap(a, m);
            } else {
                maybe_sorted = true;
            }
            if (height(m) > height(b)) {
                swap(m, b);
                maybe_sorted = false;
            }
            if (b == a + 2)
                break;
            // The pivot waits next to the end while the entries between are split. The last entry
            // is already known to be no smaller.
            swap(m, b - 1);
            const int pivot = height(b - 1);
            int l = a + 1, r = b - 2;
            while (l <= r) {
                // Both scans stop at heights equal to the pivot and swap them, which keeps the two
                // parts balanced when many heights are equal.
                while (l <= r && height(l) < pivot)
                    l++;
                while (l <= r && height(r) > pivot)
                    r--;
                if (l <= r) {
                    swap(l, r);
                    l++;
                    r--;
                }
            }
            // The pivot now stands at its final place l, so only a..r and l + 1..b remain.
            swap(b - 1, l);
            // If the three samples were already in order and the pivot came back to the middle,
            // the range is probably sorted, and one linear check can save splitting it further.
            if (maybe_sorted && (m == l - 1 || m == l)) {
                bool sorted = true;
                for (int i = a; i < b && sorted; i++)
                    sorted = height(i) <= height(i + 1);
                if (sorted)
                    break;
            }
            // Every pushed range holds a pivot-free part of the list, so
            // the stack never holds more ranges than the list has entries.
            nx_assert0(sp < KR_ME_MAP_SIZE);
            // The longer part is pushed and the shorter one handled at once, which keeps the stack
            // shallow.
            if (b - l < l - a) {
                stack[sp++] = {a, r};
                a = l + 1;
            } else {
                stack[sp++] = {l + 1, b};
                b = r;
            }
        }
    }
}

} // namespace

int kr_me_small_diamond_search(KRMPVEncContext *s, int *best, int dmin, int src_index,
                               int ref_index, int penalty_factor, int size, int h, int flags)
{
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    const KRMotionEstContext *c = w.c;
    if (!w.visited(best[0], best[1]))
        w.score(best[0], best[1]);
    // dir is the direction of the last move; its opposite is where the walk
    // came from and is not checked again.
    int dir = -1;
    for (;;) {
        const int x = best[0], y = best[1];
        int next = -1;
        // Directions are 0 left, 1 up, 2 right and 3 down. The centre x, y stays fixed during a
        // round while the score to beat falls, so the last neighbour to succeed is the lowest and
        // overwrites next.
        if (dir != 2 && x > c->xmin && w.check(x - 1, y))
            next = 0;
        if (dir != 3 && y > c->ymin && w.check(x, y - 1))
            next = 1;
        if (dir != 0 && x < c->xmax && w.check(x + 1, y))
            next = 2;
        if (dir != 1 && y < c->ymax && w.check(x, y + 1))
            next = 3;
        if (next < 0)
            return w.dmin;
        dir = next;
    }
}

// Tries the radii 1, 2 and 4 and goes back to 1 after each improvement; 4 + 1 = 5 ends the loop.
int kr_me_dia_pow2_search(KRMPVEncContext *s, int *best, int dmin, int src_index,
                          int ref_index, int penalty_factor, int size, int h, int flags)
{
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    const KRMotionEstContext *c = w.c;
    for (int r = 1; r <= 4;) {
        const int x = best[0], y = best[1];
        // A radius whose diamond does not fit the window completely is skipped rather than
        // clipped, so the checks below need no bounds.
        if (x + r > c->xmax || x - r < c->xmin || y + r > c->ymax || y - r < c->ymin) {
            r = r == 2 ? 4 : r + 1;
            continue;
        }
        // The step of 2 thins out the ring: radius 2 tests only its four corners, and radius 4
        // tests eight points, such as (0,4) and (2,2).
        for (int d = 0; d < r; d += 2) {
            w.check(x + d, y + r - d);
            w.check(x + r - d, y - d);
            w.check(x - d, y - r + d);
            w.check(x - r + d, y + d);
        }
        if (x != best[0] || y != best[1])
            r = 1;
        else
            r = r == 2 ? 4 : r + 1;
    }
    return w.dmin;
}

// Tests complete diamond rings of growing radius up to dia_size. An improvement does not cut a
// ring short, but afterwards the radius starts again at 1 around the new point.
int kr_me_growing_diamond_search(KRMPVEncContext *s, int *best, int dmin, int src_index,
                                 int ref_index, int penalty_factor, int size, int h, int flags)
{
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    const KRMotionEstContext *c = w.c;
    for (int r = 1; r <= c->dia_size;) {
        const int x = best[0], y = best[1];
        // The four loops are the sides of the ring, cut to the window through the range of d. Here
        // the row y + r - d must not pass ymax: with r = 3 and y one row above ymax, d starts at
        // 2. Each side leads away from the centre in two directions only, so two limits are
        // enough.
        for (int d = std::max(0, y + r - c->ymax); d < std::min(r, c->xmax - x + 1); d++)
            w.check(x + d, y + r - d);
        for (int d = std::max(0, x + r - c->xmax); d < std::min(r, y - c->ymin + 1); d++)
            w.check(x + r - d, y - d);
        for (int d = std::max(0, c->ymin - y + r); d < std::min(r, x - c->xmin + 1); d++)
            w.check(x - d, y - r + d);
        for (int d = std::max(0, c->xmin - x + r); d < std::min(r, c->ymax - y + 1); d++)
            w.check(x - r + d, y + d);
        r = (x != best[0] || y != best[1]) ? 1 : r + 1;
    }
    return w.dmin;
}

int kr_me_large_small_diamond_search(KRMPVEncContext *s, int *best, int dmin, int src_index,
                                     int ref_index, int penalty_factor, int size, int h,
                                     int flags)
{
    static constexpr int kLarge[8][2] = {{-2, 0}, {-1, -1}, {0, -2}, {1, -1},
                                         {2, 0},  {1, 1},   {0, 2},  {-1, 1}};
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    // The low byte is the starting size: 264 gives 8, and 512 gives 0, which leaves only the small
    // diamond at the end.
    int r = w.c->dia_size & 255;
    const Steps steps(r);
    for (; r > 0; r = steps.next(r)) {
        int x, y;
        do {
            x = best[0];
            y = best[1];
            for (const auto &o : kLarge)
                w.check_clipped(x + r * o[0], y + r * o[1]);
        } while (x != best[0] || y != best[1]);
    }
    // Even at r = 1 the large diamond holds only points two steps away, so the direct neighbours
    // are first tested here.
    const int x = best[0], y = best[1];
    w.check_clipped(x + 1, y);
    w.check_clipped(x, y + 1);
    w.check_clipped(x - 1, y);
    w.check_clipped(x, y - 1);
    return w.dmin;
}

int kr_me_hex_search(KRMPVEncContext *s, int *best, int dmin, int src_index, int ref_index,
                     int penalty_factor, int size, int h, int flags, int hex_size)
{
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    return hexagon(w, hex_size);
}

int kr_me_multi_hex_search(KRMPVEncContext *s, int *best, int dmin, int src_index,
                           int ref_index, int penalty_factor, int size, int h, int flags)
{
    static constexpr int kRing[16][2] = {{-4, -2}, {-4, -1}, {-4, 0}, {-4, 1}, {-4, 2}, {4, -2},
                                         {4, -1},  {4, 0},   {4, 1},  {4, 2},  {-2, 3}, {0, 4},
                                         {2, 3},   {-2, -3}, {0, -4}, {2, -3}};
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    const KRMotionEstContext *c = w.c;
    // An even span taken from the low byte: 800 gives 32.
    const int span = c->dia_size & 254;
    int x = best[0], y = best[1];
    // A sparse cross at every second point, twice as wide as it is high: span 32 reaches 31
    // columns to each side but only 15 rows up and down. Both arms stay centred on the starting
    // point even if best moves meanwhile.
    for (int x2 = std::max(x - span + 1, c->xmin); x2 <= std::min(x + span - 1, c->xmax); x2 += 2)
        w.check(x2, y);
    for (int y2 = std::max(y - span / 2 + 1, c->ymin); y2 <= std::min(y + span / 2 - 1, c->ymax);
         y2 += 2)
        w.check(x, y2);
    // The square and the rings are centred on the best point of the cross, and this centre again
    // stays fixed until both are done.
    x = best[0];
    y = best[1];
    for (int y2 = std::max(y - 2, c->ymin); y2 <= std::min(y + 2, c->ymax); y2++)
        for (int x2 = std::max(x - 2, c->xmin); x2 <= std::min(x + 2, c->xmax); x2++)
            w.check(x2, y2);
    // The ring is scaled by 1 to span / 4, so with span 32 the farthest points lie 32 columns
    // away.
    for (int j = 1; j <= span / 4; j++)
        for (const auto &o : kRing)
            w.check_clipped(x + j * o[0], y + j * o[1]);
    return hexagon(w, 2);
}

int kr_me_full_search(KRMPVEncContext *s, int *best, int dmin, int src_index, int ref_index,
                      int penalty_factor, int size, int h, int flags)
{
    Walk w = make_walk(s, best, dmin, src_index, ref_index, penalty_factor, size, h, flags);
    const KRMotionEstContext *c = w.c;
    const int win = c->dia_size & 255;
    // The window is centred on the zero vector, not on the predictor. The predictor still competes
    // through dmin and remains the result if no point beats it.
    for (int y = std::max(-win, c->ymin); y <= std::min(win, c->ymax); y++)
        for (int x = std::max(-win, c->xmin); x <= std::min(win, c->xmax); x++)
            w.check(x, y);
    // The neighbours of the result only go into the map, for the sub-pel
    // refinement; the result stays what the window found.
    const int x = best[0], y = best[1], d0 = w.dmin;
    w.check_clipped(x, y);
    w.check_clipped(x + 1, y);
    w.check_clipped(x, y + 1);
    w.check_clipped(x - 1, y);
    w.check_clipped(x, y - 1);
    best[0] = x;
    best[1] = y;
    return d0;
}

// Keeps a sorted list of the lowest points known and expands them from the lowest up, so several
// minima are followed at once. It takes no starting score, because the list is seeded from the
// points already scored in the map.
int kr_me_sab_diamond_search(KRMPVEncContext *s, int *best, int src_index, int ref_index,
                             int penalty_factor, int size, int h, int flags)
{
    Walk w = make_walk(s, best, 0, src_index, ref_index, penalty_factor, size, h, flags);
    KRMotionEstContext *c = w.c;
    // The size of dia_size is the length of the list: -8 keeps the eight lowest points.
    const int n = std::min(std::abs(c->dia_size), KR_ME_MAP_SIZE);
    Minimum list[KR_ME_MAP_SIZE];
    int count = 0;
    for (int i = 0; i < KR_ME_MAP_SIZE && count < KR_ME_MAP_SIZE; i++) {
        // Undo the key's offsets: bits 0-10 x + 1024, 11-21 y + 1024.
        const uint32_t key = c->map[i] + (1024u + (1024u << KR_ME_MAP_MV_BITS));
        // Entries of another generation are left over from earlier searches and do not describe
        // this block.
        if ((key & 0xFFC00000u) != c->map_generation)
            continue;
        const int x = (int)(key & 2047) - 1024;
        const int y = (int)((key >> KR_ME_MAP_MV_BITS) & 2047) - 1024;
        if (x < c->xmin || x > c->xmax || y < c->ymin || y > c->ymax)
            continue;
        // The map holds bare matching scores, so the vector cost is added before points are
        // compared.
        list[count++] = {c->score_map[i] + ((x || y) ? w.cost(x, y) : 0), x, y, 0};
    }
    if (count > 0)
        sort_minima(list, count);
    // If the map gave fewer than n points, fillers complete the list, because the insertion below
    // reads list[n - 1] unconditionally.
    for (int i = count; i < n; i++)
        list[i] = {kFillerHeight, 0, 0, 0};

    static constexpr int kCross[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (int i = 0; i < n; i++) {
        // A copy, because an insertion shifts the list while the neighbours are still being worked
        // out from this entry.
        const Minimum e = list[i];
        // Points on the window's edge stay in the list but are not expanded, as part of their
        // cross would lie outside.
        if (e.expanded || e.x >= c->xmax || e.x <= c->xmin || e.y >= c->ymax ||
            e.y <= c->ymin)
            continue;
        bool inserted = false;
        for (const auto &o : kCross) {
            const int x = e.x + o[0], y = e.y + o[1];
            if (w.visited(x, y))
                continue;
            const int d = w.score(x, y) + w.cost(x, y);
            if (d >= list[n - 1].height)
                continue;
            int j = 0;
            // The loop needs no bound: d is below the last height, so it stops at n - 1 at the
            // latest. Equal heights stay ahead of the new point.
            while (list[j].height <= d)
                j++;
            // Moving the tail down by one drops the highest entry.
            for (int k = n - 1; k > j; k--)
                list[k] = list[k - 1];
            list[j] = {d, x, y, 0};
            inserted = true;
            break;
        }
        // The current entry is not marked as expanded yet, since some of its neighbours may be
        // untested. When it comes up again, the visited test passes over those already done.
        if (inserted)
            i = -1;  // start again from the lowest minimum
        else
            list[i].expanded = 1;
    }

    best[0] = list[0].x;
    best[1] = list[0].y;
    w.dmin = list[0].height;
    const int x = best[0], y = best[1];
    // Unlike after the full search, a neighbour that scores lower is accepted as the result. Next
    // to the window's edge the whole step is left out.
    if (x > c->xmin && x < c->xmax && y > c->ymin && y < c->ymax) {
        w.check(x - 1, y);
        w.check(x + 1, y);
        w.check(x, y - 1);
        w.check(x, y + 1);
    }
    return w.dmin;
}

// The sign and range of dia_size pick the pattern, and above 256 the low byte carries its size:
// 520 is a hexagon search of size 8, and 1040 a full search of 16 pels to each side. Up to 256 the
// growing diamond uses the value itself as its largest radius.
int kr_me_diamond_search(KRMPVEncContext *s, int *best, int dmin, int src_index,
                         int ref_index, int penalty_factor, int size, int h, int flags)
{
    const int dia = s->me.dia_size;
    if (dia == -1)
        return kr_me_dia_pow2_search(s, best, dmin, src_index, ref_index, penalty_factor, size,
                                     h, flags);
    if (dia < -1)
        return kr_me_sab_diamond_search(s, best, src_index, ref_index, penalty_factor, size, h,
                                        flags);
    // Only 0 and 1 get here, as the negative values were handled above.
    if (dia < 2)
        return kr_me_small_diamond_search(s, best, dmin, src_index, ref_index, penalty_factor,
                                          size, h, flags);
    if (dia <= 256)
        return kr_me_growing_diamond_search(s, best, dmin, src_index, ref_index,
                                            penalty_factor, size, h, flags);
    if (dia <= 512)
        return kr_me_large_small_diamond_search(s, best, dmin, src_index, ref_index,
                                                penalty_factor, size, h, flags);
    if (dia <= 768)
        return kr_me_hex_search(s, best, dmin, src_index, ref_index, penalty_factor, size, h,
                                flags, dia & 255);
    if (dia <= 1024)
        return kr_me_multi_hex_search(s, best, dmin, src_index, ref_index, penalty_factor, size,
                                      h, flags);
    return kr_me_full_search(s, best, dmin, src_index, ref_index, penalty_factor, size, h,
                             flags);
}
