// The execution-graph printer over a run built in-process: one input with
// video, audio, a copied audio stream and subtitles, one output whose
// video and audio pass through simple filter graphs configured by the
// filter stage itself, a stream copy and a subtitle transcode without a
// graph.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxfilter/filters.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"
#include "pty_harness.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Handed to scheduler_add_encoder as the task function of each test encoder. The fixture registers
// encoders with the scheduler but has no call that starts it, so the return value matters to none
// of the checks.
int idle_task(void *) { return 0; }

// The codec descriptions set a name, a media type and an id, and leave every other field zero. The
// short names are what the tests search for, so renaming one means changing the needles in several
// tests.
const KRCodec video_dec = {.p = {.name = "tvdec", .type = NXMEDIA_TYPE_VIDEO,
                                 .id = NX_CODEC_ID_RAWVIDEO}};
const KRCodec audio_dec = {.p = {.name = "tadec", .type = NXMEDIA_TYPE_AUDIO,
                                 .id = NX_CODEC_ID_PCM_S16LE}};
const KRCodec sub_dec = {.p = {.name = "tsdec", .type = NXMEDIA_TYPE_SUBTITLE,
                               .id = NX_CODEC_ID_SUBRIP}};
// The encoders share their codec ids with the decoders above, so only the name tells which side an
// entry in the document came from.
const KRCodec video_enc = {.p = {.name = "tvenc", .type = NXMEDIA_TYPE_VIDEO,
                                 .id = NX_CODEC_ID_RAWVIDEO}};
const KRCodec audio_enc = {.p = {.name = "taenc", .type = NXMEDIA_TYPE_AUDIO,
                                 .id = NX_CODEC_ID_PCM_S16LE}};
const KRCodec sub_enc = {.p = {.name = "tsenc", .type = NXMEDIA_TYPE_SUBTITLE,
                               .id = NX_CODEC_ID_SUBRIP}};

// Contexts store the address of these two objects, so they must outlive every InputFile and
// OutputFile; static storage sees to that. The names are the demuxer_name and muxer_name the JSON
// test expects.
const NXInputFormat demuxer = {.name = "tdemux"};
const NXOutputFormat muxer = {.name = "tmux"};

// A decoder node: only its presence matters here.
Decoder decoder_node = {};

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// A file that cannot be opened gives an empty string and no error, so a test that must tell
// "missing" from "wrong text" has to check for emptiness or call access itself.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The rest of the line after the first "key": that follows anchor.
std::string item_after(const std::string &doc, const std::string &anchor, const std::string &key)
{
    // The result keeps the key and the trailing comma: anchor "r_out__0_0" in quotes with key name
    // gives "name": "unknown", as one piece. A failed lookup returns a "<no ...>" marker, so the
    // failing comparison shows which of the two searches missed.
    size_t p = doc.find(anchor);
    if (p == std::string::npos)
        return "<no " + anchor + ">";
    // The search runs on from the anchor to the end of the document, not to the end of its object,
    // so the key has to come after the anchor within the same object or a later object's value is
    // returned.
    p = doc.find("\"" + key + "\": ", p);
    if (p == std::string::npos)
        return "<no " + key + ">";
    // On the last line find gives npos, and npos - p is still longer than what remains, so substr
    // stops at the end of the text.
    return doc.substr(p, doc.find('\n', p) - p);
}

// Sets an option string for the test's lifetime.
void set_option(char **opt, const char *value)
{
    // The old string is released before the new one is copied in, and a null value leaves nothing
    // in its place. Because the value is copied, callers may pass a temporary or a stack buffer
    // that they reuse at once, as make_simple_graph does with its name array.
    nx_freep(opt);
    if (value)
        *opt = nx_strdup(value);
}

// Builds the program's input, output and stream structures by hand and owns them until TearDown. A
// test first builds a run, then picks the format, then configures the graphs, then writes:
// configuring renders each graph in the format set at that moment, and writing only assembles the
// stored texts. The print options are globals of the program, so they are reset around every test.
class GraphPrint : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Needed before any stream is added, since encoders and filter graphs are both created
        // against this scheduler.
        sch = scheduler_alloc();
        ASSERT_NE(sch, nullptr);
        char tmpl[] = "/tmp/korvid_graph_XXXXXX";
        // mkstemp is used only to reserve a unique name. The file is removed again below, so a
        // file found at out_path later was made by the code under test; UnknownFormatPrintsNothing
        // depends on that.
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        out_path = tmpl;
        unlink(out_path.c_str());
        print_graphs = 0;
    }

    void TearDown() override
    {
        // Encoders and filter graphs were created with the scheduler, so they are freed while it
        // still exists and scheduler_free comes last. For each file, the streams go before the
        // array holding them, and the array before the file itself.
        for (OutputFile *of : outputs) {
            for (int i = 0; i < of->nb_streams; i++) {
                OutputStream *ost = of->streams[i];
                encoder_free(&ost->enc);
                filter_graph_free(&ost->fg_simple);
                nx_free(ost);
            }
            nx_free(of->streams);
            nx_format_free_context(of->ctx);
            nx_free(of);
        }
        for (InputFile *f : inputs) {
            // Only the InputStream itself is freed. Its par points into the stream of the format
            // context, and its decoder is the shared static node, so neither belongs to it.
            for (int i = 0; i < f->nb_streams; i++)
                nx_free(f->streams[i]);
            nx_free(f->streams);
            nx_format_free_context(f->ctx);
            nx_free(f);
        }
        scheduler_free(&sch);
        print_graphs = 0;
        set_option(&print_graphs_file, nullptr);
        set_option(&print_graphs_format, nullptr);
        // The file may not exist, for instance after a test that expects nothing to be written, so
        // the result of unlink is ignored.
        unlink(out_path.c_str());
    }

    // Describes one stream for add_input. A null dec makes a stream without a decoder, the shape a
    // plain stream copy has.
    struct InDesc {
        NXMediaType type;
        NXCodecID codec_id;
        const KRCodec *dec;
    };

    // Builds an InputFile whose index is its position in inputs. That index ends up in the printed
    // ids: stream 0 of the second file added is r_in_1_0, and its decoder is in_1_0.
    InputFile *add_input(const char *url, const std::vector<InDesc> &streams)
    {
        auto *f = static_cast<InputFile *>(nx_mallocz(sizeof(InputFile)));
        f->index = static_cast<int>(inputs.size());
        f->ctx = nxformat_alloc_context();
        f->ctx->iformat = &demuxer;
        f->ctx->url = nx_strdup(url);
        // The array gets its full size at once, while nb_streams starts at zero from nx_mallocz
        // and serves as the next free slot and as the stream's index. The index must therefore be
        // taken before the increment at the end of the loop.
        f->streams = static_cast<InputStream **>(nx_mallocz(streams.size() * sizeof(InputStream *)));
        for (const InDesc &d : streams) {
            NXStream *st = nx_format_new_stream(f->ctx, nullptr);
            st->codecpar->codec_type = d.type;
            st->codecpar->codec_id = d.codec_id;
            auto *ist = static_cast<InputStream *>(nx_mallocz(sizeof(InputStream)));
            ist->file = f;
            ist->index = f->nb_streams;
            ist->st = st;
            // An alias, not a copy: the type and codec id set on st just above are what the
            // printer sees through par.
            ist->par = st->codecpar;
            ist->dec = d.dec;
            // All decoded streams share one empty node. A stream with a null decoder gets no entry
            // under decoders, which is why the JSON test finds in_0_0, in_0_1 and in_0_3 but no
            // in_0_2.
            ist->decoder = d.dec ? &decoder_node : nullptr;
            f->streams[f->nb_streams++] = ist;
        }
        inputs.push_back(f);
        return f;
    }

    // nb_streams is the room to reserve, not a count of streams made; the file starts empty and
    // add_stream fills it. add_stream does not check the limit, so a caller must add no more than
    // it asked for.
    OutputFile *add_output(const char *url, int nb_streams)
    {
        auto *of = static_cast<OutputFile *>(nx_mallocz(sizeof(OutputFile)));
        of->index = static_cast<int>(outputs.size());
        // Only the pointer is kept, so the caller's string has to stay alive for as long as the
        // document may be written.
        of->url = url;
        EXPECT_GE(nx_format_alloc_output_context(&of->ctx, &muxer, nullptr, url), 0);
        of->streams = static_cast<OutputStream **>(nx_mallocz(nb_streams * sizeof(OutputStream *)));
        outputs.push_back(of);
        return of;
    }

    // An output stream fed by ist: copied (no enc), encoded directly, or
    // encoded through a simple graph built from desc.
    OutputStream *add_stream(OutputFile *of, InputStream *ist, NXCodecID codec_id,
                             const KRCodec *enc = nullptr, const char *desc = nullptr)
    {
        auto *ost = static_cast<OutputStream *>(nx_mallocz(sizeof(OutputStream)));
        ost->file = of;
        ost->index = of->nb_streams;
        ost->type = ist->par->codec_type;
        ost->ist = ist;
        ost->st = nx_format_new_stream(of->ctx, nullptr);
        ost->st->codecpar->codec_type = ist->par->codec_type;
        ost->st->codecpar->codec_id = codec_id;
        of->streams[of->nb_streams++] = ost;
        // A copied stream ends here, with enc, fg_simple and filter still null from nx_mallocz.
        // configure_graphs skips it for that reason.
        if (!enc)
            return ost;
        // The index the scheduler returns identifies this encoder from here on. The same number
        // goes to encoder_alloc and, through make_simple_graph, to output_filter_bind_stream, so
        // the graph's output is tied to this encoder and no other.
        const int idx = scheduler_add_encoder(sch, idle_task, ost, nullptr);
        EXPECT_GE(idx, 0);
        EXPECT_EQ(encoder_alloc(&ost->enc, &enc->p, sch, static_cast<unsigned>(idx), ost), 0);
        if (desc) {
            make_simple_graph(ost, desc, static_cast<unsigned>(idx));
            // Borrowed from the graph, which stays the owner; TearDown frees it through fg_simple
            // alone.
            ost->filter = ost->fg_simple->outputs[0];
        }
        return ost;
    }

    // Creates a graph with one input and one output and fills in the parameters that no real
    // decoder is there to supply. It returns void because the ASSERT macros leave the function
    // with a bare return, which also means a failure here does not stop the calling test by
    // itself.
    void make_simple_graph(OutputStream *ost, const char *desc, unsigned enc_idx)
    {
        char *d = nx_strdup(desc);
        ASSERT_EQ(filter_graph_setup(&ost->fg_simple, &d, sch, nullptr), 0);
        FilterGraph *fg = ost->fg_simple;
        fg->is_simple = 1;

        InputFilter *ifp = fg->inputs[0];
        char name[32];
        // Input names have the form file:stream, so the audio stream of the first file is "0:1".
        // Both option names get their own copy, because the buffer is reused for the output name
        // further down.
        snprintf(name, sizeof(name), "%d:%d", ost->ist->file->index, ost->ist->index);
        set_option(&ifp->opts.name, name);
        set_option(&ifp->input_name, name);
        ifp->bound = 1;
        ifp->type_src = ifp->type;
        // An absent start and the largest possible end leave the input untrimmed. The JSON test
        // depends on it: it expects exactly buffer, null and buffersink in the video graph, so one
        // extra filter would break the list.
        ifp->opts.trim_start_us = NX_NOPTS_VALUE;
        ifp->opts.trim_end_us = INT64_MAX;
        if (ifp->type == NXMEDIA_TYPE_VIDEO) {
            // These values come back in the expectations: yuv420p, 64 by 48, 1:1 and 1/25 in the
            // JSON link, and 64x48 in the Mermaid label. Change them together.
            ifp->format = NX_PIX_FMT_YUV420P;
            ifp->width = 64;
            ifp->height = 48;
            ifp->sample_aspect_ratio = {1, 1};
            ifp->time_base = {1, 25};
            ifp->color_space = NXCOL_SPC_UNSPECIFIED;
        } else {
            ifp->format = NX_SAMPLE_FMT_S16;
            // Printed as 44100 in JSON and as 44.1 kHz in Mermaid; the two-channel layout below
            // appears as stereo with 2 channels, and as 2 ch.
            ifp->sample_rate = 44100;
            nx_channel_layout_default(&ifp->ch_layout, 2);
            ifp->time_base = {1, 44100};
        }

        // The output is named "#file:stream", so the first stream of the first output becomes
        // "#0:0", the name the tests look for under graph_outputs.
        snprintf(name, sizeof(name), "#%d:%d", ost->file->index, ost->index);
        FilterOutputOptions opts = {};
        opts.name = name;
        // A format of -1 and an unspecified colour space ask for nothing in particular, so the
        // output takes whatever the filter delivers. The start and duration below leave it
        // untrimmed in the same way as the input.
        opts.format = -1;
        opts.color_space = NXCOL_SPC_UNSPECIFIED;
        opts.trim_start_us = NX_NOPTS_VALUE;
        opts.trim_duration_us = INT64_MAX;
        ASSERT_EQ(output_filter_bind_stream(fg->outputs[0], enc_idx, &opts), 0);
    }

    // Runs the filter stage's configuration of every simple graph, which
    // renders each into its stored text; then frees the library graphs.
    void configure_graphs()
    {
        for (OutputFile *of : outputs) {
            for (int i = 0; i < of->nb_streams; i++) {
                FilterGraph *fg = of->streams[i]->fg_simple;
                if (!fg)
                    continue;
                // Forget what the last configuration read back, which would
                // ask for conversion filters this build does not have.
                OutputFilter *ofp = fg->outputs[0];
                ofp->format = -1;
                ofp->color_space = NXCOL_SPC_UNSPECIFIED;
                ofp->color_range = NXCOL_RANGE_UNSPECIFIED;
                ofp->alpha_mode = NX_ALPHA_MODE_UNSPECIFIED;
                ofp->sample_rate = 0;
                nx_channel_layout_uninit(&ofp->ch_layout);
                // Each run gets a fresh zeroed state with one end-of-input byte per graph input.
                // Nothing carries over from the previous format, so a test may call this as often
                // as it likes.
                FilterThreadState fgt = {};
                fgt.eof_in = static_cast<uint8_t *>(nx_mallocz(fg->nb_inputs));
                // Success is expected even when the print format is unknown, since
                // UnknownFormatPrintsNothing comes through here too: a printing problem must not
                // fail the configuration.
                EXPECT_EQ(filter_graph_configure(fg, &fgt), 0);
                nx_filter_graph_free(&fgt.graph);
                // The inputs and outputs still point at filters inside the graph just freed.
                // Clearing them keeps a later configuration or write from following those
                // pointers; the rendered text lives in graph_print_buf and does not need the
                // library graph.
                for (int j = 0; j < fg->nb_inputs; j++)
                    fg->inputs[j]->filter = nullptr;
                for (int j = 0; j < fg->nb_outputs; j++)
                    fg->outputs[j]->filter = nullptr;
                nx_free(fgt.eof_in);
            }
        }
    }

    // The standard run: input 0 with video (0), audio (1), audio copied (2)
    // and subtitles (3); output 0 with the same four streams.
    void build_run(const char *in_url = "in.mp4", const char *out_url = "out.mkv")
    {
        InputFile *f = add_input(in_url, {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO, &video_dec},
                                          {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, &audio_dec},
                                          {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_AAC, nullptr},
                                          {NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_SUBRIP, &sub_dec}});
        // The four here matches the four add_stream calls below. Output stream n is fed by input
        // stream n, which keeps the ids in the expectations parallel.
        OutputFile *of = add_output(out_url, 4);
        add_stream(of, f->streams[0], NX_CODEC_ID_RAWVIDEO, &video_enc, "null");
        add_stream(of, f->streams[1], NX_CODEC_ID_PCM_S16LE, &audio_enc, "anull");
        add_stream(of, f->streams[2], NX_CODEC_ID_AAC);
        // An encoder without a filter description has no graph to show the connection, so the
        // document carries it as a Transcode link from in_0_3 to out__0_3. The copy above gives a
        // Stream Copy link instead, straight from r_in_0_2 to r_out__0_2.
        add_stream(of, f->streams[3], NX_CODEC_ID_SUBRIP, &sub_enc);
    }

    int write_graphs()
    {
        // The first two arguments are the program's own list of graphs. The simple graphs built
        // here are not in it; the writer reaches them through the output streams.
        return write_execution_graphs(filter_graphs, nb_filter_graphs, inputs.data(),
                                      static_cast<int>(inputs.size()), outputs.data(),
                                      static_cast<int>(outputs.size()));
    }

    // Configures the graphs and writes the document in that format to a
    // file; the file's text.
    std::string render(const char *format)
    {
        // The format has to be set before configure_graphs, which already renders the graphs in
        // it. Changing it between configuring and writing would put fragments of one format into a
        // document of another. A null format leaves the option unset, which selects JSON.
        set_option(&print_graphs_format, format);
        set_option(&print_graphs_file, out_path.c_str());
        configure_graphs();
        EXPECT_EQ(write_graphs(), 0);
        return read_file(out_path);
    }

    // Runs a Python check on the JSON document; "ok" when it holds.
    std::string python_check(const std::string &script)
    {
        const std::string py = out_path + ".py";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before Python opens it. The check sees the document as d and may read
        // sys.argv[1] for its path.
        std::ofstream(py) << "import json, sys\nd = json.load(open(sys.argv[1]))\n"
                          << script << "\nprint('ok')\n";
        int status = 0;
        // Standard error is merged into the result. When an assert fails, the traceback replaces
        // the final ok, so comparing with "ok\n" both detects the failure and shows its cause;
        // status needs no separate look.
        std::string out = run_command("python3 " + py + " " + out_path + " 2>&1", &status);
        unlink(py.c_str());
        return out;
    }

    Scheduler *sch = nullptr;
    std::vector<InputFile *> inputs;
    std::vector<OutputFile *> outputs;
    std::string out_path;
};

// One run is rendered in every format in turn. Writing empties the stored graph texts, so render
// has to configure the graphs afresh each time; the length check at the end of the loop pins that
// down for the video graph.
TEST_F(GraphPrint, EveryFormatPrintsTheWholeRun)
{
    build_run();
    const std::vector<std::string> needles = {
        "in.mp4", "tdemux", "tvdec", "tadec", "tsdec", "null",  "anull",       "tvenc",
        "taenc",  "tsenc",  "tmux",  "out.mkv", "raw video", "Stream Copy", "Transcode"};
    for (const char *format : {"default", "compact", "csv", "flat", "ini", "json", "xml",
                               "mermaid", "mermaidhtml"}) {
        SCOPED_TRACE(format);
        const std::string doc = render(format);
        for (const std::string &n : needles)
            EXPECT_TRUE(has(doc, n)) << n << "\n" << doc;
        // The stored texts were used up.
        EXPECT_EQ(outputs[0]->streams[0]->fg_simple->graph_print_buf.len, 0u);
    }
}

TEST_F(GraphPrint, JsonDocumentParsesAndDescribesTheRun)
{
    build_run();
    const std::string doc = render(nullptr); // json is the default
    ASSERT_TRUE(has(doc, "\"graphs\": ["));
    // GTEST_SKIP leaves the test, so the check that needs no outside tool stands before it.
    if (!have_tool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    int status = 0;
    run_command("python3 -m json.tool " + out_path + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << doc;

    // The ids form a chain for each stream: r_in_0_0 is the input stream, in_0_0 its decoder,
    // out__0_0 the encoder and r_out__0_0 the output stream. Filter links name the decoder and
    // encoder, not the graph's buffer source and sink. Both simple graphs have graph_index -1, so
    // the script also requires the second part of their ids to differ.
    EXPECT_EQ(python_check(R"PY(
g = d['graphs']
assert len(g) == 2, g
v, a = g
assert v['graph_index'] == -1 and v['description'] == 'null', v
assert sorted(f['filter_name'] for f in v['filters']) == ['buffer', 'buffersink', 'null'], v
assert [i['filter_name'] for i in v['graph_inputs']] == ['buffer'], v
assert [o['name'] for o in v['graph_outputs']] == ['#0:0'], v
nul = [f for f in v['filters'] if f['filter_name'] == 'null'][0]
fin = nul['filter_inputs'][0]
assert fin['source_filter_id'] == 'in_0_0', fin
assert fin['format'] == 'yuv420p' and fin['width'] == 64 and fin['height'] == 48, fin
assert fin['sar'] == '1:1' and fin['time_base'] == '1/25' and fin['pad_name'] == 'default', fin
assert nul['filter_outputs'][0]['dest_filter_id'] == 'out__0_0', nul
assert fin['filter_id'] == nul['filter_outputs'][0]['filter_id'], nul
anul = [f for f in a['filters'] if f['filter_name'] == 'anull'][0]
ain = anul['filter_inputs'][0]
assert ain['source_filter_id'] == 'in_0_1', ain
assert ain['channel_layout'] == 'stereo' and ain['channels'] == '2', ain
assert ain['sample_rate'] == '44100' and ain['time_base'] == '1/44100', ain
assert v['id'].split('_')[1] != a['id'].split('_')[1], (v['id'], a['id'])

f = d['inputfiles'][0]
assert f['url'] == 'in.mp4' and f['file_extension'] == 'mp4' and f['demuxer_name'] == 'tdemux', f
s = f['inputstreams']
assert [x['id'] for x in s] == ['r_in_0_0', 'r_in_0_1', 'r_in_0_2', 'r_in_0_3'], s
assert s[0]['name'] == 'raw video' and s[0]['index'] == '0' and s[0]['media_type'] == 'video', s
assert 'media_type' not in s[2], s

assert [(x['id'], x['source_id'], x['name']) for x in d['decoders']] == [
    ('in_0_0', 'r_in_0_0', 'tvdec'), ('in_0_1', 'r_in_0_1', 'tadec'),
    ('in_0_3', 'r_in_0_3', 'tsdec')], d['decoders']
assert [(x['id'], x['dest_id'], x['name']) for x in d['encoders']] == [
    ('out__0_0', 'r_out__0_0', 'tvenc'), ('out__0_1', 'r_out__0_1', 'taenc'),
    ('out__0_3', 'r_out__0_3', 'tsenc')], d['encoders']

o = d['outputfiles'][0]
assert o['muxer_name'] == 'tmux' and o['url'] == 'out.mkv' and o['file_extension'] == 'mkv', o
assert [x['id'] for x in o['outputstreams']] == ['r_out__0_0', 'r_out__0_1', 'r_out__0_2',
                                                 'r_out__0_3'], o

assert d['streamlinks'] == [
    {'dest_stream_id': 'r_out__0_2', 'source_stream_id': 'r_in_0_2',
     'operation': 'Stream Copy', 'media_type': 'audio'},
    {'dest_stream_id': 'out__0_3', 'source_stream_id': 'in_0_3',
     'operation': 'Transcode', 'media_type': 'subtitle'}], d['streamlinks']
)PY"),
              "ok\n")
        << doc;
}

TEST_F(GraphPrint, XmlDocumentIsWellFormed)
{
    build_run();
    const std::string doc = render("xml");
    EXPECT_TRUE(has(doc, "<streamlink dest_stream_id=\"r_out__0_2\" source_stream_id=\"r_in_0_2\" "
                         "operation=\"Stream Copy\" media_type=\"audio\"/>"))
        << doc;
    if (!have_tool("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    int status = 0;
    const std::string out = run_command("xmllint --noout " + out_path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out << doc;
    // Two graphs of three filters each, a source, the pass-through filter and a sink, make the
    // expected 6.
    const std::string n =
        run_command("xmllint --xpath 'count(//filter)' " + out_path + " 2>&1", &status);
    // Trims trailing spaces and newlines: for "6\n" the last other character is at 0, so one
    // character is kept. Empty output gives npos + 1, which wraps to 0 and yields an empty string.
    EXPECT_EQ(n.substr(0, n.find_last_not_of(" \n") + 1), "6") << doc;
}

TEST_F(GraphPrint, MermaidDrawsNodesAndEdges)
{
    build_run();
    const std::string doc = render("mermaid");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The same
    // idiom is used in the tests below.
    EXPECT_EQ(doc.rfind("%%{init: {", 0), 0u) << doc;
    EXPECT_TRUE(has(doc, "flowchart LR\n"));
    // Files and lists are subgraphs; streams are shapes; decoders and
    // encoders stadiums.
    for (const char *s : {"subgraph Input_0[\"", "subgraph InputStreams_0[\"",
                          "subgraph Output_0[\"", "subgraph OutputStreams_0[\"",
                          "r_in_0_0(\"<div class=\"kr-inputstream video\">",
                          "r_out__0_1(\"<div class=\"kr-outputstream audio\">",
                          "in_0_0([\"<div class=\"kr-decoder video\">",
                          "out__0_3([\"<div class=\"kr-encoder subtitle\">"})
        EXPECT_TRUE(has(doc, s)) << s << "\n" << doc;
    // Decoder, encoder and stream-link edges.
    for (const char *e : {"\n  r_in_0_0 video-r_in_0_0-in_0_0@==> in_0_0",
                          "\n  out__0_0 video-out__0_0-r_out__0_0@==> r_out__0_0",
                          "\n  r_in_0_2 audio-r_in_0_2-r_out__0_2@== "
                          "\"<span>Stream Copy</span><br>&nbsp;\" ==> r_out__0_2",
                          "\n  in_0_3 subtitle-in_0_3-out__0_3@== "
                          "\"<span>Transcode</span><br>&nbsp;\" ==> out__0_3"})
        EXPECT_TRUE(has(doc, e)) << e << "\n" << doc;
    // Filter links run from the decoder through the filter to the encoder;
    // the graph's own source and sink are not drawn.
    EXPECT_TRUE(has(doc, "\n  in_0_0 video-in_0_0-G")) << doc;
    // The label carries the bare values of the link without their key names, unlike JSON, so
    // format, size and aspect ratio are matched in their printed order.
    EXPECT_TRUE(has(doc, "<span>yuv420p</span><br><span>64x48</span><br><span>1:1</span>"))
        << doc;
    // The closing quote of a label directly before the arrow shows that a labelled filter link
    // ends at the encoder node, with no sink drawn between them.
    EXPECT_TRUE(has(doc, "\" ==> out__0_0")) << doc;
    EXPECT_TRUE(has(doc, "<span>2 ch</span><br><span>44.1 kHz</span>")) << doc;
    EXPECT_TRUE(has(doc, "<span class=\"filter_name\">null</span>")) << doc;
    EXPECT_FALSE(has(doc, "buffersink")) << doc;
    // Optional items are left out.
    for (const char *o : {"pad_name", "1/25", "nb_inputs", "media_type", "Pass "})
        EXPECT_FALSE(has(doc, o)) << o << "\n" << doc;
}

TEST_F(GraphPrint, OutsideTextIsEscapedForEachFormat)
{
    // The two URLs together hold characters with a meaning in at least one format: both kinds of
    // quote, angle brackets, an ampersand and whole HTML tags. Each format has to show them as
    // text.
    const std::string in_url = "a\"b'<script>alert(1)</script>&.mp4";
    const std::string out_url = "o</pre><img src=x onerror=alert(1)>.mkv";
    build_run(in_url.c_str(), out_url.c_str());

    const std::string html = render("mermaidhtml");
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << html.substr(0, 200);
    for (const char *bad : {"<script>alert", "</pre><img", "<img src=x"})
        EXPECT_FALSE(has(html, bad)) << bad;
    // In HTML the double quote comes out as a single quote, while the brackets and the ampersand
    // become entities. The change of quote cannot be undone, so only the JSON and XML checks below
    // compare with the original URL.
    EXPECT_TRUE(has(html, "a'b'&lt;script&gt;alert(1)&lt;/script&gt;&amp;.mp4")) << html;

    const std::string json = render("json");
    if (have_tool("python3")) {
        // The expected URLs travel in a file, one per line, so their quotes need no escaping
        // inside the Python source. This works because neither URL contains a newline.
        std::ofstream(out_path + ".expect") << in_url << "\n" << out_url;
        EXPECT_EQ(python_check("e = open(sys.argv[1] + '.expect').read().split('\\n')\n"
                               "assert d['inputfiles'][0]['url'] == e[0], d['inputfiles']\n"
                               "assert d['outputfiles'][0]['url'] == e[1], d['outputfiles']"),
                  "ok\n")
            << json;
        unlink((out_path + ".expect").c_str());
    }

    render("xml");
    if (have_tool("xmllint")) {
        int status = 0;
        // xmllint resolves the entities when it evaluates string(), so the result is compared with
        // the unescaped URL plus the newline the tool prints.
        const std::string url = run_command(
            "xmllint --xpath 'string(//inputfile/@url)' " + out_path + " 2>&1", &status);
        EXPECT_EQ(url, in_url + "\n");
    }
}

// An unknown format shows up twice. Configuring still succeeds but stores no text, and writing
// then returns EINVAL without creating the file.
TEST_F(GraphPrint, UnknownFormatPrintsNothing)
{
    build_run();
    set_option(&print_graphs_format, "foo");
    set_option(&print_graphs_file, out_path.c_str());
    LogCapture log;
    configure_graphs();
    EXPECT_EQ(outputs[0]->streams[0]->fg_simple->graph_print_buf.len, 0u);
    EXPECT_EQ(write_graphs(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unknown filter graph output format with name 'foo'\n"));
    EXPECT_NE(access(out_path.c_str(), F_OK), 0);
}

TEST_F(GraphPrint, FormatOptionsReachTheFormatter)
{
    build_run();
    // Options follow the format name after an equals sign. With compact=1 a whole link object
    // lands on one line, so it can be matched as one string.
    const std::string compact = render("json=compact=1");
    EXPECT_TRUE(has(compact, "{ \"dest_stream_id\": \"r_out__0_2\", \"source_stream_id\": "
                             "\"r_in_0_2\", \"operation\": \"Stream Copy\", \"media_type\": "
                             "\"audio\" }"))
        << compact;

    set_option(&print_graphs_format, "json=nosuch=1");
    LogCapture log;
    // The graphs are not configured again for this write. The bad option has to be rejected while
    // the formatter is being set up, whatever graph text there is.
    EXPECT_LT(write_graphs(), 0);
    EXPECT_TRUE(log.contains("Failed to set option 'nosuch' with value '1' provided to "
                             "textformat context\n"))
        << log.text();
}

TEST_F(GraphPrint, LogAndStandardOutput)
{
    build_run();
    print_graphs = 1;
    // Configured once for both blocks. The first write uses up the graph texts, so the second
    // block looks only for the streamlinks section, which is built from the streams at writing
    // time.
    configure_graphs();
    {
        // -print_graphs alone: JSON at info level, four spaces and a newline.
        LogCapture log(NX_LOG_INFO);
        EXPECT_EQ(write_graphs(), 0);
        ASSERT_EQ(log.entries().size(), 1u) << log.text();
        EXPECT_EQ(log.entries()[0].level, NX_LOG_INFO);
        const std::string t = log.entries()[0].text;
        EXPECT_EQ(t.rfind("{\n", 0), 0u) << t;
        EXPECT_TRUE(has(t, "\"description\": \"null\"")) << t;
        // Keeps the subtraction on the next line from wrapping on a short text. The expected
        // ending is seven characters: the brace, a newline, four spaces and a newline.
        ASSERT_GE(t.size(), 7u);
        EXPECT_EQ(t.substr(t.size() - 7), "}\n    \n");
    }
    {
        // "-" writes to standard output, and no file of that name.
        set_option(&print_graphs_file, "-");
        LogCapture log(NX_LOG_INFO);
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_graphs(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(has(out, "\"streamlinks\": [")) << out;
        // print_graphs is still 1, so the document goes to the log as well as to standard output,
        // again as a single entry.
        EXPECT_EQ(log.entries().size(), 1u);
        EXPECT_NE(access("-", F_OK), 0);
    }
}

TEST_F(GraphPrint, UnwritableFileIsReported)
{
    build_run();
    // Both destinations are requested, the log and the file. Failing to open the file must end the
    // write before anything is logged.
    print_graphs = 1;
    set_option(&print_graphs_file, "/nonexistent-dir/graph.json");
    LogCapture log;
    EXPECT_LT(write_graphs(), 0);
    EXPECT_TRUE(log.contains("Failed to open graph output file, \"/nonexistent-dir/graph.json\": "))
        << log.text();
    // The document is not logged either.
    EXPECT_FALSE(log.contains("\"streamlinks\"")) << log.text();
}

// Files are listed from last to first, while decoders are listed from first to last. The test
// compares positions in the text, with two inputs and two outputs so that the order shows.
TEST_F(GraphPrint, InputsInReverseDecodersInOrder)
{
    InputFile *a = add_input("a.mp4", {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO, &video_dec}});
    InputFile *b = add_input("b.mp4", {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO, &video_dec}});
    OutputFile *o1 = add_output("first.mkv", 1);
    OutputFile *o2 = add_output("second.mkv", 1);
    add_stream(o1, a->streams[0], NX_CODEC_ID_RAWVIDEO);
    add_stream(o2, b->streams[0], NX_CODEC_ID_RAWVIDEO, &video_enc);
    const std::string doc = render("json");
    const size_t in1 = doc.find("b.mp4"), in0 = doc.find("a.mp4");
    // The quotes are part of the needle; without them the search would stop at r_in_0_0 in the
    // input section. The first output copies its stream, so no link mentions in_0_0 and the match
    // has to be the decoder entry. It is listed although nothing encodes from it.
    const size_t dec0 = doc.find("\"in_0_0\""), dec1 = doc.find("\"in_1_0\"");
    const size_t out1 = doc.find("second.mkv"), out0 = doc.find("first.mkv");
    ASSERT_TRUE(in1 != std::string::npos && in0 != std::string::npos) << doc;
    ASSERT_TRUE(dec0 != std::string::npos && dec1 != std::string::npos) << doc;
    ASSERT_TRUE(out1 != std::string::npos && out0 != std::string::npos) << doc;
    EXPECT_LT(in1, in0);
    EXPECT_LT(dec0, dec1);
    EXPECT_LT(out1, out0);
    EXPECT_EQ(item_after(doc, "\"dest_stream_id\": \"out__1_0\"", "source_stream_id"),
              "\"source_stream_id\": \"in_1_0\",")
        << doc;
}

TEST_F(GraphPrint, FileExtensionsOfUrls)
{
    struct Case {
        const char *url;
        const char *ext; // null: none
    } cases[] = {
        {"clip.mp4?x=1", "mp4"}, {"dir.d/file", nullptr}, {".hidden", nullptr},
        {"dir/.hidden", nullptr}, {"name.", nullptr},     {"http://h/a.b/c.mov#t=1", "mov"},
        {"C:\\v\\x.webm", "webm"}, {"noext", nullptr},
    };
    InputFile *in = add_input("in.mp4", {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO, nullptr}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        OutputFile *of = add_output(c.url, 1);
        add_stream(of, in->streams[0], NX_CODEC_ID_RAWVIDEO);
        const std::string doc = render("flat");
        // flat numbers files in the order written: the newest comes first.
        const std::string line = "outputfiles.outputfile.0.file_extension=";
        // Outputs pile up over the loop, so the document also holds extensions of earlier cases.
        // Only number 0 belongs to this case, and the search has to name it even when no extension
        // is expected.
        if (c.ext)
            EXPECT_TRUE(has(doc, line + "\"" + c.ext + "\"\n")) << doc;
        else
            EXPECT_FALSE(has(doc, line)) << doc;
    }
}

TEST_F(GraphPrint, OutputCodecWithoutDescriptorIsUnknown)
{
    // Id NONE on both sides leaves the printer no codec to name. The output stream then falls back
    // to "unknown" and the input stream to its media type.
    InputFile *in = add_input("in.mp4", {{NXMEDIA_TYPE_DATA, NX_CODEC_ID_NONE, nullptr}});
    OutputFile *of = add_output("out.mkv", 1);
    add_stream(of, in->streams[0], NX_CODEC_ID_NONE);
    const std::string doc = render("json");
    EXPECT_EQ(item_after(doc, "\"r_out__0_0\"", "name"), "\"name\": \"unknown\",") << doc;
    // An input stream without descriptor or decoder is named by its type.
    EXPECT_TRUE(has(doc, "\"name\": \"Data\"")) << doc;
}

TEST_F(GraphPrint, GraphReachedTwiceIsWrittenOnce)
{
    build_run();
    // Also list the video graph among the complex graphs.
    FilterGraph *list[] = {outputs[0]->streams[0]->fg_simple};
    set_option(&print_graphs_file, out_path.c_str());
    set_option(&print_graphs_format, "json");
    configure_graphs();
    // Called directly, not through render, because the list must be the test's own. The video
    // graph is reachable through it and through its output stream, the audio graph only through
    // its stream: two graphs in all, where writing the video graph again would give 3.
    EXPECT_EQ(write_execution_graphs(list, 1, inputs.data(), 1, outputs.data(), 1), 0);
    const std::string doc = read_file(out_path);
    size_t count = 0;
    for (size_t p = doc.find("\"graph_index\""); p != std::string::npos;
         p = doc.find("\"graph_index\"", p + 1))
        count++;
    EXPECT_EQ(count, 2u) << doc;
}

// Passing null for the library graph leaves only what the FilterGraph itself knows: its index,
// description, inputs and outputs. The filters section is then missing altogether, not empty.
TEST_F(GraphPrint, GraphWithoutLibraryGraphHoldsOnlyItsEnds)
{
    build_run();
    set_option(&print_graphs_format, "json");
    FilterGraph *fg = outputs[0]->streams[0]->fg_simple;
    ASSERT_EQ(graph_print_filtergraph(fg, nullptr), 0);
    const std::string text(fg->graph_print_buf.str, fg->graph_print_buf.len);
    EXPECT_TRUE(has(text, "\"graph_index\": -1")) << text;
    EXPECT_TRUE(has(text, "\"graph_inputs\": [")) << text;
    EXPECT_TRUE(has(text, "\"name\": \"#0:0\"")) << text;
    EXPECT_FALSE(has(text, "\"filters\"")) << text;
    // Starts inside the graph section.
    EXPECT_EQ(text.rfind("            \"graph_index\"", 0), 0u) << text;

    // A later rendering replaces the text.
    set_option(&print_graphs_format, "xml");
    // Only the format changed, yet no JSON may remain: each rendering starts the buffer anew and
    // does not append to it.
    ASSERT_EQ(graph_print_filtergraph(fg, nullptr), 0);
    const std::string xml(fg->graph_print_buf.str, fg->graph_print_buf.len);
    EXPECT_FALSE(has(xml, "\"graph_index\": ")) << xml;
    EXPECT_TRUE(has(xml, "<graph_info key=\"graph_index\" value=\"-1\"/>")) << xml;
}

TEST_F(GraphPrint, FilterStagePrintsAGraphItCouldNotBuild)
{
    build_run();
    print_graphs = 1;
    FilterGraph *fg = outputs[0]->streams[0]->fg_simple;
    // Swaps the description the graph already owns, so the copy is released with the graph in
    // TearDown. No filter has this name, which makes the configuration fail while the graph is
    // being built.
    set_option(&fg->graph_desc, "nosuchfilter");
    FilterThreadState fgt = {};
    fgt.eof_in = static_cast<uint8_t *>(nx_mallocz(fg->nb_inputs));
    {
        LogCapture quiet;
        EXPECT_LT(filter_graph_configure(fg, &fgt), 0);
    }
    nx_free(fgt.eof_in);
    // After the failure no library graph is left in the state, so there is nothing to free here.
    // The text was still rendered, in JSON since no format was set.
    EXPECT_EQ(fgt.graph, nullptr);
    const std::string text(fg->graph_print_buf.str, fg->graph_print_buf.len);
    EXPECT_TRUE(has(text, "\"description\": \"nosuchfilter\"")) << text;
    EXPECT_TRUE(has(text, "\"graph_outputs\": [")) << text;
    EXPECT_FALSE(has(text, "\"filters\"")) << text;
}

TEST_F(GraphPrint, GraphThatFailedToConfigureIsPrintedSafely)
{
    // A filter with an unconnected output: configuration fails with the
    // graph built but not linked everywhere.
    build_run();
    FilterGraph *fg = outputs[0]->streams[0]->fg_simple;
    NXFilterGraph *graph = nx_filter_graph_alloc();
    NXFilterContext *src = nullptr, *mid = nullptr;
    ASSERT_EQ(nx_filter_graph_create_filter(&src, nx_filter_find_by_name("buffer"), "src<1>",
                                            "video_size=16x16:pix_fmt=yuv420p:time_base=1/25",
                                            nullptr, graph),
              0);
    ASSERT_EQ(nx_filter_graph_create_filter(&mid, nx_filter_find_by_name("null"), "lonely",
                                            nullptr, nullptr, graph),
              0);
    // Links the source to the input of "lonely" and leaves the output of "lonely" open, which is
    // what makes nx_filter_graph_config fail below.
    ASSERT_EQ(nx_filter_link(src, 0, mid, 0), 0);
    {
        LogCapture quiet;
        EXPECT_LT(nx_filter_graph_config(graph, nullptr), 0);
    }
    for (const char *format : {"json", "mermaid"}) {
        set_option(&print_graphs_format, format);
        // The graph is only lent for printing. fg does not take it over, so the test frees it
        // itself after both formats.
        ASSERT_EQ(graph_print_filtergraph(fg, graph), 0);
        const std::string text(fg->graph_print_buf.str, fg->graph_print_buf.len);
        EXPECT_TRUE(has(text, "lonely")) << text;
        // Outside names become identifiers of letters, digits and "_".
        EXPECT_TRUE(has(text, "_src_1_")) << text;
        // The raw name may not stand where an identifier belongs. Each bracket turns into an
        // underscore, so src<1> becomes src_1_ inside the id.
        EXPECT_FALSE(has(text, "src<1>\"")) << text;
    }
    nx_filter_graph_free(&graph);
}

// Release callback that does nothing. The buffers below wrap objects on the test's stack, which
// must not be freed when the last reference goes.
void keep_buffer(void *, uint8_t *) {}

TEST_F(GraphPrint, HardwareFramesAndDevicesAreDescribed)
{
    build_run();
    FilterGraph *fg = outputs[0]->streams[0]->fg_simple;
    NXFilterGraph *graph = nx_filter_graph_alloc();
    NXFilterContext *src = nullptr, *mid = nullptr, *sink = nullptr;
    ASSERT_EQ(nx_filter_graph_create_filter(&src, nx_filter_find_by_name("buffer"), "src",
                                            "video_size=16x16:pix_fmt=yuv420p:time_base=1/25",
                                            nullptr, graph),
              0);
    ASSERT_EQ(nx_filter_graph_create_filter(&mid, nx_filter_find_by_name("null"), "up", nullptr,
                                            nullptr, graph),
              0);
    ASSERT_EQ(nx_filter_graph_create_filter(&sink, nx_filter_find_by_name("buffersink"), "sink",
                                            nullptr, nullptr, graph),
              0);
    ASSERT_EQ(nx_filter_link(src, 0, mid, 0), 0);
    ASSERT_EQ(nx_filter_link(mid, 0, sink, 0), 0);
    // Configuring comes before the hardware fields are attached, so the graph is set up as an
    // ordinary software one and needs no device. The printer then reads the fields from the
    // finished links.
    ASSERT_EQ(nx_filter_graph_config(graph, nullptr), 0);

    // A device and a frames context as a hardware upload would leave them.
    NXHWDeviceContext dev = {};
    dev.type = NX_HWDEVICE_TYPE_VAAPI;
    NXBufferRef *dev_ref = nx_buffer_create(reinterpret_cast<uint8_t *>(&dev), sizeof(dev),
                                            keep_buffer, nullptr, 0);
    NXHWFramesContext frames = {};
    frames.device_ref = dev_ref;
    frames.device_ctx = &dev;
    frames.format = NX_PIX_FMT_VAAPI;
    frames.sw_format = NX_PIX_FMT_GRAY;
    frames.width = 16;
    frames.height = 16;
    frames.initial_pool_size = 4;
    // The frames context hangs on the link after "up", while the device and the extra frame count
    // belong to the filter itself. JSON shows the link's format as the hardware and software
    // formats joined, "vaapi | gray".
    mid->outputs[0]->hw_frames_ctx = nx_buffer_create(reinterpret_cast<uint8_t *>(&frames),
                                                      sizeof(frames), keep_buffer, nullptr, 0);
    mid->hw_device_ctx = nx_buffer_ref(dev_ref);
    mid->extra_hw_frames = 3;

    set_option(&print_graphs_format, "json");
    ASSERT_EQ(graph_print_filtergraph(fg, graph), 0);
    const std::string json(fg->graph_print_buf.str, fg->graph_print_buf.len);
    for (const char *s :
         {"\"has_hw_device_context\": 1,", "\"hw_device_type\": \"vaapi\",",
          "\"extra_hw_frames\": 3,", "\"format\": \"vaapi | gray\",",
          "\"hw_frames_context\": {", "\"has_hw_frames_context\": 1,",
          "\"hw_pixel_format\": \"vaapi\",", "\"sw_pixel_format\": \"gray\",",
          "\"sw_pixel_format_alias\": \"gray8,y8\",", "\"initial_pool_size\": 4"})
        EXPECT_TRUE(has(json, s)) << s << "\n" << json;
    // An alias is printed only for a format that has one: gray lists gray8,y8, while vaapi has
    // none and its key is left out.
    EXPECT_FALSE(has(json, "hw_pixel_format_alias")) << json;

    set_option(&print_graphs_format, "mermaid");
    ASSERT_EQ(graph_print_filtergraph(fg, graph), 0);
    const std::string mermaid(fg->graph_print_buf.str, fg->graph_print_buf.len);
    EXPECT_TRUE(has(mermaid, "<span>vaapi | gray</span>")) << mermaid;
    EXPECT_TRUE(has(mermaid, "<span class=\"extra_hw_frames\">extra_hw_frames: 3</span>"))
        << mermaid;
    // Mermaid drops most of the hardware details as optional items, but keeps the joined format
    // and extra_hw_frames, which the two checks above cover.
    for (const char *s : {"has_hw", "initial_pool_size", "sw_pixel_format"})
        EXPECT_FALSE(has(mermaid, s)) << s << "\n" << mermaid;

    // The graph goes first with the references stored in it, and then the test drops its own. Both
    // have to happen before dev and frames go out of scope, since the buffers point straight at
    // them.
    nx_filter_graph_free(&graph);
    nx_buffer_unref(&dev_ref);
}

// The built program on a real file: a stream copy needs no filter graph.
TEST_F(GraphPrint, ExecutablePrintsAStreamCopy)
{
    ASSERT_TRUE(nx_guess_format("mp4", nullptr, nullptr)) << "no mp4 muxer is registered";
    char tmpl[] = "/tmp/korvid_graph_copy_XXXXXX.mp4";
    // The 4 is the length of the ".mp4" suffix, which mkstemps keeps so that the output name still
    // has its extension. The empty file already exists when the program starts, hence -y on the
    // command line.
    const int fd = mkstemps(tmpl, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string media = tmpl;
    const std::string in = test_data_path("h264-main-aac.mp4");

    PtyChild run(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-y", "-print_graphs_format",
                                          "json", "-print_graphs_file", out_path, "-i", in,
                                          "-map", "0", "-c", "copy", media});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0) << run.output();
    unlink(media.c_str());
    const std::string doc = read_file(out_path);
    ASSERT_FALSE(doc.empty()) << run.output();
    if (have_tool("python3")) {
        // The source has one video and one audio stream and both are copied, so two Stream Copy
        // links are expected, and the graph and encoder lists must be present but empty.
        EXPECT_EQ(python_check("f = d['inputfiles'][0]\n"
                               "assert f['url'] == " +
                               std::string("'") + in + "'" +
                               " and f['file_extension'] == 'mp4', f\n"
                               "assert [s['name'] for s in f['inputstreams']][0].startswith("
                               "'H.264'), f\n"
                               "assert d['outputfiles'][0]['muxer_name'] == 'mp4'\n"
                               "assert [l['operation'] for l in d['streamlinks']] == "
                               "['Stream Copy'] * 2, d['streamlinks']\n"
                               "assert d['graphs'] == [] and d['encoders'] == [], d"),
                  "ok\n")
            << doc;
    } else {
        EXPECT_TRUE(has(doc, "\"operation\": \"Stream Copy\"")) << doc;
    }

    // An unknown format is reported; the run itself still succeeds.
    PtyChild bad(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-y", "-print_graphs",
                                          "-print_graphs_format", "foo", "-i", in, "-map", "0",
                                          "-c", "copy", media});
    ASSERT_TRUE(bad.started());
    // No output file is named in this run, so the message is looked for in the program's terminal
    // output.
    EXPECT_EQ(bad.finish(), 0) << bad.output();
    EXPECT_TRUE(has(bad.output(), "Unknown filter graph output format with name 'foo'"))
        << bad.output();
    // The second run wrote the media file again after it was removed above, and TearDown knows
    // only out_path.
    unlink(media.c_str());
}

} // namespace
