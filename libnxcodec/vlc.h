// Lookup tables for variable-length (prefix) codes.
//
// A code is read with one lookup of `lookup_bits` bits and, for codes that
// are longer, one or two more lookups in sub-tables that follow the first
// level in the same array. Most tables are built once into static storage
// behind the owning decoder's once-guard.
#pragma once

#include <cstdint>

#include "libnxcodec/get_bits.h"

struct KRVLCElem {
    int16_t symbol; // the code's symbol; for a link, the sub-table's index;
                    // -1 where no code leads
    int16_t length; // > 0 bits consumed; 0 no code; < 0 link of -length bits
};

struct KRVLC {
    int lookup_bits;
    KRVLCElem *entries;
    int used;
    int capacity;
};

// Build record of one code.
struct KRVLCCode {
    uint8_t bits;   // length still to be resolved
    int16_t symbol;
    uint32_t code;  // left-aligned: the first bit is bit 31
};

// Cursor through one static array shared by several tables.
struct KRVLCInitState {
    KRVLCElem *next;
    unsigned remaining;
};

struct KRVLCMultiElem {
    uint8_t values[6]; // six 8-bit or three 16-bit symbols
    int8_t length;     // total bits of the symbols held
    uint8_t count;     // symbols held; 0 where no code starts
};

struct KRVLCMulti {
    KRVLCMultiElem *entries;
};

#define KR_VLC_STATIC 1          // entries/capacity preset to static storage
#define KR_VLC_STATIC_SPARE 2    // the static storage may be larger than needed
#define KR_VLC_CODES_LSB_FIRST 4 // code values hold their first bit in the LSB
#define KR_VLC_TABLE_LSB_FIRST 8 // table laid out for an LSB-first reader

// Builds from explicit codes. Lengths and codes are read as bytes, or as
// 16- or 32-bit values for element sizes 2 and 4; symbols are bytes
// (symbols_size 1) or int16 (2), or the code's index without a symbols array.
int vlc_init(KRVLC *vlc, int nb_bits, int nb_codes,
             const void *bits, int bits_wrap, int bits_size,
             const void *codes, int codes_wrap, int codes_size,
             const void *symbols, int symbols_wrap, int symbols_size, int flags);

// Builds canonical codes from lengths (int8; a negative length reserves code
// space of its magnitude, 0 is skipped). offset is added to every symbol.
int kr_vlc_init_from_lengths(KRVLC *vlc, int nb_bits, int nb_codes,
                             const int8_t *lens, int lens_wrap,
                             const void *symbols, int symbols_wrap, int symbols_size,
                             int offset, int flags, void *logctx);

// As kr_vlc_init_from_lengths, plus a table whose entries hold runs of up to
// six (8-bit) or three (16-bit, nb_elems > 256) short codes.
int kr_vlc_init_multi_from_lengths(KRVLC *vlc, KRVLCMulti *multi, int nb_bits,
                                   int nb_elems, int nb_codes,
                                   const int8_t *lens, int lens_wrap,
                                   const void *symbols, int symbols_wrap,
                                   int symbols_size, int offset, int flags,
                                   void *logctx);

// Static builds into caller storage from constant input; a failure is a
// log line or a consistency-check failure.
void kr_vlc_init_static_from_lengths(KRVLCElem *storage, int capacity, int nb_bits,
                                     int nb_codes, const int8_t *lens, int lens_wrap,
                                     const void *symbols, int symbols_wrap,
                                     int symbols_size, int offset, int flags);
void kr_vlc_init_static_sparse(KRVLCElem *storage, int capacity, int nb_bits,
                               int nb_codes, const void *bits, int bits_wrap,
                               int bits_size, const void *codes, int codes_wrap,
                               int codes_size, const void *symbols, int symbols_wrap,
                               int symbols_size, int flags);

// Carve consecutive static tables from one array; each returns its table.
const KRVLCElem *kr_vlc_init_tables_from_lengths(KRVLCInitState *state, int nb_bits,
                                                 int nb_codes, const int8_t *lens,
                                                 int lens_wrap, const void *symbols,
                                                 int symbols_wrap, int symbols_size,
                                                 int offset, int flags);
const KRVLCElem *kr_vlc_init_tables_sparse(KRVLCInitState *state, int nb_bits,
                                           int nb_codes, const void *bits,
                                           int bits_wrap, int bits_size,
                                           const void *codes, int codes_wrap,
                                           int codes_size, const void *symbols,
                                           int symbols_wrap, int symbols_size,
                                           int flags);

void kr_vlc_free(KRVLC *vlc);
void kr_vlc_free_multi(KRVLCMulti *multi);

// Reads one code through a table built MSB first. max_depth is the number
// of lookups the longest code needs; an unreached entry gives -1.
inline int kr_br_read_vlc(KRBitReader *br, const KRVLCElem *table, int bits,
                          int max_depth)
{
    const KRVLCElem *e = &table[kr_br_peek(br, bits)];
    for (int depth = 1; depth < max_depth && e->length < 0; depth++) {
        kr_br_skip(br, bits);
        bits = -e->length;
        e = &table[e->symbol + kr_br_peek(br, bits)];
    }
    if (e->length > 0)
        kr_br_skip(br, e->length);
    return e->symbol;
}
