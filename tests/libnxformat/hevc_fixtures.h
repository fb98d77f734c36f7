// Test helpers: the HEVC fixtures' stored hvcC, their Annex B parameter
// sets, and hvcC records written from bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "libnxformat/hevc.h"
#include "libnxformat/nxio.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/nal_fixtures.h"

namespace hevc_fixtures {

using Bytes = std::vector<uint8_t>;

struct WriteResult {
    int ret;
    Bytes out;
};

inline WriteResult write_record(const Bytes &in, int flags, void *logctx = nullptr)
{
    NXIOContext *pb = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&pb), 0);
    WriteResult r;
    r.ret = kr_hvcc_write(logctx, pb, in.data(), (int)in.size(), flags);
    uint8_t *buf = nullptr;
    const int n = nxio_close_dyn_buf(pb, &buf);
    r.out.assign(buf, buf + n);
    nx_free(buf);
    return r;
}

// The payload of the first hvcC (CodecPrivate) element of a Matroska file.
inline Bytes mkv_hvcc(const Bytes &mkv)
{
    const uint8_t id[] = {0x63, 0xa2};
    auto it = std::search(mkv.begin(), mkv.end(), std::begin(id), std::end(id));
    if (it == mkv.end())
        return {};
    size_t p = (size_t)(it - mkv.begin()) + 2;
    int len = 1;
    while (!(mkv[p] & (0x80 >> (len - 1))))
        len++;
    size_t size = mkv[p] & ((0x80 >> (len - 1)) - 1);
    for (int k = 1; k < len; k++)
        size = size << 8 | mkv[p + k];
    p += len;
    return Bytes(mkv.begin() + p, mkv.begin() + p + size);
}

// Annex B units of the fixture up to its first slice.
inline Bytes fixture_headers(const Bytes &stream)
{
    const Bytes lp = [&] {
        uint8_t *buf = nullptr;
        int size = (int)stream.size();
        EXPECT_EQ(kr_hevc_annexb2mp4_buf(stream.data(), &buf, &size, 0, nullptr), 0);
        Bytes b(buf, buf + size);
        nx_free(buf);
        return b;
    }();
    NalUnits headers;
    for (const auto &u : split_length_prefixed(lp)) {
        if (((u[0] >> 1) & 0x3f) < 32)
            break;
        headers.push_back(u);
    }
    return join_annexb(headers);
}

} // namespace hevc_fixtures
