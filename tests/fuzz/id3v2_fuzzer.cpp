// Fuzz target for the ID3v2 reader: tags at the start of the input read
// into a dictionary, then the attached pictures, chapters and private
// frames made into metadata.
#include <cstdint>
#include <vector>

#include "libnxformat/id3v2.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "tests/fuzz/input_split.h"
#include "tests/libnxformat/mem_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > (1 << 20))
        return 0;
    const std::vector<uint8_t> head = fuzz::padded(data, size);
    if (size >= 10 && kr_id3v2_match(head.data(), KR_ID3V2_DEFAULT_MAGIC))
        kr_id3v2_tag_len(head.data());

    MemFile in(std::vector<uint8_t>(data, data + size));
    NXFormatContext *s = nxformat_alloc_context();
    if (!s)
        return 0;
    s->pb = in.pb;
    KRID3v2ExtraMeta *extra = nullptr;
    kr_id3v2_read(s, KR_ID3V2_DEFAULT_MAGIC, &extra, 0);
    kr_id3v2_parse_apic(s, extra);
    kr_id3v2_parse_chapters(s, extra);
    kr_id3v2_parse_priv(s, extra);
    kr_id3v2_free_extra_meta(&extra);
    s->pb = nullptr;
    nx_format_free_context(s);
    return 0;
}
