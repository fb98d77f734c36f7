// Helpers for the transcoder option tests: a command line split into
// groups with one group applied to a FileOptions record, and opened-input
// stand-ins (container contexts with streams) registered as input files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

// Resets every process-wide setting the tests touch, before and after.
struct SettingsGuard {
    SettingsGuard() { reset(); }
    ~SettingsGuard() { reset(); }
    static void reset()
    {
        opt_y = 0;
        opt_n = 0;
        opt_stdin = 1;
        copyts = 0;
        start_at_zero = 0;
        recast_media = 0;
        video_sync_method = VSYNC_AUTO;
        abort_on_flags = 0;
        stats_period = 500000;
        options_uninit();
    }
};

// A command line split into groups; apply() writes one file group into
// a fresh FileOptions record.
class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> args)
    {
        args_.push_back("korvid");
        for (auto &a : args)
            args_.push_back(a);
        for (auto &a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
    }
    ~CommandLine()
    {
        if (applied_)
            file_options_free(&o);
        parse_context_uninit(&octx);
    }

    int split()
    {
        return split_argv_into_groups(&octx, (int)args_.size(), argv_.data(), korvid_options,
                                      korvid_groups, nb_korvid_groups);
    }

    int apply(KorvidGroupKind kind, int idx = 0)
    {
        if (applied_)
            file_options_free(&o);
        CmdOptionGroup *g = &octx.groups[kind].groups[idx];
        file_options_init(&o, g);
        applied_ = true;
        return option_group_parse(&o, g, korvid_options);
    }

    // Split, then apply the first group of the kind; the first failure.
    int parse(KorvidGroupKind kind = GROUP_OUTFILE)
    {
        const int ret = split();
        return ret < 0 ? ret : apply(kind);
    }

    int argc() const { return (int)args_.size(); }
    char **argv() { return argv_.data(); }

    CmdParseContext octx{};
    FileOptions o{};

private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
    bool applied_ = false;
};

// A FileOptions record over an empty group, for calling handlers directly.
struct FileTarget {
    CmdOptionGroup group{};
    FileOptions o;
    FileTarget() { file_options_init(&o, &group); }
    ~FileTarget()
    {
        file_options_free(&o);
        nx_dict_free(&group.codec_opts);
        nx_dict_free(&group.format_opts);
    }
};

// The string entries of a per-stream list as "specifier=value".
inline std::vector<std::string> string_entries(const PerStreamOptionList &l)
{
    std::vector<std::string> v;
    for (int i = 0; i < l.nb_opt; i++)
        v.push_back(std::string(l.opt[i].specifier) + "=" + l.opt[i].u.str);
    return v;
}

struct FakeStream {
    NXMediaType type;
    NXRational time_base;
    int64_t start_time = NX_NOPTS_VALUE;
    int user_discard = 0;
};

// Opened inputs without a demuxer: what the option handlers and the
// driver's start-time steps read of them.
class FakeInputs {
public:
    ~FakeInputs()
    {
        for (auto &f : files_) {
            input_late_meta_free(f.get());
            f->ctx->iformat = nullptr;
            nx_format_free_context(f->ctx);
        }
        input_files = nullptr;
        nb_input_files = 0;
    }

    InputFile *add(const std::vector<FakeStream> &streams, const char *url = "in.mp4")
    {
        auto f = std::make_unique<InputFile>();
        *f = InputFile{};
        f->index = (int)files_.size();
        f->ctx = nxformat_alloc_context();
        f->ctx->url = nx_strdup(url);
        f->input_sync_ref = -1;
        f->start_time = NX_NOPTS_VALUE;
        f->start_time_effective = NX_NOPTS_VALUE;
        auto &ists = streams_.emplace_back();
        auto &ptrs = stream_ptrs_.emplace_back();
        for (const FakeStream &fs : streams) {
            NXStream *st = nx_format_new_stream(f->ctx, nullptr);
            st->codecpar->codec_type = fs.type;
            st->time_base = fs.time_base;
            st->start_time = fs.start_time;
            auto ist = std::make_unique<InputStream>();
            *ist = InputStream{};
            ist->file = f.get();
            ist->index = st->index;
            ist->st = st;
            ist->user_set_discard = fs.user_discard;
            ptrs.push_back(ist.get());
            ists.push_back(std::move(ist));
        }
        f->streams = ptrs.data();
        f->nb_streams = (int)ptrs.size();
        files_.push_back(std::move(f));
        file_ptrs_.push_back(files_.back().get());
        input_files = file_ptrs_.data();
        nb_input_files = (int)file_ptrs_.size();
        return files_.back().get();
    }

private:
    std::vector<std::unique_ptr<InputFile>> files_;
    std::vector<InputFile *> file_ptrs_;
    std::vector<std::vector<std::unique_ptr<InputStream>>> streams_;
    std::vector<std::vector<InputStream *>> stream_ptrs_;
};
