// AC-3 and E-AC-3 frame header reader, sync-word search and the AC-3
// parser table.
#include "libnxcodec/ac3_parser.h"

#include <algorithm>
#include <cstring>

#include "libnxcodec/aac_ac3_parser.h"
#include "libnxcodec/defs.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// Indexed by the 2-bit sample-rate code, so code 3 has to be caught before a lookup. AC-3 rejects
// it, while E-AC-3 takes it as a sign that a second code follows.
constexpr uint16_t sample_rate_tab[3] = {48000, 44100, 32000};
// In kbit/s, indexed by the frame-size code without its low bit: codes 20 and 21 both select entry
// 10, 192 kbit/s.
constexpr uint16_t bitrate_tab[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};
// Indexed by channel_mode and counted without the LFE channel. Mode 0 is two independent mono
// programmes, hence 2.
constexpr uint8_t channels_tab[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Translates the 2-bit AC-3 codes to the index scale that the 3-bit fields store directly, so
// center_mix_level means the same whichever syntax set it. The surround table does likewise.
constexpr uint8_t center_levels[4] = {4, 5, 6, 5};
constexpr uint8_t surround_levels[4] = {4, 6, 7, 6};
// Audio blocks per frame by 2-bit code; a block is 256 samples per channel.
constexpr uint8_t eac3_blocks[4] = {1, 2, 3, 6};

// E-AC-3 custom channel map, from its most significant bit.
constexpr uint64_t eac3_map_tab[16] = {
    NX_CH_FRONT_LEFT,
    NX_CH_FRONT_CENTER,
    NX_CH_FRONT_RIGHT,
    NX_CH_SIDE_LEFT,
    NX_CH_SIDE_RIGHT,
    NX_CH_FRONT_LEFT_OF_CENTER | NX_CH_FRONT_RIGHT_OF_CENTER,
    NX_CH_BACK_LEFT | NX_CH_BACK_RIGHT,
    NX_CH_BACK_CENTER,
    NX_CH_TOP_CENTER,
    NX_CH_SURROUND_DIRECT_LEFT | NX_CH_SURROUND_DIRECT_RIGHT,
    NX_CH_WIDE_LEFT | NX_CH_WIDE_RIGHT,
    NX_CH_TOP_FRONT_LEFT | NX_CH_TOP_FRONT_RIGHT,
    NX_CH_TOP_FRONT_CENTER,
    NX_CH_TOP_BACK_LEFT | NX_CH_TOP_BACK_RIGHT,
    NX_CH_LOW_FREQUENCY_2,
    NX_CH_LOW_FREQUENCY,
};

// Words per frame by frame-size code and sample-rate code: the rate's
// share of 1536 samples, 44.1 kHz frames alternating with one word more.
constexpr int frame_words(int frame_size_code, int sr_code)
{
    const int br = bitrate_tab[frame_size_code >> 1];
    switch (sr_code) {
    // At 48 kHz 1536 samples last 32 ms, so each kbit/s gives 32 bits, or two 16-bit words.
    case 0:
        return br * 2;
    // The same share at 44.1 kHz is br * 320 / 147, rounded down, and the low code bit adds the
    // extra word. Code 37: 640 * 320 / 147 = 1393, plus 1 is 1394.
    case 1:
        return br * 320 / 147 + (frame_size_code & 1);
    // At 32 kHz the frame lasts 48 ms, which is three words per kbit/s.
    default:
        return br * 3;
    }
}
// Checks both ends of the 44.1 kHz column, where rounding matters, and one value for each of the
// other rates.
static_assert(frame_words(1, 1) == 70 && frame_words(37, 1) == 1394 &&
              frame_words(36, 2) == 1920 && frame_words(20, 0) == 384);

// Dialogue normalisation and compression of one programme.
void read_programme_levels(KRBitReader *gbc, KRAC3HeaderInfo *hdr, int i)
{
    // The field is a magnitude and is stored negated: 27 read becomes -27.
    hdr->dialog_normalization[i] = static_cast<int8_t>(-static_cast<int>(kr_br_read(gbc, 5)));
    hdr->compression_exists[i] = static_cast<uint8_t>(kr_br_read1(gbc));
    // Without the flag no byte follows, and heavy_dynamic_range keeps the zero from the caller's
    // memset.
    if (hdr->compression_exists[i])
        hdr->heavy_dynamic_range[i] = static_cast<uint8_t>(kr_br_read(gbc, 8));
}

// Expects the reader right behind the sync word and the defaults of kr_ac3_parse_header_bits in
// *hdr. The fields have no markers, so each optional one must be consumed exactly when its
// condition holds, or everything after it is misread.
int parse_ac3_bsi(KRBitReader *gbc, KRAC3HeaderInfo *hdr)
{
    hdr->crc1 = static_cast<uint16_t>(kr_br_read(gbc, 16));
    hdr->sr_code = static_cast<uint8_t>(kr_br_read(gbc, 2));
    // Code 3 would index past the three sample rates.
    if (hdr->sr_code == 3)
        return KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE;
    const int frame_size_code = static_cast<int>(kr_br_read(gbc, 6));
    // 37 is the last code with a bit rate: 37 >> 1 is 18, the final table entry.
    if (frame_size_code > 37)
        return KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE;
    hdr->ac3_bit_rate_code = static_cast<int8_t>(frame_size_code >> 1);
    kr_br_skip(gbc, 5); // bitstream id, already known
    hdr->bitstream_mode = static_cast<uint8_t>(kr_br_read(gbc, 3));
    hdr->channel_mode = static_cast<uint8_t>(kr_br_read(gbc, 3));
    // Plain stereo has neither centre nor surround, so its two bits carry the surround mode
    // instead of a mix level.
    if (hdr->channel_mode == 2) {
        hdr->dolby_surround_mode = static_cast<int>(kr_br_read(gbc, 2));
    } else {
        // Bit 0 of the mode means a centre channel. Mode 1 has nothing but a centre, so there is
        // no level to send; modes 3, 5 and 7 send one.
        if ((hdr->channel_mode & 1) && hdr->channel_mode != 1)
            hdr->center_mix_level = center_levels[kr_br_read(gbc, 2)];
        // Bit 2 marks the modes with surround channels, 4 to 7. Modes 5 and 7 therefore read both
        // levels, centre first.
        if (hdr->channel_mode & 4)
            hdr->surround_mix_level = surround_levels[kr_br_read(gbc, 2)];
    }
    hdr->lfe_on = static_cast<uint8_t>(kr_br_read1(gbc));

    // Ids 9 and 10 halve the rates once and twice: 48000 Hz becomes 24000 or 12000. Ids up to 8
    // give a shift of 0.
    hdr->sr_shift = static_cast<uint8_t>(std::max<int>(hdr->bitstream_id, 8) - 8);
    hdr->sample_rate = static_cast<uint16_t>(sample_rate_tab[hdr->sr_code] >> hdr->sr_shift);
    hdr->bit_rate = (bitrate_tab[hdr->ac3_bit_rate_code] * 1000u) >> hdr->sr_shift;
    hdr->channels = static_cast<uint8_t>(channels_tab[hdr->channel_mode] + hdr->lfe_on);
    // Uses the unshifted codes on purpose: halving both bit rate and sample rate leaves the bits
    // per 1536 samples unchanged. The factor 2 turns words into bytes.
    hdr->frame_size = static_cast<uint16_t>(frame_words(frame_size_code, hdr->sr_code) * 2);
    // Plain AC-3 has no frame type field. This value makes kr_ac3_sync treat the frame as the
    // start of a new one, since it is not a dependent frame.
    hdr->frame_type = KR_EAC3_FRAME_TYPE_AC3_CONVERT;
    hdr->substreamid = 0;

    // Runs twice for dual mono (mode 0), which repeats this group for its second programme, and
    // once otherwise.
    for (int i = 0; i <= (hdr->channel_mode == 0); i++) {
        read_programme_levels(gbc, hdr, i);
        if (kr_br_read1(gbc)) // language code
            kr_br_skip(gbc, 8);
        if (kr_br_read1(gbc)) // audio production info
            kr_br_skip(gbc, 7);
    }
    kr_br_skip(gbc, 2); // copyright, original bitstream
    // Id 6 reuses the place of the two time codes. Both forms are a flag plus 14 bits (2+3+3+3+3
    // and 2+2+10), so the fields after them line up either way.
    if (hdr->bitstream_id == 6) {
        if (kr_br_read1(gbc)) { // extended info 1
            hdr->preferred_downmix = static_cast<uint8_t>(kr_br_read(gbc, 2));
            hdr->center_mix_level_ltrt = static_cast<uint8_t>(kr_br_read(gbc, 3));
            // Surround codes below 3 are raised to 3; a read value of 1 is stored as 3.
            hdr->surround_mix_level_ltrt =
                static_cast<uint8_t>(std::clamp<int>(static_cast<int>(kr_br_read(gbc, 3)), 3, 7));
            // These finer levels replace the ones taken from the 2-bit codes above.
            hdr->center_mix_level = static_cast<int>(kr_br_read(gbc, 3));
            hdr->surround_mix_level = std::clamp<int>(static_cast<int>(kr_br_read(gbc, 3)), 3, 7);
        }
        if (kr_br_read1(gbc)) { // extended info 2
            hdr->dolby_surround_ex_mode = static_cast<uint8_t>(kr_br_read(gbc, 2));
            hdr->dolby_headphone_mode = static_cast<uint8_t>(kr_br_read(gbc, 2));
            kr_br_skip(gbc, 10);
        }
    } else {
        if (kr_br_read1(gbc)) // time code 1
            kr_br_skip(gbc, 14);
        if (kr_br_read1(gbc)) // time code 2
            kr_br_skip(gbc, 14);
    }
    if (kr_br_read1(gbc)) { // additional bitstream info
        // The field holds the byte count minus one, so 0 to 63 stands for 1 to 64 bytes.
        const int len = static_cast<int>(kr_br_read(gbc, 6));
        kr_br_skip_long(gbc, (len + 1) * 8);
    }
    return 0;
}

// Same contract as parse_ac3_bsi, but frame size and block count are coded directly instead of
// through the bit-rate table. num_blocks must already be 6, because half-rate streams do not send
// it.
int parse_eac3_bsi(KRBitReader *gbc, KRAC3HeaderInfo *hdr)
{
    hdr->crc1 = 0;
    hdr->frame_type = static_cast<uint8_t>(kr_br_read(gbc, 2));
    if (hdr->frame_type == KR_EAC3_FRAME_TYPE_RESERVED)
        return KR_AAC_AC3_PARSE_ERROR_FRAME_TYPE;
    hdr->substreamid = static_cast<int>(kr_br_read(gbc, 3));

    // The field is the size in words minus one: 0 gives 2 bytes and 2047 gives 4096. Values 0 to 2
    // end up below the 7-byte header and are refused.
    hdr->frame_size = static_cast<uint16_t>((kr_br_read(gbc, 11) + 1) << 1);
    if (hdr->frame_size < KR_AC3_HEADER_SIZE)
        return KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE;

    hdr->sr_code = static_cast<uint8_t>(kr_br_read(gbc, 2));
    // Code 3 announces a half-rate stream: a second code picks the base rate, 48000 becoming
    // 24000. These two bits take the place of the block count, and sr_code stays 3, which is
    // tested again further down.
    if (hdr->sr_code == 3) {
        const unsigned sr_code2 = kr_br_read(gbc, 2);
        if (sr_code2 == 3)
            return KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE;
        hdr->sample_rate = static_cast<uint16_t>(sample_rate_tab[sr_code2] / 2);
        hdr->sr_shift = 1;
    } else {
        hdr->num_blocks = eac3_blocks[kr_br_read(gbc, 2)];
        hdr->sample_rate = sample_rate_tab[hdr->sr_code];
        hdr->sr_shift = 0;
    }

    hdr->channel_mode = static_cast<uint8_t>(kr_br_read(gbc, 3));
    hdr->lfe_on = static_cast<uint8_t>(kr_br_read1(gbc));

    // Bits per frame times frames per second. 768 bytes at 48 kHz with 6 blocks give 8 * 768 *
    // 48000 / 1536 = 192000. The divisor cannot be zero, as num_blocks is 6 or comes from
    // eac3_blocks.
    hdr->bit_rate = static_cast<uint32_t>(8LL * hdr->frame_size * hdr->sample_rate /
                                          (hdr->num_blocks * 256));
    hdr->channels = static_cast<uint8_t>(channels_tab[hdr->channel_mode] + hdr->lfe_on);

    // Only substream 0 is accepted. The test stands after size, rates and channel count are
    // stored, so those fields are filled even when this error is returned.
    if (hdr->substreamid)
        return KR_AAC_AC3_PARSE_ERROR_FRAME_TYPE;

    kr_br_skip(gbc, 5); // bitstream id, already known
    for (int i = 0; i <= (hdr->channel_mode == 0); i++)
        read_programme_levels(gbc, hdr, i);

    if (hdr->frame_type == KR_EAC3_FRAME_TYPE_DEPENDENT) {
        hdr->channel_map_present = static_cast<uint8_t>(kr_br_read1(gbc));
        if (hdr->channel_map_present) {
            hdr->channel_map = static_cast<uint16_t>(kr_br_read(gbc, 16));
            uint64_t mask = 0;
            // Walks from the top bit down to match the table order: a map of 0xA000 selects front
            // left and front right.
            for (int bit = 0; bit < 16; bit++)
                if (hdr->channel_map & (0x8000 >> bit))
                    mask |= eac3_map_tab[bit];
            // Some map bits stand for a pair, so 16 bits can name up to 22 speakers. The mask
            // serves only this limit; channel_map keeps the raw bits.
            if (__builtin_popcountll(mask) > 16)
                return KR_AAC_AC3_PARSE_ERROR_CHANNEL_MAP;
        }
    }

    if (kr_br_read1(gbc)) { // mixing metadata
        // Downmix levels are sent only for modes with a centre or surround channel beside the
        // front pair.
        if (hdr->channel_mode > 2) {
            hdr->preferred_downmix = static_cast<uint8_t>(kr_br_read(gbc, 2));
            if (hdr->channel_mode & 1) {
                hdr->center_mix_level_ltrt = static_cast<uint8_t>(kr_br_read(gbc, 3));
                hdr->center_mix_level = static_cast<int>(kr_br_read(gbc, 3));
            }
            if (hdr->channel_mode & 4) {
                hdr->surround_mix_level_ltrt =
                    static_cast<uint8_t>(std::max(3u, kr_br_read(gbc, 3)));
                hdr->surround_mix_level = static_cast<int>(std::max(3u, kr_br_read(gbc, 3)));
            }
        }
        if (hdr->lfe_on) {
            hdr->lfe_mix_level_exists = static_cast<uint8_t>(kr_br_read1(gbc));
            if (hdr->lfe_mix_level_exists)
                hdr->lfe_mix_level = static_cast<uint8_t>(kr_br_read(gbc, 5));
        }
        if (hdr->frame_type == KR_EAC3_FRAME_TYPE_INDEPENDENT) {
            // !channel_mode is 1 for dual mono, so this runs twice there and once for other modes.
            for (int i = !hdr->channel_mode; i >= 0; i--)
                if (kr_br_read1(gbc)) // programme scale
                    kr_br_skip(gbc, 6);
            if (kr_br_read1(gbc)) // external programme scale
                kr_br_skip(gbc, 6);
            switch (kr_br_read(gbc, 2)) { // mix definition
            case 1:
                kr_br_skip(gbc, 5);
                break;
            case 2:
                kr_br_skip(gbc, 12);
                break;
            case 3: {
                // The length counts from two bytes: 0 to 31 stands for 2 to 33 bytes.
                const int len = static_cast<int>(kr_br_read(gbc, 5));
                kr_br_skip_long(gbc, (len + 2) * 8);
                break;
            }
            default:
                break;
            }
            if (hdr->channel_mode < 2)
                for (int i = !hdr->channel_mode; i >= 0; i--)
                    if (kr_br_read1(gbc)) // pan info
                        kr_br_skip(gbc, 14);
            if (kr_br_read1(gbc)) { // frame mix configuration
                // A one-block frame has no per-block flags, as the flag just read already says the
                // 5 bits are present.
                if (hdr->num_blocks == 1) {
                    kr_br_skip(gbc, 5);
                } else {
                    for (int blk = 0; blk < hdr->num_blocks; blk++)
                        if (kr_br_read1(gbc))
                            kr_br_skip(gbc, 5);
                }
            }
        }
    }

    if (kr_br_read1(gbc)) { // informational metadata
        hdr->bitstream_mode = static_cast<uint8_t>(kr_br_read(gbc, 3));
        kr_br_skip(gbc, 2); // copyright, original bitstream
        if (hdr->channel_mode == 2) {
            hdr->dolby_surround_mode = static_cast<int>(kr_br_read(gbc, 2));
            hdr->dolby_headphone_mode = static_cast<uint8_t>(kr_br_read(gbc, 2));
        }
        // Modes 6 and 7 are those with a left and right surround pair.
        if (hdr->channel_mode >= 6)
            hdr->dolby_surround_ex_mode = static_cast<uint8_t>(kr_br_read(gbc, 2));
        // One bit longer here than the 7 bits of the AC-3 syntax.
        for (int i = !hdr->channel_mode; i >= 0; i--)
            if (kr_br_read1(gbc)) // audio production info
                kr_br_skip(gbc, 8);
        // Absent in half-rate streams, which are recognised by sr_code still being 3.
        if (hdr->sr_code < 3)
            kr_br_skip(gbc, 1); // source sample rate code
    }

    if (hdr->frame_type == KR_EAC3_FRAME_TYPE_INDEPENDENT && hdr->num_blocks != 6)
        kr_br_skip(gbc, 1); // converter sync
    if (hdr->frame_type == KR_EAC3_FRAME_TYPE_AC3_CONVERT) {
        // With 6 blocks the size code is implied and no flag is sent; the short circuit keeps the
        // flag from being read in that case.
        if (hdr->num_blocks == 6 || kr_br_read1(gbc))
            kr_br_skip(gbc, 6); // AC-3 frame size code
    }

    if (kr_br_read1(gbc)) { // additional bitstream info
        // The first byte is 7 skipped bits and the extension flag; the index takes a second byte
        // if the length allows one. A length of 2 with the flag set thus leaves 0 bytes to skip.
        int bytes = static_cast<int>(kr_br_read(gbc, 6)) + 1;
        kr_br_skip(gbc, 7);
        hdr->eac3_extension_type_a = static_cast<uint8_t>(kr_br_read1(gbc));
        bytes--;
        if (hdr->eac3_extension_type_a && bytes > 0) {
            hdr->complexity_index_type_a = static_cast<uint8_t>(kr_br_read(gbc, 8));
            bytes--;
        }
        kr_br_skip_long(gbc, bytes * 8);
    }
    return 0;
}

} // namespace

// Each mask has as many speakers as channels_tab counts for the mode. Dual mono shares the stereo
// mask, and a single surround channel maps to back centre.
const uint64_t kr_ac3_channel_layout_tab[8] = {
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT,
    NX_CH_FRONT_CENTER,
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT,
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_FRONT_CENTER,
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_BACK_CENTER,
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_FRONT_CENTER | NX_CH_BACK_CENTER,
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_SIDE_LEFT | NX_CH_SIDE_RIGHT,
    NX_CH_FRONT_LEFT | NX_CH_FRONT_RIGHT | NX_CH_FRONT_CENTER | NX_CH_SIDE_LEFT |
        NX_CH_SIDE_RIGHT,
};

int kr_ac3_parse_header_bits(KRBitReader *gbc, KRAC3HeaderInfo *hdr)
{
    // Clears results of an earlier frame, so optional fields that are absent read as 0.
    memset(hdr, 0, sizeof(*hdr));
    hdr->sync_word = static_cast<uint16_t>(kr_br_read(gbc, 16));
    // Accepts only the normal byte order. A swapped stream must be swapped back first, as
    // kr_ac3_sync does.
    if (hdr->sync_word != 0x0B77)
        return KR_AAC_AC3_PARSE_ERROR_SYNC;

    // The bitstream id decides the syntax of everything that follows.
    hdr->bitstream_id = static_cast<uint8_t>(kr_br_peek_long(gbc, 29) & 0x1F);
    // The id lies 24 bits past the sync word in both syntaxes, which is why it can be peeked
    // before choosing one: 16+2+6 bits precede it in AC-3, 2+3+11+2+2+3+1 in E-AC-3.
    if (hdr->bitstream_id > 16)
        return KR_AAC_AC3_PARSE_ERROR_BSID;

    // Defaults for what a syntax may not send: AC-3 has no block count, and E-AC-3 has no bit-rate
    // code, which stays -1. They must be set before the parsers run.
    hdr->num_blocks = 6;
    hdr->ac3_bit_rate_code = -1;
    hdr->center_mix_level = 5;   // -4.5 dB
    hdr->surround_mix_level = 6; // -6 dB
    hdr->dolby_surround_mode = 0;

    const int ret = hdr->bitstream_id <= 10 ? parse_ac3_bsi(gbc, hdr) : parse_eac3_bsi(gbc, hdr);
    if (ret < 0)
        return ret;

    hdr->channel_layout = kr_ac3_channel_layout_tab[hdr->channel_mode];
    if (hdr->lfe_on)
        hdr->channel_layout |= NX_CH_LOW_FREQUENCY;
    return 0;
}

int kr_ac3_parse_header_buf(KRAC3HeaderInfo **phdr, const uint8_t *buf, size_t size)
{
    // An existing structure is reused. One allocated here stays in *phdr even if parsing then
    // fails, so the caller has to free it in either case.
    if (!*phdr) {
        *phdr = static_cast<KRAC3HeaderInfo *>(nx_mallocz(sizeof(KRAC3HeaderInfo)));
        if (!*phdr)
            return NXERROR(ENOMEM);
    }
    // 268435455 bytes are 2147483640 bits, the largest whole-byte count that fits a 32-bit int.
    if (size > 268435455)
        return NXERROR_INVALIDDATA;
    KRBitReader gb;
    if (kr_br_init8(&gb, buf, static_cast<int>(size)) < 0)
        return NXERROR_INVALIDDATA;
    if (kr_ac3_parse_header_bits(&gb, *phdr) < 0)
        return NXERROR_INVALIDDATA;
    return kr_br_count(&gb);
}

int nx_ac3_parse_header(const uint8_t *buf, size_t size, uint8_t *bitstream_id,
                        uint16_t *frame_size)
{
    // The copy adds zeroed padding, so buf needs none. Input shorter than 32 bytes is parsed as if
    // zeros followed it.
    uint8_t tmp[32 + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    memcpy(tmp, buf, std::min<size_t>(size, 32));
    KRBitReader gb;
    kr_br_init8(&gb, tmp, 32);
    KRAC3HeaderInfo hdr;
    // The outputs are written only on success.
    if (kr_ac3_parse_header_bits(&gb, &hdr) < 0)
        return NXERROR_INVALIDDATA;
    *bitstream_id = hdr.bitstream_id;
    *frame_size = hdr.frame_size;
    return 0;
}

int kr_ac3_find_syncword(const uint8_t *buf, int buf_size)
{
    int i;
    // Testing odd offsets alone is enough, since one byte of any two-byte sync word lies at an odd
    // offset. Buffers of 0 or 1 byte skip the loop and fail below.
    for (i = 1; i < buf_size; i += 2) {
        if (buf[i] == 0x77 || buf[i] == 0x0B) {
            // 0x77 ^ 0x0B is 0x7C, so one comparison covers both byte orders. The previous byte is
            // tried first to report the earlier offset: 0B 77 at offset 0 matches at i = 1 and
            // returns 0.
            if ((buf[i] ^ buf[i - 1]) == (0x77 ^ 0x0B)) {
                i--;
                break;
            }
            if (i + 1 < buf_size && (buf[i] ^ buf[i + 1]) == (0x77 ^ 0x0B))
                break;
        }
    }
    // Both matches leave i inside the buffer, so reaching the end means nothing was found.
    if (i >= buf_size)
        return NXERROR_INVALIDDATA;
    return i;
}

int kr_ac3_sync(uint64_t state, int *need_next_header, int *new_frame_start)
{
    // The 8 newest bytes in stream order; the header is the last 7.
    uint8_t tmp[8 + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    for (int i = 0; i < 8; i++)
        tmp[i] = static_cast<uint8_t>(state >> (56 - 8 * i));
    uint8_t *hdr_bytes = tmp + 8 - KR_AC3_HEADER_SIZE;
    // Swapping pairs 0-1, 2-3 and 4-5 restores the sync word, the size fields and the bitstream
    // id, which is in byte 5.
    if (hdr_bytes[0] == 0x77 && hdr_bytes[1] == 0x0B) { // byte-swapped stream
        for (int i = 0; i < KR_AC3_HEADER_SIZE - 1; i += 2)
            std::swap(hdr_bytes[i], hdr_bytes[i + 1]);
    }

    KRBitReader gb;
    kr_br_init(&gb, hdr_bytes, 54);
    KRAC3HeaderInfo hdr;
    // Returning 0 leaves both output flags untouched.
    if (kr_ac3_parse_header_bits(&gb, &hdr) < 0)
        return 0;

    *new_frame_start = hdr.frame_type != KR_EAC3_FRAME_TYPE_DEPENDENT;
    *need_next_header = *new_frame_start || hdr.frame_type != KR_EAC3_FRAME_TYPE_AC3_CONVERT;
    return hdr.frame_size;
}

namespace {

int ac3_parse_init(NXCodecParserContext *s1)
{
    auto *s = static_cast<KRAACAC3ParseContext *>(s1->priv_data);
    // Matches the number of state bytes that kr_ac3_sync decodes; the two must change together.
    s->header_size = KR_AC3_HEADER_SIZE;
    s->crc_ctx = nx_crc_get_table(NX_CRC_16_ANSI);
    s->sync = kr_ac3_sync;
    return 0;
}

} // namespace

// One entry serves both codecs, because the header reader tells them apart by bitstream id.
extern const NXCodecParser kr_ac3_parser = {
    .codec_ids = {NX_CODEC_ID_AC3, NX_CODEC_ID_EAC3},
    .priv_data_size = sizeof(KRAACAC3ParseContext),
    .parser_init = ac3_parse_init,
    .parser_parse = kr_aac_ac3_parse,
    .parser_close = kr_parse_close,
    .split = nullptr,
};
