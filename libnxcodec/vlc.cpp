// Building lookup tables for variable-length codes.
#include "libnxcodec/vlc.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/scoped.h"

namespace {

// Codes per build that fit the on-stack working buffer.
constexpr int kLocalCodes = 1500;

// Reverses the bit order by swapping neighbouring bits, then pairs, then nibbles, and last whole
// bytes, so 1 becomes 0x80000000. The LSB-first paths use it to move between left-aligned codes
// and table indices.
uint32_t bitswap32(uint32_t x)
{
    x = (x & 0x55555555u) << 1 | ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) << 2 | ((x >> 2) & 0x33333333u);
    x = (x & 0x0F0F0F0Fu) << 4 | ((x >> 4) & 0x0F0F0F0Fu);
    return __builtin_bswap32(x);
}

// One element of a strided input array, as an unsigned value.
uint32_t get_data(const void *table, int i, int wrap, int size)
{
    // The stride counts bytes, not elements, and the cast makes the product pointer-sized so that
    // a large i * wrap does not overflow int.
    const uint8_t *p = static_cast<const uint8_t *>(table) + (ptrdiff_t)i * wrap;
    if (size == 2) {
        // Copied with memcpy because a strided element inside a packed struct may not be aligned
        // for its type.
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    if (size == 4) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    return *p;
}

// A symbol: unsigned byte for size 1, signed 16-bit otherwise.
int get_symbol(const void *symbols, int i, int wrap, int symbols_size)
{
    const uint8_t *p = static_cast<const uint8_t *>(symbols) + (ptrdiff_t)i * wrap;
    if (symbols_size == 1)
        return *p;
    int16_t v;
    memcpy(&v, p, 2);
    return v;
}

using CodeBuffer = NxMemPtr<KRVLCCode>;

// The records of one build: on the stack unless there are too many.
struct WorkBuffer {
    KRVLCCode local[kLocalCodes];
    CodeBuffer owned;
    // Points into the object itself until init picks the heap, so a copied WorkBuffer would still
    // refer to the array of its source.
    KRVLCCode *buf = local;

    // Resets the table and picks the buffer, as every build starts.
    int init(KRVLC *vlc, int nb_bits, int nb_codes, int flags)
    {
        // alloc_table grows the table in steps of this many bits, so it has to be set before the
        // first build_table call.
        vlc->lookup_bits = nb_bits;
        vlc->used = 0;
        // A static build keeps the caller's storage and capacity. Any other build drops the old
        // pointer without freeing it, so an earlier table must be released before the KRVLC is
        // reused.
        if (!(flags & KR_VLC_STATIC)) {
            vlc->entries = nullptr;
            vlc->capacity = 0;
        }
        if (flags & KR_VLC_STATIC)
            nx_assert0(nb_codes <= 1500);
        // nb_codes counts the inputs, including those of length zero, so it is an upper bound for
        // the records written later.
        if (nb_codes > kLocalCodes) {
            owned.reset(static_cast<KRVLCCode *>(
                nx_malloc_array(nb_codes, sizeof(KRVLCCode))));
            if (!owned)
                return NXERROR(ENOMEM);
            buf = owned.get();
        }
        return 0;
    }
};

// Reserves `size` zeroed entries at the end of the table.
int alloc_table(KRVLC *vlc, int size, int use_static)
{
    int index = vlc->used;
    vlc->used += size;
    if (vlc->used > vlc->capacity) {
        // Static storage that is too small is a programming error.
        nx_assert0(!use_static);
        int old = vlc->capacity;
        // With lookup_bits 9, a first level of 512 entries gives capacity 512; a sub-table of 8
        // then needs 520 and raises it to 1024. The reallocation may move the entries, which is
        // why tables are handed around as indices and not as pointers.
        while (vlc->capacity < vlc->used)
            vlc->capacity += 1 << vlc->lookup_bits;
        if (nx_reallocp_array(&vlc->entries, vlc->capacity, sizeof(KRVLCElem)) < 0) {
            vlc->used = vlc->capacity = 0;
            return NXERROR(ENOMEM);
        }
        // Only the new part is cleared, because the rest was cleared when it was added. Zeroed
        // entries matter: build_table takes a nonzero length or symbol as a sign that the slot is
        // occupied.
        memset(vlc->entries + old, 0, (size_t)(vlc->capacity - old) * sizeof(KRVLCElem));
    } else if (use_static) {
        // Static storage may arrive with any contents, so each table is cleared as it is reserved.
        memset(vlc->entries + index, 0, (size_t)size * sizeof(KRVLCElem));
    }
    return index;
}

// Builds one level from codes sorted so that codes sharing a prefix at this
// level lie together. Returns the level's start index or an error.
int build_table(KRVLC *vlc, int table_nb_bits, int nb_codes, KRVLCCode *codes,
                int flags)
{
    if (table_nb_bits > 30)
        return NXERROR(EINVAL);
    const int table_size = 1 << table_nb_bits;
    const int table_index = alloc_table(vlc, table_size, flags & KR_VLC_STATIC);
    if (table_index < 0)
        return table_index;
    const bool lsb = flags & KR_VLC_TABLE_LSB_FIRST;

    for (int i = 0; i < nb_codes; i++) {
        int n = codes[i].bits;
        // Codes are left-aligned: the first bit of the code is bit 31, whatever its length.
        uint32_t code = codes[i].code;
        int symbol = codes[i].symbol;
        if (n <= table_nb_bits) {
            // A code shorter than the index fills every entry it prefixes. With 3 index bits, the
            // code 10 is 0x80000000, so j is 4 and nb is 2, which fills entries 4 and 5.
            uint32_t j = code >> (32 - table_nb_bits);
            int nb = 1 << (table_nb_bits - n);
            int inc = 1;
            if (lsb) {
                // In LSB-first tables the first code bit is bit 0 of the index, so the free bits
                // sit above the code. The code 10 with 3 index bits gives j = 1 and a step of 4,
                // filling entries 1 and 5.
                j = bitswap32(code);
                inc = 1 << n;
            }
            KRVLCElem *table = &vlc->entries[table_index];
            for (int k = 0; k < nb; k++, j += inc) {
                int old_len = table[j].length;
                int old_sym = table[j].symbol;
                // An exact repeat of the same length and symbol passes; anything else on an
                // occupied slot is a clash. Since vlc_init puts long codes first, a short code
                // that prefixes a long one meets the negative length of a sub-table here.
                if ((old_len || old_sym) && (old_len != n || old_sym != symbol)) {
                    nx_log(nullptr, NX_LOG_ERROR, "incorrect codes\n");
                    return NXERROR_INVALIDDATA;
                }
                table[j].length = (int16_t)n;
                table[j].symbol = (int16_t)symbol;
            }
        } else {
            // A sub-table for every code that shares this prefix.
            const uint32_t prefix = code >> (32 - table_nb_bits);
            int subtable_bits = n - table_nb_bits;
            // The prefix is stripped in place, so after the build only codes that ended in the
            // first level still hold their original length and code.
            // kr_vlc_init_multi_from_lengths relies on those being intact.
            codes[i].bits = (uint8_t)subtable_bits;
            codes[i].code = code << table_nb_bits;
            int k = i + 1;
            // Takes in the following records with the same prefix and finds the longest remainder.
            // If equal prefixes were not adjacent, a second sub-table would replace the link to
            // the first.
            for (; k < nb_codes; k++) {
                int rest = codes[k].bits - table_nb_bits;
                if (rest <= 0 || codes[k].code >> (32 - table_nb_bits) != prefix)
                    break;
                codes[k].bits = (uint8_t)rest;
                codes[k].code <<= table_nb_bits;
                subtable_bits = NXMAX(subtable_bits, rest);
            }
            // A sub-table is never wider than its parent. With 9 bits, a 20-bit code leaves 11, so
            // the sub-table takes 9 and a third level resolves the last 2.
            subtable_bits = NXMIN(subtable_bits, table_nb_bits);
            uint32_t j = lsb ? bitswap32(prefix) >> (32 - table_nb_bits) : prefix;
            // A negative length marks a link: its magnitude is the number of index bits of the
            // sub-table, and the symbol holds the sub-table's start index.
            vlc->entries[table_index + j].length = (int16_t)-subtable_bits;
            // The recursion can reallocate vlc->entries, so the entry is looked up again
            // afterwards instead of through a saved pointer.
            int index = build_table(vlc, subtable_bits, k - i, codes + i, flags);
            if (index < 0)
                return index;
            // The link is stored in a 16-bit symbol, so a sub-table starting beyond index 32767
            // cannot be represented.
            if (index != (int16_t)index) {
                nxpriv_request_sample(nullptr, "strange codes");
                return NXERROR_PATCHWELCOME;
            }
            vlc->entries[table_index + j].symbol = (int16_t)index;
            i = k - 1;
        }
    }

    // Unused patterns get symbol -1 to tell them from a real symbol 0. This has to wait until all
    // codes are placed, because the clash check reads a nonzero symbol as occupied.
    KRVLCElem *table = &vlc->entries[table_index];
    for (int i = 0; i < table_size; i++)
        if (table[i].length == 0)
            table[i].symbol = -1;
    return table_index;
}

// Builds the table from the records and settles the outcome.
int build_and_finish(KRVLC *vlc, int nb_bits, int nb_codes, KRVLCCode *codes,
                     int flags)
{
    int ret = build_table(vlc, nb_bits, nb_codes, codes, flags);
    if (flags & KR_VLC_STATIC) {
        // Storage for a single table is expected to fit exactly, and a mismatch is only logged.
        // KR_VLC_STATIC_SPARE silences this for storage shared by several tables.
        if (vlc->used != vlc->capacity && !(flags & KR_VLC_STATIC_SPARE))
            nx_log(nullptr, NX_LOG_ERROR, "needed %d had %d\n", vlc->used, vlc->capacity);
        nx_assert0(ret >= 0);
        return 0;
    }
    if (ret < 0) {
        nx_freep(&vlc->entries);
        vlc->used = vlc->capacity = 0;
        return ret;
    }
    return 0;
}

// Assigns canonical codes in input order. Returns the number of records or
// an error.
int collect_lengths(KRVLCCode *buf, int nb_bits, int nb_codes, const int8_t *lens,
                    int lens_wrap, const void *symbols, int symbols_wrap,
                    int symbols_size, int offset, void *logctx)
{
    // Three lookups of nb_bits each are the most a code may take, and 32 bits is the width of a
    // record's code.
    const int len_max = NXMIN(32, 3 * nb_bits);
    // Kept in 64 bits because a complete set of codes ends at exactly 1 << 32. Lengths 1, 2, 2
    // give the codes 0, 0x80000000 and 0xC0000000 and reach that sum.
    uint64_t code = 0;
    int j = 0;
    for (int i = 0; i < nb_codes; i++, lens += lens_wrap) {
        int len = *lens;
        if (len > 0) {
            // Symbols are indexed by input position, not by record, so skipped lengths still use
            // up a place in the symbols array.
            int sym = symbols ? get_symbol(symbols, i, symbols_wrap, symbols_size) : i;
            buf[j].bits = (uint8_t)len;
            buf[j].symbol = (int16_t)(sym + offset);
            buf[j].code = (uint32_t)code;
            j++;
        } else if (len < 0) {
            // A negative length reserves its share of the code space without a record, leaving a
            // hole; a zero length takes no space at all.
            len = -len;
        } else {
            continue;
        }
        // A code must start at a multiple of its own span. Length 2 followed by 1 fails, because
        // 0x40000000 is not a multiple of 0x80000000. The length is tested first so that the shift
        // count cannot go negative.
        if (len > len_max || (code & ((UINT64_C(1) << (32 - len)) - 1))) {
            nx_log(logctx, NX_LOG_ERROR, "Invalid VLC (length %u)\n", (unsigned)len);
            return NXERROR_INVALIDDATA;
        }
        code += UINT64_C(1) << (32 - len);
        if (code > UINT64_C(1) << 32) {
            nx_log(logctx, NX_LOG_ERROR, "Overdetermined VLC tree\n");
            return NXERROR_INVALIDDATA;
        }
    }
    return j;
}

// Validates one explicit code and turns it into a record.
int make_record(KRVLCCode *rec, int i, int nb_bits, const void *bits, int bits_wrap,
                int bits_size, const void *codes, int codes_wrap, int codes_size,
                const void *symbols, int symbols_wrap, int symbols_size, int flags)
{
    const unsigned len = get_data(bits, i, bits_wrap, bits_size);
    // Bounding the length first also keeps the 64-bit shift below within range.
    if ((int)len > 3 * nb_bits || len > 32) {
        nx_log(nullptr, NX_LOG_ERROR, "Too long VLC (%u) in vlc_init\n", len);
        return NXERROR(EINVAL);
    }
    uint32_t code = get_data(codes, i, codes_wrap, codes_size);
    if ((uint64_t)code >= UINT64_C(1) << len) {
        nx_log(nullptr, NX_LOG_ERROR, "Invalid code %x for %d in vlc_init\n", code, i);
        return NXERROR(EINVAL);
    }
    // Both branches end left-aligned. For length 3, the LSB-first value 011 is reversed to
    // 0xC0000000, and the MSB-first value 110 reaches the same by shifting 29 places. Length 0 is
    // handled apart because a shift by 32 is undefined.
    if (flags & KR_VLC_CODES_LSB_FIRST)
        code = bitswap32(code);
    else
        code = len ? code << (32 - len) : 0;
    rec->bits = (uint8_t)len;
    rec->code = code;
    rec->symbol = (int16_t)(symbols ? get_symbol(symbols, i, symbols_wrap, symbols_size)
                                    : i);
    return 0;
}

} // namespace

// Builds a table from explicit codes, which may come in any order. Inputs of length zero are
// skipped, and a bad code returns before any table is allocated.
int vlc_init(KRVLC *vlc, int nb_bits, int nb_codes,
             const void *bits, int bits_wrap, int bits_size,
             const void *codes, int codes_wrap, int codes_size,
             const void *symbols, int symbols_wrap, int symbols_size, int flags)
{
    // Negative sizes fail too: the comparison is unsigned on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    nx_assert0(symbols_size <= 2U);
#pragma GCC diagnostic pop
    WorkBuffer work;
    int ret = work.init(vlc, nb_bits, nb_codes, flags);
    if (ret < 0)
        return ret;
    KRVLCCode *buf = work.buf;

    // Long codes first, sorted so that shared prefixes lie together; the
    // codes that end in the first level follow in input order.
    int j = 0;
    for (int pass = 0; pass < 2; pass++) {
        const int first = j;
        for (int i = 0; i < nb_codes; i++) {
            unsigned len = get_data(bits, i, bits_wrap, bits_size);
            bool is_long = (int)len > nb_bits;
            if (!len || is_long != (pass == 0))
                continue;
            ret = make_record(&buf[j], i, nb_bits, bits, bits_wrap, bits_size, codes,
                              codes_wrap, codes_size, symbols, symbols_wrap,
                              symbols_size, flags);
            if (ret < 0)
                return ret;
            j++;
        }
        if (pass == 0)
            std::sort(buf + first, buf + j, [](const KRVLCCode &a, const KRVLCCode &b) {
                // Only 32-bit codes can differ in bit 0 alone. Such a pair compares equal, yet
                // shares its first 31 bits and so stays together.
                return (a.code >> 1) < (b.code >> 1);
            });
    }
    return build_and_finish(vlc, nb_bits, j, buf, flags);
}

// Needs no sort, unlike vlc_init: the codes are assigned in ascending order, so equal prefixes are
// adjacent already. The caller must therefore list the lengths in code order.
int kr_vlc_init_from_lengths(KRVLC *vlc, int nb_bits, int nb_codes,
                             const int8_t *lens, int lens_wrap,
                             const void *symbols, int symbols_wrap, int symbols_size,
                             int offset, int flags, void *logctx)
{
    WorkBuffer work;
    int ret = work.init(vlc, nb_bits, nb_codes, flags);
    if (ret < 0)
        return ret;
    KRVLCCode *buf = work.buf;
    int n = collect_lengths(buf, nb_bits, nb_codes, lens, lens_wrap, symbols,
                            symbols_wrap, symbols_size, offset, logctx);
    if (n < 0)
        return n;
    return build_and_finish(vlc, nb_bits, n, buf, flags);
}

namespace {

// Shared state of the add_level recursion. Both buf and table are borrowed, and levelcnt[k] counts
// the writes of runs of k + 2 codes.
struct MultiBuild {
    KRVLCMultiElem *table;
    const KRVLCCode *buf;
    int numbits;
    bool is16bit;
    int max;   // the cut-off
    int minlen;
    int levelcnt[5];
};

// Stores one symbol of a run. The same six bytes hold either six 8-bit symbols or three 16-bit
// ones.
void put_value(KRVLCMultiElem *info, bool is16bit, int level, int sym)
{
    // The callers keep level below 3 or 6; the bounds are restated so
    // that the compiler can see them too.
    if (is16bit) {
        int16_t v = (int16_t)sym;
        if (level < 3)
            memcpy(info->values + 2 * level, &v, 2);
    } else if (level < 6) {
        info->values[level] = (uint8_t)sym;
    }
}

// Enumerates runs of short codes, writing every run of two or more codes
// into all entries it prefixes.
void add_level(MultiBuild *mb, int num, uint32_t curcode, int curlen, int curlimit,
               int curlevel, KRVLCMultiElem info)
{
    const int max_symbols = mb->is16bit ? 3 : 6;
    for (int i = num - 1; i >= mb->max; i--) {
        // Record i - 1 can lie below the cut-off (even before the first
        // short record), but the longest short record is always met first,
        // and its length never fits the budget, which ends the walk.
        for (int t = i; t >= i - 1; t--) {
            int l = mb->buf[t].bits;
            // The walk goes from the shortest code to longer ones, so once a code does not fit,
            // none of the later ones would.
            if (l >= curlimit)
                return;
            // Appends the code behind the bits already used. After 10, the code 11 adds 0xC0000000
            // >> 2, giving 0xB0000000; with 8 index bits that run of 4 bits fills entries 0xB0 to
            // 0xBF.
            uint32_t code = curcode + (mb->buf[t].code >> curlen);
            int newlimit = curlimit - l;
            l += curlen;
            put_value(&info, mb->is16bit, curlevel, mb->buf[t].symbol);
            // Single codes are not written here, since the caller has already filled their
            // entries.
            if (curlevel) {
                uint32_t val = code >> (32 - mb->numbits);
                uint32_t end = val + (1u << (mb->numbits - l));
                info.length = (int8_t)l;
                info.count = (uint8_t)(curlevel + 1);
                for (; val < end; val++)
                    mb->table[val] = info;
                mb->levelcnt[curlevel - 1]++;
            }
            // Recursing after the write lets a longer run replace the shorter one in the entries
            // it covers. info is passed by value, so deeper levels cannot disturb the symbols
            // collected here.
            if (curlevel + 1 < max_symbols && newlimit >= mb->minlen)
                add_level(mb, num, code, l, newlimit, curlevel + 1, info);
        }
    }
}

} // namespace

int kr_vlc_init_multi_from_lengths(KRVLC *vlc, KRVLCMulti *multi, int nb_bits,
                                   int nb_elems, int nb_codes,
                                   const int8_t *lens, int lens_wrap,
                                   const void *symbols, int symbols_wrap,
                                   int symbols_size, int offset, int flags,
                                   void *logctx)
{
    WorkBuffer work;
    int ret = work.init(vlc, nb_bits, nb_codes, flags);
    if (ret < 0)
        return ret;
    KRVLCCode *buf = work.buf;
    // Has as many entries as the first level of the ordinary table, so one index serves both.
    multi->entries = static_cast<KRVLCMultiElem *>(
        nx_mallocz(sizeof(KRVLCMultiElem) << nb_bits));
    if (!multi->entries)
        return NXERROR_INVALIDDATA;

    int n = collect_lengths(buf, nb_bits, nb_codes, lens, lens_wrap, symbols,
                            symbols_wrap, symbols_size, offset, logctx);
    if (n < 0 || build_and_finish(vlc, nb_bits, n, buf, flags) < 0) {
        // The ordinary table needs no release here: collect_lengths fails before it exists, and
        // build_and_finish frees its own on error.
        kr_vlc_free_multi(multi);
        return NXERROR_INVALIDDATA;
    }

    const int numbits = nb_bits;
    const KRVLCElem *table = vlc->entries;
    int count = 0;
    // Counts the codes that end in the first level by jumping over the block each one fills:
    // length 3 of 8 bits skips 32 entries. This needs the entries of a code to be contiguous, as
    // they are without LSB-first indexing. Links and unused entries are passed one at a time.
    for (int i = 0; i < 1 << numbits;) {
        if (table[i].length > 0) {
            count++;
            i += 1 << (numbits - table[i].length);
        } else {
            i++;
        }
    }

    MultiBuild mb = {};
    mb.table = multi->entries;
    mb.buf = buf;
    mb.numbits = numbits;
    mb.is16bit = nb_elems > 256;
    // With lengths in non-increasing order, the codes of the first level are the last count
    // records. If there are none, first equals n and no runs are built.
    const int first = n - count;
    int minbits = 32, maxbits = 0;
    for (int i = first; i < n; i++) {
        minbits = NXMIN(minbits, (int)buf[i].bits);
        maxbits = NXMAX(maxbits, (int)buf[i].bits);
    }
    nx_assert0(maxbits <= numbits);

    // Lengths come in non-increasing order, so the codes short enough to
    // pair with the shortest one are at the end.
    int max = n;
    // With 8 index bits and a shortest code of 2, records of up to 6 bits stay above the cut-off.
    while (max > first && buf[max - 1].bits + minbits <= numbits)
        max--;
    mb.max = max;
    mb.minlen = minbits;

    // Starts each entry as a copy of the ordinary one, with count 0 where no code ends. It has to
    // precede add_level, which overwrites the entries where a run fits.
    for (int j = 0; j < 1 << numbits; j++) {
        KRVLCMultiElem *e = &multi->entries[j];
        e->length = (int8_t)table[j].length;
        e->count = table[j].length > 0;
        put_value(e, mb.is16bit, 0, table[j].symbol);
    }

    // The budget is the longest short length, not the table width. That makes the longest short
    // record end the walk in add_level; a larger budget could let it read before the first record.
    add_level(&mb, n, 0, 0, NXMIN(maxbits, numbits), 0, KRVLCMultiElem{});

    nx_log(logctx, NX_LOG_DEBUG, "Joint: %d/%d/%d/%d/%d codes min=%ubits max=%u\n",
           mb.levelcnt[0], mb.levelcnt[1], mb.levelcnt[2], mb.levelcnt[3],
           mb.levelcnt[4], (unsigned)minbits, (unsigned)max);
    return 0;
}

// Only the storage outlives the call, as the KRVLC is a local wrapper around it. The storage stays
// the caller's and is never reallocated.
void kr_vlc_init_static_from_lengths(KRVLCElem *storage, int capacity, int nb_bits,
                                     int nb_codes, const int8_t *lens, int lens_wrap,
                                     const void *symbols, int symbols_wrap,
                                     int symbols_size, int offset, int flags)
{
    KRVLC vlc = {};
    vlc.entries = storage;
    vlc.capacity = capacity;
    kr_vlc_init_from_lengths(&vlc, nb_bits, nb_codes, lens, lens_wrap, symbols,
                             symbols_wrap, symbols_size, offset,
                             flags | KR_VLC_STATIC, nullptr);
}

void kr_vlc_init_static_sparse(KRVLCElem *storage, int capacity, int nb_bits,
                               int nb_codes, const void *bits, int bits_wrap,
                               int bits_size, const void *codes, int codes_wrap,
                               int codes_size, const void *symbols, int symbols_wrap,
                               int symbols_size, int flags)
{
    KRVLC vlc = {};
    vlc.entries = storage;
    vlc.capacity = capacity;
    vlc_init(&vlc, nb_bits, nb_codes, bits, bits_wrap, bits_size, codes, codes_wrap,
             codes_size, symbols, symbols_wrap, symbols_size, flags | KR_VLC_STATIC);
}

namespace {

KRVLC state_table(const KRVLCInitState *state)
{
    // The remaining count is unsigned while capacity is an int, so it must fit before the
    // conversion.
    nx_assert0(state->remaining <= (unsigned)INT32_MAX);
    KRVLC vlc = {};
    vlc.entries = state->next;
    vlc.capacity = (int)state->remaining;
    return vlc;
}

const KRVLCElem *advance_state(KRVLCInitState *state, const KRVLC &vlc)
{
    // Moves past the entries just used, so tables lie back to back: with 1000 remaining and 520
    // used, 480 are left. vlc.entries still holds the old position, which is the start of the new
    // table.
    state->next += vlc.used;
    state->remaining -= vlc.used;
    return vlc.entries;
}

} // namespace

// Carves one table out of the shared storage. The order of calls on a state decides where each
// table lies, and the total must not exceed the storage.
const KRVLCElem *kr_vlc_init_tables_from_lengths(KRVLCInitState *state, int nb_bits,
                                                 int nb_codes, const int8_t *lens,
                                                 int lens_wrap, const void *symbols,
                                                 int symbols_wrap, int symbols_size,
                                                 int offset, int flags)
{
    KRVLC vlc = state_table(state);
    kr_vlc_init_from_lengths(&vlc, nb_bits, nb_codes, lens, lens_wrap, symbols,
                             symbols_wrap, symbols_size, offset,
                             flags | KR_VLC_STATIC | KR_VLC_STATIC_SPARE, nullptr);
    return advance_state(state, vlc);
}

const KRVLCElem *kr_vlc_init_tables_sparse(KRVLCInitState *state, int nb_bits,
                                           int nb_codes, const void *bits,
                                           int bits_wrap, int bits_size,
                                           const void *codes, int codes_wrap,
                                           int codes_size, const void *symbols,
                                           int symbols_wrap, int symbols_size,
                                           int flags)
{
    KRVLC vlc = state_table(state);
    vlc_init(&vlc, nb_bits, nb_codes, bits, bits_wrap, bits_size, codes, codes_wrap,
             codes_size, symbols, symbols_wrap, symbols_size,
             flags | KR_VLC_STATIC | KR_VLC_STATIC_SPARE);
    return advance_state(state, vlc);
}

// Meant for tables built without KR_VLC_STATIC, since static entries belong to the caller.
void kr_vlc_free(KRVLC *vlc)
{
    nx_freep(&vlc->entries);
}

// Releases only the joint table. The KRVLC built along with it is a separate allocation and needs
// kr_vlc_free.
void kr_vlc_free_multi(KRVLCMulti *multi)
{
    nx_freep(&multi->entries);
}
