// The frame-threaded encoder: tasks on worker contexts, packets back in
// frame order, the thread-count rules and start failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxcodec/frame_thread_encoder.h"
#include "libnxcodec/internal.h"
#include "libnxutil/cpu.h"
#include "tests/support/log_capture.h"

namespace {

// Drives the frame-threaded encoder with fake codecs whose packets carry either the frame's first
// pixel or a per-context count, so order and worker assignment can be read off the output. Most
// tests open a context with open_enc and run encode_all, which sends frames, drains packets and
// turns each outcome into a string that can be compared between runs. One test calls
// kr_frame_thread_encode directly to see when a submit starts to return packets. The fakes share
// globals: a gate that holds encoding back, an init counter with a chosen failure, and a history
// map. EncoderState resets the gate and the counters, while the history map is cleared by the test
// that uses it.
constexpr uint8_t kFail = 0xEE;

// Encoding can be held back until the test opens the gate.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cond;
// Read and written only with g_gate_mutex held.
bool g_gate_closed = false;
std::atomic<int> g_init_calls{0};
// Number of the enc_init call that fails, counted from one. Zero turns the failure off, because
// the first call already sees 1.
int g_fail_init_at = 0;

// The flag changes under the mutex, so an encoder cannot test it and fall asleep between the
// change and the wake-up. All waiters are notified because several workers can be blocked in
// enc_encode at once.
void set_gate(bool closed)
{
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_gate_closed = closed;
    g_gate_cond.notify_all();
}

int enc_init(NXCodecContext *)
{
    // The pre-increment gives each call its own number: with g_fail_init_at at 3, calls 1 and 2
    // succeed and the third returns EIO.
    const int n = ++g_init_calls;
    return n == g_fail_init_at ? NXERROR(EIO) : 0;
}

// A packet of four bytes holding the first pixel; a frame starting with
// kFail is refused.
int enc_encode(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame, int *got)
{
    {
        // The inner block drops the mutex before the coding starts, so workers that pass the gate
        // do not run one after another.
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        g_gate_cond.wait(lock, [] { return !g_gate_closed; });
    }
    // Returns before a buffer is requested and before *got is set, so a refused frame produces an
    // error and no packet.
    if (frame->data[0][0] == kFail)
        return NXERROR_INVALIDDATA;
    const int ret = kr_get_encode_buffer(ctx, pkt, 4, 0);
    if (ret < 0)
        return ret;
    memset(pkt->data, frame->data[0][0], 4);
    *got = 1;
    return 0;
}

// An encoder with a history, as rate control has: its packet says how
// many frames its own context coded before. Some frames take longer, so
// that which worker is free first changes from run to run.
std::mutex g_history_mutex;
std::map<const NXCodecContext *, int> g_history;

int stateful_encode(NXCodecContext *ctx, NXPacket *pkt, const NXFrame *frame, int *got)
{
    // A frame with value 15 sleeps 15 % 7 = 1 ms, while one with value 8 does not sleep at all.
    if (frame->data[0][0] % 3 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(frame->data[0][0] % 7));
    int before;
    {
        std::lock_guard<std::mutex> lock(g_history_mutex);
        // A context seen for the first time gets a zero entry, so its first packet says 0. The key
        // is only an address, so entries must not survive into a run whose contexts may be
        // allocated at the same place.
        before = g_history[ctx]++;
    }
    const int ret = kr_get_encode_buffer(ctx, pkt, 4, 0);
    if (ret < 0)
        return ret;
    memset(pkt->data, before, 4);
    *got = 1;
    return 0;
}

const NXPixelFormat enc_formats[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};

// Every encoder built here shares enc_init, so g_init_calls counts the starts of all of them.
// cb_type has to match the member of cb that is filled in.
constexpr KRCodec make_encoder(const char *name, NXCodecID id)
{
    return KRCodec{
        .p = {.name = name, .type = NXMEDIA_TYPE_VIDEO, .id = id,
              .capabilities = NX_CODEC_CAP_FRAME_THREADS, .pix_fmts = enc_formats},
        .is_decoder = 0,
        .cb_type = KR_CODEC_CB_TYPE_ENCODE,
        .init = enc_init,
        .cb = {.encode = enc_encode},
    };
}

const KRCodec frame_encoder = make_encoder("fakefenc", NX_CODEC_ID_RAWVIDEO);
// Copies the common encoder and swaps only the encode callback, so the gate and kFail have no
// effect on it.
const KRCodec stateful_encoder = [] {
    KRCodec c = make_encoder("fakestateful", NX_CODEC_ID_RAWVIDEO);
    c.cb.encode = stateful_encode;
    return c;
}();
// Differs from frame_encoder in name and codec id only, so any difference in the thread count
// comes from the id.
const KRCodec mjpeg_like = make_encoder("fakemjpeg", NX_CODEC_ID_MJPEG);

// Declare it first in a test: it then resets the globals before any context is opened and is
// destroyed after the contexts. The destructor also drops the forced CPU count, so that 96 from
// one test does not reach the next.
struct EncoderState {
    EncoderState()
    {
        set_gate(false);
        g_init_calls = 0;
        g_fail_init_at = 0;
    }
    ~EncoderState()
    {
        set_gate(false);
        nx_force_cpu_count(0);
    }
};

// Leaves the context unopened, for tests that need the error code of nxcodec_open2 itself.
fake::Ctx alloc_enc(const KRCodec &codec, int threads, int flags = 0)
{
    fake::Ctx c = fake::alloc(codec);
    c->width = 16;
    c->height = 16;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    c->time_base = NXRational{1, 25};
    c->threads = threads;
    c->flags = flags;
    return c;
}

// Turns any open failure into a null context, so callers must test the result before using it.
fake::Ctx open_enc(const KRCodec &codec, int threads, int flags = 0)
{
    fake::Ctx c = alloc_enc(codec, threads, flags);
    if (nxcodec_open2(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// Only the first luma byte is given a value, which is enough because the fake encoders read
// nothing else.
fake::Frame video_frame(uint8_t v, int64_t pts)
{
    fake::Frame f(nx_frame_alloc());
    f->format = NX_PIX_FMT_YUV420P;
    f->width = 16;
    f->height = 16;
    if (nx_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    f->data[0][0] = v;
    f->pts = pts;
    return f;
}

using Events = std::vector<std::string>;

// Reads until the codec wants more input or reports the end. A packet is logged as its first byte
// and pts, so value 11 of frame 2 becomes "P11@2".
void receive_all(NXCodecContext *c, Events *ev)
{
    fake::Pkt pkt(nx_packet_create());
    for (;;) {
        const int ret = nx_codec_receive_packet(c, pkt.get());
        if (ret == NXERROR(EAGAIN))
            return;
        if (ret == NXERROR_EOF) {
            ev->push_back("EOF");
            return;
        }
        if (ret < 0) {
            ev->push_back("E" + std::to_string(ret));
            // An error stands for one frame, so reading goes on and the packets behind it are
            // still collected.
            continue;
        }
        ev->push_back("P" + std::to_string(pkt->data[0]) + "@" + std::to_string(pkt->pts));
        nx_packet_clear(pkt.get());
    }
}

// The frame index is used as pts. An encoding error may surface from the send or from the receive
// call, but both log the same string, so runs with different thread counts can be compared
// directly.
Events encode_all(int threads, const std::vector<uint8_t> &values,
                  const KRCodec &codec = frame_encoder)
{
    Events ev;
    fake::Ctx c = open_enc(codec, threads);
    EXPECT_TRUE(c);
    if (!c)
        return ev;
    for (size_t i = 0; i < values.size(); i++) {
        fake::Frame f = video_frame(values[i], static_cast<int64_t>(i));
        for (;;) {
            const int ret = nx_codec_send_frame(c.get(), f.get());
            // A full encoder has not taken the frame, so output is drained and the same frame is
            // sent again.
            if (ret == NXERROR(EAGAIN)) {
                receive_all(c.get(), &ev);
                continue;
            }
            if (ret < 0)
                ev.push_back("E" + std::to_string(ret));
            break;
        }
        receive_all(c.get(), &ev);
    }
    // The null frame starts draining; the last receive_all then runs on to EOF.
    EXPECT_EQ(nx_codec_send_frame(c.get(), nullptr), 0);
    receive_all(c.get(), &ev);
    return ev;
}

TEST(FrameThreadEncoder, PacketsComeBackInFrameOrder)
{
    EncoderState setup;
    std::vector<uint8_t> values;
    for (int i = 0; i < 40; i++)
        values.push_back(i == 13 ? kFail : static_cast<uint8_t>(i * 5 + 1));
    // The single-threaded run is the reference. Forty frames give forty events, with the error in
    // slot 13, and EOF makes 41. The other values stop at 196, so none of them equals kFail by
    // chance.
    const Events single = encode_all(1, values);
    ASSERT_EQ(single.size(), 41u);
    EXPECT_EQ(single[13], "E" + std::to_string(NXERROR_INVALIDDATA));
    EXPECT_EQ(single.back(), "EOF");
    for (int threads : {2, 4, 7}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(encode_all(threads, values), single);
    }
}

// Frame n is coded by worker n mod threads whatever the timing: each
// worker context sees the same frames on every run, so a stateful encoder
// (rate control) gives the same packets every time.
TEST(FrameThreadEncoder, EveryWorkerCodesAFixedShareOfTheFrames)
{
    EncoderState setup;
    std::vector<uint8_t> values;
    for (int i = 0; i < 48; i++)
        values.push_back(static_cast<uint8_t>(i * 7 + 1));
    for (int threads : {2, 3, 5}) {
        SCOPED_TRACE(threads);
        Events want;
        // With 3 threads, frame 7 belongs to worker 1, which coded frames 1 and 4 before it, so
        // its packet says 7 / 3 = 2.
        for (size_t n = 0; n < values.size(); n++)
            want.push_back("P" + std::to_string(n / threads) + "@" + std::to_string(n));
        want.push_back("EOF");
        for (int run = 0; run < 3; run++) {
            {
                std::lock_guard<std::mutex> lock(g_history_mutex);
                g_history.clear();
            }
            EXPECT_EQ(encode_all(threads, values, stateful_encoder), want) << "run " << run;
        }
    }
}

TEST(FrameThreadEncoder, SubmitReturnsNothingUntilMoreThanThreadsAreOutstanding)
{
    EncoderState setup;
    fake::Ctx c = open_enc(frame_encoder, 4);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->active_thread_type, NX_THREAD_FRAME);
    ASSERT_TRUE(c->internal->frame_thread_encoder);

    // With the gate closed no task can finish, so a submit that waited for one would hang here.
    set_gate(true);
    fake::Pkt pkt(nx_packet_create());
    for (int i = 1; i <= 4; i++) {
        fake::Frame f = video_frame(static_cast<uint8_t>(i), i);
        // The value -1 shows that the call leaves got untouched, not merely that it sets it to
        // zero.
        int got = -1;
        EXPECT_EQ(kr_frame_thread_encode(c.get(), pkt.get(), f.get(), &got), 0);
        EXPECT_EQ(got, -1);
        EXPECT_FALSE(f->buf[0]); // the references moved into the task
    }
    // Must come before the fifth submit, which waits for a task that the closed gate would hold
    // forever.
    set_gate(false);
    // A fifth outstanding frame waits for the oldest task.
    fake::Frame f5 = video_frame(5, 5);
    int got = 0;
    ASSERT_EQ(kr_frame_thread_encode(c.get(), pkt.get(), f5.get(), &got), 0);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(pkt->data[0], 1);
    nx_packet_clear(pkt.get());
    // Draining returns the rest in order, one per call.
    for (int want = 2; want <= 5; want++) {
        got = 0;
        ASSERT_EQ(kr_frame_thread_encode(c.get(), pkt.get(), nullptr, &got), 0);
        ASSERT_EQ(got, 1);
        EXPECT_EQ(pkt->data[0], want);
        nx_packet_clear(pkt.get());
    }
    // With nothing outstanding, a drain call succeeds and again leaves got alone.
    got = -1;
    EXPECT_EQ(kr_frame_thread_encode(c.get(), pkt.get(), nullptr, &got), 0);
    EXPECT_EQ(got, -1);
}

TEST(FrameThreadEncoder, ThreadCountRules)
{
    EncoderState setup;
    {
        LogCapture log;
        // A count of 0 asks for an automatic choice, which is cut to one thread here.
        fake::Ctx c = open_enc(mjpeg_like, 0);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->threads, 1);
        EXPECT_FALSE(c->internal->frame_thread_encoder);
        EXPECT_TRUE(log.contains("Forcing thread count to 1 for MJPEG encoding, use -thread_type "
                                 "slice or a constant quantizer if you want to use multiple cpu "
                                 "cores\n"));
    }
    {
        LogCapture log;
        // An explicit count is kept and only draws a warning.
        fake::Ctx c = open_enc(mjpeg_like, 4);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->threads, 4);
        EXPECT_EQ(c->active_thread_type, NX_THREAD_FRAME);
        EXPECT_TRUE(log.contains("MJPEG CBR encoding works badly with frame multi-threading, "
                                 "consider using -threads 1, -thread_type slice or a constant "
                                 "quantizer.\n"));
    }
    {
        // A fixed quantiser allows the automatic count.
        nx_force_cpu_count(3);
        fake::Ctx c = open_enc(mjpeg_like, 0, NX_CODEC_FLAG_QSCALE);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->threads, 3);
    }
    {
        // The automatic count is capped: 96 processors still give 64 threads.
        nx_force_cpu_count(96);
        fake::Ctx c = open_enc(frame_encoder, 0);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->threads, 64);
        EXPECT_EQ(c->active_thread_type, NX_THREAD_FRAME);
    }
    {
        // The blocks above have already run enc_init, so the counter must start again from zero.
        g_init_calls = 0;
        // One above the cap. An explicit count is refused, not lowered to 64 as the automatic one
        // is.
        fake::Ctx c = alloc_enc(frame_encoder, 65);
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_EQ(g_init_calls.load(), 0); // refused before any worker exists
    }
}

TEST(FrameThreadEncoder, StartFailureStopsTheWorkersAlreadyRunning)
{
    EncoderState setup;
    g_fail_init_at = 3;
    LogCapture log;
    fake::Ctx c = alloc_enc(frame_encoder, 4);
    EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EIO));
    EXPECT_TRUE(log.contains("kr_frame_thread_encoder_init failed\n"));
    // Four threads were asked for, but the third init failed and a fourth was never tried.
    EXPECT_EQ(g_init_calls.load(), 3);
}

} // namespace
