// An output file under construction for the tests of the set-up steps that
// run after its streams exist: a container context with streams and the
// OutputStream records the steps walk, optionally fed by input streams.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "krtools/korvid.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

class FakeOutput {
public:
    FakeOutput()
    {
        of.ctx = nxformat_alloc_context();
        of.start_time = NX_NOPTS_VALUE;
        of.recording_time = INT64_MAX;
    }
    ~FakeOutput()
    {
        for (auto &ost : streams_) {
            kf_force_ctx_uninit(&ost->kf);
            stats_format_uninit(&ost->enc_stats_pre);
            stats_format_uninit(&ost->enc_stats_post);
            stats_format_uninit(&ost->stats_mux_pre);
        }
        meta_plan_free(&of);
        nx_format_free_context(of.ctx);
    }

    // A stream of that type, encoded when encoded is set (the encoder is
    // only ever tested for presence), fed by ist when given.
    OutputStream *add(NXMediaType type, InputStream *ist = nullptr, bool encoded = false)
    {
        auto ost = std::make_unique<OutputStream>();
        ost->type = type;
        ost->file = &of;
        ost->st = nx_format_new_stream(of.ctx, nullptr);
        ost->st->codecpar->codec_type = type;
        ost->index = ost->st->index;
        ost->ist = ist;
        ost->enc = encoded ? reinterpret_cast<Encoder *>(&encoder_token_) : nullptr;
        ost->kf.ref_pts = NX_NOPTS_VALUE;
        streams_.push_back(std::move(ost));
        ptrs_.push_back(streams_.back().get());
        of.streams = ptrs_.data();
        of.nb_streams = (int)ptrs_.size();
        return streams_.back().get();
    }

    OutputFile of{};

private:
    int encoder_token_ = 0;
    std::vector<std::unique_ptr<OutputStream>> streams_;
    std::vector<OutputStream *> ptrs_;
};

// Chapters of the given start and end seconds, in a millisecond time base.
inline void add_chapters(NXFormatContext *s, const std::vector<std::pair<double, double>> &ch)
{
    for (const auto &c : ch)
        kr_new_chapter(s, (int64_t)s->nb_chapters, NXRational{1, 1000},
                       (int64_t)(c.first * 1000), (int64_t)(c.second * 1000), nullptr);
}
