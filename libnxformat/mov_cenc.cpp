// Common encryption: the sinf children (frma, schm, tenc), protection
// system data (pssh), per-sample IVs and subsample maps from senc or from
// auxiliary information (saiz/saio), the encryption index of a track or of
// a fragment, and the in-place decryption of samples with the user's keys,
// or, without a key, the sample's encryption information as side data.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libnxformat/mov.h"
#include "libnxformat/url_utils.h"
#include "libnxutil/aes.h"
#include "libnxutil/aes_ctr.h"
#include "libnxutil/dict.h"
#include "libnxutil/encryption_info.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// The tags are built big-endian because schm, saiz and saio read their type with nxio_rb32; a tag
// from kr_mov_tag, which this code compares with nxio_rl32 values, would not match them.
constexpr uint32_t kSchemeCenc = NXMKBETAG('c', 'e', 'n', 'c');
constexpr uint32_t kSchemeCbc1 = NXMKBETAG('c', 'b', 'c', '1');
constexpr uint32_t kSchemeCens = NXMKBETAG('c', 'e', 'n', 's');
constexpr uint32_t kSchemeCbcs = NXMKBETAG('c', 'b', 'c', 's');

// Counts at or above this cannot be held in a 32-bit allocation of
// pointers or offsets.
constexpr uint32_t kMaxEncryptedCount = 268435455;

// An AES-128 key in bytes. The key buffers, the default key's length test and the 32 hexadecimal
// digits of a listed key all rest on it.
constexpr int kKeySize = 16;

// Lets every early return of the pssh reader drop a partly filled record. The record's counts must
// therefore match what was really allocated at each step that can fail.
struct InitInfoFree {
    void operator()(NXEncryptionInitInfo *p) const { nx_encryption_init_info_free(p); }
};
using InitInfoPtr = std::unique_ptr<NXEncryptionInitInfo, InitInfoFree>;

// Owns a sample's information while it is being read; release() hands it to the caller only once
// it is complete.
struct InfoFree {
    void operator()(NXEncryptionInfo *p) const { nx_encryption_info_free(p); }
};
using InfoPtr = std::unique_ptr<NXEncryptionInfo, InfoFree>;

// Bytes of the box left from the current position.
int64_t box_left(NXIOContext *pb, int64_t end)
{
    // Clamped to zero so that a position already past the box's end leaves no room, rather than a
    // negative number that would upset the count tests made against it.
    return std::max<int64_t>(end - nxio_tell(pb), 0);
}

// Called by both schm and tenc, so the two boxes may come in either order: the first allocates the
// record and the second fills in its own fields. Its presence is also the sign, tested throughout
// this code, that the track has encryption defaults.
int create_default_sample(KRMovTrack *sc)
{
    if (sc->cenc.default_encrypted_sample)
        return 0;
    // No subsamples, and 16 bytes each for the key id and the IV, the most that tenc reads into
    // them.
    sc->cenc.default_encrypted_sample = nx_encryption_info_alloc(0, 16, 16);
    return sc->cenc.default_encrypted_sample ? 0 : NXERROR(ENOMEM);
}

// The zeroed memory is a valid empty index: null arrays and zero counts, which the duplicate tests
// and kr_mov_free_encryption_index rely on.
int new_encryption_index(KRMovEncryptionIndex **out)
{
    *out = static_cast<KRMovEncryptionIndex *>(nx_mallocz(sizeof(KRMovEncryptionIndex)));
    return *out ? 0 : NXERROR(ENOMEM);
}

// Frees `count` records and then the array, leaving the caller's pointer null. The array itself
// may be null with a count above zero: read_entries keeps only the count when the samples use the
// track defaults.
void free_entries(NXEncryptionInfo ***samples, unsigned count)
{
    if (*samples)
        for (unsigned i = 0; i < count; i++)
            nx_encryption_info_free((*samples)[i]);
    nx_freep(samples);
}

bool is_cenc_scheme(uint32_t t)
{
    return t == kSchemeCenc || t == kSchemeCens || t == kSchemeCbc1 || t == kSchemeCbcs;
}

// The auxiliary-information type test shared by saiz and saio. Returns 1
// to go on reading the box, 0 to ignore it, or an error.
int check_aux_info_type(KRMovContext *c, NXIOContext *pb, const KRMovTrack *sc, unsigned flags,
                        const char *box)
{
    // Flag bit 0 says that a type and a parameter, four bytes each, precede the box's own fields.
    // Both must be read here, or the caller would take them for its sizes or offsets.
    if (flags & 0x1) {
        const uint32_t type = nxio_rb32(pb);
        const uint32_t param = nxio_rb32(pb);
        const NXEncryptionInfo *def = sc->cenc.default_encrypted_sample;
        if (def) {
            // Another type describes some other kind of auxiliary information. The box is skipped
            // without an error and the index stays unfilled, so a later box of the right type can
            // still be used.
            if (type != def->scheme) {
                nx_log(c->fc, NX_LOG_DEBUG, "Ignoring %s box with non-zero aux_info_type\n", box);
                return 0;
            }
            if (param) {
                nx_log(c->fc, NX_LOG_DEBUG,
                       "Ignoring %s box with non-zero aux_info_type_parameter\n", box);
                return 0;
            }
            return 1;
        }
        // Without track defaults there is nothing to compare with. A common encryption type then
        // means samples that could not be decrypted, which is an error; an unrelated type is just
        // ignored.
        if (is_cenc_scheme(type) && !param) {
            nx_log(c->fc, NX_LOG_ERROR, "Saw encrypted %s without schm/tenc\n", box);
            return NXERROR_INVALIDDATA;
        }
        return 0;
    }
    // A box that names no type is taken to follow the track's scheme, which needs the defaults to
    // exist.
    return sc->cenc.default_encrypted_sample ? 1 : 0;
}

// Walks the subsamples of a sample: skips each clear run and hands the
// protected run to fn(data, bytes), which may refuse it with an error. The
// runs must stay inside the packet and cover it.
template <typename Fn>
int for_each_subsample(KRMovContext *c, const NXEncryptionInfo *s, uint8_t *data, int size, Fn fn)
{
    for (uint32_t i = 0; i < s->subsample_count; i++) {
        const NXSubsampleEncryptionInfo &sub = s->subsamples[i];
        // Summed in 64 bits: 65535 clear and 4294967295 protected bytes would wrap to 65534 in 32
        // bits and pass for a large enough packet. The test also keeps the casts to int below in
        // range, since neither run can exceed `size`.
        if (static_cast<uint64_t>(sub.bytes_of_clear_data) + sub.bytes_of_protected_data >
            static_cast<uint64_t>(size)) {
            nx_log(c->fc, NX_LOG_ERROR, "subsample size exceeds the packet size left\n");
            return NXERROR_INVALIDDATA;
        }
        data += sub.bytes_of_clear_data;
        const int ret = fn(data, sub.bytes_of_protected_data);
        if (ret < 0)
            return ret;
        data += sub.bytes_of_protected_data;
        // `size` is what the remaining subsamples may still use. It cannot go below zero, as the
        // sum was tested against it above.
        size -= static_cast<int>(sub.bytes_of_clear_data + sub.bytes_of_protected_data);
    }
    // Bytes that no subsample describes could be clear or encrypted, so the sample is refused. The
    // runs handed to fn before this point have already been changed in place.
    if (size > 0) {
        nx_log(c->fc, NX_LOG_ERROR, "leftover packet bytes after subsample processing\n");
        return NXERROR_INVALIDDATA;
    }
    return 0;
}

// Widens the IV to a full AES block. An IV recorded as 8 bytes fills the first half and leaves the
// last 8 bytes zero; one of 16 bytes fills the block; no IV gives a block of zeros.
void counter_block(const NXEncryptionInfo *s, uint8_t out[16])
{
    memset(out, 0, 16);
    if (s->iv)
        memcpy(out, s->iv, std::min<uint32_t>(s->iv_size, 16));
}

// Makes the track's CTR context at the first sample that needs it and keeps it on the track. Later
// calls return at once, without looking at the key id in `s`, so the key lookup is done once a
// track.
int ctr_context(KRMovContext *c, KRMovTrack *sc, const NXEncryptionInfo *s)
{
    if (sc->cenc.aes_ctr)
        return 0;
    uint8_t key[kKeySize];
    int ret = kr_mov_get_decryption_key(key, c, s);
    if (ret < 0)
        return ret;
    NXAESCTR *ctr = nx_aes_ctr_alloc();
    if (!ctr)
        return NXERROR(ENOMEM);
    ret = nx_aes_ctr_init(ctr, key);
    if (ret < 0) {
        nx_aes_ctr_free(ctr);
        return ret;
    }
    // Stored only after the key is set. A failed attempt leaves the field null, and the next
    // sample tries again instead of running with a context that has no key.
    sc->cenc.aes_ctr = ctr;
    return 0;
}

// The CBC counterpart of ctr_context, with its own field on the track. It follows the same rule:
// the field is set only once the context is ready for use.
int cbc_context(KRMovContext *c, KRMovTrack *sc, const NXEncryptionInfo *s)
{
    if (sc->cenc.aes_ctx)
        return 0;
    uint8_t key[kKeySize];
    int ret = kr_mov_get_decryption_key(key, c, s);
    if (ret < 0)
        return ret;
    NXAES *aes = nx_aes_alloc();
    if (!aes)
        return NXERROR(ENOMEM);
    // 128 is the key length in bits; the last argument selects decryption, as does the one passed
    // to nx_aes_crypt.
    ret = nx_aes_init(aes, key, 128, 1);
    if (ret < 0) {
        nx_free(aes);
        return ret;
    }
    sc->cenc.aes_ctx = aes;
    return 0;
}

// Walks the crypt/skip pattern over one protected range, handing each run
// of encrypted blocks to crypt(data, bytes). A tail shorter than one run
// stays clear.
template <typename Crypt>
void apply_pattern(uint8_t *data, uint32_t protected_bytes, const NXEncryptionInfo *s,
                   Crypt crypt)
{
    // The pattern counts 16-byte blocks. With crypt 1 and skip 9, a range of 200 bytes has bytes 0
    // to 15 decrypted, 16 to 159 skipped, 160 to 175 decrypted, and the last 24 skipped.
    const uint64_t run = 16ull * s->crypt_byte_block;
    const uint64_t skip = 16ull * s->skip_byte_block;
    uint64_t rem = protected_bytes;
    // Each turn must shorten `rem`, which needs crypt or skip above zero. With both zero this
    // would never end, so callers must pass has_pattern first.
    while (rem > 0) {
        if (rem < run)
            break;
        crypt(data, static_cast<int>(run));
        data += run;
        rem -= run;
        // The skip is cut to what is left; otherwise `rem`, being unsigned, would wrap and the
        // walk would run out of the buffer.
        const uint64_t n = std::min(skip, rem);
        data += n;
        rem -= n;
    }
}

// The pattern schemes need a pattern once a sample has subsamples.
bool has_pattern(KRMovContext *c, const NXEncryptionInfo *s, const char *scheme)
{
    // One of the two counts is enough, since apply_pattern then moves forward on each turn.
    if (s->crypt_byte_block || s->skip_byte_block)
        return true;
    nx_log(c->fc, NX_LOG_ERROR, "pattern encryption is not present in '%s' scheme\n", scheme);
    return false;
}

// "cenc", or "cens" with pattern set: AES-CTR whose keystream runs on
// across the protected runs of the sample.
int decrypt_ctr(KRMovContext *c, KRMovTrack *sc, const NXEncryptionInfo *s, uint8_t *data,
                int size, bool pattern)
{
    const int ret = ctr_context(c, sc, s);
    if (ret < 0)
        return ret;
    NXAESCTR *ctr = sc->cenc.aes_ctr;
    uint8_t iv[16];
    counter_block(s, iv);
    // The context outlives the sample, so its counter has to be set anew here. Without this the
    // keystream would go on from wherever the previous sample left it.
    nx_aes_ctr_set_full_iv(ctr, iv);
    // With no subsamples the whole packet is one encrypted run, and the pattern plays no part.
    if (!s->subsample_count) {
        nx_aes_ctr_crypt(ctr, data, data, size);
        return 0;
    }
    if (pattern && !has_pattern(c, s, "cens"))
        return NXERROR_INVALIDDATA;
    // A single context serves every run, so the keystream position moves only over bytes that are
    // decrypted. Clear runs and skipped blocks use up none of it.
    auto crypt = [ctr](uint8_t *q, int m) { nx_aes_ctr_crypt(ctr, q, q, m); };
    return for_each_subsample(c, s, data, size, [&](uint8_t *p, uint32_t n) {
        if (pattern)
            apply_pattern(p, n, s, crypt);
        else
            crypt(p, static_cast<int>(n));
        return 0;
    });
}

// "cbc1", or "cbcs" with pattern set: AES-CBC decryption of whole blocks.
// cbc1 chains across the protected runs of the sample, which must be whole
// blocks; cbcs starts every run's chain from the sample's IV.
int decrypt_cbc(KRMovContext *c, KRMovTrack *sc, const NXEncryptionInfo *s, uint8_t *data,
                int size, bool pattern)
{
    const int ret = cbc_context(c, sc, s);
    if (ret < 0)
        return ret;
    NXAES *aes = sc->cenc.aes_ctx;
    uint8_t iv[16];
    counter_block(s, iv);
    if (!s->subsample_count) {
        // Only whole blocks are decrypted: a packet of 100 bytes gives 6 blocks, and its last 4
        // bytes are left as they are.
        nx_aes_crypt(aes, data, data, size / 16, iv, 1);
        return 0;
    }
    if (pattern && !has_pattern(c, s, "cbcs"))
        return NXERROR_INVALIDDATA;
    // The IV is held by reference, not copied, so that the chaining state left by one call is
    // where the next call starts. Runs of a pattern and successive cbc1 subsamples both depend on
    // this.
    auto crypt = [aes, &iv](uint8_t *q, int m) { nx_aes_crypt(aes, q, q, m / 16, iv, 1); };
    return for_each_subsample(c, s, data, size, [&](uint8_t *p, uint32_t n) {
        if (pattern) {
            // Puts the sample's IV back before each subsample. Inside one subsample the chain
            // still runs from one encrypted run to the next, across the skipped blocks.
            counter_block(s, iv);
            apply_pattern(p, n, s, crypt);
            return 0;
        }
        // The division by 16 in `crypt` would drop a partial block without a word: of 40 protected
        // bytes, 8 would stay encrypted in a sample reported as decrypted.
        if (n % 16) {
            nx_log(c->fc, NX_LOG_ERROR, "subsample BytesOfProtectedData is not a multiple of 16\n");
            // The cast keeps this return the same type as the plain `return 0` beside it; a lambda
            // whose return type is deduced needs them to agree.
            return static_cast<int>(NXERROR_INVALIDDATA);
        }
        crypt(p, static_cast<int>(n));
        return 0;
    });
}

// Picks the cipher by scheme and checks that the pattern fits it. cenc and cbc1 must come without
// a pattern, and one that has it falls through to the error below. cens and cbcs go on with or
// without one, because the pattern is only needed, and only tested, when the sample has
// subsamples.
int decrypt_sample(KRMovContext *c, KRMovTrack *sc, const NXEncryptionInfo *s, uint8_t *data,
                   int size)
{
    const bool pattern = s->crypt_byte_block || s->skip_byte_block;
    switch (s->scheme) {
    case kSchemeCenc:
        if (!pattern)
            return decrypt_ctr(c, sc, s, data, size, false);
        break;
    case kSchemeCbc1:
        if (!pattern)
            return decrypt_cbc(c, sc, s, data, size, false);
        break;
    case kSchemeCens:
        return decrypt_ctr(c, sc, s, data, size, true);
    case kSchemeCbcs:
        return decrypt_cbc(c, sc, s, data, size, true);
    default:
        break;
    }
    nx_log(c->fc, NX_LOG_ERROR, "invalid encryption scheme\n");
    return NXERROR_INVALIDDATA;
}

// Tells an index that some box has filled from one that merely exists.
// kr_mov_get_current_encryption_index allocates the index before the box is judged, so a box that
// was then ignored leaves an empty one behind.
bool index_has_info(const KRMovEncryptionIndex *ei)
{
    return ei && (ei->nb_encrypted_samples || ei->auxiliary_info_sample_count ||
                  ei->auxiliary_offsets_count);
}

// Reads count samples' information into a new array. Samples that carry
// no bytes all use the track defaults: no array is kept for them.
int read_entries(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc, KRMovEncryptionIndex *ei,
                 unsigned count, bool use_subsamples, int64_t end, const char *eof_msg)
{
    // Neither an IV nor subsamples means that the samples take no bytes in the box. Only the count
    // is recorded, so even a very large count costs no memory, and kr_mov_cenc_decrypt turns to
    // the track defaults when it finds no array.
    if (!sc->cenc.per_sample_iv_size && !use_subsamples) {
        if (count && !sc->cenc.default_encrypted_sample) {
            nx_log(c->fc, NX_LOG_ERROR, "Missing schm or tenc\n");
            return NXERROR_INVALIDDATA;
        }
        ei->encrypted_samples = nullptr;
        ei->nb_encrypted_samples = count;
        return 0;
    }
    NXEncryptionInfo **samples = nullptr;
    if (count) {
        // Zeroed, so entries not read yet are null and the array can be freed at any point of the
        // loop.
        samples = static_cast<NXEncryptionInfo **>(nx_calloc(count, sizeof(*samples)));
        if (!samples)
            return NXERROR(ENOMEM);
    }
    for (unsigned i = 0; i < count; i++) {
        const int ret =
            kr_mov_read_sample_encryption_info(c, pb, sc, &samples[i], use_subsamples, end);
        // The end of the data can show up after a call that succeeded, so it is tested apart from
        // the error code. It gives the caller's message, while a failed read has already logged
        // its own.
        if (ret < 0 || nxio_feof(pb)) {
            if (ret >= 0)
                nx_log(c->fc, NX_LOG_ERROR, "%s", eof_msg);
            // Up to and including entry i: when the end of the data is what stopped the loop, that
            // entry has already been allocated.
            free_entries(&samples, i + 1);
            return ret < 0 ? ret : NXERROR_INVALIDDATA;
        }
    }
    // The index is filled only after the last entry was read. A failed box therefore leaves the
    // sample count at zero, and a half-read array is never used for decryption.
    ei->encrypted_samples = samples;
    ei->nb_encrypted_samples = count;
    return 0;
}

} // namespace

void kr_mov_free_encryption_index(KRMovEncryptionIndex **index)
{
    // Accepts a null pointer or an index never allocated, and nx_freep clears the caller's pointer
    // at the end, so calling it twice does no harm.
    if (!index || !*index)
        return;
    // The number of records is read from the index itself, so this has to come before the index is
    // freed.
    free_entries(&(*index)->encrypted_samples, (*index)->nb_encrypted_samples);
    nx_freep(&(*index)->auxiliary_info_sizes);
    nx_freep(&(*index)->auxiliary_offsets);
    nx_freep(index);
}

int kr_mov_read_frma(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    KRMovTrack *sc;
    NXStream *st = kr_mov_last_stream(c, &sc);
    if (!st)
        return 0;
    uint8_t f[4];
    // Stored as bytes in file order so that the messages can print the tag with '%.4s' on a host
    // of either byte order; `format` gets the same value back.
    nx_wl32(f, nxio_rl32(pb));
    const uint32_t format = nx_rl32(f);
    // Only a track still marked as encrypted takes the original format. Once it is replaced below,
    // a second frma lands in the other branch, which warns if it names a different format.
    if (sc->format == kr_mov_tag("encv") || sc->format == kr_mov_tag("enca")) {
        const NXCodecID id = kr_mov_codec_id(st, format);
        NXCodecParameters *par = st->codecpar;
        // A codec already known is kept, and the format with it, unless frma leads to the same
        // codec. The two are changed together or not at all.
        if (par->codec_id != NX_CODEC_ID_NONE && par->codec_id != id) {
            nx_log(c->fc, NX_LOG_WARNING, "ignoring 'frma' atom of '%.4s', stream has codec id %d\n",
                   reinterpret_cast<const char *>(f), par->codec_id);
        } else {
            par->codec_id = id;
            sc->format = format;
        }
    } else if (format != sc->format) {
        uint8_t g[4];
        nx_wl32(g, sc->format);
        nx_log(c->fc, NX_LOG_WARNING, "ignoring 'frma' atom of '%.4s', stream format is '%.4s'\n",
               reinterpret_cast<const char *>(f), reinterpret_cast<const char *>(g));
    }
    return 0;
}

int kr_mov_read_schm(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    // The defaults belong to the track and not to one sample description, so a further description
    // must not overwrite them.
    if (sc->sample_entry_filter) {
        nx_log(c->fc, NX_LOG_ERROR, "schm boxes are only supported in first sample descriptor\n");
        return NXERROR_PATCHWELCOME;
    }
    // Four bytes of version and flags, and four of scheme type. What follows in the box is not
    // read here.
    if (atom.size < 8)
        return NXERROR_INVALIDDATA;
    nxio_rb32(pb); // version and flags
    const int ret = create_default_sample(sc);
    if (ret < 0)
        return ret;
    sc->cenc.default_encrypted_sample->scheme = nxio_rb32(pb);
    return 0;
}

int kr_mov_read_tenc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    if (sc->sample_entry_filter) {
        nx_log(c->fc, NX_LOG_ERROR, "tenc atom are only supported in first sample descriptor\n");
        return NXERROR_PATCHWELCOME;
    }
    int ret = create_default_sample(sc);
    if (ret < 0)
        return ret;
    if (atom.size < 20)
        return NXERROR_INVALIDDATA;
    NXEncryptionInfo *def = sc->cenc.default_encrypted_sample;
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    nxio_r8(pb); // reserved
    const unsigned pattern = nxio_r8(pb);
    // In version 0 this byte holds no pattern and is ignored. In later versions the high four bits
    // count the encrypted blocks and the low four the skipped ones: 0x19 gives 1 and 9.
    if (version > 0) {
        def->crypt_byte_block = pattern >> 4;
        def->skip_byte_block = pattern & 0xF;
    }
    const int is_protected = nxio_r8(pb);
    // An index on the track is what makes kr_mov_cenc_decrypt treat its samples as encrypted even
    // when no senc, saiz or saio follows. When the default is unprotected none is made here, and
    // the samples pass as clear unless another box brings an index.
    if (is_protected && !sc->cenc.encryption_index) {
        ret = new_encryption_index(&sc->cenc.encryption_index);
        if (ret < 0)
            return ret;
    }
    sc->cenc.per_sample_iv_size = nxio_r8(pb);
    // Zero means that the samples have no IV of their own and share the constant one read below.
    // The other two values fit the 16 bytes reserved for an IV.
    if (sc->cenc.per_sample_iv_size != 0 && sc->cenc.per_sample_iv_size != 8 &&
        sc->cenc.per_sample_iv_size != 16) {
        nx_log(c->fc, NX_LOG_ERROR, "invalid per-sample IV size value\n");
        return NXERROR_INVALIDDATA;
    }
    if (krio_read_size(pb, def->key_id, 16) != 16) {
        nx_log(c->fc, NX_LOG_ERROR, "failed to read the default key ID\n");
        return NXERROR_INVALIDDATA;
    }
    // The constant IV is present only for protected tracks without per-sample IVs. It is stored in
    // the defaults, where the samples without a record and the clones made for subsamples both
    // find it.
    if (is_protected && !sc->cenc.per_sample_iv_size) {
        const int iv_size = nxio_r8(pb);
        if (iv_size != 8 && iv_size != 16) {
            nx_log(c->fc, NX_LOG_ERROR, "invalid default_constant_IV_size in tenc atom\n");
            return NXERROR_INVALIDDATA;
        }
        if (krio_read_size(pb, def->iv, iv_size) != iv_size) {
            nx_log(c->fc, NX_LOG_ERROR, "failed to read the default IV\n");
            return NXERROR_INVALIDDATA;
        }
    }
    return 0;
}

int kr_mov_read_pssh(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    NXStream *st = kr_mov_last_stream(c, nullptr);
    if (!st)
        return 0;
    // Taken before the first read, while the position is still at the start of the payload. The
    // addition saturates, so a huge box size cannot wrap to an end before the start.
    const int64_t end = nx_sat_add64(nxio_tell(pb), atom.size);
    const int version = nxio_r8(pb);
    nxio_rb24(pb);

    InitInfoPtr info(nx_encryption_init_info_alloc(16, 0, 16, 0));
    if (!info)
        return NXERROR(ENOMEM);
    int ret = krio_read_size(pb, info->system_id, 16);
    if (ret != 16) {
        nx_log(c->fc, NX_LOG_ERROR, "Failed to read the system id\n");
        return ret < 0 ? ret : NXERROR_INVALIDDATA;
    }

    if (version > 0) {
        const uint32_t kid_count = nxio_rb32(pb);
        if (kid_count >= kMaxEncryptedCount) {
            nx_log(c->fc, NX_LOG_ERROR, "pssh key id count %u is invalid\n", kid_count);
            return NXERROR_INVALIDDATA;
        }
        // The key ids must fit in the box before any is allocated.
        if (kid_count > box_left(pb, end) / 16) {
            nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading pssh\n");
            return NXERROR_INVALIDDATA;
        }
        // The allocation may have come with its own key id array; it is dropped and the count
        // cleared before a new array is attached, so array and count agree if the next allocation
        // fails.
        nx_freep(&info->key_ids);
        info->num_key_ids = 0;
        if (kid_count) {
            info->key_ids = static_cast<uint8_t **>(nx_calloc(kid_count, sizeof(uint8_t *)));
            if (!info->key_ids)
                return NXERROR(ENOMEM);
        }
        for (uint32_t i = 0; i < kid_count && !nxio_feof(pb); i++) {
            info->key_ids[i] = static_cast<uint8_t *>(nx_mallocz(16));
            if (!info->key_ids[i])
                return NXERROR(ENOMEM);
            // Counted as soon as its buffer exists and before it is read, so that a failed read
            // still frees this key id along with those before it.
            info->num_key_ids = i + 1;
            ret = krio_read_size(pb, info->key_ids[i], 16);
            if (ret != 16) {
                nx_log(c->fc, NX_LOG_ERROR, "Failed to read the key id\n");
                return ret < 0 ? ret : NXERROR_INVALIDDATA;
            }
        }
        if (nxio_feof(pb)) {
            nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading pssh\n");
            return NXERROR_INVALIDDATA;
        }
    }

    const uint32_t data_size = nxio_rb32(pb);
    // The size is held to the box before it is allocated, so a false length cannot ask for more
    // memory than the box has bytes.
    if (nxio_feof(pb) || data_size > box_left(pb, end))
        return NXERROR_INVALIDDATA;
    nx_freep(&info->data);
    info->data = static_cast<uint8_t *>(nx_malloc(data_size));
    if (!info->data)
        return NXERROR(ENOMEM);
    info->data_size = data_size;
    ret = krio_read_size(pb, info->data, static_cast<int>(data_size));
    if (ret != static_cast<int>(data_size))
        return ret < 0 ? ret : NXERROR_INVALIDDATA;

    // Every pssh of the stream goes into one list, in box order.
    NXCodecParameters *par = st->codecpar;
    const NXPacketSideData *old = nx_side_data_array_get(par->coded_side_data, par->nb_coded_side_data,
                                                         NX_PKT_DATA_ENCRYPTION_INIT_INFO);
    InitInfoPtr list;
    if (old) {
        // The stored side data is one serialized block, so adding to it means parsing it back into
        // a list, linking the new record at its end, and writing the whole list out again.
        list.reset(nx_encryption_init_info_get_side_data(old->data, old->size));
        if (!list)
            return NXERROR(ENOMEM);
        NXEncryptionInitInfo *tail = list.get();
        while (tail->next)
            tail = tail->next;
        // Ownership passes to the list; `info` must let go, or the record would be freed twice.
        tail->next = info.release();
    } else {
        list = std::move(info);
    }
    size_t size = 0;
    uint8_t *bytes = nx_encryption_init_info_add_side_data(list.get(), &size);
    if (!bytes)
        return NXERROR(ENOMEM);
    // `old` is not used from here on: its contents were parsed into `list`, so it does not matter
    // whether this call moves or replaces the earlier entry.
    NXPacketSideData *sd = nx_side_data_array_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                  NX_PKT_DATA_ENCRYPTION_INIT_INFO, size);
    if (!sd) {
        nx_free(bytes);
        return NXERROR(ENOMEM);
    }
    memcpy(sd->data, bytes, size);
    nx_free(bytes);
    return 0;
}

// Finds the index that a senc, saiz or saio box should fill. Returns 1 with both outputs set, 0
// when the box has no encrypted track to belong to and should be skipped, or an error. Inside a
// fragment each track has an index of its own; elsewhere the index is that of the last stream.
int kr_mov_get_current_encryption_index(KRMovContext *c, KRMovEncryptionIndex **index,
                                        KRMovTrack **track)
{
    KRMovFragmentStreamInfo *info = kr_mov_frag_current_stream_info(c);
    if (info) {
        KRMovTrack *sc = nullptr;
        for (unsigned i = 0; i < c->fc->nb_streams; i++) {
            KRMovTrack *t = kr_mov_track(c->fc->streams[i]);
            // The fragment names its track by id, which need not follow the order of the streams,
            // so the streams are searched.
            if (t && t->id == info->id) {
                sc = t;
                break;
            }
        }
        if (!sc)
            return 0;
        if (!info->encryption_index) {
            // No index yet and no defaults from schm or tenc means the track is not known to be
            // encrypted; nothing is allocated for it.
            if (!sc->cenc.default_encrypted_sample)
                return 0;
            if (new_encryption_index(&info->encryption_index) < 0)
                return NXERROR(ENOMEM);
        }
        *index = info->encryption_index;
        *track = sc;
        return 1;
    }
    KRMovTrack *sc;
    if (!kr_mov_last_stream(c, &sc))
        return 0;
    if (!sc->cenc.encryption_index) {
        if (!sc->cenc.default_encrypted_sample)
            return 0;
        // Made on first need, since a track whose tenc declares no default protection has no index
        // even though its defaults exist.
        if (new_encryption_index(&sc->cenc.encryption_index) < 0)
            return NXERROR(ENOMEM);
    }
    *index = sc->cenc.encryption_index;
    *track = sc;
    return 1;
}

// Reads one sample's IV and subsample map over a copy of the track defaults. On success a null
// `*sample` means that the sample carries nothing of its own and uses the defaults; on failure it
// is null too, so the caller has nothing to free for it.
int kr_mov_read_sample_encryption_info(KRMovContext *c, NXIOContext *pb, KRMovTrack *sc,
                                       NXEncryptionInfo **sample, int use_subsamples, int64_t end)
{
    *sample = nullptr;
    const NXEncryptionInfo *def = sc->cenc.default_encrypted_sample;
    if (!def) {
        nx_log(c->fc, NX_LOG_ERROR, "Missing schm or tenc\n");
        return NXERROR_INVALIDDATA;
    }
    if (!sc->cenc.per_sample_iv_size && !use_subsamples)
        return 0;
    // The clone brings the scheme, key id, pattern and constant IV, so only what the file states
    // for each sample has to be replaced.
    InfoPtr info(nx_encryption_info_clone(def));
    if (!info)
        return NXERROR(ENOMEM);
    if (sc->cenc.per_sample_iv_size) {
        // Never more than the IV buffer holds. An 8-byte IV replaces the first 8 bytes, and the
        // rest stay as they are in the defaults.
        const int n = static_cast<int>(std::min<uint32_t>(sc->cenc.per_sample_iv_size, info->iv_size));
        const int ret = krio_read_size(pb, info->iv, n);
        if (ret != n) {
            nx_log(c->fc, NX_LOG_ERROR, "failed to read the initialization vector\n");
            return ret < 0 ? ret : NXERROR_INVALIDDATA;
        }
    }
    if (use_subsamples) {
        const unsigned count = nxio_rb16(pb);
        // Each entry takes six bytes of the box.
        if (count > box_left(pb, end) / 6) {
            nx_log(c->fc, NX_LOG_ERROR, "hit EOF while reading sub-sample encryption info\n");
            return NXERROR_INVALIDDATA;
        }
        // Drops any map that came with the clone. The count stays zero until the new map has been
        // read in full.
        nx_freep(&info->subsamples);
        info->subsample_count = 0;
        if (count) {
            info->subsamples = static_cast<NXSubsampleEncryptionInfo *>(
                nx_malloc_array(count, sizeof(NXSubsampleEncryptionInfo)));
            if (!info->subsamples)
                return NXERROR(ENOMEM);
        }
        // Two bytes of clear length and four of protected length, which are the six bytes an entry
        // was counted as above.
        for (unsigned i = 0; i < count && !nxio_feof(pb); i++) {
            info->subsamples[i].bytes_of_clear_data = nxio_rb16(pb);
            info->subsamples[i].bytes_of_protected_data = nxio_rb32(pb);
        }
        if (nxio_feof(pb)) {
            nx_log(c->fc, NX_LOG_ERROR, "hit EOF while reading sub-sample encryption info\n");
            return NXERROR_INVALIDDATA;
        }
        info->subsample_count = count;
    }
    *sample = info.release();
    return 0;
}

int kr_mov_read_senc(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovEncryptionIndex *ei;
    KRMovTrack *sc;
    int ret = kr_mov_get_current_encryption_index(c, &ei, &sc);
    if (ret != 1)
        return ret;
    // The first source to fill the index wins. Files may describe the same samples both in senc
    // and through saiz and saio, so the second one is no error.
    if (ei->nb_encrypted_samples) {
        nx_log(c->fc, NX_LOG_DEBUG, "Ignoring duplicate encryption info in senc\n");
        return 0;
    }
    const int64_t end = nx_sat_add64(nxio_tell(pb), atom.size);
    nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    const bool use_subsamples = flags & 0x2;
    const uint32_t count = nxio_rb32(pb);
    if (count >= kMaxEncryptedCount) {
        nx_log(c->fc, NX_LOG_ERROR, "senc sample count %u is invalid\n", count);
        return NXERROR_INVALIDDATA;
    }
    // Samples that carry bytes must fit in the box before the array is
    // allocated.
    const unsigned per_sample = sc->cenc.per_sample_iv_size + (use_subsamples ? 2 : 0);
    // With an 8-byte IV and subsamples a sample takes at least 8 + 2 = 10 bytes, so 50 bytes left
    // allow no more than 5 samples. When the samples carry no bytes the test is skipped, which
    // also avoids a division by zero; read_entries allocates nothing for them.
    if (per_sample && count > box_left(pb, end) / per_sample) {
        nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading senc\n");
        return NXERROR_INVALIDDATA;
    }
    return read_entries(c, pb, sc, ei, count, use_subsamples, end, "Hit EOF while reading senc\n");
}

// Reads the sample information that saiz sizes and saio locates. It is called by whichever of the
// two boxes comes second, jumps to the offset, and puts the read position back before returning,
// so the box being parsed goes on undisturbed.
int kr_mov_parse_auxiliary_info(KRMovContext *c, KRMovTrack *sc, NXIOContext *pb,
                                KRMovEncryptionIndex *ei)
{
    if (ei->nb_encrypted_samples)
        return 0;
    // The samples are read as one contiguous run from a single offset, so a table of several
    // offsets cannot be followed.
    if (ei->auxiliary_offsets_count != 1) {
        nx_log(c->fc, NX_LOG_ERROR, "Multiple auxiliary info chunks are not supported\n");
        return NXERROR_PATCHWELCOME;
    }
    if (ei->auxiliary_info_sample_count >= kMaxEncryptedCount) {
        nx_log(c->fc, NX_LOG_ERROR, "saiz sample count %u is invalid\n",
               static_cast<unsigned>(ei->auxiliary_info_sample_count));
        return NXERROR_INVALIDDATA;
    }
    const unsigned count = static_cast<unsigned>(ei->auxiliary_info_sample_count);

    const int64_t prev_pos = nxio_tell(pb);
    const int64_t offset = static_cast<int64_t>(ei->auxiliary_offsets[0]);
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL) || offset < 0 ||
        nxio_seek(pb, offset, SEEK_SET) != offset) {
        nx_log(c->fc, NX_LOG_INFO,
               "Failed to seek for auxiliary info, will only parse senc atoms for encryption "
               "info\n");
        // Reported as success with the sample count still zero, so that a senc box read later can
        // fill the index instead.
        nxio_seek(pb, prev_pos, SEEK_SET);
        return 0;
    }
    // The information must fit in the rest of the file.
    const int64_t file_size = nxio_size(pb);
    // When the size is unknown the limit is set as high as it goes, and running out of data is
    // caught by the tests in and after the loop.
    const int64_t end = file_size > 0 ? file_size : INT64_MAX;
    // A common size allows the total to be tested before anything is allocated. Sizes listed one
    // by one were already held to the saiz box, one byte a sample.
    if (ei->auxiliary_info_default_size &&
        count > box_left(pb, end) / ei->auxiliary_info_default_size) {
        nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading auxiliary info\n");
        nxio_seek(pb, prev_pos, SEEK_SET);
        return NXERROR_INVALIDDATA;
    }

    int ret = 0;
    NXEncryptionInfo **samples = nullptr;
    if (count) {
        samples = static_cast<NXEncryptionInfo **>(nx_calloc(count, sizeof(*samples)));
        if (!samples)
            ret = NXERROR(ENOMEM);
    }
    unsigned i = 0;
    for (; !ret && i < count && !nxio_feof(pb); i++) {
        const unsigned size = ei->auxiliary_info_default_size ? ei->auxiliary_info_default_size
                                                              : ei->auxiliary_info_sizes[i];
        // Anything beyond the IV has to be a subsample map. With 8-byte IVs, a size of 16 is 8 for
        // the IV, 2 for the count and 6 for one entry, while a size of 8 is the IV alone.
        ret = kr_mov_read_sample_encryption_info(c, pb, sc, &samples[i],
                                                 size > sc->cenc.per_sample_iv_size, end);
    }
    if (!ret && nxio_feof(pb)) {
        nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading auxiliary info\n");
        ret = NXERROR_INVALIDDATA;
    }
    if (ret < 0) {
        // The whole count is passed although reading may have stopped early: the array was zeroed,
        // so the entries not reached are null.
        free_entries(&samples, count);
    } else {
        ei->encrypted_samples = samples;
        ei->nb_encrypted_samples = count;
    }
    nxio_seek(pb, prev_pos, SEEK_SET);
    return ret;
}

namespace {

// The start shared by saiz and saio: the index to fill, the duplicate
// tests, version and flags, and the type test. 1 to read on, 0 to skip the
// box, or an error.
int start_aux_box(KRMovContext *c, NXIOContext *pb, bool saiz, KRMovEncryptionIndex **ei,
                  KRMovTrack **sc, int *version)
{
    const char *name = saiz ? "saiz" : "saio";
    const int ret = kr_mov_get_current_encryption_index(c, ei, sc);
    if (ret != 1)
        return ret;
    // Tested before anything is read. A senc that already filled the index makes the box
    // redundant, while a second box of the same kind, tested next, is an error because it would
    // replace and leak the first one's array.
    if ((*ei)->nb_encrypted_samples) {
        nx_log(c->fc, NX_LOG_DEBUG, "Ignoring duplicate encryption info in %s\n", name);
        return 0;
    }
    if (saiz ? (*ei)->auxiliary_info_sample_count : (*ei)->auxiliary_offsets_count) {
        nx_log(c->fc, NX_LOG_ERROR, "Duplicate %s atom\n", name);
        return NXERROR_INVALIDDATA;
    }
    *version = nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    return check_aux_info_type(c, pb, *sc, flags, name);
}

} // namespace

int kr_mov_read_saiz(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovEncryptionIndex *ei;
    KRMovTrack *sc;
    int version = 0;
    // Taken before start_aux_box, which reads version, flags and perhaps the type; the end would
    // come out too far if it were computed after them.
    const int64_t end = nx_sat_add64(nxio_tell(pb), atom.size);
    int ret = start_aux_box(c, pb, true, &ei, &sc, &version);
    if (ret <= 0)
        return ret;

    const unsigned default_size = nxio_r8(pb);
    const uint32_t count = nxio_rb32(pb);
    // A default size of zero means that the sizes are listed sample by sample; otherwise there is
    // no list and the array in the index stays null.
    if (!default_size) {
        if (!count)
            return NXERROR_INVALIDDATA;
        // One size byte a sample, all inside the box.
        if (count > box_left(pb, end)) {
            nx_log(c->fc, NX_LOG_ERROR, "Failed to read the auxiliary info, %s\n",
                   nx_err2str(NXERROR_INVALIDDATA));
            return NXERROR_INVALIDDATA;
        }
        auto *sizes = static_cast<uint8_t *>(nx_malloc(count));
        if (!sizes)
            return NXERROR(ENOMEM);
        ret = krio_read_size(pb, sizes, static_cast<int>(count));
        if (ret != static_cast<int>(count)) {
            nx_free(sizes);
            if (ret >= 0)
                ret = NXERROR_INVALIDDATA;
            nx_log(c->fc, NX_LOG_ERROR, "Failed to read the auxiliary info, %s\n", nx_err2str(ret));
            return ret;
        }
        // Owned by the index from here on, and freed with it.
        ei->auxiliary_info_sizes = sizes;
    }
    ei->auxiliary_info_default_size = static_cast<uint8_t>(default_size);
    ei->auxiliary_info_sample_count = count;
    // The two boxes may come in either order. Each stores its half and looks for the other, so the
    // parse runs when the second one arrives.
    if (ei->auxiliary_offsets_count)
        return kr_mov_parse_auxiliary_info(c, sc, pb, ei);
    return 0;
}

int kr_mov_read_saio(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovEncryptionIndex *ei;
    KRMovTrack *sc;
    int version = 0;
    const int64_t end = nx_sat_add64(nxio_tell(pb), atom.size);
    int ret = start_aux_box(c, pb, false, &ei, &sc, &version);
    if (ret <= 0)
        return ret;

    const uint32_t count = nxio_rb32(pb);
    if (count >= kMaxEncryptedCount) {
        nx_log(c->fc, NX_LOG_ERROR, "saio entry count %u is invalid\n", count);
        return NXERROR_INVALIDDATA;
    }
    // Version 0 stores 32-bit offsets and later versions 64-bit ones. The same width must serve
    // for the bounds test and for the reads below.
    const int width = version ? 8 : 4;
    if (count > box_left(pb, end) / width) {
        nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading saio\n");
        return NXERROR_INVALIDDATA;
    }
    uint64_t *offsets = nullptr;
    if (count) {
        offsets = static_cast<uint64_t *>(nx_malloc_array(count, sizeof(uint64_t)));
        if (!offsets)
            return NXERROR(ENOMEM);
    }
    // Inside a fragment the offsets count from the fragment's base data offset, which is added to
    // make them file positions, as kr_mov_parse_auxiliary_info seeks to them directly. Outside a
    // fragment they are used as read.
    const bool in_fragment = c->frag_index.current >= 0;
    for (uint32_t i = 0; i < count && !nxio_feof(pb); i++) {
        offsets[i] = version ? nxio_rb64(pb) : nxio_rb32(pb);
        if (in_fragment)
            offsets[i] += c->fragment.base_data_offset;
    }
    if (nxio_feof(pb)) {
        nx_log(c->fc, NX_LOG_ERROR, "Hit EOF while reading saio\n");
        nx_free(offsets);
        return NXERROR_INVALIDDATA;
    }
    // Stored only after the list was read whole; until then the array belongs to this function,
    // which frees it on failure.
    ei->auxiliary_offsets = offsets;
    ei->auxiliary_offsets_count = count;
    if (ei->auxiliary_info_sample_count)
        return kr_mov_parse_auxiliary_info(c, sc, pb, ei);
    return 0;
}

// Writes the 16-byte key for the sample's key id to `out` and returns 0, or returns -1. A key
// listed under the key id comes first; the single default key serves when there is no list or when
// the list lacks that id.
int kr_mov_get_decryption_key(uint8_t *out, KRMovContext *c, const NXEncryptionInfo *s)
{
    // A default key of the wrong length fails every lookup, even one that the list could have
    // answered, so the copies below can take 16 bytes without another test.
    if (c->decryption_key && c->decryption_key_len != kKeySize) {
        nx_log(c->fc, NX_LOG_ERROR, "invalid default decryption key length: got %d, expected %d\n",
               c->decryption_key_len, kKeySize);
        return -1;
    }
    if (!c->decryption_keys) {
        if (!c->decryption_key)
            return -1;
        memcpy(out, c->decryption_key, kKeySize);
        return 0;
    }
    if (s->key_id_size != 16) {
        nx_log(c->fc, NX_LOG_ERROR, "invalid key ID size: got %u, expected 16\n", s->key_id_size);
        return -1;
    }
    // 32 hexadecimal digits for the 16 bytes, and the terminating zero.
    char kid[33];
    kr_data_to_hex(kid, s->key_id, 16, 1);
    const NXDictionaryEntry *e = nx_dict_get(c->decryption_keys, kid, nullptr, 0);
    if (!e) {
        if (c->decryption_key) {
            memcpy(out, c->decryption_key, kKeySize);
            return 0;
        }
        nx_log(c->fc, NX_LOG_ERROR, "unable to find KID %s\n", kid);
        return -1;
    }
    // Exactly 32 hexadecimal digits make a key.
    if (strlen(e->value) != 32 || strspn(e->value, "0123456789abcdefABCDEF") != 32)
        return -1;
    kr_hex_to_data(out, e->value);
    return 0;
}

// Prepares one packet: finds its fragment, then the encryption index, then the sample's record,
// and either decrypts the data in place or, with no key set, attaches the record as side data and
// leaves the data encrypted. Returns 0 without touching the packet when its samples are clear.
int kr_mov_cenc_decrypt(KRMovContext *c, NXStream *, KRMovTrack *sc, NXPacket *pkt,
                        int64_t current_index)
{
    KRMovFragmentIndex *fi = &c->frag_index;
    KRMovFragmentStreamInfo *frag = nullptr;
    if (fi->nb_items) {
        const int cur = fi->current;
        // The current fragment is kept when the packet lies after its start and before the start
        // of the next. With fragments at 1000 and 5000, a packet at 3000 stays with the first,
        // which spares the search for packets read in order.
        const bool keep = cur >= 0 && cur < fi->nb_items && fi->item[cur].moof_offset < pkt->pos &&
                          (cur + 1 >= fi->nb_items || fi->item[cur + 1].moof_offset > pkt->pos);
        // The bound on the position keeps the `pos + 1` below from overflowing.
        if (!keep && pkt->pos < INT64_MAX) {
            // The last fragment starting at or before the packet, looked up
            // in the sorted index: tracks in fragments of their own take
            // turns, and a walk from the start would cost the fragments
            // read so far for every packet.
            const int found = kr_mov_frag_search_offset(fi, pkt->pos + 1) - 1;
            // A result of -1 means that no fragment starts at or before the packet, and must not
            // become the current index.
            if (found >= 0)
                fi->current = found;
        }
        frag = kr_mov_frag_stream_info(fi, fi->current, sc->id);
    }

    KRMovEncryptionIndex *ei = sc->cenc.encryption_index;
    if (frag) {
        if (frag->stsd_id != 1) {
            // Only the first sample description is decrypted. The samples
            // of another one are clear unless the fragment says otherwise;
            // an encrypted sample is never handed on as if it were clear.
            const bool protected_track = sc->cenc.default_encrypted_sample || ei;
            const bool known = frag->stsd_id >= 1 && frag->stsd_id <= sc->stsd_count;
            const bool protected_entry =
                known && sc->stsd_encrypted && sc->stsd_encrypted[frag->stsd_id - 1];
            // Refused when the description itself is marked encrypted, or when the track is
            // encrypted and either the description id is out of range or the fragment holds real
            // encryption information. An index that exists but is empty does not count.
            if (protected_entry || (protected_track && (!known || index_has_info(frag->encryption_index)))) {
                nx_log(c->fc, NX_LOG_ERROR,
                       "encrypted samples of sample description %d are not supported\n",
                       frag->stsd_id);
                return NXERROR_PATCHWELCOME;
            }
            return 0;
        }
        if (frag->encryption_index) {
            ei = frag->encryption_index;
            // The fragment's index numbers its samples from zero while `current_index` runs over
            // the track: sample 130 in a fragment whose base is 100 is entry 30.
            current_index -= frag->index_base;
        }
    }
    if (!ei)
        return 0;

    // Sizes without offsets, or offsets without sizes as tested next, mean that the sample
    // information exists but was never read. Going on would decrypt with the track defaults and
    // hand out garbage.
    if (ei->auxiliary_info_sample_count && !ei->nb_encrypted_samples) {
        nx_log(c->fc, NX_LOG_ERROR, "saiz atom found without saio\n");
        return NXERROR_INVALIDDATA;
    }
    if (ei->auxiliary_offsets_count && !ei->nb_encrypted_samples) {
        nx_log(c->fc, NX_LOG_ERROR, "saio atom found without saiz\n");
        return NXERROR_INVALIDDATA;
    }

    const NXEncryptionInfo *info = nullptr;
    if (!ei->nb_encrypted_samples) {
        // No box described the samples one by one, so they all share the track's key id, pattern
        // and constant IV.
        info = sc->cenc.default_encrypted_sample;
    } else if (current_index >= 0 && current_index < ei->nb_encrypted_samples) {
        // A null array or a null entry stands for a sample without data of its own, which again
        // means the defaults. An index outside the range leaves `info` null and ends in the error
        // below, since the defaults would only hide a miscounted sample.
        info = ei->encrypted_samples ? ei->encrypted_samples[current_index] : nullptr;
        if (!info)
            info = sc->cenc.default_encrypted_sample;
    }
    if (!info) {
        nx_log(c->fc, NX_LOG_ERROR, "Incorrect number of samples in encryption info\n");
        return NXERROR_INVALIDDATA;
    }

    // Without any key the packet is passed on still encrypted, together with what is needed to
    // decrypt it elsewhere.
    if (!c->decryption_key && !c->decryption_keys) {
        size_t size = 0;
        uint8_t *bytes = nx_encryption_info_add_side_data(info, &size);
        if (!bytes)
            return NXERROR(ENOMEM);
        uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_ENCRYPTION_INFO, size);
        if (sd)
            memcpy(sd, bytes, size);
        // The serialized copy is temporary and is freed whether or not the packet could take the
        // side data.
        nx_free(bytes);
        return sd ? 0 : NXERROR(ENOMEM);
    }
    return decrypt_sample(c, sc, info, pkt->data, pkt->size);
}
