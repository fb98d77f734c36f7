// Test helper: an input opened through the MOV/MP4 demuxer over bytes in
// memory, seekable or not, with demuxer options.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/dict.h"
#include "tests/libnxformat/mem_io.h"

// Opens the input in its constructor and closes it in its destructor. A failed open only sets
// `ret`, so a test checks that before it goes through `s`.
struct MovInput {
    MemFile mem;
    NXFormatContext *s = nullptr;
    int ret = 0;

    explicit MovInput(std::vector<uint8_t> bytes, bool seekable = true,
                      std::map<std::string, std::string> options = {})
        : mem(std::move(bytes), seekable)
    {
        s = nxformat_alloc_context();
        s->pb = mem.pb;
        NXDictionary *opts = nullptr;
        for (auto &[k, v] : options)
            nx_dict_set(&opts, k.c_str(), v.c_str(), 0);
        ret = nx_format_open_input(&s, "mem", &kr_mov_demuxer, &opts);
        nx_dict_free(&opts);
    }
    // The body runs before the members are destroyed, so `mem`, whose `pb` the context uses, is
    // still alive during the close.
    ~MovInput() { nx_format_close_input(&s); }
    // A copy would close the same context twice.
    MovInput(const MovInput &) = delete;
    MovInput &operator=(const MovInput &) = delete;

    KRMovTrack *track(int i) { return static_cast<KRMovTrack *>(s->streams[i]->priv_data); }
};
