// Decoding one audio stream into interleaved little-endian samples of the
// decoder's own width (s16 -> 16 bits, s32 holding 24-bit audio -> 3
// bytes, s32 -> 32 bits, float -> 32-bit float): the bytes the PCM .md5
// references hash and a WAV's data chunk holds. The stream comes from a
// file the project's demuxers open, or from a raw elementary stream of a
// given codec (MPEG audio split by its frame headers, others through the
// codec's parser). Used by the audio_dump tool and by decoder tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "tests/support/wav_compare.h"

struct NXCodecContext;
struct NXFrame;
struct NXPacket;

struct AudioDumpOptions {
    // The file's stream index; -1 takes the best audio stream.
    int stream = -1;
    // Not NONE: the file is a raw elementary stream of this codec.
    NXCodecID raw_codec = NX_CODEC_ID_NONE;
    // A decoder by name in place of the one registered for the stream's
    // codec (as korvid's -c:a before -i); empty for that one.
    std::string decoder;
    // Decoder options by name, applied before opening (e.g. "err_detect").
    std::vector<std::pair<std::string, std::string>> decoder_options;
    // Called for every packet of the stream with its index among them;
    // false drops the packet. Null keeps every packet.
    std::function<bool(int, NXPacket *)> filter;
    // Called once the decoder is open, before the first packet.
    std::function<void(NXCodecContext *)> on_open;
    // Called with every decoded frame before its samples are taken; a
    // negative return stops decoding with that code.
    std::function<int(const NXFrame *)> on_frame;
};

struct AudioDump {
    int sample_rate = 0;
    int channels = 0;
    WavSampleType type = WavSampleType::S16;
    std::string sample_fmt;        // the decoder's output format name
    std::vector<uint8_t> data;     // interleaved samples of type
    std::vector<int> frame_samples; // samples per decoded frame, in order
    int packets = 0;               // packets sent to the decoder
    int errors = 0;                // packets the decoder refused as invalid data

    int64_t frames() const;
    WavAudio wav() const;
    std::vector<uint8_t> wav_file() const; // a RIFF/WAVE file of data
};

// 0, or a negative error code of the first step that failed (invalid data
// from the decoder is counted in errors and decoding goes on).
int decode_audio_dump(const std::string &path, const AudioDumpOptions &opts, AudioDump *out);

// Appends one decoded frame's samples to out (setting rate, channels and
// type from the first frame); a negative error code for a sample format
// that has no dump layout or a frame that differs in layout.
int audio_dump_append(const NXFrame *frame, int bits_per_raw_sample, AudioDump *out);
