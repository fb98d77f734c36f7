// AudioSpecificConfig reader.
#include "libnxcodec/aac/mpeg4audio.h"

#include "libnxutil/error.h"
#include "libnxutil/log.h"

// Decodes an AudioSpecificConfig header into a configuration and returns where the codec-specific
// part begins. The byte-buffer entry point wraps its input in a bit reader and hands over to the
// bit-level parser, which reads type, rate and channels, then explicit extension fields, then ALS
// data or a trailing sync extension. SBR and PS start at -1, meaning not signalled, and end as 0
// or 1 where the stream or the final rules settle them.
const int kr_mpeg4audio_sample_rates[16] = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
    16000, 12000, 11025, 8000,  7350,  0,     0,     0,
};

// Indexed by chan_config, which is not always the channel count: 7 means 8 channels and 11 means
// 7.
const uint8_t kr_mpeg4audio_channels[15] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8};

namespace {

// The value 31 is an escape to a 6-bit extension, so 31 followed by 4 gives type 36.
int get_object_type(KRBitReader *gb)
{
    int object_type = static_cast<int>(kr_br_read(gb, 5));
    if (object_type == 31)
        object_type = 32 + static_cast<int>(kr_br_read(gb, 6));
    return object_type;
}

// Index 15 means that the rate follows as an explicit 24-bit number; indices 13 and 14 give a rate
// of 0.
int get_sample_rate(KRBitReader *gb, int *index)
{
    *index = static_cast<int>(kr_br_read(gb, 4));
    return *index == 0x0f ? static_cast<int>(kr_br_read_long(gb, 24))
                          : kr_mpeg4audio_sample_rates[*index];
}

// The 'ALS' signature and sample layout of an ALSSpecificConfig.
int parse_config_als(KRMPEG4AudioConfig *c, KRBitReader *gb, void *logctx)
{
    // The fields read below add up to 112 bits: 32 + 32 + 32 + 16.
    if (kr_br_left(gb) < 112)
        return NXERROR_INVALIDDATA;
    if (kr_br_read_long(gb, 32) != 0x414C5300u) // "ALS\0"
        return NXERROR_INVALIDDATA;

    c->sample_rate = static_cast<int>(kr_br_read_long(gb, 32));
    // The field is unsigned, so a value above the int range turns negative in the cast and is
    // rejected here too.
    if (c->sample_rate <= 0) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid sample rate %d\n", c->sample_rate);
        return NXERROR_INVALIDDATA;
    }
    kr_br_skip_long(gb, 32); // number of samples
    c->chan_config = 0;
    // Stored as count minus one, so 0 means mono; this replaces the count taken from the channel
    // table.
    c->channels = static_cast<int>(kr_br_read(gb, 16)) + 1;
    return 0;
}

} // namespace

int kr_mpeg4audio_get_config_bits(KRMPEG4AudioConfig *c, KRBitReader *gb, int sync_extension,
                                  void *logctx)
{
    const int start_bit_index = kr_br_count(gb);

    c->object_type = get_object_type(gb);
    c->sample_rate = get_sample_rate(gb, &c->sampling_index);
    c->chan_config = static_cast<int>(kr_br_read(gb, 4));
    // Must precede the lookup, as the table has only 15 entries.
    if (c->chan_config >= 15) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid chan_config %d\n", c->chan_config);
        return NXERROR_INVALIDDATA;
    }
    c->channels = kr_mpeg4audio_channels[c->chan_config];
    c->sbr = -1;
    c->ps = -1;

    // A PS type followed by the layer-3 pattern is mp3on4, not PS.
    const bool mp3on4 = (kr_br_peek(gb, 3) & 0x03) && !(kr_br_peek(gb, 9) & 0x3F);
    if (c->object_type == KR_AOT_SBR || (c->object_type == KR_AOT_PS && !mp3on4)) {
        if (c->object_type == KR_AOT_PS)
            c->ps = 1;
        c->ext_object_type = KR_AOT_SBR;
        c->sbr = 1;
        // The extension's rate comes first, then the type of the underlying codec, which replaces
        // the SBR or PS type read at the start.
        c->ext_sample_rate = get_sample_rate(gb, &c->ext_sampling_index);
        c->object_type = get_object_type(gb);
        if (c->object_type == KR_AOT_ER_BSAC)
            c->ext_chan_config = static_cast<int>(kr_br_read(gb, 4));
    } else {
        c->ext_object_type = KR_AOT_NULL;
        c->ext_sample_rate = 0;
    }
    int specific_config_bitindex = kr_br_count(gb);

    if (c->object_type == KR_AOT_ALS) {
        kr_br_skip(gb, 5);
        if (kr_br_peek_long(gb, 24) != 0x414C53u) // "ALS" after a zero byte
            kr_br_skip_long(gb, 24);
        // Moves the reported start past the skipped bits, so that it points at the ALS signature.
        specific_config_bitindex = kr_br_count(gb);
        const int ret = parse_config_als(c, gb, logctx);
        if (ret < 0)
            return ret;
    }

    if (c->ext_object_type != KR_AOT_SBR && sync_extension) {
        // Searches bit by bit, as the pattern need not be byte-aligned. Sixteen bits are the least
        // that hold the 11-bit pattern and a 5-bit type.
        while (kr_br_left(gb) > 15) {
            if (kr_br_peek(gb, 11) == 0x2b7) { // sync extension
                kr_br_skip(gb, 11);
                c->ext_object_type = get_object_type(gb);
                if (c->ext_object_type == KR_AOT_SBR &&
                    (c->sbr = static_cast<int>(kr_br_read1(gb))) == 1) {
                    c->ext_sample_rate = get_sample_rate(gb, &c->ext_sampling_index);
                    // An extension rate equal to the core rate puts SBR back to not signalled.
                    if (c->ext_sample_rate == c->sample_rate)
                        c->sbr = -1;
                }
                if (kr_br_left(gb) > 11 && kr_br_read(gb, 11) == 0x548)
                    c->ps = static_cast<int>(kr_br_read1(gb));
                break;
            }
            kr_br_skip(gb, 1);
        }
    }

    // Implicit PS is only possible for mono AAC LC.
    if (!c->sbr)
        c->ps = 0;
    // Masking off the lowest bit leaves nonzero for two or more channels, so even an explicitly
    // signalled PS is cleared there.
    if ((c->ps == -1 && c->object_type != KR_AOT_AAC_LC) || (c->channels & ~0x01))
        c->ps = 0;

    // The search above may have moved the reader further, so callers should locate the specific
    // config by this offset and not by the reader's position.
    return specific_config_bitindex - start_bit_index;
}

int kr_mpeg4audio_get_config(KRMPEG4AudioConfig *c, const uint8_t *buf, int size,
                             int sync_extension, void *logctx)
{
    // The upper limit keeps the size in bits within int: 268435455 * 8 is 2147483640, and one more
    // byte would overflow.
    if (size <= 0 || size > 268435455)
        return NXERROR_INVALIDDATA;
    KRBitReader gb;
    const int ret = kr_br_init8(&gb, buf, size);
    if (ret < 0)
        return ret;
    return kr_mpeg4audio_get_config_bits(c, &gb, sync_extension, logctx);
}
