// Test helper: a MOV demuxer context with one stream and its track record,
// for calling box readers directly on hand-built payloads.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_par.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxutil/encryption_info.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/box_builder.h"
#include "tests/libnxformat/mem_io.h"

// Builds a demuxer context by hand so that a box reader can run on bytes alone, with no file
// opened. Readers passed to run() share the one context, so what one box leaves there is seen by
// the next. st, sc and par point to the stream added last and stay null when built without one;
// the destructor walks every stream in fc.
struct MovFixture {
    NXFormatContext *fc = nxformat_alloc_context();
    KRMovContext c{};
    NXStream *st = nullptr;
    KRMovTrack *sc = nullptr;
    NXCodecParameters *par = nullptr;

    explicit MovFixture(NXMediaType type = NXMEDIA_TYPE_VIDEO, bool with_stream = true)
    {
        c.fc = fc;
        c.trak_index = -1;
        c.cur_item_id = -1;
        c.primary_item_id = -1;
        if (with_stream)
            add_stream(type);
    }
    ~MovFixture()
    {
        // Must come before the context is freed, since the track records are reached through its
        // streams.
        for (unsigned i = 0; i < fc->nb_streams; i++)
            free_track(static_cast<KRMovTrack *>(fc->streams[i]->priv_data));
        nx_format_free_context(fc);
    }
    // A copy would free the same fc a second time.
    MovFixture(const MovFixture &) = delete;
    MovFixture &operator=(const MovFixture &) = delete;

    void add_stream(NXMediaType type)
    {
        st = nx_format_new_stream(fc, nullptr);
        sc = static_cast<KRMovTrack *>(nx_mallocz(sizeof(KRMovTrack)));
        sc->refcount = 1;
        sc->tref_id = -1;
        st->priv_data = sc;
        par = st->codecpar;
        par->codec_type = type;
    }

    // Runs a reader on payload as the box of the given type.
    int run(KRMovReadFn reader, const char *type, const BoxBytes &payload)
    {
        MemFile f(payload.b);
        // The size counts the payload alone, without the 8-byte box header, as the reader starts
        // on the first payload byte.
        return reader(&c, f.pb, KRMovBox{mov_tag_of(type), static_cast<int64_t>(payload.size())});
    }

    static uint32_t mov_tag_of(const char *t)
    {
        // The casts keep a byte such as 0xA9 from being sign-extended where char is signed.
        return KR_MOV_TAG(static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1]),
                          static_cast<uint8_t>(t[2]), static_cast<uint8_t>(t[3]));
    }

    static void free_track(KRMovTrack *t)
    {
        if (!t)
            return;
        // The entries go before the array that holds them; stsd_count must equal its length.
        if (t->extradata)
            for (int i = 0; i < t->stsd_count; i++)
                nx_freep(&t->extradata[i]);
        nx_freep(&t->extradata);
        nx_freep(&t->extradata_size);
        nx_freep(&t->stsd_encrypted);
        nx_freep(&t->stereo3d);
        nx_freep(&t->spherical);
        nx_freep(&t->mastering);
        nx_freep(&t->coll);
        nx_freep(&t->ambient);
        kr_mov_free_encryption_index(&t->cenc.encryption_index);
        nx_encryption_info_free(t->cenc.default_encrypted_sample);
        t->cenc.default_encrypted_sample = nullptr;
    }

    // Needs a stream, as par is dereferenced unchecked.
    std::vector<uint8_t> extradata() const
    {
        if (!par->extradata)
            return {};
        return std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size);
    }
};
