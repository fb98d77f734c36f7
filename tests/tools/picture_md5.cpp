// picture_md5: prints one line per decoded picture of a file's video
// stream, in output order, in the shape of the .framemd5 references.
//   picture_md5 [-threads N] [-thread_type frame|slice] FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libnxutil/error.h"
#include "tests/tools/picture_md5.h"

int main(int argc, char **argv)
{
    PictureMd5Options opts;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-threads") && i + 1 < argc) {
            opts.threads = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "-thread_type") && i + 1 < argc) {
            opts.thread_type = argv[++i];
        } else if (argv[i][0] == '-' && argv[i][1]) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: %s [-threads N] [-thread_type frame|slice] FILE\n", argv[0]);
        return 2;
    }
    std::vector<PictureLine> lines;
    const int ret = decode_picture_md5(path, opts, &lines);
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
