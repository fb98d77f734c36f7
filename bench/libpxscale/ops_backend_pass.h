// Op-path benchmark set-up: a pair's list compiled on one named back end
// (not the dispatcher's pick, so each back end is timed for itself), and
// the seven same-size rows as compared with zimg (`unstable`,
// `accurate_rnd`, no dither, seeded in-range input).
#pragma once

#include "libnxutil/mem.h"
#include "libpxscale/ops_dispatch.h"
#include "tests/libpxscale/ops_frames.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_planar.h"

namespace pxs_bench {

constexpr int kOpsW = 1920, kOpsH = 1080;

// One thread over the whole picture; result < 0 when there is no list, it
// is a no-op, or the back end declines it.
class BackendPass {
public:
    BackendPass(NXPixelFormat src, NXPixelFormat dst, const PXScaler *opts,
                const PXOpBackend *backend)
        : dst_(ops_frames::rec(dst, kOpsW, kOpsH))
    {
        result = ops_frames::build_list(ops_frames::rec(src, kOpsW, kOpsH), dst_, opts, &list_);
        if (result >= 0)
            result = pxs_ops_optimize(list_.get());
        if (result >= 0 && pxs_ops_is_noop(list_.get()))
            result = -1;
        if (result >= 0)
            result = pxs_ops_try_backend(nullptr, backend, list_.get(), &pass_.comp);
        if (result >= 0)
            pxs_ops_pass_init(&pass_, list_.get(), &dst_);
    }
    ~BackendPass()
    {
        if (pass_.comp.free)
            pass_.comp.free(pass_.comp.priv);
    }
    BackendPass(const BackendPass &) = delete;
    BackendPass &operator=(const BackendPass &) = delete;

    bool ok() const { return result >= 0; }
    void setup(const ops_frames::Frame &out, const ops_frames::Frame &in)
    {
        const PXImage o = out.image(), i = in.image();
        pxs_ops_pass_setup_frame(&pass_, &o, &i);
    }
    void run() const { pxs_ops_pass_run_slice(&pass_, 0, kOpsH); }
    // A whole-list byte shuffle keeps its table in one plain allocation.
    bool shuffle() const { return pass_.comp.free == nx_free; }

    int result = -1;

private:
    PXFormat dst_;
    ops_frames::ListPtr list_;
    PXOpPass pass_{};
};

struct ZimgRow {
    const zimg_planar::Row &row;
    pxs_test::Ctx opts;
    ops_frames::Frame in, out, peer;

    explicit ZimgRow(int i)
        : row(zimg_planar::kRows[i]),
          opts(pxs_test::make_ctx(row.src, row.dst)),
          in(row.src, kOpsW, kOpsH, 64),
          out(row.dst, kOpsW, kOpsH, 64),
          peer(row.dst, kOpsW, kOpsH, 64)
    {
        if (opts) {
            opts->flags = PXS_UNSTABLE | PXS_ACCURATE_RND;
            opts->dither = PXS_DITHER_NONE;
        }
        if (in.ok)
            ops_frames::fill_random(in, 5, row.zsrc.family == ZIMG_COLOR_YUV && !row.zsrc.full);
    }
    bool ok() const { return opts && in.ok && out.ok && peer.ok; }
    zimg_planar::Graph zimg(zimg_cpu_type_e cpu) const
    {
        return zimg_planar::Graph(kOpsW, kOpsH, row.zsrc, row.zdst, cpu);
    }
};

}  // namespace pxs_bench
