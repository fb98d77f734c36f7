// Helpers for the output set-up tests: a scripted input container whose
// streams each test describes, fake muxers with the properties the set-up
// looks at, and a command line whose input and output groups are opened in
// order.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "korvid_opt_fixture.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace outfix {

// Lets a test run the real input and output set-up on made-up streams. A test hands stream
// descriptions to open(), which stores them in g_inputs, builds a command line and opens the
// inputs, then the output; fake_header turns the next description into streams whenever the fake
// demuxer is opened. g_inputs and g_next_input carry the script to that callback, so inputs must
// be opened in command-line order. The set-up code keeps its results in process-wide arrays, which
// TearDown empties for the next test.
struct InStream {
    NXMediaType type;
    NXCodecID codec_id = NX_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    int channels = 0;
    int disposition = 0;
    bool new_packets = false;
    int block_align = 0;
    uint32_t codec_tag = 0;
    NXRational sar{0, 1};
    NXRational avg_frame_rate{0, 1};
    std::vector<uint8_t> side_data;
};

// The streams of the next input opened, by input order.
inline std::vector<std::vector<InStream>> g_inputs;
// SetUp puts this back to 0 but open() does not, so the descriptions match from the first one only
// for the first open() of a test.
inline size_t g_next_input;

inline int fake_header(NXFormatContext *s)
{
    // at() throws when more inputs are opened than were described, rather than reading past the
    // end.
    const std::vector<InStream> &streams = g_inputs.at(g_next_input++);
    for (const InStream &c : streams) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        if (!st)
            return NXERROR(ENOMEM);
        NXCodecParameters *par = st->codecpar;
        par->codec_type = c.type;
        par->codec_id = c.codec_id;
        par->codec_tag = c.codec_tag;
        par->block_align = c.block_align;
        par->width = c.width;
        par->height = c.height;
        if (c.type == NXMEDIA_TYPE_VIDEO)
            par->format = NX_PIX_FMT_YUV420P;
        if (c.type == NXMEDIA_TYPE_AUDIO) {
            par->format = NX_SAMPLE_FMT_S16;
            par->sample_rate = 48000;
            // An audio stream that leaves channels at 0 gets stereo.
            nx_channel_layout_default(&par->ch_layout, c.channels ? c.channels : 2);
        }
        if (!c.side_data.empty()) {
            // The new entry belongs to the codec parameters, so the test's bytes are copied into
            // it; an empty vector adds no entry at all.
            NXPacketSideData *sd =
                nx_side_data_array_new(&par->coded_side_data, &par->nb_coded_side_data,
                                       NX_PKT_DATA_DISPLAYMATRIX, c.side_data.size());
            if (!sd)
                return NXERROR(ENOMEM);
            memcpy(sd->data, c.side_data.data(), c.side_data.size());
        }
        st->disposition = c.disposition;
        st->sample_aspect_ratio = c.sar;
        st->avg_frame_rate = c.avg_frame_rate;
        kr_set_pts_info(st, 64, 1, 90000);
        // In ticks of the 1/90000 time base set above: 900000 / 90000 = 10 s, the same length as
        // the container's 10000000 microseconds.
        st->duration = 900000;
    }
    s->duration = 10000000;
    s->start_time = 0;
    return 0;
}

inline int fake_packet(NXFormatContext *, NXPacket *)
{
    // There are no packets to probe, so whatever the set-up needs to know about a stream has to
    // come from fake_header.
    return NXERROR_EOF;
}

inline NXInputFormat make_demuxer()
{
    NXInputFormat f{};
    f.name = "tfakeout";
    f.long_name = "output test input";
    // With this flag no file is opened for the input, so names such as "in0" need not exist on
    // disk.
    f.flags = NXFMT_NOFILE;
    f.read_header = fake_header;
    f.read_packet = fake_packet;
    return f;
}

inline int fake_write(NXFormatContext *, NXPacket *)
{
    return 0;
}

inline NXOutputFormat make_muxer(const char *name, const char *extensions, NXCodecID video,
                                 NXCodecID audio, NXCodecID subtitle, int flags)
{
    // Zeroed first, so fields not set below stay null; codec_tag is one of them, and mux_tags
    // fills it in afterwards.
    NXOutputFormat f{};
    f.name = name;
    f.extensions = extensions;
    f.long_name = "output test container";
    f.video_codec = video;
    f.audio_codec = audio;
    f.subtitle_codec = subtitle;
    f.flags = flags;
    f.write_packet = fake_write;
    return f;
}

// Tags of the "ttags" muxer: "abcd" is its tag for raw video.
inline const NXCodecTag tag_table[] = {
    {NX_CODEC_ID_RAWVIDEO, NXMKTAG_LE('a', 'b', 'c', 'd')},
    {NX_CODEC_ID_MJPEG, NXMKTAG_LE('j', 'p', 'e', 'g')},
    {NX_CODEC_ID_NONE, 0},
};
// Both levels end with a sentinel: the list of tables with a null pointer, the table itself with
// NX_CODEC_ID_NONE.
inline const NXCodecTag *const tag_tables[] = {tag_table, nullptr};

inline NXInputFormat demuxer = make_demuxer();
inline const NXInputFormat *const demuxers[] = {&demuxer, nullptr};
inline NXOutputFormat mux_av = make_muxer("tmux", "tm", NX_CODEC_ID_RAWVIDEO, NX_CODEC_ID_PCM_S16LE,
                                          NX_CODEC_ID_NONE, NXFMT_NOFILE | NXFMT_VARIABLE_FPS);
inline NXOutputFormat mux_image = make_muxer("imgseq", "jpg", NX_CODEC_ID_MJPEG, NX_CODEC_ID_NONE,
                                             NX_CODEC_ID_NONE, NXFMT_NOFILE | NXFMT_NEEDNUMBER);
inline NXOutputFormat mux_tags = [] {
    NXOutputFormat f = make_muxer("ttags", "tt", NX_CODEC_ID_RAWVIDEO, NX_CODEC_ID_PCM_S16LE,
                                  NX_CODEC_ID_NONE, NXFMT_NOFILE);
    f.codec_tag = tag_tables;
    return f;
}();
// Writes through a file of its own.
inline NXOutputFormat mux_file = make_muxer("tfile", "tf", NX_CODEC_ID_RAWVIDEO,
                                            NX_CODEC_ID_PCM_S16LE, NX_CODEC_ID_NONE, 0);
inline const NXOutputFormat *const muxers[] = {&mux_av, &mux_image, &mux_tags, &mux_file,
                                               nullptr};

// One test's inputs and outputs, opened from a command line.
class OutputSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_inputs.clear();
        g_next_input = 0;
        kr_format_register_devices(muxers, demuxers);
        // The inputs' descriptions are of no interest here.
        nx_log_set_level(NX_LOG_ERROR);
        sch = scheduler_alloc();
        ASSERT_NE(sch, nullptr);
    }
    void TearDown() override
    {
        // Outputs go before inputs because output streams point at input streams through ist.
        for (int i = 0; i < nb_output_files; i++)
            output_file_free(&output_files[i]);
        nx_freep(&output_files);
        nb_output_files = 0;
        for (int i = 0; i < nb_input_files; i++)
            input_file_close(&input_files[i]);
        nx_freep(&input_files);
        nb_input_files = 0;
        cl.reset();
        scheduler_free(&sch);
        kr_format_register_devices(nullptr, nullptr);
        nx_log_set_level(log_level);
        // Process-wide flags, cleared so that a test which sets them does not change the next one.
        ignore_unknown = 0;
        copy_unknown = 0;
    }

    // Opens one input per entry of inputs ("-f tfakeout -i in<N>"), then
    // the output url with out_args in front of it. The first failure.
    int open(const std::vector<std::vector<InStream>> &inputs,
             const std::vector<std::string> &out_args, const std::string &url = "out.tm",
             const std::vector<std::string> &in_args = {})
    {
        g_inputs = inputs;
        std::vector<std::string> args;
        for (size_t i = 0; i < inputs.size(); i++) {
            args.insert(args.end(), in_args.begin(), in_args.end());
            // Two inputs and no in_args give "-f tfakeout -i in0 -f tfakeout -i in1", then
            // out_args and the url; in_args are repeated before each -f.
            args.insert(args.end(), {"-f", "tfakeout", "-i", "in" + std::to_string(i)});
        }
        args.insert(args.end(), out_args.begin(), out_args.end());
        args.push_back(url);
        cl = std::make_unique<CommandLine>(args);
        int ret = cl->split();
        if (ret < 0)
            return ret;
        // cl->o serves one group at a time, so an input is set up right after its options are
        // applied and before the next group's replace them.
        for (size_t i = 0; i < inputs.size(); i++) {
            ret = cl->apply(GROUP_INFILE, (int)i);
            if (ret < 0)
                return ret;
            ret = input_file_setup(&cl->o, cl->octx.groups[GROUP_INFILE].groups[i].arg, sch);
            if (ret < 0)
                return ret;
        }
        // The output comes last because its streams are chosen from the inputs already opened.
        ret = cl->apply(GROUP_OUTFILE);
        if (ret < 0)
            return ret;
        return output_file_setup(&cl->o, url.c_str(), sch);
    }

    // The output opened last; at least one must be open, or the index would be -1.
    OutputFile *out() const { return output_files[nb_output_files - 1]; }

    // "file:stream" of the input behind every output stream, or "-".
    std::vector<std::string> sources() const
    {
        // For example {"0:1", "1:0"} when the first output stream comes from stream 1 of input 0
        // and the second from stream 0 of input 1.
        std::vector<std::string> v;
        for (int i = 0; i < out()->nb_streams; i++) {
            const InputStream *ist = out()->streams[i]->ist;
            v.push_back(ist ? std::to_string(ist->file->index) + ":" +
                                  std::to_string(ist->index)
                            : "-");
        }
        return v;
    }

    Scheduler *sch = nullptr;
    // Read while the fixture is constructed, before SetUp changes the level, so TearDown can
    // restore the earlier one.
    const int log_level = nx_log_get_level();
    SettingsGuard settings;
    std::unique_ptr<CommandLine> cl;
};

} // namespace outfix
