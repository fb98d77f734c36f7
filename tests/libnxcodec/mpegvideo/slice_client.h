// A test client of the encoder core's slice job and macroblock coder: the
// core set up through the harness and then retargeted to an inter-coding
// family (its output format, a P picture, inter quantiser tables), with a
// source, a reference and a reconstruction picture, and a block coder that
// writes a tag and a chosen number of bits per macroblock and records what
// it was handed.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "libnxcodec/internal.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"

namespace slice_client {

// What the block coder saw for one macroblock.
struct Coded {
    int mb_x, mb_y;
    int intra, mv_dir, mv_type, qscale, skipdct;
    int motion_x, motion_y;
    int mv[2][2]; // first vector of each direction
    int last_index[12];
    int16_t blocks[12][64];
    int first_slice_line;
    int bits;
};

struct Client {
    mpv_harness::Encoder e;
    KRMPVEncContext *s = nullptr;
    NXFrame *src = nullptr, *ref = nullptr, *rec = nullptr;
    std::vector<uint8_t> out;
    std::vector<int8_t> qscale_table;
    std::vector<int16_t> mv8;
    std::vector<int> q_inter;
    std::vector<uint16_t> q_inter16;
    std::vector<Coded> coded;
    KRCodecInternal internal{};
    // Bits the block coder writes for the macroblock as set up on s
    // (at least 8: the tag).
    std::function<int(const KRMPVEncContext *)> cost = [](const KRMPVEncContext *) { return 16; };

    static Client *&current()
    {
        static thread_local Client *c = nullptr;
        return c;
    }

    // The tag of a coded macroblock: intra, vector type and direction,
    // and the low bits of the quantiser.
    static uint8_t tag_of(const Coded &k)
    {
        return (uint8_t)((k.intra ? 0x80 : 0) | (k.mv_type << 5) | (k.mv_dir << 3) |
                         (k.qscale & 7));
    }
    // The bytes the block coder wrote for k (bit counts that are multiples
    // of 8 keep them byte-aligned).
    static std::vector<uint8_t> bytes_of(const Coded &k)
    {
        std::vector<uint8_t> b((size_t)(k.bits + 7) / 8, 0);
        b[0] = tag_of(k);
        return b;
    }

    static void code_mb(KRMPVEncContext *s, int16_t block[][64], int motion_x, int motion_y)
    {
        Client *c = current();
        Coded k{};
        k.mb_x = s->c.mb_x;
        k.mb_y = s->c.mb_y;
        k.intra = s->c.mb_intra;
        k.mv_dir = s->mv_dir;
        k.mv_type = s->c.mv_type;
        k.qscale = s->c.qscale;
        k.skipdct = s->skipdct;
        k.motion_x = motion_x;
        k.motion_y = motion_y;
        for (int d = 0; d < 2; d++)
            for (int j = 0; j < 2; j++)
                k.mv[d][j] = s->c.mv[d][0][j];
        for (int i = 0; i < 12; i++)
            k.last_index[i] = s->c.block_last_index[i];
        std::memcpy(k.blocks, block, sizeof(k.blocks));
        k.first_slice_line = s->c.first_slice_line;
        k.bits = std::max(8, c->cost(s));
        kr_put_bits(&s->pb, 8, tag_of(k));
        for (int left = k.bits - 8; left > 0; left -= 16)
            kr_put_bits(&s->pb, std::min(16, left), 0);
        // Statistics a real coder keeps, so that the winner's survive.
        (s->c.mb_intra ? s->i_tex_bits : s->p_tex_bits) += k.bits;
        s->i_count += s->c.mb_intra;
        c->coded.push_back(k);
    }

    explicit Client(int width = 48, int height = 32, int mbd = KR_MB_DECISION_SIMPLE)
        : e(width, height)
    {
        // The slice job reads the size of the packet buffer the framework
        // keeps while a codec is open; this one owns no buffer.
        e.ctx->internal = &internal;
        e.ctx->mbd = mbd;
        e.ctx->flags |= NX_CODEC_FLAG_PSNR; // reconstruct every picture type
        if (e.open() < 0)
            return;
        s = &e.m->s;
        current() = this;
        KRMPVContext &c = s->c;
        src = picture(width, height);
        ref = picture(width, height);
        rec = picture(width, height);
        nx_frame_unref(s->new_pic);
        nx_frame_ref(s->new_pic, src);
        c.linesize = src->linesize[0];
        c.uvlinesize = src->linesize[1];
        kr_mpv_scratch_alloc(e.ctx, &c.sc, c.linesize);
        for (int p = 0; p < 3; p++) {
            c.cur_pic.data[p] = rec->data[p];
            c.cur_pic.linesize[p] = rec->linesize[p];
            c.last_pic.data[p] = c.next_pic.data[p] = ref->data[p];
            c.last_pic.linesize[p] = c.next_pic.linesize[p] = ref->linesize[p];
        }
        qscale_table.assign((size_t)c.mb_stride * (c.mb_height + 1), 0);
        c.cur_pic.qscale_table = qscale_table.data();
        mv8.assign((size_t)2 * 2 * c.b8_stride * (c.mb_height + 1), 0);
        c.cur_pic.motion_val[0] = reinterpret_cast<int16_t(*)[2]>(mv8.data());

        for (NXFrame *f : {src, ref, rec})
            flood(f, 0);
        // An inter-coding member of the family (whose prediction reaches
        // beyond the picture's edges), coding a P picture.
        c.out_format = KR_FMT_H263;
        c.codec_id = NX_CODEC_ID_H263;
        c.pict_type = KR_PICTURE_TYPE_P;
        s->frame_reconstruction_bitfield = 14;
        for (int i = 0; i < 64; i++)
            c.intra_matrix[i] = c.chroma_intra_matrix[i] = c.inter_matrix[i] = 16;
        kr_convert_matrix(s, s->q_intra_matrix, s->q_intra_matrix16, c.intra_matrix,
                          s->intra_quant_bias, 1, 31, 1);
        kr_convert_matrix(s, s->q_chroma_intra_matrix, s->q_chroma_intra_matrix16,
                          c.chroma_intra_matrix, s->intra_quant_bias, 1, 31, 1);
        q_inter.assign(32 * 64, 0);
        q_inter16.assign(32 * 4 * 64, 0);
        s->q_inter_matrix = reinterpret_cast<int(*)[64]>(q_inter.data());
        s->q_inter_matrix16 = reinterpret_cast<uint16_t(*)[4][64]>(q_inter16.data());
        kr_convert_matrix(s, s->q_inter_matrix, s->q_inter_matrix16, c.inter_matrix,
                          s->inter_quant_bias, 1, 31, 0);
        // Quantisers must not depend on the processor here.
        s->dct_quantize = kr_mpv_dct_quantize;
        s->encode_mb = &Client::code_mb;
        kr_set_qscale(&c, 8);
        set_lambda(118 * 8);
        for (int i = 0; i < c.mb_stride * c.mb_height; i++) {
            s->mb_type[i] = KR_MB_CAND_INTRA;
            s->mc_mb_var[i] = 0xFFFF; // no block skipped unless a test asks
        }
        out.assign(1 << 16, 0);
        kr_put_bits_init(&s->pb, out.data(), (int)out.size());
    }
    ~Client()
    {
        e.ctx->internal = nullptr;
        if (current() == this)
            current() = nullptr;
        nx_frame_free(&src);
        nx_frame_free(&ref);
        nx_frame_free(&rec);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // A picture covering whole macroblocks, as the encoder's pictures do.
    static NXFrame *picture(int width, int height)
    {
        NXFrame *f = nx_frame_alloc();
        f->width = (width + 15) & ~15;
        f->height = (height + 15) & ~15;
        f->format = NX_PIX_FMT_YUVJ420P;
        nx_frame_get_buffer(f, 32);
        return f;
    }

    void set_lambda(int lambda)
    {
        s->lambda = lambda;
        s->lambda2 = (lambda * lambda + 64) >> 7;
    }

    int xy(int mb_x, int mb_y) const { return mb_y * s->c.mb_stride + mb_x; }

    // Fills a plane of a picture (all its macroblocks) by f(x, y).
    template <class F>
    static void fill(NXFrame *f, int plane, F &&fn)
    {
        const int w = plane ? (f->width + 1) >> 1 : f->width;
        const int h = plane ? (f->height + 1) >> 1 : f->height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f->data[plane][x + y * f->linesize[plane]] = (uint8_t)fn(x, y);
    }
    // Sets every byte of a picture's buffer outside the top-left w x h
    // luma area (and the matching chroma areas) to v; w = h = 0 floods all.
    static void flood(NXFrame *f, uint8_t v, int w = 0, int h = 0)
    {
        NXBufferRef *b = f->buf[0];
        for (size_t i = 0; i < b->size; i++) {
            bool keep = false;
            for (int p = 0; p < 3; p++) {
                const int pw = p ? (w + 1) >> 1 : w, ph = p ? (h + 1) >> 1 : h;
                const ptrdiff_t ls = f->linesize[p];
                const ptrdiff_t o = b->data + i - f->data[p];
                if (o >= 0 && o / ls < ph && o % ls < pw)
                    keep = true;
            }
            if (!keep)
                b->data[i] = v;
        }
    }

    // Points the context at macroblock (mb_x, mb_y) as the slice job does.
    void at_mb(int mb_x, int mb_y)
    {
        KRMPVContext &c = s->c;
        c.mb_x = mb_x;
        c.mb_y = mb_y;
        kr_init_block_index(&c);
        for (int i = 0; i < 4; i++)
            c.block_index[i] += 2;
        c.block_index[4]++;
        c.block_index[5]++;
        c.dest[0] += 16;
        c.dest[1] += 8;
        c.dest[2] += 8;
    }

    // One slice job over the whole picture.
    int run()
    {
        coded.clear();
        void *slot = s;
        return kr_mpv_encode_thread(e.ctx, &slot);
    }
};

} // namespace slice_client
