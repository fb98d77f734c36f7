// The H.264 fixture files under tests/data and the .framemd5 reference each
// decodes to (name without extension). Every test that runs over "all the
// H.264 fixtures" takes this one list, so a new file cannot be left out of
// one of them.
#pragma once

struct H264Fixture {
    const char *file;
    const char *reference;
};

inline constexpr H264Fixture kH264Fixtures[] = {
    {"h264-cbp-cavlc.mp4", "h264-cbp-cavlc"},
    {"h264-main-aac.mp4", "h264-main-aac"},
    // The same video stream as h264-main-aac.mp4, remuxed to Matroska.
    {"h264-mp3-chapters.mkv", "h264-main-aac"},
    {"h264-high-cabac-bframes.mp4", "h264-high-cabac-bframes"},
    {"h264-high-mbaff-tff.mp4", "h264-high-mbaff-tff"},
    {"h264-high10.mp4", "h264-high10"},
    {"h264-high444-lossless.mp4", "h264-high444-lossless"},
    {"h264-aac-fragmented.mp4", "h264-aac-fragmented"},
    {"h264-mp3-editlist.mp4", "h264-mp3-editlist"},
    {"h264-pcm-s16le.mov", "h264-pcm-s16le"},
};
