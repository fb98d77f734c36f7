// Fuzz target for the AAC (ADTS) parser. Input: one flag byte (bit 0: whole
// frames, the rest the piece size), then the stream.
#include "libnxcodec/codec_id.h"
#include "tests/fuzz/audio_parser_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::run_audio_parser(NX_CODEC_ID_AAC, data, size);
    return 0;
}
