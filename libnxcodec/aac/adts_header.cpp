// ADTS frame header reader.
#include "libnxcodec/aac/adts_header.h"

#include <cstring>

#include "libnxcodec/aac/mpeg4audio.h"

int kr_adts_header_parse_bits(KRBitReader *gb, KRADTSHeader *hdr)
{
    memset(hdr, 0, sizeof(*hdr));
    if (kr_br_read(gb, 12) != 0xfff)
        return KR_AAC_AC3_PARSE_ERROR_SYNC;

    kr_br_skip(gb, 1); // ID
    kr_br_skip(gb, 2); // layer
    const unsigned crc_abs = kr_br_read1(gb);
    const unsigned aot = kr_br_read(gb, 2);
    const unsigned sr = kr_br_read(gb, 4);
    if (!kr_mpeg4audio_sample_rates[sr])
        return KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE;
    kr_br_skip(gb, 1); // private bit
    const unsigned ch = kr_br_read(gb, 3);
    kr_br_skip(gb, 1); // original/copy
    kr_br_skip(gb, 1); // home
    kr_br_skip(gb, 1); // copyright identification bit
    kr_br_skip(gb, 1); // copyright identification start
    const unsigned size = kr_br_read(gb, 13);
    if (size < KR_ADTS_HEADER_SIZE)
        return KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE;
    kr_br_skip(gb, 11); // buffer fullness
    const unsigned rdb = kr_br_read(gb, 2);

    hdr->object_type = static_cast<uint8_t>(aot + 1);
    hdr->chan_config = static_cast<uint8_t>(ch);
    hdr->crc_absent = static_cast<uint8_t>(crc_abs);
    hdr->num_aac_frames = static_cast<uint8_t>(rdb + 1);
    hdr->sampling_index = static_cast<uint8_t>(sr);
    hdr->sample_rate = static_cast<uint32_t>(kr_mpeg4audio_sample_rates[sr]);
    hdr->samples = (rdb + 1) * 1024;
    // 64-bit product: 8191 bytes at 96 kHz would wrap in 32 bits.
    hdr->bit_rate = static_cast<uint32_t>(uint64_t{size} * 8 * hdr->sample_rate / hdr->samples);
    hdr->frame_length = size;
    return static_cast<int>(size);
}

int kr_adts_header_parse_buf(const uint8_t *buf, KRADTSHeader *hdr)
{
    // A private padded copy: the reader loads whole words past the header.
    uint8_t tmp[KR_ADTS_HEADER_SIZE + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    KRBitReader gb;
    if (buf) {
        memcpy(tmp, buf, KR_ADTS_HEADER_SIZE);
        kr_br_init(&gb, tmp, KR_ADTS_HEADER_SIZE * 8);
    } else {
        kr_br_init(&gb, tmp, 0);
    }
    return kr_adts_header_parse_bits(&gb, hdr);
}
