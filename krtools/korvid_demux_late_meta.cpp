// The metadata an input meets late, kept for its outputs. A reader flags
// metadata of the whole file that a read in one pass meets only after the
// media (a read that can seek gets it at open); the demuxer thread then
// copies what the file and its streams hold, under a lock, for the outputs
// to take at their trailer from their own threads.
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "krtools/korvid.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"

struct InputLateMeta {
    std::mutex lock;
    bool met = false;
    NXDictionary *file = nullptr;
    std::vector<NXDictionary *> streams;
    // The entries copied, kept and handed out (a statistic for the tests).
    uint64_t entries_copied = 0;

    ~InputLateMeta()
    {
        nx_dict_free(&file);
        for (NXDictionary *&m : streams)
            nx_dict_free(&m);
    }
};

int input_late_meta_update(InputFile *f)
{
    // Only inputs that an output copies metadata from keep it; the caller
    // tests that and the file's flag.
    NXFormatContext *ic = f->ctx;
    ic->event_flags &= ~NXFMT_EVENT_FLAG_METADATA_LATE;
    for (unsigned i = 0; i < ic->nb_streams; i++)
        ic->streams[i]->event_flags &= ~NXSTREAM_EVENT_FLAG_METADATA_LATE;
    // Copied outside the lock: only this thread writes the input's own.
    NXDictionary *file = nullptr;
    std::vector<NXDictionary *> streams(ic->nb_streams, nullptr);
    int ret = nx_dict_copy(&file, ic->metadata, 0);
    for (unsigned i = 0; i < ic->nb_streams && ret >= 0; i++)
        ret = nx_dict_copy(&streams[i], ic->streams[i]->metadata, 0);
    if (ret >= 0) {
        // Published whole or not at all: the outputs keep what was kept
        // before.
        std::lock_guard<std::mutex> hold(f->late_meta->lock);
        f->late_meta->met = true;
        f->late_meta->entries_copied += (uint64_t)nx_dict_count(file);
        for (const NXDictionary *m : streams)
            f->late_meta->entries_copied += (uint64_t)nx_dict_count(m);
        std::swap(f->late_meta->file, file);
        std::swap(f->late_meta->streams, streams);
    }
    nx_dict_free(&file);
    for (NXDictionary *&m : streams)
        nx_dict_free(&m);
    return ret;
}

int input_late_meta_want(InputFile *f)
{
    if (!f->late_meta)
        f->late_meta = new (std::nothrow) InputLateMeta;
    return f->late_meta ? 0 : NXERROR(ENOMEM);
}

int input_late_meta_copy(InputFile *f, int stream, NXDictionary **dst, int flags)
{
    InputLateMeta *late = f->late_meta;
    if (!late)
        return 0;
    std::lock_guard<std::mutex> hold(late->lock);
    if (!late->met)
        return 0;
    const NXDictionary *m = stream < 0 ? late->file
                            : (size_t)stream < late->streams.size() ? late->streams[(size_t)stream]
                                                                    : nullptr;
    late->entries_copied += (uint64_t)nx_dict_count(m);
    const int ret = nx_dict_copy(dst, m, flags);
    return ret < 0 ? ret : 1;
}

uint64_t input_late_meta_entries_copied(const InputFile *f)
{
    if (!f->late_meta)
        return 0;
    std::lock_guard<std::mutex> hold(f->late_meta->lock);
    return f->late_meta->entries_copied;
}

void input_late_meta_free(InputFile *f)
{
    delete f->late_meta;
    f->late_meta = nullptr;
}
