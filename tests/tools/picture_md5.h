// Decoding a media file's video stream into one MD5 line per picture in
// output order: the shape of the .framemd5 references (index width height
// pixfmt md5; planes packed and cropped, 16-bit little-endian above 8
// bits). Used by the picture_md5 tool and by decoder tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct NXCodecContext;
struct NXFrame;
struct NXPacket;

struct PictureLine {
    int index = 0;
    int width = 0, height = 0;
    std::string pixfmt;
    std::string md5;
    int64_t pts = 0;
    int flags = 0; // frame flags
};

struct PictureMd5Options {
    int threads = 1;
    std::string thread_type; // "frame", "slice" or empty
    // Decoder options by name, applied before opening (e.g. "flags2", "+showall").
    std::vector<std::pair<std::string, std::string>> decoder_options;
    // Called for every packet of the video stream with its index among
    // them; false drops the packet. Null keeps every packet.
    std::function<bool(int, NXPacket *)> filter;
    // Called once the decoder is open, before the first packet; tests use
    // it to reach the decoder's private state.
    std::function<void(NXCodecContext *)> on_open;
    // Called with every decoded picture in output order, and once with
    // null after the last, in place of describing it (lines stays empty);
    // a negative return stops decoding with that code.
    std::function<int(NXFrame *)> on_frame;
};

// 0, or a negative error code of the first step that failed.
int decode_picture_md5(const std::string &path, const PictureMd5Options &opts,
                       std::vector<PictureLine> *lines);

// The line of one picture: its MD5 covers the planes as
// for_each_picture_row gives them.
PictureLine describe_picture(const NXFrame *frame, int index);

// Calls row(data, bytes) for every row of every plane, Y then U then V
// (then alpha), cropped to the picture and packed: the bytes a .framemd5
// line hashes and a raw planar file holds. Samples above 8 bits stay
// 16-bit little-endian as stored.
void for_each_picture_row(const NXFrame *frame,
                          const std::function<void(const uint8_t *, size_t)> &row);

// The lines of a .framemd5 file (comments and empty lines skipped); pts
// and flags stay 0.
std::vector<PictureLine> read_framemd5(const std::string &path);

// "index width height pixfmt md5", as in a .framemd5 file.
std::string picture_line_text(const PictureLine &line);
