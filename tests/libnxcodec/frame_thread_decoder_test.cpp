// Frame-threaded decoding: packets spread over worker copies, frames back
// in packet order and identical to a single-threaded run, progress waits
// between frames, flushing, draining and errors from workers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/thread.h"
#include "tests/support/log_capture.h"

namespace {

// Packet bytes with a special meaning to the fake decoders.
constexpr uint8_t kFail = 0xEE;           // invalid data
// Both this byte and the next lie above the range ref_packets draws from, so random sequences
// never trigger them and a test has to place them by hand.
constexpr uint8_t kLateGetBuffer = 0xBB;  // buffer request after finish setup
constexpr uint8_t kDoubleSetup = 0xCC;    // finish setup twice

// Guards g_names, which several workers may fill at the same time.
std::mutex g_names_mutex;
std::set<std::string> g_names;

// Returns early outside frame threading, so a single-threaded run never adds the caller's own
// thread name. Inserting into a set collapses the repeated names of a worker that decodes several
// packets.
void record_thread_name(const NXCodecContext *ctx)
{
    if (!(ctx->active_thread_type & NX_THREAD_FRAME))
        return;
    // Linux limits a thread name to 15 characters and the terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(g_names_mutex);
    g_names.insert(name);
}

// A decoder with inter-frame dependencies: each picture is computed row by
// row from two rows of the previous picture, so a worker must wait for
// its reference's progress. The reference travels between worker copies
// through update_thread_context.
struct RefPriv {
    // cur.f is allocated in ref_init and kept until ref_close. Whether it holds a picture is told
    // by cur.f->buf[0], not by the pointer itself.
    KRThreadFrame cur; // the last picture: the next one's reference
    // Enters the pixels of every predicted picture, so a count that is lost or copied wrongly
    // between workers changes the frame hashes.
    int frames;        // pictures since the start or the last flush
};

int ref_init(NXCodecContext *ctx)
{
    auto *p = static_cast<RefPriv *>(ctx->priv_data);
    p->cur.f = nx_frame_alloc();
    return p->cur.f ? 0 : NXERROR(ENOMEM);
}

int ref_close(NXCodecContext *ctx)
{
    auto *p = static_cast<RefPriv *>(ctx->priv_data);
    kr_thread_frame_unref(&p->cur);
    nx_frame_free(&p->cur.f);
    return 0;
}

// Drops the picture but keeps the empty frame in cur.f, so the next packet takes the branch
// without a reference and counts from 1 again.
void ref_flush(NXCodecContext *ctx)
{
    auto *p = static_cast<RefPriv *>(ctx->priv_data);
    kr_thread_frame_unref(&p->cur);
    p->frames = 0;
}

// Hands dst the picture count and the reference that src has after its setup. The source may still
// be writing the picture's rows, which is why ref_decode waits for progress before reading them.
int ref_update(NXCodecContext *dst, const NXCodecContext *src)
{
    auto *d = static_cast<RefPriv *>(dst->priv_data);
    const auto *s = static_cast<const RefPriv *>(src->priv_data);
    d->frames = s->frames;
    return kr_thread_frame_replace(&d->cur, &s->cur);
}

int ref_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    auto *p = static_cast<RefPriv *>(ctx->priv_data);
    *got = 0;
    if (!pkt->size)
        return 0;
    record_thread_name(ctx);
    const uint8_t v = pkt->data[0];
    // Leaves before cur and frames are touched, so a refused packet is invisible to prediction:
    // the next picture uses the last good one as its reference, and the count does not advance.
    if (v == kFail)
        return NXERROR_INVALIDDATA;
    // Asks for a buffer into a throwaway frame once setup is over and returns whatever that
    // yields. cur stays as it was, so the following packet still has its reference.
    if (v == kLateGetBuffer) {
        kr_thread_finish_setup(ctx);
        NXFrame *f = nx_frame_alloc();
        const int ret = thread_get_buffer(ctx, f, 0);
        nx_frame_free(&f);
        return ret;
    }

    // A second handle on the old picture, needed because cur is about to be reused for the new one
    // while the old rows are still being read.
    KRThreadFrame ref = {nx_frame_alloc(), {}, nullptr};
    if (!ref.f)
        return NXERROR(ENOMEM);
    int ret = 0;
    if (p->cur.f->buf[0])
        ret = kr_thread_frame_ref(&ref, &p->cur);
    // Released even when taking the reference failed. In that case cur stays empty and the next
    // packet starts without a reference.
    kr_thread_frame_unref(&p->cur);
    // The REF flag is passed because this picture is kept and read again after it has been output.
    if (ret >= 0)
        ret = kr_thread_frame_get_buffer(ctx, &p->cur, KR_GET_BUFFER_FLAG_REF);
    if (ret < 0) {
        kr_thread_frame_unref(&ref);
        nx_frame_free(&ref.f);
        return ret;
    }
    // Numbered from 1, and increased only once the buffer is there, so failed packets leave no
    // gap.
    const int n = ++p->frames;
    // cur and frames must be final by this point, since ref_update passes them on to the next
    // worker copy. After it only pixel rows change, and the progress reports cover those.
    kr_thread_finish_setup(ctx);
    // The surplus call is expected to be logged and nothing more; the packet still produces its
    // frame.
    if (v == kDoubleSetup)
        kr_thread_finish_setup(ctx);

    const int rows = ctx->height;
    const int width = ctx->width;
    NXFrame *out = p->cur.f;
    for (int r = 0; r < rows; r++) {
        // Clamped to the last row: with 16 rows, row 14 reads row 15 and row 15 reads itself.
        const int below = std::min(r + 1, rows - 1);
        uint8_t *dst = out->data[0] + r * out->linesize[0];
        if (ref.f->buf[0]) {
            // Waiting for the lower of the two rows is enough, because rows are reported in
            // increasing order. Without the wait the result would depend on how far the other
            // worker had got. For example, a first packet of 10 gives pixel x + r + 10. A second
            // packet of 20 then has n = 2, and its top left pixel is 10 * 3 + 12 + 20 + 2 = 64.
            kr_thread_await_progress(&ref, below, 0);
            const uint8_t *a = ref.f->data[0] + r * ref.f->linesize[0];
            const uint8_t *b = ref.f->data[0] + below * ref.f->linesize[0];
            for (int x = 0; x < width; x++)
                dst[x] = static_cast<uint8_t>(a[x] * 3 + b[(x + 1) % width] + v + n);
        } else {
            // With no reference the picture is a plain gradient, different in each row and column,
            // so that reading a wrong row or column later shows up in the hash.
            for (int x = 0; x < width; x++)
                dst[x] = static_cast<uint8_t>(v + x + r);
        }
        // Gives up the processor after rows 3, 7, 11 and 15, which lets a dependent worker catch
        // up with rows that are not written yet.
        if (r % 4 == 3)
            std::this_thread::yield();
        // Must follow the writes to row r, since a waiting worker reads the row as soon as it is
        // reported.
        kr_thread_report_progress(&p->cur, r, 0);
    }
    // INT_MAX is at or above any row a reader can ask for, so no wait on this picture blocks from
    // here on.
    kr_thread_report_progress(&p->cur, INT_MAX, 0);

    kr_thread_frame_unref(&ref);
    nx_frame_free(&ref.f);
    // The output is another reference to the same buffer; cur keeps its own for the next picture.
    ret = nx_frame_ref(frame, out);
    if (ret < 0)
        return ret;
    *got = 1;
    return pkt->size;
}

// Of the three decoders here this is the one with update_thread_context, because its frames depend
// on earlier ones.
const KRCodec ref_decoder = {
    .p = {.name = "fakeframethreads", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_FRAME_THREADS},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(RefPriv),
    .update_thread_context = ref_update,
    .init = ref_init,
    .cb = {.decode = ref_decode},
    .close = ref_close,
    .flush = ref_flush,
};

// A decoder without dependencies that pulls packets itself and makes one
// frame per packet byte; a failing byte drops the rest of its packet.
struct MultiPriv {
    // Owned by the context and kept between calls, since one packet yields several frames.
    NXPacket *pkt;
    // Index of the next byte to decode; once it reaches pkt->size a new packet is due.
    int pos;
};

// pos is not set here, so multi_receive counts on priv_data starting out zeroed.
int multi_init(NXCodecContext *ctx)
{
    auto *p = static_cast<MultiPriv *>(ctx->priv_data);
    p->pkt = nx_packet_create();
    return p->pkt ? 0 : NXERROR(ENOMEM);
}

int multi_close(NXCodecContext *ctx)
{
    nx_packet_destroy(&static_cast<MultiPriv *>(ctx->priv_data)->pkt);
    return 0;
}

// An empty packet with pos at 0 satisfies pos >= size, which makes the next multi_receive fetch a
// new packet.
void multi_flush(NXCodecContext *ctx)
{
    auto *p = static_cast<MultiPriv *>(ctx->priv_data);
    nx_packet_clear(p->pkt);
    p->pos = 0;
}

int multi_receive(NXCodecContext *ctx, NXFrame *frame)
{
    auto *p = static_cast<MultiPriv *>(ctx->priv_data);
    // A packet {1, 2} serves two calls, and the third call finds pos 2 equal to the size and
    // fetches the next packet. If none is available the code is returned with the stored packet
    // left empty, so a later call simply asks again.
    if (p->pos >= p->pkt->size) {
        nx_packet_clear(p->pkt);
        p->pos = 0;
        const int ret = kr_decode_get_packet(ctx, p->pkt);
        if (ret < 0)
            return ret;
    }
    // pos moves on before anything can fail, so a byte whose buffer request fails is not tried
    // again.
    const uint8_t v = p->pkt->data[p->pos++];
    // Reuses the flush to drop the remaining bytes: in {3, kFail, 9} the 3 becomes a frame, then
    // the error is returned and the 9 is never decoded.
    if (v == kFail) {
        multi_flush(ctx);
        return NXERROR_INVALIDDATA;
    }
    const int ret = thread_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    // Goes row by row because linesize may be larger than the width.
    for (int r = 0; r < ctx->height; r++)
        memset(frame->data[0] + r * frame->linesize[0], v, ctx->width);
    return 0;
}

const KRCodec multi_decoder = {
    .p = {.name = "fakemulti", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_HEVC,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_FRAME_THREADS},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_RECEIVE_FRAME,
    .priv_data_size = sizeof(MultiPriv),
    .init = multi_init,
    .cb = {.receive_frame = multi_receive},
    .close = multi_close,
    .flush = multi_flush,
};

// A decoder without delay that takes every packet it is given as data, as
// ProRes does: an empty one is invalid data, and counted.
std::atomic<int> g_empty_packets{0};

int strict_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    *got = 0;
    if (!pkt->size) {
        // Atomic because the count can be raised on a worker thread while the test reads it on its
        // own.
        g_empty_packets++;
        return NXERROR_INVALIDDATA;
    }
    if (pkt->data[0] == kFail)
        return NXERROR_INVALIDDATA;
    const int ret = thread_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    for (int r = 0; r < frame->height; r++)
        memset(frame->data[0] + r * frame->linesize[0], pkt->data[0], frame->width);
    *got = 1;
    return pkt->size;
}

// NX_CODEC_CAP_DELAY is left out on purpose of the drain test: it marks a decoder that has nothing
// to hand out for an empty packet.
const KRCodec strict_decoder = {
    .p = {.name = "fakestrict", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_PRORES,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_FRAME_THREADS},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = strict_decode},
};

// Opens a 16x16 gray decoder, with one thread for the reference run. Size and format are set
// before opening because the decoders read them from the context. Returns null when opening fails.
fake::Ctx open_dec(const KRCodec &codec, int threads)
{
    fake::Ctx c = fake::alloc(codec);
    c->width = 16;
    c->height = 16;
    c->pix_fmt = NX_PIX_FMT_GRAY;
    c->threads = threads;
    if (nxcodec_open2(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// "F" and a hash of the picture's rows.
std::string describe_frame(const NXFrame *f)
{
    // Each pixel is mixed in by xor and then a multiplication, so its position matters as well as
    // its value. Only the visible width of each row is read, which keeps line padding from making
    // equal pictures differ.
    uint64_t h = 1469598103934665603ull;
    for (int r = 0; r < f->height; r++)
        for (int x = 0; x < f->width; x++)
            h = (h ^ f->data[0][r * f->linesize[0] + x]) * 1099511628211ull;
    char buf[24];
    snprintf(buf, sizeof(buf), "F%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The event expected for a picture filled with v. Size and format have to match open_dec, or the
// hashes would never agree. An empty string on failure equals no real event, since those start
// with F or E.
std::string flat_frame(uint8_t v)
{
    fake::Frame f(nx_frame_alloc());
    f->width = f->height = 16;
    f->format = NX_PIX_FMT_GRAY;
    if (nx_frame_get_buffer(f.get(), 0) < 0)
        return "";
    for (int r = 0; r < 16; r++)
        memset(f->data[0] + r * f->linesize[0], v, 16);
    return describe_frame(f.get());
}

// Everything the caller sees, in order: frames by content and errors.
using Events = std::vector<std::string>;

// Collects output until the decoder wants more input or has ended. Other errors are recorded and
// the loop goes on, so frames queued behind a damaged packet still appear.
void receive_all(NXCodecContext *c, Events *ev)
{
    fake::Frame f(nx_frame_alloc());
    for (;;) {
        const int ret = nx_codec_receive_frame(c, f.get());
        if (ret == NXERROR(EAGAIN))
            return;
        if (ret == NXERROR_EOF) {
            ev->push_back("EOF");
            return;
        }
        if (ret < 0) {
            ev->push_back("E" + std::to_string(ret));
            continue;
        }
        ev->push_back(describe_frame(f.get()));
        nx_frame_unref(f.get());
    }
}

// Returns void because ASSERT_EQ leaves the function with a plain return; a failure here ends this
// helper, not its caller.
void send(NXCodecContext *c, const std::vector<uint8_t> &payload, Events *ev)
{
    fake::Pkt pkt(nx_packet_create());
    ASSERT_EQ(nx_packet_new_payload(pkt.get(), static_cast<int>(payload.size())), 0);
    memcpy(pkt->data, payload.data(), payload.size());
    for (;;) {
        const int ret = nx_codec_send_packet(c, pkt.get());
        // The packet was not taken, so the pending output is collected to make room and the same
        // packet is sent again.
        if (ret == NXERROR(EAGAIN)) {
            receive_all(c, ev);
            continue;
        }
        // A decoding error from send still consumed the packet.
        if (ret < 0)
            ev->push_back("E" + std::to_string(ret));
        break;
    }
    receive_all(c, ev);
}

struct Decoded {
    // Holds the whole run, EOF included, when there is no flush; after_flush then stays empty.
    Events before_flush;
    Events after_flush;
};

// Decodes the packets, flushing before packet index flush_at (none when
// negative), then drains.
Decoded decode_sequence(const KRCodec &codec, int threads,
                    const std::vector<std::vector<uint8_t>> &packets, int flush_at)
{
    Decoded run;
    fake::Ctx c = open_dec(codec, threads);
    EXPECT_TRUE(c);
    if (!c)
        return run;
    Events *ev = &run.before_flush;
    for (size_t i = 0; i < packets.size(); i++) {
        // With flush_at 13, packets 0 to 12 are sent before the flush and packet 13 is the first
        // after it. A negative index matches no packet.
        if (static_cast<int>(i) == flush_at) {
            nx_codec_flush(c.get());
            ev = &run.after_flush;
        }
        send(c.get(), packets[i], ev);
    }
    // A null packet starts draining, after which receive_all runs until it records EOF.
    EXPECT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
    receive_all(c.get(), ev);
    return run;
}

std::vector<std::vector<uint8_t>> ref_packets(unsigned seed, int count)
{
    // The generator is seeded, so a given seed and count give the same packets in every run.
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < count; i++) {
        // Below the special bytes.
        uint8_t v = static_cast<uint8_t>(rng() % 150);
        // Packets 7, 18, 29 and so on fail. With 30 packets and a flush at 29, just the failing
        // packet follows the flush, leaving its error and EOF.
        if (i % 11 == 7)
            v = kFail;
        packets.push_back({v, 1, 2});
    }
    return packets;
}

void expect_same_as_single_threaded(const KRCodec &codec,
                                    const std::vector<std::vector<uint8_t>> &packets,
                                    int flush_at, int threads)
{
    const Decoded single = decode_sequence(codec, 1, packets, flush_at);
    const Decoded multi = decode_sequence(codec, threads, packets, flush_at);
    // Needs at least one event before the flush, so flush_at must not be 0.
    ASSERT_FALSE(single.before_flush.empty());
    // A flush drops the frames still in flight, so before it the threaded
    // run has seen a prefix of the single-threaded events.
    ASSERT_LE(multi.before_flush.size(), single.before_flush.size());
    for (size_t i = 0; i < multi.before_flush.size(); i++)
        EXPECT_EQ(multi.before_flush[i], single.before_flush[i]) << "event " << i;
    // Without a flush nothing is dropped, so the prefix has to be the full sequence.
    if (flush_at < 0) {
        EXPECT_EQ(multi.before_flush.size(), single.before_flush.size());
    }
    // Compared in full: after a flush both runs start from a clean state, with no reference and
    // the count at zero.
    EXPECT_EQ(multi.after_flush, single.after_flush);
    const Events &last = flush_at < 0 ? multi.before_flush : multi.after_flush;
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), "EOF");
}

TEST(FrameThreadDecoder, MatchesSingleThreadedOutput)
{
    const auto packets = ref_packets(1, 40);
    for (int threads : {2, 3, 5, 8}) {
        SCOPED_TRACE(threads);
        expect_same_as_single_threaded(ref_decoder, packets, -1, threads);
    }
}

// Flushes after the first packet, in the middle and before the last one, so the workers are caught
// both partly and fully occupied.
TEST(FrameThreadDecoder, FlushInTheMiddleStartsOverAtWorkerZero)
{
    const auto packets = ref_packets(2, 30);
    for (int threads : {2, 4}) {
        for (int flush_at : {1, 13, 29}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, flush at " +
                         std::to_string(flush_at));
            expect_same_as_single_threaded(ref_decoder, packets, flush_at, threads);
        }
    }
}

TEST(FrameThreadDecoder, ErrorsSurfaceInPacketOrder)
{
    const auto packets = ref_packets(3, 12);
    const Decoded multi = decode_sequence(ref_decoder, 3, packets, -1);
    // Packet 7 fails: seven frames, the error, four frames, end of file.
    ASSERT_EQ(multi.before_flush.size(), 13u);
    // Frames are compared by their first letter alone, because want is just "F"; the error and EOF
    // are compared by their whole text.
    for (int i = 0; i < 13; i++) {
        std::string want = "F";
        if (i == 7)
            want = "E" + std::to_string(NXERROR_INVALIDDATA);
        if (i == 12)
            want = "EOF";
        EXPECT_EQ(multi.before_flush[i].substr(0, want.size()), want) << i;
    }
}

TEST(FrameThreadDecoder, SeveralFramesPerPacketAndAnErrorAfterAFrame)
{
    const std::vector<std::vector<uint8_t>> packets = {{1, 2}, {3, kFail, 9}, {4}, {5, 6}, {7}};
    const Decoded multi = decode_sequence(multi_decoder, 3, packets, -1);
    Events want;
    for (uint8_t v : {1, 2, 3})
        want.push_back(flat_frame(v));
    want.push_back("E" + std::to_string(NXERROR_INVALIDDATA));
    for (uint8_t v : {4, 5, 6, 7})
        want.push_back(flat_frame(v));
    want.push_back("EOF");
    EXPECT_EQ(multi.before_flush, want);
    expect_same_as_single_threaded(multi_decoder, packets, -1, 3);
    // Flushes between the damaged packet and {4}, so the bytes 4 to 7 must all come out
    // afterwards.
    expect_same_as_single_threaded(multi_decoder, packets, 2, 2);
}

// Draining hands no worker of a decoder without delay an empty packet:
// every frame, the one damaged packet's error once, then the end.
TEST(FrameThreadDecoder, DrainGivesNoEmptyPacketToADecoderWithoutDelay)
{
    std::vector<std::vector<uint8_t>> packets;
    for (uint8_t v = 1; v <= 12; v++)
        packets.push_back({v == 5 ? kFail : v});
    Events want;
    for (const auto &p : packets)
        want.push_back(p[0] == kFail ? "E" + std::to_string(NXERROR_INVALIDDATA)
                                     : flat_frame(p[0]));
    want.push_back("EOF");
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        // Reset for each thread count, so that a failure is charged to the right run.
        g_empty_packets = 0;
        EXPECT_EQ(decode_sequence(strict_decoder, threads, packets, -1).before_flush, want);
        EXPECT_EQ(g_empty_packets.load(), 0);
    }
}

TEST(FrameThreadDecoder, OutputWaitsUntilEveryWorkerHasWorkUnlessSynchronous)
{
    fake::Ctx c = open_dec(multi_decoder, 3);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->active_thread_type, NX_THREAD_FRAME);
    // One less than the three workers: that many packets go in before the first frame comes out.
    EXPECT_EQ(c->delay, 2);
    fake::Frame f(nx_frame_alloc());

    // The packets are one byte long because multi_decoder makes a frame of each byte, which keeps
    // packets and frames one to one.
    ASSERT_EQ(nx_codec_send_packet(c.get(), fake::packet(1, 1).get()), 0);
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR(EAGAIN));
    ASSERT_EQ(nx_codec_send_packet(c.get(), fake::packet(2, 1).get()), 0);
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR(EAGAIN));
    // The synchronous flag collects the oldest busy worker at once.
    ASSERT_EQ(nx_codec_receive_frame_flags(c.get(), f.get(),
                                           NX_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS),
              0);
    EXPECT_EQ(f->data[0][0], 1);
    // Worker 0 is idle again, so output waits until it has a packet too.
    ASSERT_EQ(nx_codec_send_packet(c.get(), fake::packet(3, 1).get()), 0);
    // Packets 2 and 3 occupy two of the three workers. Packet 4 fills the idle one, and then the
    // oldest result, 2, comes out.
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR(EAGAIN));
    ASSERT_EQ(nx_codec_send_packet(c.get(), fake::packet(4, 1).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(f->data[0][0], 2);
    // Draining collects every worker, then reports the end.
    ASSERT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
    for (int want : {3, 4}) {
        ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
        EXPECT_EQ(f->data[0][0], want);
    }
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_EOF);
}

TEST(FrameThreadDecoder, WorkersAreNamedAfterCodecAndIndex)
{
    {
        // Clears names left by earlier tests. The lock must be released before decoding starts, as
        // record_thread_name takes the same mutex on the workers.
        std::lock_guard<std::mutex> lock(g_names_mutex);
        g_names.clear();
    }
    // Four packets on three workers bring one worker round a second time, which must not add a
    // fourth name.
    decode_sequence(ref_decoder, 3, {{1}, {2}, {3}, {4}}, -1);
    std::lock_guard<std::mutex> lock(g_names_mutex);
    // The names carry the first seven letters of "fakeframethreads" and the worker's index, 14
    // characters in all, which fits the limit of 15.
    EXPECT_EQ(g_names, (std::set<std::string>{"nx:fakefra:df0", "nx:fakefra:df1",
                                              "nx:fakefra:df2"}));
}

TEST(FrameThreadDecoder, SetupMisuseIsReported)
{
    LogCapture log;
    // The double setup still gives a frame and the late request gives an error, so the events are
    // frame, frame, error, frame and EOF.
    const Decoded run = decode_sequence(ref_decoder, 2, {{1}, {kDoubleSetup}, {kLateGetBuffer}, {2}},
                                    -1);
    EXPECT_TRUE(log.contains("Multiple kr_thread_finish_setup() calls\n"));
    EXPECT_TRUE(log.contains("get_buffer() cannot be called after kr_thread_finish_setup()\n"));
    EXPECT_TRUE(log.contains("thread_get_buffer() failed\n"));
    ASSERT_EQ(run.before_flush.size(), 5u);
    EXPECT_EQ(run.before_flush[0][0], 'F');
    EXPECT_EQ(run.before_flush[1][0], 'F');
    EXPECT_EQ(run.before_flush[2], "E-1");
    EXPECT_EQ(run.before_flush[3][0], 'F');
    EXPECT_EQ(run.before_flush[4], "EOF");
}

TEST(FrameThreadDecoder, StressWithRandomFlushes)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 4; round++) {
        // Between 2 and 8 threads; the fixed seed makes every run repeat the same rounds.
        const int threads = 2 + static_cast<int>(rng() % 7);
        const auto packets = ref_packets(100 + round, 40);
        const int flush_at = static_cast<int>(rng() % 40);
        SCOPED_TRACE(round);
        expect_same_as_single_threaded(ref_decoder, packets, flush_at, threads);
    }
}

TEST(ThreadProgress, WithoutThreadsNeverBlocks)
{
    KRThreadProgress pro{};
    ASSERT_EQ(kr_threadprogress_init(&pro, 0), 0);
    EXPECT_EQ(pro.init, 0u);
    // Returns at once because progress already stands at INT_MAX without threads, and the later
    // report of 5 does not lower it.
    kr_threadprogress_await(&pro, INT_MAX);
    kr_threadprogress_report(&pro, 5);
    EXPECT_EQ(pro.progress.load(), INT_MAX);
    kr_threadprogress_destroy(&pro);
}

TEST(ThreadProgress, AwaitReturnsOnceReported)
{
    KRThreadProgress pro{};
    ASSERT_EQ(kr_threadprogress_init(&pro, 1), 0);
    // One below row 0, so even a wait for the first row blocks until something is reported.
    EXPECT_EQ(pro.progress.load(), -1);
    // Starts at a value that progress never takes here, so it cannot be mistaken for a result.
    std::atomic<int> seen{-2};
    // The thread may begin before, between or after the reports. The test holds in each case,
    // since 3 does not satisfy a wait for 5 and 5 does.
    std::thread waiter([&] {
        kr_threadprogress_await(&pro, 5);
        seen = pro.progress.load();
    });
    kr_threadprogress_report(&pro, 3);
    kr_threadprogress_report(&pro, 5);
    kr_threadprogress_report(&pro, 4); // never lowers
    // Joined before seen is read and before pro is destroyed, since the waiter uses both.
    waiter.join();
    EXPECT_GE(seen.load(), 5);
    EXPECT_EQ(pro.progress.load(), 5);
    kr_threadprogress_destroy(&pro);
    EXPECT_EQ(pro.init, 0u);
}

TEST(ThreadProgress, ThreadFrameWithoutProgressDoesNotWait)
{
    // A zeroed frame has no progress object, so waiting returns immediately even for INT_MAX and
    // reporting does not create one.
    KRThreadFrame f{};
    kr_thread_await_progress(&f, INT_MAX, 0);
    kr_thread_report_progress(&f, 3, 1);
    EXPECT_EQ(f.progress, nullptr);
}

} // namespace
