/*
 * Takes channel pair streams apart and puts new raw data blocks together. aac_parse_pair_frames
 * walks the ADTS frames, lets the decoder's readers run over each block and notes where its parts
 * begin and end. AacBlockWriter then appends those spans, or freshly coded values, to one bit
 * buffer through chained calls. The payload writers emit neither element type nor tag, so a caller
 * puts `element` before them and `end` after the last one. `bytes` yields the block, which
 * aac_adts_frame can wrap in a header.
 */
#include "tests/libnxcodec/aac/block_writer.h"

#include "libnxcodec/aac/tables.h"
#include "libnxcodec/aac/adts_header.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "tests/libnxcodec/aac/decoder_harness.h"

namespace {

// Bands lie packed by group, max_sfb to each, so one flat loop covers them all. Both ends of the
// range are included.
bool band_type_in(const KRAACChannel &ch, int groups, int max_sfb, int lo, int hi)
{
    for (int i = 0; i < groups * max_sfb; i++)
        if (ch.band_codebook[i] >= lo && ch.band_codebook[i] <= hi)
            return true;
    return false;
}

// Reads one CPE payload, recording its spans; false on a read error.
bool parse_pair(KRAACDecContext *ac, ChannelElement *che, KRBitReader *gb, AacPairFrame *f)
{
    f->pair.start = kr_br_count(gb);
    f->common_window = static_cast<int>(kr_br_read1(gb));
    if (f->common_window) {
        f->ics_info.start = kr_br_count(gb);
        if (kr_aac_read_ics_info(ac, &che->channels[0].ics, gb) < 0)
            return false;
        f->ics_info.size = kr_br_count(gb) - f->ics_info.start;
        // With a common window the second channel's stream carries no ics_info of its own, so it
        // must be given the shared one before it is read.
        che->channels[1].ics = che->channels[0].ics;
        // Mode 1 is followed by one flag for each band of each group, for instance 40 bits for one
        // group of 40 bands. The flags are stepped over, not applied; the count needs the ics_info
        // read just before.
        const int ms = static_cast<int>(kr_br_read(gb, 2));
        if (ms == 1)
            kr_br_skip_long(gb, che->channels[0].ics.num_window_groups *
                                    che->channels[0].ics.max_sfb);
    }
    for (int c = 0; c < 2; c++) {
        f->channel[c].start = kr_br_count(gb);
        if (kr_aac_read_channel_stream(ac, &che->channels[c], gb, f->common_window) < 0)
            return false;
        f->channel[c].size = kr_br_count(gb) - f->channel[c].start;
        const KRAACICS &ics = che->channels[c].ics;
        f->noise |= band_type_in(che->channels[c], ics.num_window_groups, ics.max_sfb,
                                 KR_AAC_NOISE_BT, KR_AAC_NOISE_BT);
        f->intensity |= band_type_in(che->channels[c], ics.num_window_groups, ics.max_sfb,
                                     KR_AAC_INTENSITY_BT2, KR_AAC_INTENSITY_BT);
    }
    f->pair.size = kr_br_count(gb) - f->pair.start;
    // Both values come from the first channel; without a common window the second may differ.
    f->max_sfb = che->channels[0].ics.max_sfb;
    f->window_sequence = che->channels[0].ics.window_sequence[0];
    return true;
}

} // namespace

std::vector<AacPairFrame> aac_parse_pair_frames(const std::vector<uint8_t> &adts)
{
    std::vector<AacPairFrame> frames;
    KRADTSHeader hdr;
    if (adts.size() < KR_ADTS_HEADER_SIZE || kr_adts_header_parse_buf(adts.data(), &hdr) < 0)
        return {};
    // The decoder is set up once, from the first header's sampling index, and serves all frames.
    AacTestDecoder dec(aac_asc(KR_AAC_AOT_LC, hdr.sampling_index, 2));
    if (dec.open_ret < 0)
        return {};
    ChannelElement *che = dec.ac()->elements[KR_AAC_TYPE_CPE][0];
    for (size_t pos = 0; pos + KR_ADTS_HEADER_SIZE <= adts.size();) {
        const int len = kr_adts_header_parse_buf(adts.data() + pos, &hdr);
        // The sign is tested first because pos + len is unsigned. A bad header or a frame running
        // past the end discards the frames already collected as well.
        if (len < 0 || pos + len > adts.size())
            return {};
        // Without crc_absent, two CRC bytes follow the 7-byte header.
        const size_t head = hdr.crc_absent ? 7 : 9;
        AacPairFrame f;
        f.block.assign(adts.begin() + pos + head, adts.begin() + pos + len);
        // Counted before the padding is added, so the reader's limit is the end of the real data.
        const int bits = static_cast<int>(f.block.size()) * 8;
        f.block.resize(f.block.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        pos += len;
        KRBitReader gb;
        kr_br_init(&gb, f.block.data(), bits);
        int pairs = 0;
        for (;;) {
            const int type = static_cast<int>(kr_br_read(&gb, 3));
            if (type == KR_AAC_TYPE_END)
                break;
            const int tag = static_cast<int>(kr_br_read(&gb, 4));
            // Only the first pair gets in here. For a second one pairs is already 1, so it drops
            // to the last branch and the stream is refused.
            if (type == KR_AAC_TYPE_CPE && !pairs++) {
                if (!parse_pair(dec.ac(), che, &gb, &f))
                    return {};
            } else if (type == KR_AAC_TYPE_FIL) {
                // A fill element has a byte count where others have a tag. 15 announces 8 more
                // bits: with 20 in them the count is 15 + 20 - 1 = 34 bytes.
                int count = tag;
                if (count == 15)
                    count += static_cast<int>(kr_br_read(&gb, 8)) - 1;
                kr_br_skip_long(&gb, 8 * count);
            } else {
                return {};
            }
            // Another 3-bit type must still fit, or the block ended without its end marker.
            if (kr_br_left(&gb) < 3)
                return {};
        }
        // A block made up of fill elements alone is refused too.
        if (pairs != 1)
            return {};
        frames.push_back(std::move(f));
    }
    return frames;
}

// The buffer gets its full 64 KiB at once and is never resized, so the pointer given to pb_ stays
// valid.
AacBlockWriter::AacBlockWriter() : buf_(1 << 16)
{
    kr_put_bits_init(&pb_, buf_.data(), static_cast<int>(buf_.size()));
}

AacBlockWriter &AacBlockWriter::bits(int n, uint32_t value)
{
    kr_put_bits(&pb_, n, value);
    return *this;
}

AacBlockWriter &AacBlockWriter::copy(const std::vector<uint8_t> &src, AacBitSpan span)
{
    KRBitReader gb;
    kr_br_init(&gb, src.data(), static_cast<int>(src.size()) * 8);
    kr_br_skip_long(&gb, span.start);
    // Spans may start at any bit and have any length, and go over in pieces of up to 16 bits: 37
    // bits as 16, 16 and 5.
    for (int left = span.size; left > 0;) {
        const int n = left < 16 ? left : 16;
        kr_put_bits(&pb_, n, kr_br_read(&gb, n));
        left -= n;
    }
    return *this;
}

AacBlockWriter &AacBlockWriter::element(int type, int tag)
{
    return bits(3, type).bits(4, tag);
}

AacBlockWriter &AacBlockWriter::pair(const AacPairFrame &f)
{
    return copy(f.block, f.pair);
}

AacBlockWriter &AacBlockWriter::single(const AacPairFrame &f, int ch)
{
    const AacBitSpan &s = f.channel[ch];
    if (!f.common_window)
        return copy(f.block, s);
    // The shared ics_info has to sit right after the 8-bit gain. With a stream at bit 100 of size
    // 500 and an 11-bit ics_info, the result is 8 + 11 + 492 = 511 bits.
    copy(f.block, {s.start, 8}); // global_gain
    copy(f.block, f.ics_info);
    return copy(f.block, {s.start + 8, s.size - 8});
}

AacBlockWriter &AacBlockWriter::pce(const std::vector<KRAACLayoutEntry> &map, int sampling_index)
{
    bits(2, 1).bits(4, sampling_index);
    // All four counts come before the first entry, hence two passes over the map in the same
    // position order. The LFE count has 2 bits, so at most 3 fit.
    for (int pos : {KR_AAC_CHANNEL_FRONT, KR_AAC_CHANNEL_SIDE, KR_AAC_CHANNEL_BACK,
                    KR_AAC_CHANNEL_LFE}) {
        int n = 0;
        for (const KRAACLayoutEntry &e : map)
            n += e.position == pos;
        bits(pos == KR_AAC_CHANNEL_LFE ? 2 : 4, n);
    }
    bits(3, 0).bits(4, 0);           // no associated data or coupling elements
    bits(1, 0).bits(1, 0).bits(1, 0); // no mixdowns
    for (int pos : {KR_AAC_CHANNEL_FRONT, KR_AAC_CHANNEL_SIDE, KR_AAC_CHANNEL_BACK,
                    KR_AAC_CHANNEL_LFE})
        for (const KRAACLayoutEntry &e : map) {
            if (e.position != pos)
                continue;
            // LFE entries have no pair flag, just the tag.
            if (pos != KR_AAC_CHANNEL_LFE)
                bits(1, e.type == KR_AAC_TYPE_CPE);
            bits(4, e.tag);
        }
    // The outer remainder avoids a needless byte: at bit 45 three bits are added, at bit 40 none.
    // Alignment is measured from the writer's first bit, so the block must have been started in
    // this writer.
    bits((8 - count() % 8) % 8, 0);
    return bits(8, 0); // no comment
}

AacBlockWriter &AacBlockWriter::long_stream(int global_gain, int window_shape,
                                            const uint16_t *offsets, int max_sfb,
                                            const std::vector<int> &q, bool common_window)
{
    bits(8, global_gain);
    // In a common window the caller has already written this information ahead of both channels.
    if (!common_window)
        bits(1, 0).bits(2, KR_AAC_ONLY_LONG).bits(1, window_shape).bits(6, max_sfb).bits(1, 0);
    bits(4, KR_AAC_ESC_BT);
    int len = max_sfb;
    // A 5-bit length of 31 means that more follows, so 49 bands become 31 and 18, and exactly 31
    // become 31 and 0. Stopping at 31 without the 0 would make the reader take the next bits as
    // length.
    for (; len >= 31; len -= 31)
        bits(5, 31);
    bits(5, len);
    // Entry 60 stands for a difference of zero, which keeps each band at the global gain.
    for (int k = 0; k < max_sfb; k++)
        bits(kr_aac_sf_code_lengths[60], kr_aac_sf_codewords[60]);
    bits(1, 0).bits(1, 0).bits(1, 0); // no pulses, TNS or gain control
    const uint16_t *codes = kr_aac_spectrum_codewords[KR_AAC_ESC_BT - 1];
    const uint8_t *lengths = kr_aac_spectrum_code_lengths[KR_AAC_ESC_BT - 1];
    for (int i = 0; i < offsets[max_sfb]; i += 2) {
        const int v[2] = {q[i], q[i + 1]};
        const int a[2] = {v[0] < 0 ? -v[0] : v[0], v[1] < 0 ? -v[1] : v[1]};
        // Magnitudes from 16 up share index 16, the escape: (3, -20) gives 3 * 17 + 16 = 67.
        const int entry = (a[0] < 16 ? a[0] : 16) * 17 + (a[1] < 16 ? a[1] : 16);
        bits(lengths[entry], codes[entry]);
        // The book is unsigned, so signs follow the codeword, one for each nonzero value, and both
        // come before any escape.
        for (int j = 0; j < 2; j++)
            if (a[j])
                bits(1, v[j] < 0);
        for (int j = 0; j < 2; j++) {
            if (a[j] < 16)
                continue;
            // n is the position of the top bit, at least 4 here. For 100 it is 6: two ones and a
            // zero, then 100 - 64 = 36 in 6 bits.
            const int n = 31 - __builtin_clz(static_cast<unsigned>(a[j]));
            bits(n - 4, (1u << (n - 4)) - 1).bits(1, 0).bits(n, a[j] - (1 << n));
        }
    }
    return *this;
}

AacBlockWriter &AacBlockWriter::end()
{
    return bits(3, KR_AAC_TYPE_END);
}

std::vector<uint8_t> AacBlockWriter::bytes()
{
    // A copy is flushed, so pb_ keeps its bit position. The size is rounded up: 13 bits give 2
    // bytes.
    KRBitWriter pb = pb_;
    kr_put_bits_flush(&pb);
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + (put_bits_count(&pb_) + 7) / 8);
}

std::vector<uint8_t> aac_adts_frame(const std::vector<uint8_t> &block, int sampling_index,
                                    int chan_config)
{
    // The frame length counts the header as well, and its field has 13 bits, so a frame can be at
    // most 8191 bytes.
    const int len = KR_ADTS_HEADER_SIZE + static_cast<int>(block.size());
    AacBits b;
    b.put(12, 0xfff).put(1, 0).put(2, 0).put(1, 1); // MPEG-4, no CRC
    b.put(2, KR_AAC_AOT_LC - 1).put(4, sampling_index).put(1, 0).put(3, chan_config);
    b.put(4, 0).put(13, len).put(11, 0x7ff).put(2, 0);
    std::vector<uint8_t> out = b.bytes();
    out.insert(out.end(), block.begin(), block.end());
    return out;
}
