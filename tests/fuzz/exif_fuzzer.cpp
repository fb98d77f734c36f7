// Fuzz target for the EXIF/TIFF reader. Input: one byte choosing how the
// data starts (TIFF header, a bare directory of either byte order, an
// offset, or "Exif\0\0"), then the data. What was read is turned into
// metadata and written back out.
#include <cstdint>

#include "libnxcodec/exif.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "tests/fuzz/input_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > (1 << 20))
        return 0;
    const int modes[] = {NX_EXIF_HEADER_TIFF, NX_EXIF_HEADER_NONE_LE, NX_EXIF_HEADER_NONE_BE,
                         NX_EXIF_HEADER_OFFSET, NX_EXIF_HEADER_EXIF00};
    const int mode = modes[data[0] % 5];
    data++;
    size--;
    NXExifMetadata ifd{};
    if (kr_exif_decode(nullptr, data, size, &ifd, mode) >= 0) {
        NXDictionary *dict = nullptr;
        kr_exif_to_dict(nullptr, &ifd, &dict);
        nx_dict_free(&dict);
        NXBufferRef *buf = nullptr;
        kr_exif_write(nullptr, &ifd, &buf, mode);
        nx_buffer_unref(&buf);
    }
    kr_exif_free_ifd(&ifd);
    return 0;
}
