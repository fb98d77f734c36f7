// faad as the independent reader of AAC test streams: ADTS frames written
// to a temporary file and decoded to a WAV file, which is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/wav_compare.h"

// False with faad's output or the WAV reader's complaint in *error.
bool faad_decode_adts(const std::vector<std::vector<uint8_t>> &adts, WavAudio *out,
                      std::string *error);
