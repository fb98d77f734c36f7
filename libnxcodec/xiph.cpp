// Xiph extradata header split.
#include "libnxcodec/xiph.h"

#include <climits>

#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"

int kr_xiph_split_headers(const uint8_t *extradata, int extradata_size, int first_header_size,
                          const uint8_t *header_start[3], int header_len[3])
{
    if (extradata_size >= 6 && NX_RB16(extradata) == first_header_size) {
        // Three records of a big-endian 16-bit length and the bytes.
        int overall_len = 6;
        for (int i = 0; i < 3; i++) {
            header_len[i] = NX_RB16(extradata);
            if (overall_len > extradata_size - header_len[i])
                return NXERROR_INVALIDDATA;
            overall_len += header_len[i];
            header_start[i] = extradata + 2;
            extradata += 2 + header_len[i];
        }
        return 0;
    }

    if (extradata_size >= 3 && extradata_size < INT_MAX - 0x1ff && extradata[0] == 2) {
        // Xiph lacing: the lengths of the first two headers as runs of 255
        // and a final byte below 255; the third header takes the rest.
        int overall_len = 3;
        int pos = 1;
        for (int i = 0; i < 2; i++, pos++) {
            header_len[i] = 0;
            for (; overall_len < extradata_size && pos < extradata_size && extradata[pos] == 0xff;
                 pos++) {
                header_len[i] += 0xff;
                overall_len += 0xff + 1;
            }
            if (pos >= extradata_size)
                return NXERROR_INVALIDDATA;
            header_len[i] += extradata[pos];
            overall_len += extradata[pos];
            if (overall_len > extradata_size)
                return NXERROR_INVALIDDATA;
        }
        header_len[2] = extradata_size - overall_len;
        header_start[0] = extradata + pos;
        header_start[1] = header_start[0] + header_len[0];
        header_start[2] = header_start[1] + header_len[1];
        return 0;
    }
    return -1;
}
