// The "hevc" parser's throughput on a 1920x1080 x265 stream (made once,
// by GStreamer's test source and x265, under /tmp; the 320x240 fixture
// repeated stands in without them), and H.274 film-grain synthesis per
// 1920x1080 8-bit picture. Both are portable code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/av1/h274.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/pixfmt.h"

namespace {

// Feeds a whole HEVC stream through the parser in chunks and, separately, adds film grain to one
// synthetic picture. The stream is loaded on the first call of stream(), before the timed loop,
// while the parser and codec context are created and freed inside the loop, so their cost counts.
// The grain benchmark shares no data with this: it fills its frames and parameters once, then
// repeats the same call.
std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

struct Stream {
    std::vector<uint8_t> bytes;
    const char *label;
};

// The 1080p stream; later decoding benchmarks use the same file.
const Stream &stream()
{
    // A function-local static runs its initialiser once, so repeated runs of the benchmark reuse
    // the bytes already in memory.
    static const Stream s = [] {
        const std::string path = "/tmp/korvid-bench-hevc-1080p.hevc";
        std::ifstream probe(path, std::ios::binary);
        if (!probe.good()) {
            const std::string yuv = path + ".yuv";
            // x265 writes to a .part name that is renamed only after it succeeds, so a later probe
            // does not mistake a half-written file for the stream. The raw video is deleted at the
            // end because 120 I420 frames take about 373 MB.
            const std::string cmd =
                "gst-launch-1.0 -q videotestsrc num-buffers=120 pattern=zone-plate kx2=20 ky2=20 "
                "kt=1 ! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! filesink "
                "location=" + yuv + " >/dev/null 2>&1 && x265 --input " + yuv +
                " --input-res 1920x1080 --fps 30 --preset veryfast --bitrate 8000 --keyint 60 "
                "--no-info -o " + path + ".part >/dev/null 2>&1 && mv " + path + ".part " + path +
                "; rm -f " + yuv;
            if (std::system(cmd.c_str()) != 0) {
                std::vector<uint8_t> small = read_all(KORVID_SOURCE_DIR "/tests/data/hevc-main-320x240.hevc");
                std::vector<uint8_t> many;
                for (int i = 0; i < 50; i++)
                    many.insert(many.end(), small.begin(), small.end());
                return Stream{many, "320x240 fixture x50"};
            }
        }
        return Stream{read_all(path), "1920x1080 x265"};
    }();
    return s;
}

void BM_HevcParser(benchmark::State &state)
{
    nx_log_set_level(NX_LOG_QUIET);
    const Stream &s = stream();
    // The copy gains zeroed padding so that the parser may read a little past the last chunk. The
    // loop bounds still use s.bytes.size(), which leaves the padding out of the input.
    std::vector<uint8_t> buf = s.bytes;
    buf.resize(buf.size() + NX_INPUT_BUFFER_PADDING_SIZE);
    const size_t chunk = 65536;
    int64_t units = 0;
    for (auto _ : state) {
        NXCodecParserContext *p = nx_parser_init(NX_CODEC_ID_HEVC);
        NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
        for (size_t at = 0; at < s.bytes.size();) {
            const int n = (int)std::min(chunk, s.bytes.size() - at);
            const uint8_t *out = nullptr;
            int out_size = 0;
            // The parser may stop partway through a chunk when it completes a unit, so the
            // position advances by what it used, not by n. The loop ends only if the parser keeps
            // consuming bytes.
            const int used = nx_parser_parse(p, avctx, &out, &out_size, buf.data() + at, n,
                                             NX_NOPTS_VALUE, NX_NOPTS_VALUE, -1);
            units += out_size > 0;
            at += (size_t)used;
        }
        // Empty input flushes the parser: the last unit has no successor to mark its end, so it is
        // still held back here. An output size of 0 means nothing is left.
        for (;;) {
            const uint8_t *out = nullptr;
            int out_size = 0;
            nx_parser_parse(p, avctx, &out, &out_size, nullptr, 0, NX_NOPTS_VALUE,
                            NX_NOPTS_VALUE, -1);
            if (!out_size)
                break;
            units++;
        }
        nx_parser_close(p);
        nx_codec_context_free(&avctx);
    }
    state.SetLabel(s.label);
    state.SetBytesProcessed((int64_t)s.bytes.size() * state.iterations());
    // Units were summed over all iterations, so this gives the count for one pass: 360 units in 3
    // iterations are 120.
    state.counters["access_units"] = benchmark::Counter((double)units / (double)state.iterations());
}
BENCHMARK(BM_HevcParser)->Unit(benchmark::kMillisecond);

void BM_H274Grain1080p(benchmark::State &state)
{
    NXFrame *in = nx_frame_alloc(), *out = nx_frame_alloc();
    for (NXFrame *f : {in, out}) {
        f->format = NX_PIX_FMT_YUV420P;
        f->width = 1920;
        f->height = 1088;
        nx_frame_get_buffer(f, 0);
        // The buffer is allocated for 1088 rows and the height lowered afterwards, because the
        // fill below writes 1088 luma and 544 chroma rows.
        f->height = 1080;
    }
    // A wrapping diagonal ramp from 16 to 235, which reaches all four intensity intervals set
    // below. At x = 100, y = 70 it gives 16 + 240 % 220 = 36.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? 544 : 1088); y++)
            for (int x = 0; x < (p ? 960 : 1920); x++)
                in->data[p][y * in->linesize[p] + x] = (uint8_t)(16 + (x + 2 * y) % 220);
    NXFilmGrainParams params{};
    params.type = NX_FILM_GRAIN_PARAMS_H274;
    params.seed = 7;
    NXFilmGrainH274Params &h = params.codec.h274;
    h.log2_scale_factor = 3;
    for (int c = 0; c < 3; c++) {
        // Four adjoining intervals cover 0 to 255 without a gap; the last, i = 3, spans 192 to 255
        // with model values 220, 10 and 9.
        h.component_model_present[c] = 1;
        h.num_intensity_intervals[c] = 4;
        for (int i = 0; i < 4; i++) {
            h.intensity_interval_lower_bound[c][i] = (uint8_t)(i * 64);
            h.intensity_interval_upper_bound[c][i] = (uint8_t)(i * 64 + 63);
            h.comp_model_value[c][i][0] = (int16_t)(100 + 40 * i);
            h.comp_model_value[c][i][1] = (int16_t)(4 + 2 * i);
            h.comp_model_value[c][i][2] = (int16_t)(6 + i);
        }
    }
    kr_h274_add_film_grain(out, in, &params); // builds the patterns
    for (auto _ : state)
        benchmark::DoNotOptimize(kr_h274_add_film_grain(out, in, &params));
    // kIsRate divides the count by the measured time, so 500 iterations in 2 seconds show as 250.
    state.counters["pictures_per_second"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    nx_frame_free(&in);
    nx_frame_free(&out);
}
BENCHMARK(BM_H274Grain1080p)->Unit(benchmark::kMillisecond);

} // namespace
