// The AAC (ADTS) parser.
#include <cstdint>

#include "libnxcodec/aac_ac3_parser.h"
#include "libnxcodec/aac/adts_header.h"

// Returns the size reported by the header parser, or 0 when no header parses; in that case neither
// output flag is written.
int kr_adts_sync(uint64_t state, int *need_next_header, int *new_frame_start)
{
    uint8_t tmp[8];
    // Unpacking is big-endian, so the low byte of state lands in tmp[7] and the header is parsed
    // from the last KR_ADTS_HEADER_SIZE bytes.
    for (int i = 0; i < 8; i++)
        tmp[i] = static_cast<uint8_t>(state >> (56 - 8 * i));
    KRADTSHeader hdr;
    const int size = kr_adts_header_parse_buf(tmp + 8 - KR_ADTS_HEADER_SIZE, &hdr);
    if (size < 0)
        return 0;
    *need_next_header = 0;
    *new_frame_start = 1;
    return size;
}

namespace {

int aac_parse_init(NXCodecParserContext *s1)
{
    auto *s = static_cast<KRAACAC3ParseContext *>(s1->priv_data);
    // Both fields have to be set before kr_aac_ac3_parse runs.
    s->header_size = KR_ADTS_HEADER_SIZE;
    s->sync = kr_adts_sync;
    return 0;
}

} // namespace

extern const NXCodecParser kr_aac_parser = {
    .codec_ids = {NX_CODEC_ID_AAC},
    .priv_data_size = sizeof(KRAACAC3ParseContext),
    .parser_init = aac_parse_init,
    .parser_parse = kr_aac_ac3_parse,
    .parser_close = kr_parse_close,
    .split = nullptr,
};
