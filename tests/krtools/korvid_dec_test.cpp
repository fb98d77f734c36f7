// Decoder nodes: set-up with options, hardware devices and views, the
// codec hooks, loopback decoder arguments, and the decoder thread run
// through the scheduler between a fake source and collecting sinks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "korvid_opt_fixture.h"
#include "stage_tasks.h"
#include "krtools/korvid.h"
#include "krtools/korvid_dec_internal.h"
#include "krtools/korvid_hw_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/decode.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/subtitle.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/video_side_data.h"
#include "tests/support/log_capture.h"

namespace {

// ---- Fake codecs -------------------------------------------------------------

// Multiview options as a multiview decoder exports them.
struct ViewsPriv {
    // Comes first, as in Source and Sink, which are also handed over as untyped pointers;
    // views_codec sizes its private data from this struct and views_options addresses it by
    // offset.
    const NXClass *klass;
    // Each array is a pointer with its element count right behind it. views_options names just the
    // pointer's offset, so keep the pairs adjacent and in this order.
    int *view_ids;
    unsigned nb_view_ids;
    unsigned *ids_available;
    unsigned nb_ids_available;
    unsigned *pos_available;
    unsigned nb_pos_available;
};
// Or'ed with an element type, this turns a scalar option into an array of that type.
constexpr unsigned kArr = NX_OPT_TYPE_FLAG_ARRAY;
constexpr int kVD = NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_DECODING_PARAM;
// The two _available options carry the export flag: a decoder reports through them, and
// available() plays that part in the tests. view_ids goes the other way and receives the stage's
// choice. The entry with a null name ends the table.
const NXOption views_options[] = {
    {"view_ids", "views to output", offsetof(ViewsPriv, view_ids), kArr | NX_OPT_TYPE_INT,
     {.arr = nullptr}, -1, INT_MAX, kVD, nullptr},
    {"view_ids_available", "views in the stream", offsetof(ViewsPriv, ids_available),
     kArr | NX_OPT_TYPE_UINT, {.arr = nullptr}, 0, UINT_MAX, kVD | NX_OPT_FLAG_EXPORT, nullptr},
    {"view_pos_available", "view positions", offsetof(ViewsPriv, pos_available),
     kArr | NX_OPT_TYPE_UINT, {.arr = nullptr}, 0, UINT_MAX, kVD | NX_OPT_FLAG_EXPORT, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
const NXClass views_class = {
    .class_name = "fakemv",
    .item_name = nx_default_item_name,
    .option = views_options,
};

// Video: one frame per packet with the packet's timing; a packet starting
// with 0xEE is refused as invalid data, one starting with 0x5D gives a
// frame marked as not decoded.
int video_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    *got = 0;
    // This test comes before data[0] is read. An empty packet gives neither a frame nor an error,
    // so draining ends at once: this codec holds nothing back.
    if (!pkt->size)
        return 0;
    if (pkt->data[0] == 0xEE)
        return NXERROR_INVALIDDATA;
    // The picture is left unpainted, because the tests look at timing, opaque values and counts
    // rather than pixels.
    const int ret = kr_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    // The mark does not stop the frame: got still becomes 1, so a marked frame counts in
    // frames_decoded as well as in the error rate.
    if (pkt->data[0] == 0x5D)
        nx_dict_set(&frame->metadata, NX_FRAME_META_NOT_DECODED, "skipped pictures", 0);
    *got = 1;
    // Returning the full size reports the whole packet as consumed, which keeps it at one frame
    // per packet.
    return pkt->size;
}

constexpr NXPixelFormat cuda_config_fmt = NX_PIX_FMT_CUDA;
const KRCodecHWConfig cuda_config = {cuda_config_fmt, KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                     NX_HWDEVICE_TYPE_CUDA, nullptr};
const KRCodecHWConfig vaapi_config = {NX_PIX_FMT_VAAPI, KR_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX,
                                      NX_HWDEVICE_TYPE_VAAPI, nullptr};
// Order matters. Automatic selection walks this list from the front, so cuda is tried before
// vaapi, and the tests expect cuda to win when both are possible. A null pointer ends the list.
const KRCodecHWConfig *const hw_configs[] = {&cuda_config, &vaapi_config, nullptr};

// Has no hw_configs, which is what lets automatic hardware selection pass over it without a
// message, and no private options, so multiview requests fail on it at format negotiation.
const KRCodec video_codec = {
    .p = {.name = "fakevdec", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = video_decode},
};
// Same callback and id as video_codec; the hw_configs list is the difference that gives automatic
// selection something to try.
const KRCodec hw_video_codec = {
    .p = {.name = "fakehwdec", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = video_decode},
    .hw_configs = hw_configs,
};
// priv_class and priv_data_size belong together: they give the codec context a ViewsPriv whose
// options can be reached by searching the context's children.
const KRCodec views_codec = {
    .p = {.name = "fakemv", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1, .priv_class = &views_class},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .priv_data_size = sizeof(ViewsPriv),
    .cb = {.decode = video_decode},
};

// Audio: 16-bit mono, the sample rate chosen by the first payload byte
// (0x48: 48000, otherwise 44100); 0xEE is refused.
int audio_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    *got = 0;
    if (!pkt->size)
        return 0;
    if (pkt->data[0] == 0xEE)
        return NXERROR_INVALIDDATA;
    // Set before kr_get_buffer, so that the frame is made with the rate of this packet. Changing
    // the payload byte between packets is how a test switches rate in mid-stream.
    ctx->sample_rate = pkt->data[0] == 0x48 ? 48000 : 44100;
    // Two bytes per mono sample: a payload of 2048 bytes gives 1024 samples. The count has to be
    // known before the buffer is requested.
    frame->nb_samples = pkt->size / 2;
    const int ret = kr_get_buffer(ctx, frame, 0);
    if (ret < 0)
        return ret;
    *got = 1;
    return pkt->size;
}
// Declares parameter changes because audio_decode may alter the sample rate from one packet to the
// next.
const KRCodec audio_codec = {
    .p = {.name = "fakeadec", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_PCM_S16LE,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_PARAM_CHANGE},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = audio_decode},
};

// Subtitles: the payload is the text; its pts is the packet's in
// microseconds and it shows for 5 s.
int sub_decode(NXCodecContext *, NXSubtitle *sub, int *got, const NXPacket *pkt)
{
    *got = 0;
    // A heartbeat packet has no payload and so yields no subtitle here; what the sinks see of it
    // is the decoder stage's doing.
    if (!pkt->size)
        return 0;
    // One rectangle in an array of one pointer, all from the library allocator, since the subtitle
    // owns them once this returns.
    sub->rects = static_cast<NXSubtitleRect **>(nx_mallocz(sizeof(*sub->rects)));
    sub->rects[0] = static_cast<NXSubtitleRect *>(nx_mallocz(sizeof(NXSubtitleRect)));
    sub->rects[0]->type = NX_SUBTITLE_ASS;
    // The payload has no terminating zero, so the copy is bounded by the packet size.
    sub->rects[0]->ass = nx_strndup(reinterpret_cast<const char *>(pkt->data), pkt->size);
    sub->num_rects = 1;
    // With the 1/1000 time base used by the subtitle tests, a packet pts of 1000 becomes 1000000
    // here, and sink_thread divides by 1000 to print 1000 again.
    sub->pts = nx_rescale_q(pkt->pts, pkt->time_base, NXRational{1, 1000000});
    // Milliseconds counted from pts, so an untouched subtitle prints as "+5000" in the sink's
    // text.
    sub->end_display_time = 5000;
    *got = 1;
    return pkt->size;
}
// The separate callback type selects decode_sub, whose signature fills an NXSubtitle instead of a
// frame.
const KRCodec sub_codec = {
    .p = {.name = "fakesub", .type = NXMEDIA_TYPE_SUBTITLE, .id = NX_CODEC_ID_ASS},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE_SUB,
    .cb = {.decode_sub = sub_decode},
};

// ---- Stream parameters and options ------------------------------------------

struct Params {
    // Owned by this holder and freed with it. DecoderOptions keeps a bare pointer to the
    // parameters, so the holder has to outlive the set-up call that reads them.
    NXCodecParameters *par = nx_codec_params_create();
    ~Params() { nx_codec_params_destroy(&par); }
};

// Fills the parameters a demuxer would supply for the codec. Subtitles get just type and id. The
// video size and format reappear in the set-up test's param_out, and the audio rate is the
// starting rate that audio_decode may replace.
void fill_params(NXCodecParameters *par, const KRCodec &codec)
{
    par->codec_type = codec.p.type;
    par->codec_id = codec.p.id;
    if (codec.p.type == NXMEDIA_TYPE_VIDEO) {
        par->width = 16;
        par->height = 16;
        par->format = NX_PIX_FMT_YUV420P;
    } else if (codec.p.type == NXMEDIA_TYPE_AUDIO) {
        par->sample_rate = 44100;
        par->format = NX_SAMPLE_FMT_S16;
        nx_channel_layout_default(&par->ch_layout, 1);
    }
}

// Builds the smallest usable options. codec and par are borrowed, not copied, so both must stay
// alive while the result is in use.
DecoderOptions options_for(const KRCodec &codec, const NXCodecParameters *par, NXRational tb)
{
    DecoderOptions o{};
    // Shows up again as the decoder's parent_name. The cast is needed because the field is a plain
    // char pointer while the literal is constant.
    o.name = const_cast<char *>("0:0");
    o.codec = &codec;
    o.par = par;
    o.time_base = tb;
    // Negative stands for no format. The zeroing above would leave 0, which is not negative, so
    // this field needs its own assignment.
    o.hwaccel_output_format = -1;
    return o;
}

// Owns the option dictionary. Set-up takes it by address and removes the entries it uses; whatever
// is left, for example after a failed set-up, is freed here.
struct Dict {
    NXDictionary *d = nullptr;
    ~Dict() { nx_dict_free(&d); }
};

// ---- Set-up ------------------------------------------------------------------

class DecoderSetupTest : public ::testing::Test {
protected:
    // Makes the scheduler and video parameters but no decoder, so that each test can add options
    // before calling setup(). A test with an audio codec has to fill its own parameters.
    void SetUp() override
    {
        sch = scheduler_alloc();
        ASSERT_NE(sch, nullptr);
        fill_params(params.par, video_codec);
    }
    void TearDown() override
    {
        // The decoder goes before the scheduler it was added to. The device registry and xerror
        // are global and are reset so that device names and strictness do not leak into the next
        // test. Some tests call this by hand, so it has to leave the fixture ready for another
        // SetUp().
        decoder_free(&dec);
        scheduler_free(&sch);
        hw_registry_free_all();
        xerror = 0;
    }
    // Returns what decoder_setup_for_stream returns: the decoder's index in the scheduler, so 0
    // for the first one, or a negative error. Without options of its own, a test gets the
    // fixture's parameters in a 1/90000 time base.
    int setup(const KRCodec &codec, DecoderOptions *o = nullptr, NXFrame *param_out = nullptr)
    {
        DecoderOptions def = options_for(codec, params.par, NXRational{1, 90000});
        return decoder_setup_for_stream(&dec, sch, &opts.d, o ? o : &def, param_out);
    }
    // Looks dec up at each call, so the result has to be fetched again after a decoder is freed
    // and set up anew.
    DecoderPriv *priv() { return decoder_priv(dec); }

    Scheduler *sch = nullptr;
    Decoder *dec = nullptr;
    Params params;
    Dict opts;
};

TEST_F(DecoderSetupTest, OpensWithOptionsAndFillsDecodedParameters)
{
    // Comes back as sar_override, which shows that the aspect ratio is taken from the stream
    // parameters.
    params.par->sample_aspect_ratio = NXRational{4, 3};
    ASSERT_EQ(nx_dict_set(&opts.d, "flags", "+low_delay", 0), 0);
    NXFrame *param_out = nx_frame_alloc();
    ASSERT_EQ(setup(video_codec, nullptr, param_out), 0);
    ASSERT_NE(dec, nullptr);
    DecoderPriv *dp = priv();
    EXPECT_STREQ(dp->log_name, "dec:fakevdec");
    EXPECT_STREQ(dp->parent_name, "0:0");
    EXPECT_EQ(dec->type, NXMEDIA_TYPE_VIDEO);
    EXPECT_TRUE(dp->dec_ctx->flags & NX_CODEC_FLAG_LOW_DELAY);
    EXPECT_TRUE(dp->dec_ctx->flags & NX_CODEC_FLAG_COPY_OPAQUE);
    EXPECT_EQ(dp->dec_ctx->pkt_timebase.den, 90000);
    EXPECT_EQ(dp->sar_override.num, 4);
    // Cropping moves from the codec into the decoder stage.
    EXPECT_EQ(dp->dec_ctx->apply_cropping, 0);
    EXPECT_EQ(dp->apply_cropping, 1);
    // A recognised option is removed from the dictionary, so an empty one means that "flags" was
    // consumed. UnknownOptionFailsAndFreesTheDecoder covers the opposite case.
    EXPECT_EQ(nx_dict_count(opts.d), 0);
    EXPECT_EQ(param_out->format, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(param_out->width, 16);
    EXPECT_EQ(param_out->time_base.den, 90000);
    nx_frame_free(&param_out);

    // A second decoder on the same scheduler gets the next index.
    Decoder *second = nullptr;
    Dict opts2;
    DecoderOptions o = options_for(audio_codec, params.par, NXRational{1, 44100});
    Params apar;
    fill_params(apar.par, audio_codec);
    // Replaces the video parameters passed to options_for above; audio_codec needs a matching
    // type, rate and channel layout.
    o.par = apar.par;
    // The success value is the new index 1, not 0. This is why callers that are not first on a
    // scheduler compare with >= 0.
    EXPECT_EQ(decoder_setup_for_stream(&second, sch, &opts2.d, &o, nullptr), 1);
    EXPECT_STREQ(decoder_priv(second)->log_name, "dec:fakeadec");
    decoder_free(&second);
    EXPECT_EQ(second, nullptr);
}

TEST_F(DecoderSetupTest, UnknownOptionFailsAndFreesTheDecoder)
{
    ASSERT_EQ(nx_dict_set(&opts.d, "no_such_option", "1", 0), 0);
    LogCapture log;
    // A failed set-up has to leave the pointer null, because TearDown() calls decoder_free on it
    // again.
    EXPECT_EQ(setup(video_codec), NXERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(dec, nullptr);
    EXPECT_TRUE(log.contains("Option no_such_option not found.\n"));
}

TEST_F(DecoderSetupTest, ViewRequestsShareAndAddOutputs)
{
    ASSERT_EQ(setup(views_codec), 0);
    SchNodeRef a{}, b{}, c{}, d{};
    // Outputs are numbered by first request. Index 0 takes output 0 and index 1 takes output 1;
    // the repeated index 1 finds its earlier entry, and a null specifier matches output 0.
    const ViewSpec idx0{VIEW_SPEC_INDEX, 0}, idx1{VIEW_SPEC_INDEX, 1};
    ASSERT_EQ(decoder_request_view(dec, &idx0, &a), 0);
    ASSERT_EQ(decoder_request_view(dec, &idx1, &b), 0);
    ASSERT_EQ(decoder_request_view(dec, &idx1, &c), 0);
    // No specifier is the base view.
    ASSERT_EQ(decoder_request_view(dec, nullptr, &d), 0);
    EXPECT_EQ(a.type, SCH_NODE_DECODER);
    EXPECT_EQ(a.idx_stream, 0u);
    EXPECT_EQ(b.idx_stream, 1u);
    EXPECT_EQ(c.idx_stream, 1u);
    EXPECT_EQ(d.idx_stream, 0u);

    // All views is one request whatever its value.
    SchNodeRef e{}, f{};
    // The values 1 and 2 differ on purpose. The first request adds output 2, and the second one
    // must find it instead of adding output 3.
    const ViewSpec all1{VIEW_SPEC_ALL, 1}, all2{VIEW_SPEC_ALL, 2};
    ASSERT_EQ(decoder_request_view(dec, &all1, &e), 0);
    ASSERT_EQ(decoder_request_view(dec, &all2, &f), 0);
    EXPECT_EQ(e.idx_stream, 2u);
    EXPECT_EQ(f.idx_stream, 2u);
}

TEST_F(DecoderSetupTest, SixtyFifthViewSpecifierIsRefused)
{
    ASSERT_EQ(setup(views_codec), 0);
    SchNodeRef ref{};
    // Uses 64 different ids so that none is shared, filling outputs 0 to 63. An output is one bit
    // of a 64-bit mask, as mask_for_view() reads it, so no bit is left for a 65th.
    for (unsigned i = 0; i < 64; i++) {
        const ViewSpec vs{VIEW_SPEC_ID, i};
        ASSERT_EQ(decoder_request_view(dec, &vs, &ref), 0);
        ASSERT_EQ(ref.idx_stream, i);
    }
    LogCapture log;
    const ViewSpec vs{VIEW_SPEC_ID, 64};
    EXPECT_EQ(decoder_request_view(dec, &vs, &ref), NXERROR(ENOSYS));
    EXPECT_EQ(log.text(), "Too many view specifiers\n");
    // An existing request is still answered.
    const ViewSpec old{VIEW_SPEC_ID, 7};
    EXPECT_EQ(decoder_request_view(dec, &old, &ref), 0);
    EXPECT_EQ(ref.idx_stream, 7u);
}

TEST_F(DecoderSetupTest, ManualViewIdsRefuseViewSpecifiers)
{
    ASSERT_EQ(nx_dict_set(&opts.d, "view_ids", "0,1", 0), 0);
    LogCapture log;
    ASSERT_EQ(setup(views_codec), 0);
    EXPECT_EQ(log.text(),
              "Manually selecting views with -view_ids is not recommended, use view specifiers "
              "instead\n");
    // Starts with 9 in both index fields, so the 0 checked below must have been written by the
    // call.
    SchNodeRef ref{SCH_NODE_NONE, 9, 9};
    // Asking for no particular view is still allowed with manual ids, since it selects nothing; a
    // real specifier such as index 1 below is refused.
    const ViewSpec none{VIEW_SPEC_NONE, 0};
    ASSERT_EQ(decoder_request_view(dec, &none, &ref), 0);
    EXPECT_EQ(ref.idx_stream, 0u);
    log.clear();
    const ViewSpec idx1{VIEW_SPEC_INDEX, 1};
    EXPECT_EQ(decoder_request_view(dec, &idx1, &ref), NXERROR(EINVAL));
    EXPECT_EQ(log.text(),
              "Manually selecting views with -view_ids cannot be combined with view selection "
              "via stream specifiers. It is strongly recommended you always use stream "
              "specifiers only.\n");
}

// ---- The get-format and get-buffer hooks -------------------------------------

class MultiviewHookTest : public DecoderSetupTest {
protected:
    // Opens views_codec for each test, so a test begins with available() and request() and must do
    // both before get_format().
    void SetUp() override
    {
        DecoderSetupTest::SetUp();
        ASSERT_EQ(setup(views_codec), 0);
    }
    // Plays the decoder that has parsed its stream headers and exports the views found. An empty
    // pos leaves the position list empty, so no position request can match.
    void available(std::vector<unsigned> ids, std::vector<unsigned> pos = {})
    {
        NXCodecContext *ctx = priv()->dec_ctx;
        // Emptied first because the array call inserts at element 0; without this, a second call
        // would add to the old list instead of replacing it. The child search is needed since the
        // options live in the codec's private data.
        ASSERT_GE(nx_opt_set(ctx, "view_ids_available", "", NX_OPT_SEARCH_CHILDREN), 0);
        ASSERT_GE(nx_opt_set_array(ctx, "view_ids_available", NX_OPT_SEARCH_CHILDREN, 0,
                                   (unsigned)ids.size(), NX_OPT_TYPE_UINT, ids.data()),
                  0);
        ASSERT_GE(nx_opt_set(ctx, "view_pos_available", "", NX_OPT_SEARCH_CHILDREN), 0);
        if (!pos.empty()) {
            ASSERT_GE(nx_opt_set_array(ctx, "view_pos_available", NX_OPT_SEARCH_CHILDREN, 0,
                                       (unsigned)pos.size(), NX_OPT_TYPE_UINT, pos.data()),
                      0);
        }
    }
    // The order of the list sets the output numbers, and so the bits that mask_for_view() returns:
    // the first distinct specifier is bit 0, the second bit 1.
    void request(std::vector<ViewSpec> specs)
    {
        for (const ViewSpec &vs : specs) {
            SchNodeRef ref{};
            ASSERT_EQ(decoder_request_view(dec, &vs, &ref), 0);
        }
    }
    // Calls the hook directly, as a codec does when it negotiates a format. This is the step that
    // matches requests to available views and hands view_ids to the codec, so the mask and id
    // checks are meaningful only after it.
    NXPixelFormat get_format()
    {
        const NXPixelFormat fmts[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};
        NXCodecContext *ctx = priv()->dec_ctx;
        return ctx->get_format(ctx, fmts);
    }
    // Reads the codec's private struct rather than the option interface, to see exactly what the
    // stage wrote.
    std::vector<int> view_ids_set()
    {
        const auto *p = static_cast<const ViewsPriv *>(priv()->dec_ctx->priv_data);
        return std::vector<int>(p->view_ids, p->view_ids + p->nb_view_ids);
    }
    // The output mask the get-buffer hook gives a frame of that view.
    uint64_t mask_for_view(int view_id)
    {
        // The fresh frame has a null opaque, which reads as 0. A view without an entry in the map
        // therefore gives 0, while a mapped one gives the bits of its outputs.
        NXCodecContext *ctx = priv()->dec_ctx;
        NXFrame *f = nx_frame_alloc();
        // Format and size are set because the hook also allocates the picture.
        f->format = NX_PIX_FMT_YUV420P;
        f->width = f->height = 16;
        // The view id travels as one int of side data, and the hook reads it from there to find
        // the frame's outputs.
        NXFrameSideData *sd = nx_frame_new_side_data(f, NX_FRAME_DATA_VIEW_ID, sizeof(int));
        memcpy(sd->data, &view_id, sizeof(int));
        EXPECT_EQ(ctx->get_buffer2(ctx, f, 0), 0);
        // The mask is stored in the pointer value itself; opaque does not point at anything.
        const uint64_t mask = reinterpret_cast<uintptr_t>(f->opaque);
        nx_frame_free(&f);
        return mask;
    }
};

TEST_F(MultiviewHookTest, MapsRequestsToViewsAndTellsTheCodec)
{
    available({0, 5}, {NX_STEREO3D_VIEW_LEFT, NX_STEREO3D_VIEW_RIGHT});
    // The four requests become bits 0 to 3. View 0 matches index 0 and "all", giving 1 + 8 = 0x9.
    // View 5 matches the right position, its id and "all", giving 2 + 4 + 8 = 0xE.
    request({{VIEW_SPEC_INDEX, 0}, {VIEW_SPEC_POSITION, NX_STEREO3D_VIEW_RIGHT},
             {VIEW_SPEC_ID, 5}, {VIEW_SPEC_ALL, 0}});
    LogCapture log;
    EXPECT_EQ(get_format(), NX_PIX_FMT_YUV420P);
    EXPECT_EQ(log.text(), "");
    // View 5 was asked for by three of the requests but is passed to the codec once.
    EXPECT_EQ(view_ids_set(), (std::vector<int>{0, 5}));
    EXPECT_EQ(mask_for_view(0), 0x9u);
    EXPECT_EQ(mask_for_view(5), 0xEu);
    // A view that is not in the map leaves the frame's value alone.
    EXPECT_EQ(mask_for_view(3), 0u);
}

TEST_F(MultiviewHookTest, MissingViewsWarnOrFail)
{
    available({0, 5});
    // One request that can be met and one failure of each kind: index 2 with two views, id 7
    // absent, and a position when no positions were exported. The messages follow the order of the
    // requests.
    request({{VIEW_SPEC_INDEX, 0}, {VIEW_SPEC_INDEX, 2}, {VIEW_SPEC_ID, 7},
             {VIEW_SPEC_POSITION, NX_STEREO3D_VIEW_LEFT}});
    const std::string missing =
        "View with index 2 requested, but only 2 views available in current video sequence "
        "(more views may or may not be available in later sequences).\n"
        "View with ID 7 requested, but is not available in the video sequence\n"
        "View position 'left' requested, but is not available in the video sequence\n";
    {
        LogCapture log;
        EXPECT_EQ(get_format(), NX_PIX_FMT_YUV420P);
        EXPECT_EQ(log.text(), missing);
        for (const LogEntry &e : log.entries())
            EXPECT_EQ(e.level, NX_LOG_WARNING);
        // The requests that failed drop out and decoding goes on with the one view that was found.
        EXPECT_EQ(view_ids_set(), (std::vector<int>{0}));
    }
    // With -xerror the first missing view fails the set-up.
    xerror = 1;
    LogCapture log;
    EXPECT_EQ(get_format(), NX_PIX_FMT_NONE);
    EXPECT_EQ(log.text(),
              "View with index 2 requested, but only 2 views available in current video "
              "sequence (more views may or may not be available in later sequences).\n"
              "Error setting up multiview decoding: Invalid argument\n");
}

TEST_F(MultiviewHookTest, SetUpFailures)
{
    // Each case pairs available ids with requests and gives the specific message, followed by the
    // text of the error code that the hook reports after it.
    struct Case {
        std::vector<unsigned> ids;
        std::vector<ViewSpec> specs;
        const char *message;
        const char *error;
    };
    // Ids 0 to 31, a count that "all views" refuses.
    std::vector<unsigned> many(32);
    for (unsigned i = 0; i < 32; i++)
        many[i] = i;
    const Case cases[] = {
        {{0, 1}, {{VIEW_SPEC_ID, 8}, {VIEW_SPEC_ID, 9}},
         "View with ID 8 requested, but is not available in the video sequence\n"
         "View with ID 9 requested, but is not available in the video sequence\n"
         "No views were selected for decoding\n",
         "Invalid argument"},
        {many, {{VIEW_SPEC_ALL, 0}}, "Too many views in video: 32\n", "Function not implemented"},
    };
    for (const Case &c : cases) {
        // View requests pile up on a decoder, so each case needs a fresh one. The first pass
        // discards what the test runner set up, and the runner's own TearDown() cleans up after
        // the last case.
        TearDown();
        SetUp();
        available(c.ids);
        request(c.specs);
        LogCapture log;
        // In the first case xerror is off, so the two misses are mere warnings; the failure comes
        // from having no view left to decode.
        EXPECT_EQ(get_format(), NX_PIX_FMT_NONE);
        EXPECT_EQ(log.text(), std::string(c.message) + "Error setting up multiview decoding: " +
                                  c.error + "\n");
    }
}

TEST_F(MultiviewHookTest, NoAvailableViewsMeansOneUnspecifiedBaseView)
{
    // available() is not called, so the codec exports nothing. The unspecified position on output
    // 0 matches the lone base view, and index 1 on output 1 matches nothing, which leaves mask
    // 0x1.
    request({{VIEW_SPEC_POSITION, NX_STEREO3D_VIEW_UNSPEC}, {VIEW_SPEC_INDEX, 1}});
    LogCapture log;
    EXPECT_EQ(get_format(), NX_PIX_FMT_YUV420P);
    EXPECT_EQ(view_ids_set(), (std::vector<int>{0}));
    EXPECT_EQ(mask_for_view(0), 0x1u);
}

TEST_F(DecoderSetupTest, MultiviewNeedsADecoderThatExportsViews)
{
    ASSERT_EQ(setup(video_codec), 0);
    SchNodeRef ref{};
    const ViewSpec idx1{VIEW_SPEC_INDEX, 1};
    // The request itself succeeds even though this codec has no view options. The mismatch is
    // reported when the format is negotiated.
    ASSERT_EQ(decoder_request_view(dec, &idx1, &ref), 0);
    LogCapture log;
    const NXPixelFormat fmts[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};
    EXPECT_EQ(priv()->dec_ctx->get_format(priv()->dec_ctx, fmts), NX_PIX_FMT_NONE);
    EXPECT_EQ(log.text(),
              "Multiview decoding requested, but decoder 'fakevdec' does not support it\n"
              "Error setting up multiview decoding: Function not implemented\n");

    // Only the base view: nothing to set up.
    TearDown();
    SetUp();
    ASSERT_EQ(setup(video_codec), 0);
    ASSERT_EQ(decoder_request_view(dec, nullptr, &ref), 0);
    EXPECT_EQ(priv()->dec_ctx->get_format(priv()->dec_ctx, fmts), NX_PIX_FMT_YUV420P);
}

// ---- Hardware devices --------------------------------------------------------

int fake_create(NXBufferRef **ref, NXHWDeviceType, const char *, NXDictionary *, int)
{
    *ref = nx_buffer_allocz(sizeof(NXHWDeviceContext));
    return *ref ? 0 : NXERROR(ENOMEM);
}
// Ignores the source device; the result is a new buffer, not a reference to the old one.
int fake_derive(NXBufferRef **ref, NXHWDeviceType, NXBufferRef *, int)
{
    *ref = nx_buffer_allocz(sizeof(NXHWDeviceContext));
    return *ref ? 0 : NXERROR(ENOMEM);
}

// Swaps the global device constructors for fakes on request. Tests that do not call fake_devices()
// run with the constructors found at SetUp(), under which device creation fails.
class DecoderHWTest : public DecoderSetupTest {
protected:
    void SetUp() override
    {
        DecoderSetupTest::SetUp();
        saved = hw_device_constructors;
    }
    void TearDown() override
    {
        // The constructors are global, so they are put back even if a test stopped early; doing it
        // in TearDown() ensures that.
        hw_device_constructors = saved;
        DecoderSetupTest::TearDown();
    }
    void fake_devices() { hw_device_constructors = {fake_create, fake_derive}; }
    // method is one of the HWACCEL_ values and type a device type, which the automatic tests leave
    // at 0. device is a registry name, or null for none. Returns the scheduler index or an error,
    // like setup().
    int setup_hw(const KRCodec &codec, int method, int type, const char *device)
    {
        DecoderOptions o = options_for(codec, params.par, NXRational{1, 90000});
        o.hwaccel_id = method;
        o.hwaccel_device_type = type;
        o.hwaccel_device = const_cast<char *>(device);
        return setup(codec, &o);
    }
    HWDeviceConstructors saved{};
};

TEST_F(DecoderHWTest, AutoWithoutHardwareConfigurationsIsSilent)
{
    LogCapture log;
    // video_codec lists no hardware configurations, so no device is tried, nothing is logged and
    // decoding stays in software.
    ASSERT_EQ(setup_hw(video_codec, HWACCEL_AUTO, 0, nullptr), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(priv()->dec_ctx->hw_device_ctx, nullptr);
}

TEST_F(DecoderHWTest, BuildWithoutDevices)
{
    {
        // Auto over a codec with configurations ends disabled.
        LogCapture log;
        ASSERT_EQ(setup_hw(hw_video_codec, HWACCEL_AUTO, 0, nullptr), 0);
        // The failure line appears twice because hw_video_codec lists two configurations, cuda and
        // vaapi, and a device is tried for each.
        const std::string failed =
            "Device creation failed: " + std::to_string(NXERROR(ENOMEM)) + ".\n";
        EXPECT_EQ(log.text(), failed + failed + "Auto hwaccel disabled: no device found.\n");
        // Under automatic selection a lack of devices is no error: set-up returned 0 and hwaccel
        // is switched off.
        EXPECT_EQ(priv()->hwaccel_id, HWACCEL_NONE);
        // Frees the first decoder so that the null check on dec below says something about the
        // second set-up.
        decoder_free(&dec);
    }
    LogCapture log;
    // Here the device type was asked for explicitly, so failing to create the device fails the
    // whole set-up instead of falling back to software.
    EXPECT_EQ(setup_hw(video_codec, HWACCEL_GENERIC, NX_HWDEVICE_TYPE_CUDA, nullptr),
              NXERROR(ENOMEM));
    EXPECT_EQ(dec, nullptr);
    EXPECT_EQ(log.text(), "Device creation failed: " + std::to_string(NXERROR(ENOMEM)) +
                              ".\n"
                              "No device available for decoder: device type cuda needed for "
                              "codec fakevdec.\n"
                              "Hardware device setup failed for decoder: " +
                              nx_err2str(NXERROR(ENOMEM)) + "\n");
}

TEST_F(DecoderHWTest, NamedAndTypedDevices)
{
    fake_devices();
    HWDevice *gpu = nullptr;
    // The text before the equals sign is the device type and the text after it the registry name.
    // gpu points at the registry's own record, which stays valid until hw_registry_free_all().
    ASSERT_EQ(hw_registry_create_from_spec("vaapi=gpu", &gpu), 0);
    {
        // A named device of another type than the method's.
        LogCapture log;
        EXPECT_EQ(setup_hw(video_codec, HWACCEL_GENERIC, NX_HWDEVICE_TYPE_CUDA, "gpu"),
                  NXERROR(EINVAL));
        EXPECT_EQ(log.text(),
                  "Invalid hwaccel device specified for decoder: device gpu of type vaapi is "
                  "not usable with hwaccel cuda.\n"
                  "Hardware device setup failed for decoder: Invalid argument\n");
    }
    // The same name under auto takes the device and its type.
    ASSERT_GE(setup_hw(video_codec, HWACCEL_AUTO, 0, "gpu"), 0);
    EXPECT_EQ(priv()->hwaccel_device_type, NX_HWDEVICE_TYPE_VAAPI);
    ASSERT_NE(priv()->dec_ctx->hw_device_ctx, nullptr);
    // The references may differ but must share one buffer: the decoder uses the registered device
    // rather than a new one.
    EXPECT_EQ(priv()->dec_ctx->hw_device_ctx->buffer, gpu->device_ref->buffer);
    EXPECT_EQ(priv()->dec_ctx->extra_hw_frames, 2);
    decoder_free(&dec);

    // Generic with two devices of the type creates a third one.
    ASSERT_EQ(hw_registry_create_from_spec("vaapi", nullptr), 0);
    ASSERT_GE(setup_hw(video_codec, HWACCEL_GENERIC, NX_HWDEVICE_TYPE_VAAPI, nullptr), 0);
    EXPECT_NE(hw_registry_find_name("vaapi1"), nullptr);
    decoder_free(&dec);

    // Auto picks the registered device of the first configuration that has one.
    LogCapture log;
    ASSERT_EQ(hw_registry_create_from_spec("cuda=nv", nullptr), 0);
    // vaapi devices are registered too, but cuda comes first in hw_configs and now has a device,
    // so "nv" is taken.
    ASSERT_GE(setup_hw(hw_video_codec, HWACCEL_AUTO, 0, nullptr), 0);
    EXPECT_EQ(log.text(), "Using auto hwaccel type cuda with existing device nv.\n");
    EXPECT_EQ(priv()->hwaccel_device_type, NX_HWDEVICE_TYPE_CUDA);
}

TEST_F(DecoderHWTest, AutoCreatesADeviceAndGetFormatTakesItsPixelFormat)
{
    fake_devices();
    LogCapture log;
    ASSERT_EQ(setup_hw(hw_video_codec, HWACCEL_AUTO, 0, nullptr), 0);
    EXPECT_EQ(log.text(), "Using auto hwaccel type cuda with new default device.\n");
    // An automatically created device gets its type name and a number, starting at 0, and is
    // entered in the registry.
    EXPECT_NE(hw_registry_find_name("cuda0"), nullptr);

    NXCodecContext *ctx = priv()->dec_ctx;
    // A hardware format of another configuration's type is skipped.
    const NXPixelFormat vaapi_first[] = {NX_PIX_FMT_VAAPI, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};
    // The decoder settled on cuda, so the vaapi entry does not fit and the software format after
    // it is chosen. hwaccel_pix_fmt stays at -1 to show that no hardware format is in use.
    EXPECT_EQ(ctx->get_format(ctx, vaapi_first), NX_PIX_FMT_YUV420P);
    EXPECT_EQ(priv()->hwaccel_pix_fmt, -1);
    const NXPixelFormat cuda_first[] = {NX_PIX_FMT_CUDA, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};
    EXPECT_EQ(ctx->get_format(ctx, cuda_first), NX_PIX_FMT_CUDA);
    EXPECT_EQ(priv()->hwaccel_pix_fmt, NX_PIX_FMT_CUDA);
    const NXPixelFormat only_hw[] = {NX_PIX_FMT_VAAPI, NX_PIX_FMT_NONE};
    // With no software format to fall back on and no entry for the chosen type, negotiation has to
    // fail rather than return a format the decoder cannot serve.
    EXPECT_EQ(ctx->get_format(ctx, only_hw), NX_PIX_FMT_NONE);
}

// ---- Loopback decoders -------------------------------------------------------

const char *ost_name(void *)
{
    // Gives both fake streams the same name, which is how the stream appears in the "has no
    // encoder" message.
    return "ost#0:1";
}
const NXClass ost_class = {.class_name = "OutputStream", .item_name = ost_name};

class LoopbackTest : public ::testing::Test {
protected:
    // Builds one output file with two streams and no encoders, and points the globals at these
    // members. LoopbackThreadTest adds an encoder where it needs one.
    void SetUp() override
    {
        sch = scheduler_alloc();
        for (OutputStream &s : ost)
            s.klass = &ost_class;
        ost_ptrs[0] = &ost[0];
        ost_ptrs[1] = &ost[1];
        of.streams = ost_ptrs;
        of.nb_streams = 2;
        of_ptr = &of;
        output_files = &of_ptr;
        nb_output_files = 1;
    }
    void TearDown() override
    {
        // Failed loopback attempts stay in decoders[], so all entries are freed, then the array,
        // and the scheduler after them.
        for (int i = 0; i < nb_decoders; i++)
            decoder_free(&decoders[i]);
        nx_freep(&decoders);
        nb_decoders = 0;
        // Cleared but not freed: the pointer refers to a member of the fixture, not to heap
        // memory.
        output_files = nullptr;
        nb_output_files = 0;
        scheduler_free(&sch);
    }
    Scheduler *sch = nullptr;
    // Zeroed with the fixture: the records hold atomics and cannot be
    // assigned.
    OutputStream ost[2]{};
    OutputStream *ost_ptrs[2];
    OutputFile of{};
    OutputFile *of_ptr = nullptr;
    FileTarget target;
};

TEST_F(LoopbackTest, RefusesBadArguments)
{
    struct Case {
        const char *arg;
        const char *message;
    };
    // Streams 0 and 1 exist in file 0. So 5 and -1 are out of range, file 3 does not exist, and
    // "0:1" is a valid stream that fails later because its enc is null.
    const Case cases[] = {
        {"0:5", "Invalid output stream index '5' in 0:5\n"},
        {"0:-1", "Invalid output stream index '-1' in 0:-1\n"},
        {"3:0", "Invalid output file index '3' in 3:0\n"},
        {"0", "Invalid output stream index '0' in 0\n"},
        {"0:1", "Output stream ost#0:1 has no encoder\n"},
    };
    of.nb_streams = 2;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        // Without a colon the stream index reads as 0, which would be valid with two streams.
        // Emptying the file for this one case makes it out of range; the count is restored after
        // the call.
        if (!strcmp(c.arg, "0"))
            of.nb_streams = 0;
        LogCapture log;
        EXPECT_EQ(loopback_decoder_create(&target.o, c.arg, sch), NXERROR(EINVAL));
        EXPECT_EQ(log.text(), c.message);
        of.nb_streams = 2;
        // Every attempt lands in decoders[] with its index.
        ASSERT_EQ(nb_decoders, ++n);
        EXPECT_EQ(decoder_priv(decoders[n - 1])->index, n - 1);
    }
}

TEST_F(LoopbackTest, OutputNameIsTheDecoderIndexAndGivesItsOutput)
{
    // Two refused arguments still leave decoders 0 and 1 behind.
    EXPECT_EQ(loopback_decoder_create(&target.o, "3:0", sch), NXERROR(EINVAL));
    EXPECT_EQ(loopback_decoder_create(&target.o, "3:0", sch), NXERROR(EINVAL));
    ASSERT_EQ(nb_decoders, 2);
    FilterInputOptions opts{};
    // Has to be heap memory, because decoder_output_name puts the new name in its place and the
    // test frees the result.
    opts.name = nx_strdup("old");
    SchNodeRef ref{};
    ASSERT_EQ(decoder_output_name(decoders[1], nullptr, &opts, nullptr, &ref), 0);
    // Made from the index in decoders[], here 1, and not from a scheduler index.
    EXPECT_STREQ(opts.name, "dec1");
    EXPECT_EQ(ref.type, SCH_NODE_DECODER);
    EXPECT_EQ(ref.idx_stream, 0u);
    nx_freep(&opts.name);
}

// ---- The decoder thread ------------------------------------------------------

const NXClass node_class = {.class_name = "TestNode", .item_name = nx_default_item_name};

// One step of the source's script. Without data it becomes a packet with no payload, which serves
// as a subtitle heartbeat.
struct PacketSpec {
    std::vector<uint8_t> data;
    int64_t pts;
    int64_t duration = 0;
    // Copied into the packet's opaque pointer and carried over to the frame, where it acts as an
    // output mask for video and as the frame's kind for subtitle heartbeats.
    intptr_t opaque = 0;
    // A loop marker in place of a packet.
    bool loop = false;
};

// Sends its packets to demuxer stream 0, noting the end timestamps that
// loop markers bring back.
struct Source {
    // A class pointer at the front, like the other records given to the scheduler as node
    // contexts.
    const NXClass *klass = &node_class;
    Scheduler *sch = nullptr;
    NXRational tb{1, 1};
    std::vector<PacketSpec> packets;
    // One entry per loop marker, in the order sent. Written by the source thread, so it is read
    // after run() has returned.
    std::vector<std::pair<int64_t, NXRational>> end_ts;
};

int source_thread(void *arg)
{
    Source *s = static_cast<Source *>(arg);
    NXPacket *pkt = nx_packet_create();
    int ret = 0;
    for (const PacketSpec &p : s->packets) {
        if (p.loop) {
            // A negative stream index turns the empty packet into a loop marker. The scheduler
            // writes the end timestamp and its time base back into the same packet, so they are
            // noted before the packet is cleared.
            pkt->stream_index = -1;
            ret = scheduler_demux_send(s->sch, 0, pkt, 0);
            s->end_ts.push_back({pkt->pts, pkt->time_base});
            nx_packet_clear(pkt);
            if (ret < 0)
                break;
            continue;
        }
        if (!p.data.empty()) {
            if ((ret = nx_packet_new_payload(pkt, (int)p.data.size())) < 0)
                break;
            memcpy(pkt->data, p.data.data(), p.data.size());
        }
        pkt->stream_index = 0;
        // dts equals pts, so the scripts describe streams without reordering.
        pkt->pts = pkt->dts = p.pts;
        pkt->duration = p.duration;
        pkt->time_base = s->tb;
        pkt->opaque = reinterpret_cast<void *>(p.opaque);
        ret = scheduler_demux_send(s->sch, 0, pkt, 0);
        nx_packet_clear(pkt);
        if (ret < 0)
            break;
    }
    nx_packet_destroy(&pkt);
    // End of file here means that the receivers want no more packets, which is a normal end for
    // the source and must not fail the run.
    return ret == NXERROR_EOF ? 0 : ret;
}

struct FrameInfo {
    int64_t pts;
    NXRational tb;
    int64_t duration;
    intptr_t opaque;
    int nb_samples;
    // False for frames that carry just a timestamp, such as heartbeats and the end-of-stream
    // frame.
    bool has_data;
    std::string text;
};

// Records what reaches it; stands where an encoder would.
struct Sink {
    const NXClass *klass = &node_class;
    Scheduler *sch = nullptr;
    // Must equal the encoder index the scheduler gave this node, because sink_thread receives by
    // it.
    unsigned idx = 0;
    std::vector<FrameInfo> got;
};

int sink_thread(void *arg)
{
    Sink *s = static_cast<Sink *>(arg);
    NXFrame *frame = nx_frame_alloc();
    int ret;
    while ((ret = scheduler_enc_receive(s->sch, s->idx, frame)) >= 0) {
        FrameInfo fi{frame->pts, frame->time_base, frame->duration,
                     reinterpret_cast<intptr_t>(frame->opaque), frame->nb_samples,
                     frame->buf[0] != nullptr, ""};
        // Subtitles travel as an NXSubtitle inside a frame's first buffer. The negative format and
        // the exact size tell them from pictures and sound before the cast.
        if (frame->buf[0] && frame->format < 0 && frame->buf[0]->size == sizeof(NXSubtitle)) {
            const auto *sub = reinterpret_cast<const NXSubtitle *>(frame->buf[0]->data);
            // Text, start in milliseconds and duration: "a@1000+2000" starts at 1 s and shows for
            // 2 s. pts is in microseconds, hence the division.
            fi.text = std::string(sub->rects[0]->ass) + "@" + std::to_string(sub->pts / 1000) +
                      "+" + std::to_string(sub->end_display_time);
        }
        s->got.push_back(fi);
        // The same frame is reused for the next receive, so its references are dropped first; the
        // record above holds copies.
        nx_frame_unref(frame);
    }
    nx_frame_free(&frame);
    return ret == NXERROR_EOF ? 0 : ret;
}

int idle_muxer(void *arg)
{
    Sink *s = static_cast<Sink *>(arg);
    NXPacket *pkt = nx_packet_create();
    int ret;
    // An error with a stream index still set concerns that one stream, and the loop goes on. It
    // stops when an error comes with a negative index, which means the muxer as a whole is
    // finished.
    while ((ret = scheduler_mux_receive(s->sch, 0, pkt)) >= 0 || pkt->stream_index >= 0)
        nx_packet_clear(pkt);
    nx_packet_destroy(&pkt);
    return ret == NXERROR_EOF ? 0 : ret;
}

int mux_init_ok(void *)
{
    return 0;
}

// One source, one decoder of the stage under test and a sink per decoder
// output.
class DecoderThreadTest : public ::testing::Test {
protected:
    // Also called by hand between the cases of a loop. max_error_rate and xerror are global, so a
    // case must set its own limit after this and before run().
    void TearDown() override
    {
        decoder_free(&dec);
        scheduler_free(&sch);
        max_error_rate = 2.0f / 3;
        xerror = 0;
    }

    // views: the view requests that make the decoder's outputs.
    void build(const KRCodec &codec, NXRational tb, int flags = 0,
               std::vector<ViewSpec> views = {})
    {
        // Wires demuxer 0 to decoder 0, and each decoder output i to encoder i and mux stream i.
        // The node indices in the connect calls are fixed numbers, so each add call asserts the
        // index it returns. No thread runs until run(), so tests fill src.packets afterwards.
        sch = scheduler_alloc();
        fill_params(params.par, codec);
        src.sch = sch;
        src.tb = tb;
        ASSERT_EQ(scheduler_add_demuxer(sch, source_thread, &src), 0);
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
        DecoderOptions o = options_for(codec, params.par, tb);
        o.flags = flags;
        ASSERT_EQ(decoder_setup_for_stream(&dec, sch, &opts.d, &o, nullptr), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);

        std::vector<SchNodeRef> outs;
        // Without view requests the decoder has its default output 0. Otherwise each request is
        // expected to add one, so the views given should be distinct.
        if (views.empty()) {
            outs.push_back({SCH_NODE_DECODER, 0, 0});
        } else {
            for (const ViewSpec &vs : views) {
                SchNodeRef ref{};
                ASSERT_EQ(decoder_request_view(dec, &vs, &ref), 0);
                outs.push_back(ref);
            }
        }
        // Sized before the loop takes addresses: the scheduler keeps a pointer to each sink, and a
        // later resize could move them all.
        sinks.resize(outs.size());
        ASSERT_EQ(scheduler_add_muxer(sch, idle_muxer, mux_init_ok, &mux, 0, 0), 0);
        mux.sch = sch;
        for (size_t i = 0; i < outs.size(); i++) {
            Sink &s = sinks[i];
            s.sch = sch;
            s.idx = (unsigned)i;
            ASSERT_EQ(scheduler_add_encoder(sch, sink_thread, &s, nullptr), (int)i);
            ASSERT_EQ(scheduler_add_mux_stream(sch, 0), (int)i);
            ASSERT_EQ(scheduler_connect(sch, outs[i], {SCH_NODE_ENCODER, (uint32_t)i, 0}), 0);
            ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, (uint32_t)i, 0},
                                        {SCH_NODE_MUXER, 0, (uint32_t)i}),
                      0);
            // The sinks produce no packets, so the streams are declared ready here for the muxer
            // to start.
            ASSERT_EQ(scheduler_mux_stream_ready(sch, 0, (unsigned)i), 0);
        }
    }

    int run() { return run_scheduler(sch); }

    // The frames before the end-of-stream timestamp frame, which must be last.
    std::vector<FrameInfo> frames(size_t sink = 0)
    {
        // Works on a copy and checks that the last entry has opaque 2, the end-of-stream mark,
        // before removing it. The sizes tests compare are thus of real frames. It suits output 0;
        // ViewsGoToTheirOutputs reads the other sink directly.
        std::vector<FrameInfo> v = sinks[sink].got;
        EXPECT_FALSE(v.empty());
        if (!v.empty()) {
            EXPECT_EQ(v.back().opaque, 2);
            v.pop_back();
        }
        return v;
    }
    // Valid after a run that delivered something to sink 0, because back() on an empty vector is
    // undefined.
    FrameInfo eof_frame() { return sinks[0].got.back(); }

    Scheduler *sch = nullptr;
    Decoder *dec = nullptr;
    Params params;
    Dict opts;
    Source src;
    Sink mux;
    std::vector<Sink> sinks;
};

// Every byte holds the same value, so the first one selects the rate in audio_decode: 0x48 for
// 48000, 0x44 for 44100. Do not pass 0xEE, which is refused.
std::vector<uint8_t> audio_payload(uint8_t rate_byte, int samples)
{
    return std::vector<uint8_t>(static_cast<size_t>(samples) * 2, rate_byte);
}

TEST_F(DecoderThreadTest, SampleRateChangeContinuesInAFinerTimeBase)
{
    build(audio_codec, NXRational{1, 44100});
    src.packets = {{audio_payload(0x44, 1024), 0},
                   {audio_payload(0x44, 1024), 1024},
                   {audio_payload(0x48, 960), 2048},
                   {audio_payload(0x48, 960), NX_NOPTS_VALUE}};
    ASSERT_EQ(run(), 0);
    const std::vector<FrameInfo> f = frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].pts, 0);
    EXPECT_EQ(f[0].tb.den, 44100);
    EXPECT_EQ(f[1].pts, 1024);
    EXPECT_EQ(f[1].duration, 1024);
    // 2048 / 44100 s in 1/48000, then the prediction for the frame
    // without a timestamp.
    EXPECT_EQ(f[2].tb.den, 48000);
    // 2048 * 48000 / 44100 is 2229.1, rounded to 2229. The last packet has no timestamp, so its
    // frame starts one duration later, at 2229 + 960 = 3189.
    EXPECT_EQ(f[2].pts, 2229);
    EXPECT_EQ(f[2].duration, 960);
    EXPECT_EQ(f[3].pts, 2229 + 960);
    EXPECT_EQ(dec->samples_decoded, 1024u * 2 + 960 * 2);
    EXPECT_EQ(dec->frames_decoded, 4u);
    // The end timestamp stays in the time base that holds both rates.
    const FrameInfo end = eof_frame();
    EXPECT_EQ(end.tb.num, 1);
    // The least common multiple of 44100 and 48000, in which both rates are exact: one sample
    // lasts 160 or 147 units.
    EXPECT_EQ(end.tb.den, 7056000);
    // 327680 + 282240 = 609920. Starting from the rounded 2229 would give 2229 * 147 = 327663 for
    // the first term, so this also shows that rounding does not pile up.
    EXPECT_EQ(end.pts, (2048 * 160) + 960 * 147 * 2);
}

TEST_F(DecoderThreadTest, LoopFlushReportsTheEndOfTheLastAudioFrame)
{
    build(audio_codec, NXRational{1, 44100}, DECODER_FLAG_SEND_END_TS);
    src.packets = {{audio_payload(0x44, 1024), 0},
                   {audio_payload(0x44, 1024), 1024},
                   {{}, 0, 0, 0, true},
                   {audio_payload(0x44, 1024), 2048},
                   {{}, 0, 0, 0, true}};
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(src.end_ts.size(), 2u);
    // Two frames of 1024 samples end at 2048, which is the value the marker brings back. The frame
    // after it starts there and ends at 3072, which the second marker reports.
    EXPECT_EQ(src.end_ts[0].first, 2048);
    EXPECT_EQ(src.end_ts[0].second.den, 44100);
    EXPECT_EQ(src.end_ts[1].first, 3072);
    EXPECT_EQ(frames().size(), 3u);
    // The end-of-stream frame agrees with the last loop marker, as no frame came between them.
    EXPECT_EQ(eof_frame().pts, 3072);
}

TEST_F(DecoderThreadTest, VideoDurationFollowsTimestampSteps)
{
    build(video_codec, NXRational{1, 90});
    // Duration 1 but steps of 3: the steps win.
    src.packets = {{{1}, 0, 1}, {{2}, 3, 1}, {{3}, 6, 1}};
    ASSERT_EQ(run(), 0);
    const std::vector<FrameInfo> f = frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2].pts, 6);
    EXPECT_EQ(f[2].tb.den, 90);
    // The last frame starts at 6 and is taken to last one step of 3, giving 9. Trusting the
    // packet's duration of 1 would give 7.
    EXPECT_EQ(eof_frame().pts, 9);
    EXPECT_EQ(eof_frame().tb.den, 90);
}

TEST_F(DecoderThreadTest, ForcedFrameRateGivesConsecutiveTimestamps)
{
    build(video_codec, NXRational{1, 1000}, DECODER_FLAG_FRAMERATE_FORCED);
    // Written straight into the private record after set-up; it has to be there before the decoder
    // thread starts in run().
    decoder_priv(dec)->framerate_in = NXRational{25, 1};
    // The uneven times 0, 100 and 105 are ignored: frames are numbered 0, 1, 2 in units of 1/25 s,
    // and the stream ends at 3.
    src.packets = {{{1}, 0, 40}, {{2}, 100, 40}, {{3}, 105, 40}};
    ASSERT_EQ(run(), 0);
    const std::vector<FrameInfo> f = frames();
    ASSERT_EQ(f.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f[i].pts, i);
        EXPECT_EQ(f[i].duration, 1);
        EXPECT_EQ(f[i].tb.num, 1);
        EXPECT_EQ(f[i].tb.den, 25);
    }
    EXPECT_EQ(eof_frame().pts, 3);
}

TEST_F(DecoderThreadTest, ErrorRateLimit)
{
    struct Case {
        int good;
        int bad;
        float limit;
        bool fails;
        const char *rate;
    };
    // The limit must be exceeded, not just reached: 2 of 3 equals it and passes, while 3 of 4 is
    // 0.75 and fails. With a limit of -1 even a rate of 0 is too high. With no errors under a
    // normal limit there is no rate line, hence the null.
    const Case cases[] = {
        {1, 2, 2.0f / 3, false, "0.666667"},
        {1, 3, 2.0f / 3, true, "0.75"},
        {2, 0, -1.0f, true, "0"},
        {2, 0, 2.0f / 3, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.good << " good, " << c.bad << " bad");
        // Each case needs a new scheduler and decoder, and the members that TearDown() leaves
        // alone are reset by hand below it.
        TearDown();
        sinks.clear();
        src = Source{};
        build(video_codec, NXRational{1, 90});
        // Follows TearDown(), which would put 2/3 back.
        max_error_rate = c.limit;
        for (int i = 0; i < c.good + c.bad; i++)
            src.packets.push_back({{uint8_t(i < c.good ? 1 : 0xEE)}, i});
        LogCapture log;
        EXPECT_EQ(run(), c.fails ? KRERROR_DECODE_ERROR_RATE : 0);
        EXPECT_EQ(dec->decode_errors, (uint64_t)c.bad);
        EXPECT_EQ(dec->frames_decoded, (uint64_t)c.good);
        const std::string exceeds = std::string("Decode error rate ") + (c.rate ? c.rate : "") +
                                    " exceeds maximum " +
                                    (c.limit < 0 ? "-1" : "0.666667") + "\n";
        EXPECT_EQ(log.contains(exceeds), c.fails);
        // The newline right after the rate matters: it separates the plain report from the message
        // that goes on with "exceeds maximum".
        if (c.rate && !c.fails) {
            EXPECT_TRUE(log.contains(std::string("Decode error rate ") + c.rate + "\n"));
        }
        // The end timestamp still goes out before the check.
        ASSERT_FALSE(sinks[0].got.empty());
        EXPECT_EQ(sinks[0].got.back().opaque, 2);
    }
}

// Frames the decoder marks as not decoded go on, without the mark, and
// count as errors: once noted, counted at the end, and named as the cause
// when the rate is exceeded.
TEST_F(DecoderThreadTest, FramesMarkedNotDecodedCountAsErrors)
{
    struct Case {
        int good;
        int marked;
        int bad;
        bool fails;
        const char *cause;
    };
    // Marked and refused packets add up in the rate: 2 of 3 passes, 3 of 4 fails, and 2 marked
    // plus 1 refused of 4 fails too. The cause text then splits the 3 by kind.
    const Case cases[] = {
        {1, 2, 0, false, ""},
        {1, 3, 0, true,
         "could not decode 3 of its 4 packets (error rate 0.75, more than -max_error_rate "
         "0.666667): they are skipped pictures, which this build does not decode"},
        {1, 2, 1, true,
         "could not decode 3 of its 4 packets (error rate 0.75, more than -max_error_rate "
         "0.666667): 2 are skipped pictures, which this build does not decode, and 1 are "
         "damaged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.good << " good, " << c.marked << " marked, " << c.bad
                                        << " bad");
        TearDown();
        sinks.clear();
        src = Source{};
        // The cause is kept globally, so one case's text would otherwise be found by the next.
        failure_cause_clear();
        build(video_codec, NXRational{1, 90});
        max_error_rate = 2.0f / 3;
        int i = 0;
        for (int k = 0; k < c.good; k++, i++)
            src.packets.push_back({{1}, i});
        for (int k = 0; k < c.marked; k++, i++)
            src.packets.push_back({{0x5D}, i});
        for (int k = 0; k < c.bad; k++, i++)
            src.packets.push_back({{0xEE}, i});
        LogCapture log;
        EXPECT_EQ(run(), c.fails ? KRERROR_DECODE_ERROR_RATE : 0);
        // Marked frames are counted as decoded, refused packets as decode_errors. The two counters
        // cover each packet once, although the marked ones also weigh in the error rate.
        EXPECT_EQ(dec->frames_decoded, (uint64_t)(c.good + c.marked));
        EXPECT_EQ(dec->decode_errors, (uint64_t)c.bad);
        EXPECT_EQ(frames().size(), (size_t)(c.good + c.marked));
        const std::string text = log.text();
        const std::string note = "skipped pictures are not decoded: they come out as silence";
        EXPECT_NE(text.find(note), std::string::npos) << text;
        // First and last position agree, so the note was logged a single time however many frames
        // were marked.
        EXPECT_EQ(text.find(note), text.rfind(note)) << text;
        // The total leaves out refused packets, which gave no frame: in the last case it is "2 of
        // 3", not "2 of 4".
        EXPECT_TRUE(log.contains(std::to_string(c.marked) + " of " +
                                 std::to_string(c.good + c.marked) +
                                 " frames came out as silence: skipped pictures are not decoded"))
            << text;
        EXPECT_NE(std::string(failure_cause()).find(c.cause), std::string::npos)
            << failure_cause();
        // An empty string is found in any text, so for the passing case this is the check that no
        // cause was recorded.
        EXPECT_EQ(*failure_cause() != 0, c.fails);
    }
    failure_cause_clear();
}

TEST_F(DecoderThreadTest, ViewsGoToTheirOutputs)
{
    build(video_codec, NXRational{1, 90}, 0, {{VIEW_SPEC_INDEX, 0}, {VIEW_SPEC_INDEX, 1}});
    // A frame's opaque value is its output mask; values naming outputs
    // that do not exist are held to the existing ones.
    src.packets = {{{1}, 0, 1, 1}, {{2}, 1, 1, 2}, {{3}, 2, 1, 3}, {{4}, 3, 1, 4}};
    ASSERT_EQ(run(), 0);
    std::vector<int64_t> out0, out1;
    for (const FrameInfo &f : frames(0))
        out0.push_back(f.pts);
    // Read without frames(), since there is nothing to strip: the end-of-stream timestamp frame
    // goes out through output 0, not this one.
    for (const FrameInfo &f : sinks[1].got)
        out1.push_back(f.pts);
    EXPECT_EQ(out0, (std::vector<int64_t>{0, 2, 3}));
    EXPECT_EQ(out1, (std::vector<int64_t>{1, 2}));
}

TEST_F(DecoderThreadTest, FixSubtitleDurationHoldsOneBackAndShortens)
{
    build(sub_codec, NXRational{1, 1000}, DECODER_FLAG_FIX_SUB_DURATION);
    // a is held until b arrives 2 s later and is cut from 5000 to 2000. b and c start together,
    // which leaves b nothing. c would end at 8 s, before the heartbeat at 9 s, so it keeps its
    // 5000.
    src.packets = {{{'a'}, 1000}, {{'b'}, 3000}, {{'c'}, 3000}, {{}, 9000, 0, 2},
                   {{'d'}, 20000}};
    // Capturing down to debug level lets the messages about shortened durations be checked below.
    LogCapture log(NX_LOG_DEBUG);
    ASSERT_EQ(run(), 0);
    std::vector<std::string> texts;
    for (const FrameInfo &f : frames())
        texts.push_back(f.text);
    // "b" is dropped by "c" at the same time; the heartbeat repeats "c"
    // and ends it at 9 s; "d" is never followed and goes out at the end
    // with its own duration.
    EXPECT_EQ(texts, (std::vector<std::string>{"a@1000+2000", "c@3000+5000", "c@9000+5000",
                                               "d@20000+5000"}));
    EXPECT_TRUE(log.contains("Subtitle duration reduced from 5000 to 2000\n"));
    EXPECT_TRUE(log.contains("Subtitle duration reduced from 5000 to 0, dropping it\n"));
    // Four subtitles decoded and four frames delivered, but not the same four: b was dropped and c
    // came out twice.
    EXPECT_EQ(dec->frames_decoded, 4u);
}

TEST_F(DecoderThreadTest, SubtitleHeartbeatPassesThrough)
{
    build(sub_codec, NXRational{1, 1000});
    // The second packet is a heartbeat without payload. With no duration fixing it is forwarded as
    // it stands, with its own pts and opaque value and no data.
    src.packets = {{{'a'}, 1000}, {{}, 1500, 0, 1}};
    ASSERT_EQ(run(), 0);
    const std::vector<FrameInfo> f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].text, "a@1000+5000");
    EXPECT_EQ(f[1].opaque, 1);
    EXPECT_EQ(f[1].pts, 1500);
    EXPECT_FALSE(f[1].has_data);
}

// ---- Loopback decoders at run time --------------------------------------------

// Turns every packet into a small frame with the packet's pts.
int frames_from_packets(void *arg)
{
    // Uses a Sink for its scheduler and index, and leaves got alone; here idx is a decoder index.
    Sink *n = static_cast<Sink *>(arg);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int ret;
    while ((ret = scheduler_dec_receive(n->sch, n->idx, pkt)) >= 0) {
        frame->format = NX_PIX_FMT_YUV420P;
        frame->width = frame->height = 2;
        frame->pts = pkt->pts;
        frame->time_base = pkt->time_base;
        // The timing has been copied to the frame by now, so the packet can be emptied before the
        // next receive.
        nx_packet_clear(pkt);
        // Needs the format and size set above, and those have to be set for each frame because the
        // unref below resets them.
        if ((ret = nx_frame_get_buffer(frame, 0)) < 0)
            break;
        ret = scheduler_dec_send(n->sch, n->idx, 0, frame);
        nx_frame_unref(frame);
        if (ret < 0)
            break;
    }
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    return ret == NXERROR_EOF ? 0 : ret;
}

// An encoder that makes a one-byte packet per frame; with attach, each
// packet carries the encoder's codec parameters as a loopback decoder
// needs them.
struct FakeEncoder : Sink {
    // When false, packets go out without codec parameters, which makes a loopback decoder's
    // opening fail.
    bool attach = true;
};

int packets_from_frames(void *arg)
{
    FakeEncoder *n = static_cast<FakeEncoder *>(arg);
    NXFrame *frame = nx_frame_alloc();
    NXPacket *pkt = nx_packet_create();
    int ret;
    while ((ret = scheduler_enc_receive(n->sch, n->idx, frame)) >= 0) {
        if ((ret = nx_packet_new_payload(pkt, 1)) < 0)
            break;
        // Any value other than 0xEE and 0x5D will do, as those have a special meaning in
        // video_decode.
        pkt->data[0] = 1;
        pkt->pts = pkt->dts = frame->pts;
        pkt->duration = 1;
        pkt->time_base = frame->time_base;
        nx_frame_unref(frame);
        if (n->attach) {
            // The parameters hang on the packet's side record and are freed with it, so each
            // packet gets a set of its own.
            FrameSideRecord *fd = packet_side_record_writable(pkt);
            if (!fd || !(fd->enc_params = nx_codec_params_create())) {
                ret = NXERROR(ENOMEM);
                break;
            }
            // Describes the stream as video_codec's, matching the codec that build() installs in
            // the loopback decoder.
            fill_params(fd->enc_params, video_codec);
        }
        if ((ret = scheduler_enc_send(n->sch, n->idx, pkt)) < 0)
            break;
    }
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    return ret == NXERROR_EOF ? 0 : ret;
}

class LoopbackThreadTest : public LoopbackTest {
protected:
    // source -> frames_from_packets -> packets_from_frames -> the loopback
    // decoder "0:1" -> sink -> muxer.
    void build()
    {
        src.sch = feeder.sch = enc.sch = sink.sch = mux.sch = sch;
        src.tb = NXRational{1, 90};
        ASSERT_EQ(scheduler_add_demuxer(sch, source_thread, &src), 0);
        ASSERT_EQ(scheduler_add_demux_stream(sch, 0), 0);
        // Takes decoder index 0, so the loopback decoder created below becomes 1 in the scheduler
        // while being entry 0 in decoders[].
        ASSERT_EQ(scheduler_add_decoder(sch, frames_from_packets, &feeder, 0), 0);
        ASSERT_EQ(scheduler_add_encoder(sch, packets_from_frames, &enc, nullptr), 0);
        encoder.sch_idx = 0;
        // Stream 1 now has an encoder, which is what the "0:1" case of RefusesBadArguments lacked.
        // encoder.sch_idx has to name the enc node added above, because the loopback decoder is
        // fed from that node.
        ost[1].enc = &encoder;
        ost[1].type = NXMEDIA_TYPE_VIDEO;
        ASSERT_EQ(loopback_decoder_create(&target.o, "0:1", sch), 0);
        DecoderPriv *dp = decoder_priv(decoders[0]);
        // No real decoder is registered in this build.
        dp->standalone_codec = &video_codec.p;
        EXPECT_EQ(dp->sch_idx, 1u);
        EXPECT_EQ(decoders[0]->type, NXMEDIA_TYPE_VIDEO);
        // Creating the loopback decoder asks the encoder to attach its parameters; FakeEncoder
        // does so according to its own attach flag instead.
        EXPECT_EQ(encoder.attach_par, 1);

        // Encoder 0 is enc, so the sink is 1.
        sink.idx = 1;
        ASSERT_EQ(scheduler_add_encoder(sch, sink_thread, &sink, nullptr), 1);
        ASSERT_EQ(scheduler_add_muxer(sch, idle_muxer, mux_init_ok, &mux, 0, 0), 0);
        ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
        // No edge from encoder 0 to decoder 1 is made here: loopback_decoder_create has already
        // made it, and it is what closes the chain.
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DEMUXER, 0, 0}, {SCH_NODE_DECODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 0, 0}, {SCH_NODE_ENCODER, 0, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_DECODER, 1, 0}, {SCH_NODE_ENCODER, 1, 0}), 0);
        ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 1, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
        ASSERT_EQ(scheduler_mux_stream_ready(sch, 0, 0), 0);
    }
    int run() { return run_scheduler(sch); }

    Source src;
    Sink feeder, sink, mux;
    FakeEncoder enc;
    Encoder encoder{};
};

TEST_F(LoopbackThreadTest, OpensOnItsFirstPacketFromTheEncodersParameters)
{
    build();
    src.packets = {{{1}, 0}, {{2}, 1}, {{3}, 2}};
    ASSERT_EQ(run(), 0);
    DecoderPriv *dp = decoder_priv(decoders[0]);
    EXPECT_STREQ(dp->log_name, "dec:fakevdec");
    // Named after its place in decoders[], as a loopback decoder has no input stream to be called
    // by.
    EXPECT_STREQ(dp->parent_name, "dec0");
    EXPECT_EQ(decoders[0]->frames_decoded, 3u);
    // Three frames and the end-of-stream frame. The 1/90 time base of the source survives both
    // fake stages.
    ASSERT_EQ(sink.got.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(sink.got[i].pts, i);
        EXPECT_EQ(sink.got[i].tb.den, 90);
    }
    EXPECT_EQ(sink.got[3].opaque, 2);
}

TEST_F(LoopbackThreadTest, NeverOpenedOrOpenedWithoutParameters)
{
    {
        // No packet ever arrives.
        build();
        LogCapture log;
        // The source has no packets, so the decoder has nothing to open on. That is logged, but
        // the run still succeeds, and not even an end-of-stream frame goes out.
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(log.contains("Cannot initialize a standalone decoder\n"));
        EXPECT_TRUE(sink.got.empty());
    }
    // The second half needs a new scheduler and an empty decoders[]. Members that SetUp() does not
    // touch are reset by hand.
    TearDown();
    SetUp();
    src = Source{};
    sink.got.clear();
    enc.attach = false;
    build();
    src.packets = {{{1}, 0}};
    LogCapture log;
    // A packet without the encoder's parameters breaks what the stage relies on, so it is an
    // internal error rather than bad input, and it fails the whole run.
    EXPECT_EQ(run(), NXERROR_BUG);
    EXPECT_TRUE(sink.got.empty());
}

// ---- The demuxer thread feeding a decoder -----------------------------------

// A container of one PCM stream: three packets of 1024 samples.
int pcm_header(NXFormatContext *s)
{
    NXStream *st = nx_format_new_stream(s, nullptr);
    if (!st)
        return NXERROR(ENOMEM);
    // Has to describe the stream as audio_codec expects it: the test sets that codec as the
    // stream's decoder by hand.
    fill_params(st->codecpar, audio_codec);
    kr_set_pts_info(st, 64, 1, 44100);
    // In microseconds: 3072 samples at 44100 Hz are 69659. The LL suffix matters, since 3072 *
    // 1000000 does not fit in 32 bits.
    s->duration = 3072 * 1000000LL / 44100;
    return 0;
}

struct PcmState {
    // Number of the next packet, 0 to 3, where 3 means the end. It lives in the format's private
    // data.
    int next = 0;
};
int pcm_packet(NXFormatContext *s, NXPacket *pkt)
{
    auto *st = static_cast<PcmState *>(s->priv_data);
    if (st->next == 3)
        return NXERROR_EOF;
    const int ret = nx_packet_new_payload(pkt, 2048);
    if (ret < 0)
        return ret;
    // Selects 44100 in audio_decode, so the rate does not change, and 2048 bytes make 1024
    // samples.
    memset(pkt->data, 0x44, 2048);
    // The timestamps are 0, 1024 and 2048 in every pass; continuing them across passes is left to
    // the demuxer thread.
    pkt->pts = pkt->dts = 1024 * st->next++;
    pkt->duration = 1024;
    pkt->flags |= NX_PKT_FLAG_KEY;
    return 0;
}
int pcm_seek(NXFormatContext *s, int, int64_t, int64_t, int64_t, int)
{
    // Goes back to the start whatever the target. Looping the input depends on this, as it seeks
    // back before each further pass.
    static_cast<PcmState *>(s->priv_data)->next = 0;
    return 0;
}

NXInputFormat make_pcm_format()
{
    NXInputFormat f{};
    f.name = "tdecpcm";
    f.long_name = "test pcm";
    f.flags = NXFMT_NOFILE;
    f.priv_data_size = sizeof(PcmState);
    f.read_header = pcm_header;
    f.read_packet = pcm_packet;
    f.read_seek2 = pcm_seek;
    return f;
}
NXInputFormat pcm_format = make_pcm_format();
const NXInputFormat *const pcm_demuxers[] = {&pcm_format, nullptr};

// The decoder's output to a collecting sink in an encoder's place, and an
// idle muxer after it.
void wire_decoder_to_sink(Scheduler *sch, SchNodeRef src, Sink *sink, Sink *mux)
{
    // Both records stay in use by the scheduler, so the caller must keep them alive until the run
    // is over. The sink keeps its default index 0, so it has to be the first encoder. A failed
    // ASSERT leaves just this helper, hence the HasFatalFailure() check in its callers.
    sink->sch = mux->sch = sch;
    ASSERT_EQ(scheduler_add_encoder(sch, sink_thread, sink, nullptr), 0);
    ASSERT_EQ(scheduler_add_muxer(sch, idle_muxer, mux_init_ok, mux, 0, 0), 0);
    ASSERT_EQ(scheduler_add_mux_stream(sch, 0), 0);
    ASSERT_EQ(scheduler_connect(sch, src, {SCH_NODE_ENCODER, 0, 0}), 0);
    ASSERT_EQ(scheduler_connect(sch, {SCH_NODE_ENCODER, 0, 0}, {SCH_NODE_MUXER, 0, 0}), 0);
    ASSERT_EQ(scheduler_mux_stream_ready(sch, 0, 0), 0);
}

TEST(DemuxToDecoder, LoopingInputContinuesDecodedTimestamps)
{
    SettingsGuard settings;
    kr_format_register_devices(nullptr, pcm_demuxers);
    Scheduler *sch = scheduler_alloc();
    // "-stream_loop 1" means one repeat, so the three packets are read twice.
    CommandLine cl({"-f", "tdecpcm", "-stream_loop", "1", "-i", "fake://pcm"});
    ASSERT_EQ(cl.parse(GROUP_INFILE), 0);
    ASSERT_EQ(input_file_setup(&cl.o, "fake://pcm", sch), 0);
    InputStream *ist = input_files[0]->streams[0];
    // No real decoder is registered in this build.
    ist->dec = &audio_codec;
    SchNodeRef src{};
    ASSERT_EQ(input_stream_enable_decoding(ist, INPUT_STREAM_DECODE_FOR_FILTER, nullptr, &src), 0);
    EXPECT_EQ(src.type, SCH_NODE_DECODER);

    Sink sink, mux;
    wire_decoder_to_sink(sch, src, &sink, &mux);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(run_scheduler(sch), 0);

    std::vector<int64_t> pts;
    for (const FrameInfo &f : sink.got)
        pts.push_back(f.pts);
    // Two passes; the end-of-stream frame comes last.
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1024, 2048, 3072, 4096, 5120, 6144}));
    ASSERT_FALSE(sink.got.empty());
    EXPECT_EQ(sink.got.back().opaque, 2);
    EXPECT_EQ(ist->decoder->frames_decoded, 6u);

    input_file_close(&input_files[0]);
    nx_freep(&input_files);
    nb_input_files = 0;
    scheduler_free(&sch);
    // Takes the test format out again so that later tests do not see it.
    kr_format_register_devices(nullptr, nullptr);
}


// The H.264 fixture through the MP4 demuxer and the decoder stage with
// frame threads: every picture reaches the stage after it.
TEST(DemuxToDecoder, H264WithFrameThreadsDeliversEveryPicture)
{
    SettingsGuard settings;
    Scheduler *sch = scheduler_alloc();
    const std::string path = test_data_path("h264-cbp-cavlc.mp4");
    CommandLine cl({"-threads", "4", "-thread_type", "frame", "-i", path.c_str()});
    ASSERT_EQ(cl.parse(GROUP_INFILE), 0);
    ASSERT_EQ(input_file_setup(&cl.o, path.c_str(), sch), 0);
    InputStream *ist = input_files[0]->streams[0];
    ASSERT_NE(ist->dec, nullptr);
    EXPECT_STREQ(ist->dec->p.name, "h264");
    SchNodeRef src{};
    ASSERT_EQ(input_stream_enable_decoding(ist, INPUT_STREAM_DECODE_FOR_FILTER, nullptr, &src), 0);

    Sink sink, mux;
    wire_decoder_to_sink(sch, src, &sink, &mux);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(run_scheduler(sch), 0);
    // With frame threads the decoder returns pictures late, so 30 is reached only if those still
    // in flight are drained at the end of the stream.
    EXPECT_EQ(ist->decoder->frames_decoded, 30u);
    int pictures = 0;
    for (const FrameInfo &f : sink.got)
        pictures += f.has_data;
    EXPECT_EQ(pictures, 30);

    input_file_close(&input_files[0]);
    nx_freep(&input_files);
    nb_input_files = 0;
    scheduler_free(&sch);
}

} // namespace
