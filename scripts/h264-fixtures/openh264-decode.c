/* Cross-check decoder: decodes an H.264 Annex B stream with openh264 and
 * writes its output pictures, packed I420 in output order.
 * Usage: openh264-decode in.h264 out.yuv   (prints the picture count) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wels/codec_api.h>

/* Loads the whole stream into memory, cuts it at start codes and hands the decoder one piece per
   call. A call may yield a picture, which put writes out and counts here. Once the input ends,
   pictures the decoder still holds are flushed the same way, before it is uninitialized and
   destroyed. */
static int pictures;

static void put(FILE *o, const SBufferInfo *bi, unsigned char **dst)
{
    const SSysMEMBuffer *b = &bi->UsrData.sSystemBuffer;
    for (int y = 0; y < b->iHeight; y++)
        fwrite(dst[0] + (size_t)y * b->iStride[0], 1, (size_t)b->iWidth, o);
    /* Both chroma planes use iStride[1]; a 16x16 picture gives 256 luma bytes, then two blocks of
       64. */
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < b->iHeight / 2; y++)
            fwrite(dst[p] + (size_t)y * b->iStride[1], 1, (size_t)b->iWidth / 2, o);
    pictures++;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s in.h264 out.yuv\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f)
        return 1;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *buf = malloc((size_t)n + 4);
    if (!buf || fread(buf, 1, (size_t)n, f) != (size_t)n)
        return 1;
    fclose(f);
    /* The scan below reads up to three bytes past next, so this tail keeps it inside the buffer
       when next is n - 1. */
    memcpy(buf + n, "\0\0\0\1", 4);
    FILE *o = fopen(argv[2], "wb");
    ISVCDecoder *dec = NULL;
    if (!o || WelsCreateDecoder(&dec) || !dec)
        return 1;
    SDecodingParam param;
    memset(&param, 0, sizeof param);
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    if ((*dec)->Initialize(dec, &param))
        return 1;
    long pos = 0, errors = 0;
    while (pos < n) { /* one NAL unit, with its start code, at a time */
        /* Starting three bytes on steps over the piece's own start code; from pos + 1, the 00 00
           01 inside 00 00 00 01 would match again. */
        long next = pos + 3;
        while (next < n && !(buf[next] == 0 && buf[next + 1] == 0 &&
                             (buf[next + 2] == 1 || (buf[next + 2] == 0 && buf[next + 3] == 1))))
            next++;
        unsigned char *dst[3] = {0};
        SBufferInfo bi;
        memset(&bi, 0, sizeof bi);
        if ((*dec)->DecodeFrameNoDelay(dec, buf + pos, (int)(next - pos), dst, &bi) != dsErrorFree)
            errors++;
        if (bi.iBufferStatus == 1)
            put(o, &bi, dst);
        pos = next;
    }
    int left = 0;
    (*dec)->GetOption(dec, DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &left);
    while (left-- > 0) {
        unsigned char *dst[3] = {0};
        SBufferInfo bi;
        memset(&bi, 0, sizeof bi);
        (*dec)->FlushFrame(dec, dst, &bi);
        if (bi.iBufferStatus == 1)
            put(o, &bi, dst);
    }
    (*dec)->Uninitialize(dec);
    WelsDestroyDecoder(dec);
    fclose(o);
    free(buf);
    printf("%d\n", pictures);
    /* Decoding errors don't stop the loop; they only turn the exit status into 3. */
    return errors ? 3 : 0;
}
