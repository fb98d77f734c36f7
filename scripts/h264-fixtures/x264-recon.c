/* Encodes raw I420 pictures with libx264 and writes the Annex B stream and
 * x264's own reconstruction (display order, packed I420), the exact
 * reference of the stream's decoded pictures.
 * Usage: x264-recon W H FRAMES in.yuv out.h264 recon.yuv [key=value ...]
 * The key=value pairs are x264 options (x264_param_parse), applied after
 * the "medium" preset and one encoder thread. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x264.h>

static void write_nals(FILE *out, const x264_nal_t *nal, int count)
{
    for (int i = 0; i < count; i++)
        if (fwrite(nal[i].p_payload, 1, (size_t)nal[i].i_payload, out) != (size_t)nal[i].i_payload)
            exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: %s W H FRAMES in.yuv out.h264 recon.yuv [key=value ...]\n", argv[0]);
        return 2;
    }
    const int w = atoi(argv[1]), h = atoi(argv[2]), frames = atoi(argv[3]);
    x264_param_t p;
    if (x264_param_default_preset(&p, "medium", NULL) < 0)
        return 1;
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.b_aud = 1; // access unit delimiters: the tests cut the stream at them
    p.i_log_level = X264_LOG_ERROR;
    for (int i = 7; i < argc; i++) {
        char key[64];
        const char *eq = strchr(argv[i], '=');
        if (!eq || eq - argv[i] >= (long)sizeof key) {
            fprintf(stderr, "bad option %s\n", argv[i]);
            return 2;
        }
        memcpy(key, argv[i], (size_t)(eq - argv[i]));
        key[eq - argv[i]] = 0;
        if (x264_param_parse(&p, key, eq + 1) < 0) {
            fprintf(stderr, "x264 refuses %s\n", argv[i]);
            return 2;
        }
    }
    if (x264_param_parse(&p, "dump-yuv", argv[6]) < 0)
        return 1;
    if (x264_param_apply_profile(&p, "high") < 0)
        return 1;
    x264_t *enc = x264_encoder_open(&p);
    if (!enc)
        return 1;
    FILE *in = fopen(argv[4], "rb"), *out = fopen(argv[5], "wb");
    if (!in || !out) {
        perror("open");
        return 1;
    }
    x264_picture_t pic, pic_out;
    if (x264_picture_alloc(&pic, X264_CSP_I420, w, h) < 0)
        return 1;
    const size_t luma = (size_t)w * h, chroma = luma / 4;
    x264_nal_t *nal;
    int count;
    for (int n = 0; n < frames; n++) {
        if (fread(pic.img.plane[0], 1, luma, in) != luma ||
            fread(pic.img.plane[1], 1, chroma, in) != chroma ||
            fread(pic.img.plane[2], 1, chroma, in) != chroma) {
            fprintf(stderr, "short input at picture %d\n", n);
            return 1;
        }
        pic.i_pts = n;
        if (x264_encoder_encode(enc, &nal, &count, &pic, &pic_out) < 0)
            return 1;
        write_nals(out, nal, count);
    }
    while (x264_encoder_delayed_frames(enc)) {
        if (x264_encoder_encode(enc, &nal, &count, NULL, &pic_out) < 0)
            return 1;
        write_nals(out, nal, count);
    }
    x264_picture_clean(&pic);
    x264_encoder_close(enc);
    fclose(in);
    return fclose(out) ? 1 : 0;
}
