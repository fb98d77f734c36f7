// picture_md5: prints one line per decoded picture of a file's video
// stream, in output order, in the shape of the .framemd5 references.
//   picture_md5 [-threads N] [-thread_type frame|slice] [-vf GRAPH] [-raw OUT] FILE
// -vf runs the pictures through a filter graph first (buffer -> GRAPH ->
// buffersink; every open input of GRAPH gets the same picture) and the
// lines describe what the graph gives; -raw also writes those pictures'
// planes, packed as the lines hash them, one after the other to OUT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "tests/tools/picture_filter.h"
#include "tests/tools/picture_md5.h"

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

int main(int argc, char **argv)
{
    PictureMd5Options opts;
    const char *path = nullptr, *graph = nullptr, *raw_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-threads") && i + 1 < argc) {
            opts.threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "-thread_type") && i + 1 < argc) {
            opts.thread_type = argv[++i];
        } else if (!std::strcmp(argv[i], "-vf") && i + 1 < argc) {
            graph = argv[++i];
        } else if (!std::strcmp(argv[i], "-raw") && i + 1 < argc) {
            raw_path = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1]) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        std::fprintf(stderr,
                     "usage: %s [-threads N] [-thread_type frame|slice] [-vf GRAPH] [-raw OUT] "
                     "FILE\n",
                     argv[0]);
        return 2;
    }

    std::unique_ptr<FILE, FileCloser> raw;
    if (raw_path) {
        raw.reset(std::fopen(raw_path, "wb"));
        if (!raw) {
            std::fprintf(stderr, "%s: cannot open for writing\n", raw_path);
            return 1;
        }
    }
    std::vector<PictureLine> lines;
    std::unique_ptr<PictureFilter> filter;
    // Each picture the run gives (after the graph, when there is one).
    auto take = [&](NXFrame *f) {
        lines.push_back(describe_picture(f, static_cast<int>(lines.size())));
        bool written = true;
        if (raw)
            for_each_picture_row(f, [&](const uint8_t *data, size_t bytes) {
                written = written && std::fwrite(data, 1, bytes, raw.get()) == bytes;
            });
        return written ? 0 : NXERROR(EIO);
    };
    if (graph) {
        opts.on_open = [&](NXCodecContext *dec) {
            filter = std::make_unique<PictureFilter>(graph, dec->pkt_timebase, dec->framerate);
        };
        opts.on_frame = [&](NXFrame *f) { return filter->push(f, take); };
    } else if (raw) {
        opts.on_frame = [&](NXFrame *f) { return f ? take(f) : 0; };
    }

    int ret = decode_picture_md5(path, opts, &lines);
    if (raw && std::fclose(raw.release()) && ret >= 0)
        ret = NXERROR(EIO);
    for (const PictureLine &l : lines)
        std::printf("%s\n", picture_line_text(l).c_str());
    if (ret < 0) {
        char err[NX_ERROR_MAX_STRING_SIZE];
        nx_strerror(ret, err, sizeof(err));
        std::fprintf(stderr, "%s: %s\n", path, err);
        return 1;
    }
    return 0;
}
