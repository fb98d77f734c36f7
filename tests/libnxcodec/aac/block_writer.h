// Test-side AAC raw data block writer. An ADTS stream of LC channel pairs
// is split into the bit spans of its elements, found with the decoder's
// own readers; new blocks are written from those spans with other side
// information (element types and tags, program config elements, ADTS
// headers or none, error-resilient element order), and channel streams can
// be written from quantised values for frame lengths the source lacks.
#pragma once

#include <cstdint>
#include <vector>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/put_bits.h"

struct AacBitSpan {
    int start = 0; // bit offset in the block
    int size = 0;  // bits
};

// One raw data block of the source holding a single channel pair element.
struct AacPairFrame {
    std::vector<uint8_t> block; // the raw data block (ADTS header removed), padded
    int common_window = 0;
    AacBitSpan ics_info;   // the shared ics_info (size 0 without common window)
    AacBitSpan pair;       // the CPE's payload after its tag
    AacBitSpan channel[2]; // individual_channel_streams, global_gain first
    int max_sfb = 0;
    int window_sequence = 0;
    bool noise = false;     // a noise-substitution band in either channel
    bool intensity = false; // an intensity band
};

// The frames of an LC ADTS stream whose blocks carry one CPE (FIL elements
// around it are dropped); empty when a block holds anything else.
std::vector<AacPairFrame> aac_parse_pair_frames(const std::vector<uint8_t> &adts);

class AacBlockWriter {
public:
    AacBlockWriter();

    AacBlockWriter &bits(int n, uint32_t value);
    AacBlockWriter &copy(const std::vector<uint8_t> &src, AacBitSpan span);
    // id_syn_ele and element_instance_tag.
    AacBlockWriter &element(int type, int tag);
    // A CPE's payload as coded.
    AacBlockWriter &pair(const AacPairFrame &f);
    // An SCE or LFE payload: channel ch of the pair as an individual
    // stream (the shared ics_info moves into it).
    AacBlockWriter &single(const AacPairFrame &f, int ch);
    // A program_config_element's payload (after its tag): LC, the sampling
    // index, the elements of the map by position (front, side, back, LFE)
    // in map order, aligned to the block's start.
    AacBlockWriter &pce(const std::vector<KRAACLayoutEntry> &map, int sampling_index);
    // An individual_channel_stream of one long window: global gain, shape,
    // one section of book 11 over max_sfb bands of offsets, every
    // scalefactor equal to the global gain, the quantised lines q
    // (offsets[max_sfb] of them).
    AacBlockWriter &long_stream(int global_gain, int window_shape, const uint16_t *offsets,
                                int max_sfb, const std::vector<int> &q, bool common_window);
    // ID_END.
    AacBlockWriter &end();
    // The bytes written, zero-padded to a byte.
    std::vector<uint8_t> bytes();
    int count() const { return put_bits_count(&pb_); }

private:
    std::vector<uint8_t> buf_;
    KRBitWriter pb_;
};

// An MPEG-4 ADTS frame (LC, no CRC) around a raw data block.
std::vector<uint8_t> aac_adts_frame(const std::vector<uint8_t> &block, int sampling_index,
                                    int chan_config);
