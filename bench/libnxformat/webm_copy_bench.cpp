// Stream copy of a large WebM file (VP8 and Opus, about 100 MB, written by
// the muxer at start-up) through the Matroska demuxer and the WebM muxer,
// against mkvmerge remuxing the same file in the same iteration. The counter
// "vs_mkvmerge" is mkvmerge time / stream-copy time (above 1: faster than
// mkvmerge); "MB/s" is packet payload per second.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/libnxformat/stream_copy.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxutil/mem.h"

namespace {

using Clock = std::chrono::steady_clock;

// 200 s of 25 fps video with 20 KB frames and 20 ms Opus packets.
constexpr int kVideoFrames = 5000;
// The payload comes to 5000 x 20000 bytes = 100 MB of video plus 10000 x 200 bytes = 2 MB of
// audio, two audio packets for each video frame.
constexpr int kVideoFrameSize = 20000;
constexpr int kAudioPacketSize = 200;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The directory is made on the first call and kept in a static, so input, copy and mkvmerge output
// share it. mkdtemp rewrites the X's in place, which is why the template is a writable array and
// not a string literal.
const std::string &work_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/webm_copy_bench_XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        return std::string(tmpl);
    }();
    return dir;
}

// Fills the payload with a byte ramp that starts at pts and wraps at 256, so neighbouring packets
// differ. pts and duration are in milliseconds, matching the 1/1000 time base set in
// large_input(). Any failure aborts, so a truncated input is not measured.
void add_packet(NXFormatContext *s, int stream, int64_t pts, int size, bool key)
{
    NXPacket *pkt = nx_packet_create();
    if (!pkt || nx_packet_new_payload(pkt, size) < 0)
        abort();
    for (int i = 0; i < size; i++)
        pkt->data[i] = static_cast<uint8_t>(pts + i);
    if (stream == 1)
        pkt->data[0] = 0xF8; // Opus TOC of one 20 ms frame
    pkt->stream_index = stream;
    pkt->pts = pkt->dts = pts;
    pkt->duration = stream == 0 ? 40 : 20;
    pkt->flags = key ? NX_PKT_FLAG_KEY : 0;
    if (nx_interleaved_write_frame(s, pkt) < 0)
        abort();
    nx_packet_destroy(&pkt);
}

// Writes the input on the first call and returns the same path afterwards; the cost falls before
// the timed loop because BM_WebmStreamCopy calls this first.
const std::string &large_input()
{
    static const std::string path = [] {
        const std::string p = work_dir() + "/large.webm";
        // work_dir() has already run at this point, so its static string was built before this
        // handler was registered and is destroyed after the handler has used it. The files go
        // first because rmdir removes only an empty directory; names that were not created just
        // make unlink fail, which is ignored.
        std::atexit([] {
            for (const char *name : {"/large.webm", "/copy.webm", "/mkvmerge.webm"})
                unlink((work_dir() + name).c_str());
            rmdir(work_dir().c_str());
        });
        NXFormatContext *s = nullptr;
        if (nx_format_alloc_output_context(&s, nullptr, "webm", p.c_str()) < 0 ||
            nxio_open(&s->pb, p.c_str(), NXIO_FLAG_WRITE) < 0)
            abort();
        NXStream *v = nx_format_new_stream(s, nullptr);
        NXStream *a = nx_format_new_stream(s, nullptr);
        if (!v || !a)
            abort();
        v->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        v->codecpar->codec_id = NX_CODEC_ID_VP8;
        v->codecpar->width = 640;
        v->codecpar->height = 360;
        v->avg_frame_rate = {25, 1};
        a->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
        a->codecpar->codec_id = NX_CODEC_ID_OPUS;
        a->codecpar->sample_rate = 48000;
        a->codecpar->ch_layout.nb_channels = 2;
        static const uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2,
                                         0,   0,   0x80, 0xBB, 0, 0, 0, 0, 0};
        // The 64 zeroed bytes after the header are padding and are left out of extradata_size.
        a->codecpar->extradata = static_cast<uint8_t *>(nx_mallocz(sizeof(head) + 64));
        memcpy(a->codecpar->extradata, head, sizeof(head));
        a->codecpar->extradata_size = sizeof(head);
        v->time_base = a->time_base = {1, 1000};
        if (nx_format_write_header(s, nullptr) < 0)
            abort();
        // Frame i covers 40 ms: audio at i*40 and i*40+20, video at i*40, with a key frame every
        // 50 frames (2 s). For i = 1 the calls carry 40, 60, 40, so ordering across the streams is
        // left to nx_interleaved_write_frame.
        for (int i = 0; i < kVideoFrames; i++) {
            add_packet(s, 1, i * 40, kAudioPacketSize, true);
            add_packet(s, 1, i * 40 + 20, kAudioPacketSize, true);
            add_packet(s, 0, i * 40, kVideoFrameSize, i % 50 == 0);
        }
        if (nx_write_trailer(s) < 0)
            abort();
        nxio_closep(&s->pb);
        nx_format_free_context(s);
        return p;
    }();
    return path;
}

// Looks the program up in PATH and waits for it. The && chain matters: pid is read only after a
// successful spawn. A signal or a non-zero exit status counts as failure.
bool run(const char *const argv[])
{
    pid_t pid;
    int status = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) ==
               0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_WebmStreamCopy(benchmark::State &state)
{
    const std::string &in = large_input();
    const std::string out = work_dir() + "/copy.webm";
    const std::string theirs = work_dir() + "/mkvmerge.webm";
    const char *mkvmerge[] = {"mkvmerge", "-q", "-o", theirs.c_str(), in.c_str(), nullptr};
    double copy_time = 0, mkvmerge_time = 0;
    int64_t bytes = 0;
    bool have_mkvmerge = true;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bytes = stream_copy(in, out, 1, "webm");
        copy_time += seconds_since(t0);
        // The first failed run clears have_mkvmerge, so later iterations skip the attempt. The
        // time of that attempt is still added, but the total is used only if every run succeeded.
        if (have_mkvmerge) {
            t0 = Clock::now();
            have_mkvmerge = run(mkvmerge);
            mkvmerge_time += seconds_since(t0);
        }
    }
    state.SetBytesProcessed(bytes * state.iterations());
    // Divides by copy_time because the loop's own timer also covers the mkvmerge run. For example,
    // 102 MB copied in 0.1 s per iteration gives 1020.
    state.counters["MB/s"] = static_cast<double>(bytes) * state.iterations() / copy_time / 1e6;
    if (have_mkvmerge)
        state.counters["vs_mkvmerge"] = mkvmerge_time / copy_time;
    else
        state.SetLabel("mkvmerge not installed");
}
// Wall-clock time is used because mkvmerge works in a child process, whose CPU time is not this
// process's.
BENCHMARK(BM_WebmStreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
