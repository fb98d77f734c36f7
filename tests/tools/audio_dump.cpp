// audio_dump: decodes one audio stream of a file and prints its rate,
// channels, sample layout and length; -wav writes the samples as a WAV
// file, -pcm as raw interleaved little-endian samples (24-bit audio as 3
// bytes). -raw CODEC reads the file as a raw elementary stream of that
// codec (e.g. mp3, aac); -skip N drops the stream's first N packets.
//   audio_dump [-stream N] [-raw CODEC] [-skip N] [-wav OUT] [-pcm OUT] FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "libnxcodec/codec_desc.h"
#include "libnxutil/error.h"
#include "tests/tools/audio_dump.h"

namespace {

const char *type_name(WavSampleType t)
{
    switch (t) {
    case WavSampleType::S16:
        return "s16";
    case WavSampleType::S24:
        return "s24";
    case WavSampleType::S32:
        return "s32";
    case WavSampleType::F32:
        return "f32";
    }
    return "?";
}

bool write_file(const char *path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char **argv)
{
    AudioDumpOptions opts;
    const char *path = nullptr, *wav_path = nullptr, *pcm_path = nullptr;
    int skip = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-stream") && i + 1 < argc) {
            opts.stream = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "-raw") && i + 1 < argc) {
            const NXCodecDescriptor *d = nx_codec_descriptor_by_name(argv[++i]);
            if (!d) {
                std::fprintf(stderr, "unknown codec %s\n", argv[i]);
                return 2;
            }
            opts.raw_codec = d->id;
        } else if (!std::strcmp(argv[i], "-skip") && i + 1 < argc) {
            skip = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "-wav") && i + 1 < argc) {
            wav_path = argv[++i];
        } else if (!std::strcmp(argv[i], "-pcm") && i + 1 < argc) {
            pcm_path = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1]) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        std::fprintf(stderr,
                     "usage: %s [-stream N] [-raw CODEC] [-skip N] [-wav OUT] [-pcm OUT] FILE\n",
                     argv[0]);
        return 2;
    }
    if (skip > 0)
        opts.filter = [skip](int index, NXPacket *) { return index >= skip; };

    AudioDump dump;
    const int ret = decode_audio_dump(path, opts, &dump);
    if (ret < 0) {
        char err[NX_ERROR_MAX_STRING_SIZE];
        nx_strerror(ret, err, sizeof(err));
        std::fprintf(stderr, "%s: %s\n", path, err);
        return 1;
    }
    std::printf("%d Hz %d channels %s (%s) %lld samples %zu frames %d errors\n",
                dump.sample_rate, dump.channels, type_name(dump.type), dump.sample_fmt.c_str(),
                (long long)dump.frames(), dump.frame_samples.size(), dump.errors);
    if (wav_path) {
        const std::vector<uint8_t> wav = dump.wav_file();
        if (!write_file(wav_path, wav.data(), wav.size())) {
            std::fprintf(stderr, "%s: cannot write\n", wav_path);
            return 1;
        }
    }
    if (pcm_path && !write_file(pcm_path, dump.data.data(), dump.data.size())) {
        std::fprintf(stderr, "%s: cannot write\n", pcm_path);
        return 1;
    }
    return 0;
}
