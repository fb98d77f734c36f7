/*
 * Feeds 16-bit PCM to the vo-aacenc API one frame at a time and passes each coded block to the
 * caller's sink. The handle goes through Init, SetParam, alternating input and output calls, then
 * Uninit, which the parameter failure path also needs.
 */
#include "bench/libnxcodec/aac/voaacenc_peer.h"

#include <vector>

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

int64_t voaacenc_encode(const int16_t *interleaved, size_t frames, int rate, int channels,
                        int bit_rate, const std::function<void(const uint8_t *, size_t)> &sink)
{
    VO_AUDIO_CODECAPI api;
    voGetAACEncAPI(&api);
    VO_MEM_OPERATOR mem = {cmnMemAlloc, cmnMemFree, cmnMemSet, cmnMemCopy,
                           cmnMemCheck, cmnMemCompare, cmnMemMove};
    VO_CODEC_INIT_USERDATA user = {VO_IMF_USERMEMOPERATOR, &mem, 0, 0};
    VO_HANDLE handle = nullptr;
    if (api.Init(&handle, VO_AUDIO_CodingAAC, &user) != VO_ERR_NONE)
        return -1;
    AACENC_PARAM param = {rate, bit_rate, short(channels), 0};
    if (api.SetParam(handle, VO_PID_AAC_ENCPARAM, &param) != VO_ERR_NONE) {
        api.Uninit(handle);
        return -1;
    }
    std::vector<uint8_t> out(8192);
    int64_t bytes = 0;
    const size_t step = 1024 * size_t(channels);
    // Counts samples across channels and drops an incomplete tail: 2500 stereo frames give two
    // steps, or 2048 frames.
    for (size_t pos = 0; pos + step <= frames * size_t(channels); pos += step) {
        VO_CODECBUFFER in = {
            reinterpret_cast<VO_PBYTE>(const_cast<int16_t *>(interleaved + pos)),
            VO_U32(step * 2), 0};
        api.SetInputData(handle, &in);
        VO_CODECBUFFER ob = {out.data(), VO_U32(out.size()), 0};
        VO_AUDIO_OUTPUTINFO info;
        // The buffer is reused for every block, so sink must consume the data before returning.
        // Length is reset because the call overwrites it.
        while (api.GetOutputData(handle, &ob, &info) == VO_ERR_NONE) {
            bytes += ob.Length;
            sink(out.data(), ob.Length);
            ob = {out.data(), VO_U32(out.size()), 0};
        }
    }
    api.Uninit(handle);
    return bytes;
}
