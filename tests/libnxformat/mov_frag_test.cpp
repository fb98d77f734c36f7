// Movie fragments: a fragmented MP4 made by another muxer read against a
// list of its samples taken straight from its trun boxes; hand-built
// fragments for the default-value rules of tfhd and trex, trun chaining,
// timestamps from tfdt, sidx and mfra, fragments read out of order after a
// seek, and the damaged-box cases.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/seek.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/libnxformat/mov_sample_list.h"
#include "tests/support/log_capture.h"

namespace {

using namespace movbuild;

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t crc32(const Bytes &b)
{
    return nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), 0xFFFFFFFFu, b.data(), b.size()) ^
           0xFFFFFFFFu;
}


void expect_matches_reference(const std::vector<Packet> &pkts,
                              const std::map<int, std::vector<RefSample>> &ref, size_t from = 0)
{
    std::map<int, std::vector<const Packet *>> by_stream;
    for (const Packet &p : pkts)
        by_stream[p.stream].push_back(&p);
    for (const auto &[track, list] : ref) {
        const auto &got = by_stream[track];
        ASSERT_EQ(got.size() + from, list.size()) << "track " << track;
        for (size_t i = 0; i < got.size(); i++) {
            const RefSample &r = list[i + from];
            const Packet &p = *got[i];
            EXPECT_EQ(p.dts, r.dts) << track << ":" << i;
            EXPECT_EQ(p.pts, r.pts) << track << ":" << i;
            EXPECT_EQ(p.duration, r.duration) << track << ":" << i;
            EXPECT_EQ(static_cast<int>(p.data.size()), r.size) << track << ":" << i;
            EXPECT_EQ(!!(p.flags & NX_PKT_FLAG_KEY), !!r.key) << track << ":" << i;
            EXPECT_EQ(crc32(p.data), r.crc) << track << ":" << i;
        }
    }
}

// ------------------------------------------------------- the real file

TEST(MovFragFile, PacketsMatchTheTrunsSeekableOrNot)
{
    const Bytes file = read_file(test_data_path("h264-aac-fragmented.mp4"));
    const auto ref = read_reference(test_data_path("h264-aac-fragmented.samples"));
    ASSERT_EQ(ref.at(0).size(), 60u);
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable);
        MovInput in(file, seekable);
        ASSERT_EQ(in.ret, 0);
        ASSERT_EQ(in.s->nb_streams, 2u);
        int end = 0;
        const auto pkts = read_packets(in.s, &end);
        EXPECT_EQ(end, NXERROR_EOF);
        expect_matches_reference(pkts, ref);
    }
}

TEST(MovFragFile, SeekWithTheMfraIndexLandsOnTheKeyFrameBefore)
{
    const Bytes file = read_file(test_data_path("h264-aac-fragmented.mp4"));
    const auto ref = read_reference(test_data_path("h264-aac-fragmented.samples"));
    MovInput in(file, true, {{"use_mfra_for", "dts"}});
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(static_cast<KRMovContext *>(in.s->priv_data)->frag_index.complete, 1);
    // Key frames every 15 samples of 100 ticks: 3300 is sample 33.
    ASSERT_EQ(kr_mov_read_seek(in.s, 0, 3300, NXSEEK_FLAG_BACKWARD), 0);
    const auto pkts = read_packets(in.s);
    std::vector<Packet> video;
    for (const Packet &p : pkts)
        if (p.stream == 0)
            video.push_back(p);
    ASSERT_EQ(video.size(), 30u);
    EXPECT_EQ(video[0].dts, 3000);
    EXPECT_TRUE(video[0].flags & NX_PKT_FLAG_KEY);
    for (size_t i = 0; i < video.size(); i++)
        EXPECT_EQ(crc32(video[i].data), ref.at(0)[30 + i].crc) << i;
}

TEST(MovFragFile, RewindToTheStartReadsTheFragmentsAgain)
{
    const Bytes file = read_file(test_data_path("h264-aac-fragmented.mp4"));
    const auto ref = read_reference(test_data_path("h264-aac-fragmented.samples"));
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(read_packets(in.s, nullptr, 20).size(), 20u);
    ASSERT_EQ(nxio_seek(in.s->pb, 0, SEEK_SET), 0);
    expect_matches_reference(read_packets(in.s), ref);
}

TEST(MovFragFile, RewindingAPlainFileKeepsItsIndex)
{
    const Bytes file = read_file(test_data_path("h264-main-aac.mp4"));
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    const size_t total = read_packets(in.s).size();
    MovInput again(file);
    ASSERT_EQ(again.ret, 0);
    const size_t first = read_packets(again.s, nullptr, 10).size();
    ASSERT_EQ(nxio_seek(again.s->pb, 0, SEEK_SET), 0);
    EXPECT_EQ(first + read_packets(again.s).size(), total);
}

// ------------------------------------------------------- hand-built files

Bytes head_with(const Bytes &extra_moov = {}, TrackExt ext = {1, 10, 4, kNonKey})
{
    return cat({ftyp("iso6"), box("moov", cat({mvhd(1000, 0), frag_trak(1, "vide", 1000),
                                               mvex({ext}), extra_moov}))});
}

Bytes sample(uint8_t v, size_t n = 4)
{
    return Bytes(n, v);
}

// n samples of 4 bytes, the first a key frame, duration 10; byte values
// start at first.
std::vector<FragSample> samples(int n, uint8_t first)
{
    std::vector<FragSample> out;
    for (int i = 0; i < n; i++)
        out.push_back({sample(static_cast<uint8_t>(first + i)), 10, i ? kNonKey : kKey, 0});
    return out;
}

TEST(MovFrag, TfhdDefaultsFromTrexAndTrunsChainInPositionAndTime)
{
    // tfhd with no fields: duration 10, size 4 and flags come from trex. The
    // first trun names only its data offset and first-sample flags; the
    // second names nothing and continues after the first.
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    auto build = [&](int32_t off) {
        Bytes t1 = vflags(0, 0x005);
        put32(t1, 2);
        put32(t1, static_cast<uint32_t>(off));
        put32(t1, kKey);
        Bytes t2 = vflags(0, 0);
        put32(t2, 1);
        return box("moof", box("traf", cat({box("tfhd", tfhd_p), tfdt(100),
                                            box("trun", t1), box("trun", t2)})));
    };
    const Bytes probe = build(0);
    const Bytes frag = cat({build(static_cast<int32_t>(probe.size() + 8)),
                            box("mdat", cat({sample(1), sample(2), sample(3)}))});
    MovInput in(cat({head_with(), frag}));
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pkts[i].dts, 100 + 10 * i) << i;
        EXPECT_EQ(pkts[i].duration, 10) << i;
        EXPECT_EQ(pkts[i].data, sample(static_cast<uint8_t>(i + 1))) << i;
        EXPECT_EQ(!!(pkts[i].flags & NX_PKT_FLAG_KEY), i == 0) << i;
    }
}

TEST(MovFrag, BaseIsMoofMakesDataOffsetsRelativeToTheMoof)
{
    // Two trafs of one moof: with flag 0x20000 the second traf's base is the
    // moof too, not the end of the first traf's data.
    auto traf = [](uint32_t flags, int32_t off, uint8_t) {
        Bytes tfhd_p = vflags(0, flags);
        put32(tfhd_p, 1);
        Bytes t = vflags(0, 0x001);
        put32(t, 1);
        put32(t, static_cast<uint32_t>(off));
        return box("traf", cat({box("tfhd", tfhd_p), box("trun", t)}));
    };
    auto build = [&](int32_t off1, int32_t off2) {
        return box("moof", cat({traf(0x20000, off1, 1), traf(0x20000, off2, 2)}));
    };
    const int32_t mdat_data = static_cast<int32_t>(build(0, 0).size() + 8);
    // The second traf's sample comes first in the mdat.
    const Bytes frag = cat({build(mdat_data + 4, mdat_data), box("mdat", cat({sample(2), sample(1)}))});
    MovInput in(cat({head_with(), frag}));
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].data, sample(1));
    EXPECT_EQ(pkts[1].data, sample(2));
    EXPECT_EQ(pkts[0].pos, pkts[1].pos + 4);
    EXPECT_EQ(pkts[1].dts, 10) << "the second traf goes on from the first's end";
}

TEST(MovFrag, TrunWithoutMatchingTfhdIsNamedLost)
{
    // Track 2 has no trex: its tfhd is ignored and the trun has no track.
    // Its samples are named lost; the next fragment, of track 1, is read,
    // not taken for track 2's.
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 2);
    Bytes t = vflags(0, 0);
    put32(t, 1);
    const Bytes moof = box("moof", box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})));
    LogCapture log;
    MovInput in(cat({head_with(), moof, box("mdat", sample(1)), fragment(1, 0, samples(2, 5))}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("could not find corresponding trex (id 2)\n"));
    EXPECT_TRUE(log.contains("trun track id unknown, no tfhd was found\n"));
    const char *damage = nx_format_damage(in.s, nullptr);
    ASSERT_NE(damage, nullptr);
    EXPECT_NE(std::string(damage).find("names no track (its 'tfhd' is missing"), std::string::npos)
        << damage;
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].data, sample(5));
}

TEST(MovFrag, TrafWithoutTfhdIsNotTakenForTheTrackBefore)
{
    // Two trafs of one moof, the second without its tfhd: its trun's
    // samples are lost, not added to track 1's.
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    auto build = [&](int32_t off) {
        Bytes t = vflags(0, 0x001);
        put32(t, 1);
        put32(t, static_cast<uint32_t>(off));
        return box("moof", cat({box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})),
                                box("traf", box("trun", t))}));
    };
    const int32_t mdat_data = static_cast<int32_t>(build(0).size() + 8);
    MovInput in(cat({head_with(), build(mdat_data), box("mdat", cat({sample(1), sample(2)}))}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_NE(nx_format_damage(in.s, nullptr), nullptr);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].data, sample(1));
}

TEST(MovFrag, EmptyTrunAddsNothingAndEmptySamplesArePassedOver)
{
    {
        Bytes tfhd_p = vflags(0, 0);
        put32(tfhd_p, 1);
        Bytes t = vflags(0, 0x001);
        put32(t, 0);
        put32(t, 0);
        const Bytes empty = box("moof", box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})));
        MovInput in(cat({head_with(), empty, fragment(1, 0, samples(2, 5))}));
        ASSERT_EQ(in.ret, 0);
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), 2u);
        EXPECT_EQ(pkts[0].data, sample(5));
    }
    {
        // Samples 1, 3 and the last of six are empty: the others come back
        // whole at their own times, the next fragment's after all six.
        auto some_empty = samples(6, 5);
        for (int i : {1, 3, 5})
            some_empty[i].data.clear();
        MovInput in(cat({head_with(), fragment(1, 0, some_empty), fragment(1, -1, samples(1, 20))}));
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const auto pkts = read_packets(in.s, &end);
        EXPECT_EQ(end, NXERROR_EOF);
        ASSERT_EQ(pkts.size(), 4u);
        const int64_t dts[] = {0, 20, 40, 60};
        const uint8_t value[] = {5, 7, 9, 20};
        for (size_t i = 0; i < pkts.size(); i++) {
            EXPECT_EQ(pkts[i].dts, dts[i]) << i;
            EXPECT_EQ(pkts[i].duration, 10) << i;
            EXPECT_EQ(pkts[i].data, sample(value[i])) << i;
        }
        EXPECT_TRUE(pkts[0].flags & NX_PKT_FLAG_KEY);
        EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
        EXPECT_EQ(kr_sti(in.s->streams[0])->nb_index_entries, 4);
        EXPECT_EQ(in.track(0)->tts_count, 4u);
    }
}

TEST(MovFrag, FirstTimestampFromTfdtSidxOrTrackEnd)
{
    struct Case {
        const char *name;
        const char *use_tfdt;
        bool with_tfdt, with_sidx;
        int64_t dts;
        const char *message;
    } cases[] = {
        {"tfdt", "1", true, false, 500, "found tfdt time 500, using it for dts\n"},
        {"tfdt preferred", "1", true, true, 500, "found tfdt time 500, using it for dts\n"},
        {"only sidx", "1", false, true, 300, "use_tfdt set but no tfdt found, using sidx instead\n"},
        {"sidx preferred", "0", true, true, 300, "found sidx time 300, using it for dts\n"},
        {"only tfdt", "0", true, false, 500, "use_tfdt not set but no sidx found, using tfdt instead\n"},
        {"neither", "1", false, false, 0, "found track end time 0, using it for dts\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Bytes frag = fragment(1, k.with_tfdt ? 500 : -1, samples(2, 1));
        const Bytes index = k.with_sidx ? sidx(1, 1000, 300, 0, {{static_cast<uint32_t>(frag.size()), 20}})
                                        : Bytes{};
        LogCapture log;
        MovInput in(cat({head_with(), index, frag}), true, {{"use_tfdt", k.use_tfdt}});
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains(k.message));
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), 2u);
        EXPECT_EQ(pkts[0].dts, k.dts);
        EXPECT_EQ(pkts[1].dts, k.dts + 10);
    }
}

TEST(MovFrag, SidxVersionAndCompleteness)
{
    const Bytes frag = fragment(1, 0, samples(2, 1));
    const uint32_t size = static_cast<uint32_t>(frag.size());
    struct Case {
        const char *name;
        Bytes index;
        int has_sidx, complete;
    } cases[] = {
        {"covers the file from its end", sidx(1, 1000, 0, 0, {{size, 20}}), 1, 1},
        {"first offset not 0", cat({sidx(1, 1000, 0, 8, {{size - 8, 20}})}), 1, 0},
        {"version 2 is ignored", sidx(1, 1000, 0, 0, {{size, 20}}, 2), 0, 0},
        {"short of the end", sidx(1, 1000, 0, 0, {{size - 4, 20}}), 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes file = cat({head_with(), k.index, frag});
        MovInput in(file);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(in.track(0)->has_sidx, k.has_sidx);
        auto *mov = static_cast<KRMovContext *>(in.s->priv_data);
        EXPECT_EQ(mov->frag_index.complete, k.complete);
        EXPECT_EQ(read_packets(in.s).size(), 2u);
    }
}

TEST(MovFrag, SidxChainInAnyOrderIsIndexedInFileOrderAtACostPerReference)
{
    // 20 sidx boxes of 50 references of a byte each, over a free box: each
    // box lists one block of the references, the blocks listed from the
    // last, from the first or out of order. The index holds every
    // reference in file order at its time; listed from either end, a
    // reference costs no move of the index.
    constexpr uint32_t kBoxes = 20, kRefs = 50, kTotal = kBoxes * kRefs;
    const Bytes head = head_with();
    const size_t box_size = sidx(1, 1000, 0, 0, std::vector<std::pair<uint32_t, uint32_t>>(kRefs, {1, 1})).size();
    const size_t refs_at = head.size() + kBoxes * box_size + 8;
    const Bytes tail = box("free", Bytes(kTotal + 64, 0));
    auto chain = [&](const std::vector<uint32_t> &blocks) {
        Bytes out = head;
        for (uint32_t block : blocks) {
            const size_t end = out.size() + box_size;
            out = cat({out, sidx(1, 1000, block * kRefs, static_cast<uint32_t>(refs_at + block * kRefs - end),
                                 std::vector<std::pair<uint32_t, uint32_t>>(kRefs, {1, 1}))});
        }
        return cat({out, tail});
    };
    std::vector<uint32_t> forwards, backwards, shuffled;
    for (uint32_t i = 0; i < kBoxes; i++) {
        forwards.push_back(i);
        backwards.push_back(kBoxes - 1 - i);
        shuffled.push_back(i * 7 % kBoxes);
    }
    const struct {
        const char *name;
        Bytes file;
        bool from_an_end;
    } cases[] = {
        {"listed from the last", chain(backwards), true},
        {"listed from the first", chain(forwards), true},
        {"listed out of order", chain(shuffled), false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        MovInput in(k.file);
        ASSERT_EQ(in.ret, 0);
        const KRMovFragmentIndex &fi = static_cast<KRMovContext *>(in.s->priv_data)->frag_index;
        ASSERT_EQ(fi.nb_items, static_cast<int>(kTotal));
        for (uint32_t i = 0; i < kTotal; i++) {
            ASSERT_EQ(fi.item[i].moof_offset, static_cast<int64_t>(refs_at + i)) << i;
            const KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info(&fi, static_cast<int>(i), 1);
            ASSERT_NE(info, nullptr) << i;
            EXPECT_EQ(info->sidx_pts, i) << i;
        }
        if (k.from_an_end) {
            EXPECT_LE(fi.items_moved, 2u * kTotal);
        }
    }
}

TEST(MovFrag, TrunsBeforeTheFragmentsAChainListsLookAtNoneOfThem)
{
    // 30 fragments of one sample after a chain of 20 sidx boxes of 50
    // references each, listed from the last, to the bytes of a free box
    // after the fragments: each trun looked for the next fragment already
    // indexed among the 1,000 listed after its own. Beside it the same
    // fragments with no chain.
    constexpr uint32_t kBoxes = 20, kRefs = 50, kFragments = 30;
    const Bytes head = head_with();
    Bytes frags;
    for (uint32_t n = 0; n < kFragments; n++)
        frags = cat({frags, fragment(1, 10 * n, samples(1, static_cast<uint8_t>(n)))});
    const std::vector<std::pair<uint32_t, uint32_t>> refs(kRefs, {1, 1});
    const size_t box_size = sidx(1, 1000, 0, 0, refs).size();
    const size_t named_at = head.size() + kBoxes * box_size + frags.size() + 8;
    Bytes chain;
    for (uint32_t i = 0; i < kBoxes; i++) {
        const uint32_t block = kBoxes - 1 - i;
        const size_t end = head.size() + (i + 1) * box_size;
        chain = cat({chain, sidx(1, 1000, block * kRefs,
                                 static_cast<uint32_t>(named_at + block * kRefs - end), refs)});
    }
    const struct {
        const char *name;
        Bytes file;
        int items;
    } cases[] = {
        {"after the chain", cat({head, chain, frags, box("free", Bytes(kBoxes * kRefs, 0))}),
         static_cast<int>(kBoxes * kRefs + kFragments)},
        {"no chain", cat({head, frags}), static_cast<int>(kFragments)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        MovInput in(k.file);
        ASSERT_EQ(in.ret, 0);
        const std::vector<Packet> pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), kFragments);
        for (uint32_t n = 0; n < kFragments; n++) {
            EXPECT_EQ(pkts[n].data, sample(static_cast<uint8_t>(n))) << n;
            EXPECT_EQ(pkts[n].dts, 10 * n) << n;
        }
        const KRMovFragmentIndex &fi = static_cast<KRMovContext *>(in.s->priv_data)->frag_index;
        EXPECT_EQ(fi.nb_items, k.items);
        EXPECT_LE(fi.items_searched, kFragments);
    }
}

TEST(MovFrag, SidxRejectsBadTimescaleAndIndirectReferences)
{
    const Bytes frag = fragment(1, 0, samples(1, 1));
    {
        LogCapture log;
        MovInput in(cat({head_with(), sidx(1, 0, 0, 0, {{100, 20}}), frag}));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Invalid sidx timescale 1/0\n"));
    }
    {
        MovInput in(cat({head_with(), sidx(1, 1000, 0, 0, {{0x80000010u, 20}}), frag}));
        EXPECT_EQ(in.ret, NXERROR_PATCHWELCOME);
    }
    {
        MovInput in(cat({head_with(), sidx(1, 1000, 0, 0, {}), frag}));
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    }
}

// Three fragments of two samples at times 0, 20 and 40, with a segment
// index that covers the file, so the fragment index is complete at once.
Bytes indexed_movie(std::vector<size_t> *moof_offsets = nullptr)
{
    std::vector<Bytes> frags;
    for (int f = 0; f < 3; f++)
        frags.push_back(fragment(1, 20 * f, samples(2, static_cast<uint8_t>(10 * f))));
    const Bytes index = sidx(1, 1000, 0, 0, {{static_cast<uint32_t>(frags[0].size()), 20},
                                             {static_cast<uint32_t>(frags[1].size()), 20},
                                             {static_cast<uint32_t>(frags[2].size()), 20}});
    Bytes file = cat({head_with(), index});
    for (const Bytes &f : frags) {
        if (moof_offsets)
            moof_offsets->push_back(file.size());
        file = cat({file, f});
    }
    return file;
}

TEST(MovFrag, SeekReadsFragmentsOutOfOrderAndKeepsTheIndexInTimeOrder)
{
    std::vector<size_t> moofs;
    MovInput in(indexed_movie(&moofs));
    ASSERT_EQ(in.ret, 0);
    auto *mov = static_cast<KRMovContext *>(in.s->priv_data);
    ASSERT_EQ(mov->frag_index.nb_items, 3);
    EXPECT_EQ(mov->frag_index.complete, 1);
    const KRStreamInternal *sti = kr_sti(in.s->streams[0]);
    EXPECT_EQ(sti->nb_index_entries, 2) << "only the first fragment is read at open";

    // The last fragment first, then the middle one goes between.
    ASSERT_EQ(kr_mov_read_seek(in.s, 0, 45, NXSEEK_FLAG_BACKWARD), 0);
    EXPECT_EQ(sti->nb_index_entries, 4);
    auto pkts = read_packets(in.s, nullptr, 1);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].dts, 40);
    EXPECT_EQ(pkts[0].data, sample(20));

    ASSERT_EQ(kr_mov_read_seek(in.s, 0, 25, NXSEEK_FLAG_BACKWARD), 0);
    ASSERT_EQ(sti->nb_index_entries, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(sti->index_entries[i].timestamp, 10 * i) << i;
    EXPECT_EQ(kr_mov_frag_stream_info(&mov->frag_index, 1, 1)->index_entry, 2);
    EXPECT_EQ(kr_mov_frag_stream_info(&mov->frag_index, 2, 1)->index_entry, 4);
    pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(pkts[i].dts, 20 + 10 * i) << i;
    EXPECT_EQ(pkts[0].data, sample(10));
    EXPECT_EQ(pkts[3].data, sample(21));
    EXPECT_FALSE(pkts[0].flags & NX_PKT_FLAG_DISCARD);
}

TEST(MovFrag, MfraGivesFragmentTimesAndCompletesTheIndex)
{
    // The tfra times say where fragments start; with use_mfra_for=dts they
    // override tfdt.
    std::vector<Bytes> frags;
    Bytes file = head_with();
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    for (int f = 0; f < 2; f++) {
        entries.push_back({1000 + 100 * f, file.size()});
        file = cat({file, fragment(1, 20 * f, samples(2, 1))});
    }
    const Bytes with_mfra = cat({file, mfra(1, entries)});
    {
        LogCapture log;
        MovInput in(with_mfra, true, {{"use_mfra_for", "dts"}});
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains("stream has mfra\n"));
        EXPECT_TRUE(log.contains("found mfra time 1000, using it for dts\n"));
        EXPECT_EQ(static_cast<KRMovContext *>(in.s->priv_data)->frag_index.complete, 1);
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), 4u);
        EXPECT_EQ(pkts[0].dts, 1000);
        EXPECT_EQ(pkts[2].dts, 1100);
    }
    {
        // Without the option the mfra is not looked for.
        MovInput in(with_mfra);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(static_cast<KRMovContext *>(in.s->priv_data)->frag_index.complete, 0);
        EXPECT_EQ(read_packets(in.s)[2].dts, 20);
    }
}

// An mfra whose tfra promises three entries while the file ends inside the
// second, whose time field ends with the mfra's size as the file's last
// four bytes.
Bytes cut_mfra(uint64_t moof_offset)
{
    Bytes p = vflags(1, 0);
    put32(p, 1);
    put32(p, 0);
    put32(p, 3);
    put64(p, 0);
    put64(p, moof_offset);
    p.insert(p.end(), {1, 1, 1});
    const uint32_t n = static_cast<uint32_t>(8 + 8 + p.size() + 8);
    Bytes out;
    put32(out, n);
    put_tag(out, "mfra");
    put32(out, n - 8);
    put_tag(out, "tfra");
    out = cat({out, p, Bytes(4, 0)});
    put32(out, n);
    return out;
}

TEST(MovFrag, FragmentsTheIndexListsFindTheirStreamWithoutASearchOfAllTracks)
{
    // 200 tracks, four fragments of the last one, and an index that lists
    // them 5,000 times each: the stream of every listed fragment read is
    // found in a list sorted once, not among all the tracks.
    constexpr uint32_t kTracks = 200, kFragments = 4, kListed = 20000;
    Bytes traks;
    for (uint32_t id = 1; id <= kTracks; id++)
        traks = cat({traks, frag_trak(id, "vide", 1000)});
    Bytes file = cat({ftyp("iso6"), box("moov", cat({mvhd(1000, 0), traks, mvex({{kTracks, 10, 4, kNonKey}})}))});
    std::vector<uint64_t> moofs;
    for (uint32_t n = 0; n < kFragments; n++) {
        moofs.push_back(file.size());
        file = cat({file, fragment(kTracks, 10 * n, samples(1, static_cast<uint8_t>(n)))});
    }
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    for (uint32_t i = 0; i < kListed; i++)
        entries.push_back({10 * (i % kFragments), moofs[i % kFragments]});
    file = cat({file, mfra(kTracks, entries)});
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        LogCapture log;
        MovInput in(file, seekable);
        ASSERT_EQ(in.ret, 0);
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), kFragments);
        for (uint32_t n = 0; n < kFragments; n++)
            EXPECT_EQ(pkts[n].dts, 10 * n);
        EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr) << log.text();
        EXPECT_LE(static_cast<KRMovContext *>(in.s->priv_data)->streams_looked_at, 16u * kListed);
    }
}

TEST(MovFrag, DamagedMfraIsIgnored)
{
    const Bytes file = cat({head_with(), fragment(1, 0, samples(2, 1))});
    const size_t moof = head_with().size();
    Bytes tag_mismatch{0, 0, 0, 20, 'f', 'r', 'e', 'e'};
    tag_mismatch = cat({tag_mismatch, Bytes(8, 0), Bytes{0, 0, 0, 20}});
    struct Case {
        const char *name;
        Bytes tail;
        const char *message;
    } cases[] = {
        {"size beyond the file", cat({Bytes(8, 0), Bytes{0x7F, 0xFF, 0xFF, 0xFF}}),
         "doesn't look like mfra (unreasonable size)\n"},
        {"size mismatch", cat({box("free", Bytes(8, 0)), Bytes{0, 0, 0, 12}}),
         "doesn't look like mfra (size mismatch)\n"},
        {"tag mismatch", tag_mismatch, "doesn't look like mfra (tag mismatch)\n"},
        {"tfra cut short", cut_mfra(moof),
         "found a moof box but failed to read the mfra (may be a live ismv)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        MovInput in(cat({file, k.tail}), true, {{"use_mfra_for", "dts"}});
        ASSERT_EQ(in.ret, 0);
        EXPECT_TRUE(log.contains(k.message));
        EXPECT_EQ(static_cast<KRMovContext *>(in.s->priv_data)->frag_index.complete, 0);
        EXPECT_EQ(read_packets(in.s).size(), 2u);
    }
}

TEST(MovFrag, DecodeTimeGapAcrossTheWholeRangeIsTakenWhole)
{
    // The first fragment starts at the lowest time, the second at the
    // highest its samples can end at: the jump between them spans nearly
    // 2^64 ticks, from disk and through a pipe.
    const uint64_t lowest = 1ull << 63, highest = (1ull << 63) - 21;
    const Bytes file = cat({head_with(), fragment(1, -1, samples(2, 1), tfdt(lowest)),
                            fragment(1, -1, samples(2, 5), tfdt(highest))});
    // 2^64 - 41 ticks of 1 ms: the first fragment's two samples end 20
    // ticks past its start.
    const char *jump = "track 1: the fragment at 0x29f starts 18446744073709552.000 s "
                       "(18446744073709551575 ticks) after its previous one ended";
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "pipe");
        LogCapture log;
        MovInput in(file, seekable);
        ASSERT_EQ(in.ret, 0) << log.text();
        EXPECT_EQ(read_packets(in.s).size(), 4u);
        EXPECT_TRUE(log.contains(jump)) << log.text();
    }
}

TEST(MovFrag, BoxesOfNoMeaningInAMoofAreNotedAtACostPerBoxThroughAPipe)
{
    // Through a pipe, the middle fragment's traf of track 1 is typed
    // 'trAf', after many boxes of no known type that each start with the
    // tfhd of another track id (a few of them twice, not in a row): the
    // next fragment's decode time names the traf, and no box costs a
    // search of the notes already made in its moof.
    constexpr uint32_t kBoxes = 4000;
    Bytes junk;
    for (uint32_t i = 0; i < kBoxes; i++) {
        Bytes tfhd_p = vflags(0, 0);
        put32(tfhd_p, 2 + (i % 1000 == 999 ? 0 : i));
        junk = cat({junk, box("zzzz", box("tfhd", tfhd_p))});
    }
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    const std::vector<FragSample> lost = samples(2, 3);
    auto moof = [&](int32_t data_offset) {
        return box("moof", cat({box("mfhd", full(0, {2})), junk,
                                box("trAf", cat({box("tfhd", tfhd_p), tfdt(20), trun_all(lost, data_offset)}))}));
    };
    const Bytes first = cat({head_with(), fragment(1, 0, samples(2, 1))});
    const size_t traf_at = first.size() + 8 + 16 + junk.size();
    const Bytes middle = cat({moof(static_cast<int32_t>(moof(0).size() + 8)), box("mdat", cat({sample(3), sample(4)}))});
    LogCapture log;
    MovInput in(cat({first, middle, fragment(1, 40, samples(2, 5))}), false);
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 4u);
    EXPECT_EQ(pkts[2].dts, 40);
    char named[160];
    snprintf(named, sizeof(named),
             "track 1: the fragment at 0x%zx starts 0.020 s after its previous one ended: the samples "
             "between were held by a damaged 'traf' box at 0x%zx (typed 'trAf')",
             first.size() + middle.size(), traf_at);
    EXPECT_TRUE(log.contains(named)) << named << "\n" << log.text();
    const auto *mov = static_cast<const KRMovContext *>(in.s->priv_data);
    EXPECT_LE(mov->notes_compared, kBoxes + 1);
}

TEST(MovFrag, TruncatedTrunKeepsTheSamplesRead)
{
    // A pipe: the second fragment is read after the first one's packets,
    // and the input ends inside its trun, after two of four samples.
    const Bytes first = cat({head_with(), fragment(1, 0, samples(2, 1))});
    const Bytes second = fragment(1, 20, samples(4, 5));
    // moof, mfhd, traf, tfhd, tfdt of version 1 and the trun's fixed fields.
    const size_t table = 8 + 16 + 8 + 16 + 20 + 8 + 12;
    const Bytes cut(second.begin(), second.begin() + table + 2 * 16 + 6);
    LogCapture log;
    MovInput in(cat({first, cut}), false);
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const auto pkts = read_packets(in.s, &end);
    EXPECT_EQ(pkts.size(), 2u);
    EXPECT_EQ(end, NXERROR_EOF);
    EXPECT_TRUE(log.contains("reached eof, corrupted TRUN atom\n"));
    const KRStreamInternal *sti = kr_sti(in.s->streams[0]);
    ASSERT_EQ(sti->nb_index_entries, 4);
    EXPECT_EQ(in.track(0)->tts_count, 4u);
    EXPECT_EQ(sti->index_entries[3].timestamp, 30);
}

TEST(MovFrag, TrunCountWithoutSampleFieldsIsHeldToTheFileData)
{
    // A trun of 2^28 samples with no per-sample fields, the sizes from trex:
    // only the samples whose bytes the file holds are indexed, and the
    // index is never allocated for the announced count.
    for (const uint32_t size : {4u, 1u}) {
        Bytes tfhd_p = vflags(0, 0);
        put32(tfhd_p, 1);
        auto build = [&](int32_t off) {
            Bytes t = vflags(0, 0x001);
            put32(t, 0x10000000u);
            put32(t, static_cast<uint32_t>(off));
            return box("moof", box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})));
        };
        const Bytes head = head_with({}, {1, 10, size, kKey});
        const int32_t off = static_cast<int32_t>(build(0).size() + 8);
        const Bytes file = cat({head, build(off), box("mdat", Bytes(12, 7))});
        nx_max_alloc(1 << 20);
        LogCapture log;
        MovInput in(file);
        nx_max_alloc(INT_MAX);
        ASSERT_EQ(in.ret, 0) << size;
        EXPECT_TRUE(log.contains("only " + std::to_string(12 / size) + " fit in its media data")) << size;
        const auto pkts = read_packets(in.s);
        EXPECT_EQ(pkts.size(), 12u / size) << size;
        // The samples the file cannot hold are named as lost.
        const char *damage = nx_format_damage(in.s, nullptr);
        ASSERT_TRUE(damage) << size;
        EXPECT_NE(std::string(damage).find("stream 0: a trun places " +
                                           std::to_string(0x10000000u - 12 / size) + " samples"),
                  std::string::npos)
            << damage;
    }
}

TEST(MovFrag, TrunsWithoutSampleFieldsCannotClaimTheSameBytesTwice)
{
    // 200 truns of one traf, each announcing 2^28 one-byte samples at the
    // same data offset: together they index the data once and, over the
    // bytes claimed again, no more samples than the file has bytes, instead
    // of 200 times the data.
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    auto build = [&](int32_t off) {
        Bytes traf = box("tfhd", tfhd_p);
        for (int i = 0; i < 200; i++) {
            Bytes t = vflags(0, 0x001);
            put32(t, 0x10000000u);
            put32(t, static_cast<uint32_t>(off));
            const Bytes trun = box("trun", t);
            traf.insert(traf.end(), trun.begin(), trun.end());
        }
        return box("moof", box("traf", traf));
    };
    const Bytes head = head_with({}, {1, 10, 1, kKey});
    const int32_t off = static_cast<int32_t>(build(0).size() + 8);
    const Bytes file = cat({head, build(off), box("mdat", Bytes(1000, 7))});
    LogCapture log;
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    EXPECT_LE(pkts.size(), 1000 + file.size());
    EXPECT_GE(pkts.size(), 1000u) << "the first trun's samples are all there";
}

TEST(MovFrag, TrunCountThroughAPipeIsInvalidDataNamingTheBox)
{
    // Through a pipe no file size bounds a trun without per-sample fields:
    // its count may take what the bytes read so far back plus a budget,
    // and 2^28 samples make the input invalid instead of an index of
    // gigabytes (or an out-of-memory error).
    for (const uint32_t count : {0x10000000u, 0x04000000u}) {
        Bytes tfhd_p = vflags(0, 0);
        put32(tfhd_p, 1);
        auto build = [&](int32_t off) {
            Bytes t = vflags(0, 0x001);
            put32(t, count);
            put32(t, static_cast<uint32_t>(off));
            return box("moof", box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})));
        };
        const int32_t off = static_cast<int32_t>(build(0).size() + 8);
        const Bytes file = cat({head_with({}, {1, 10, 1, kKey}), build(off), box("mdat", Bytes(12, 7))});
        nx_max_alloc(1 << 20);
        LogCapture log;
        MovInput in(file, false);
        nx_max_alloc(INT_MAX);
        EXPECT_EQ(in.ret, NXERROR_INVALIDDATA) << count;
        EXPECT_TRUE(log.contains("trun of " + std::to_string(count) + " samples but only ")) << count;
    }
}

TEST(MovFrag, ConstantSizeFragmentsThroughAPipeAreAllIndexed)
{
    // Three fragments of 100000 one-byte samples without per-sample fields,
    // more than the fixed budget together: each fragment's data read before
    // the next backs it, so a real stream of this kind plays through a pipe.
    constexpr uint32_t kCount = 100000;
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    auto build = [&](int32_t off) {
        Bytes t = vflags(0, 0x001);
        put32(t, kCount);
        put32(t, static_cast<uint32_t>(off));
        return box("moof", box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})));
    };
    const int32_t off = static_cast<int32_t>(build(0).size() + 8);
    const Bytes frag = cat({build(off), box("mdat", Bytes(kCount, 7))});
    MovInput in(cat({head_with({}, {1, 10, 1, kKey}), frag, frag, frag}), false);
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    EXPECT_EQ(read_packets(in.s, &end, 4 * kCount).size(), 3 * kCount);
    EXPECT_EQ(end, NXERROR_EOF);
}

TEST(MovFrag, TrunCountWithSampleFieldsIsHeldToTheBox)
{
    // 2^28 samples announced, the fields of two in the box.
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    auto build = [&](int32_t off) {
        Bytes t = vflags(0, 0x201);
        put32(t, 0x10000000u);
        put32(t, static_cast<uint32_t>(off));
        put32(t, 4);
        put32(t, 4);
        return box("moof", box("traf", cat({box("tfhd", tfhd_p), box("trun", t)})));
    };
    const int32_t off = static_cast<int32_t>(build(0).size() + 8);
    nx_max_alloc(1 << 20);
    MovInput in(cat({head_with(), build(off), box("mdat", cat({sample(1), sample(2)}))}));
    nx_max_alloc(INT_MAX);
    ASSERT_EQ(in.ret, 0);
    const auto pkts = read_packets(in.s);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[1].data, sample(2));
}

// A moof whose one trun has no per-sample fields and claims 2^22 samples
// of the trex's size, its data at `data_offset` from the moof (none: the
// moof's own start).
Bytes moof_claiming(int32_t data_offset, bool with_offset = true)
{
    Bytes tfhd_p = vflags(0, 0);
    put32(tfhd_p, 1);
    Bytes t = vflags(0, with_offset ? 0x001 : 0);
    put32(t, 1u << 22);
    if (with_offset)
        put32(t, static_cast<uint32_t>(data_offset));
    return box("moof", cat({box("mfhd", full(0, {1})), box("traf", cat({box("tfhd", tfhd_p), box("trun", t)}))}));
}

TEST(MovFrag, TrunWithoutSampleFieldsIsHeldToItsFragmentsMediaData)
{
    // The trun's 2^22 samples of 4 bytes start in an mdat of three; the
    // bytes after it (the next fragment, whole) hold none of them.
    const int32_t off = static_cast<int32_t>(moof_claiming(0).size() + 8);
    const Bytes claiming = cat({moof_claiming(off), box("mdat", cat({sample(1), sample(2), sample(3)}))});
    const Bytes file = cat({head_with({}, {1, 10, 4, kKey}), claiming, fragment(1, 30, samples(2, 9))});
    LogCapture log;
    MovInput in(file);
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const auto pkts = read_packets(in.s, &end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(pkts.size(), 5u);
    const uint8_t value[] = {1, 2, 3, 9, 10};
    for (size_t i = 0; i < pkts.size(); i++) {
        EXPECT_EQ(pkts[i].dts, static_cast<int64_t>(10 * i)) << i;
        EXPECT_EQ(pkts[i].data, sample(value[i])) << i;
    }
    EXPECT_TRUE(log.contains("only 3 fit in its media data")) << log.text();
    const char *damage = nx_format_damage(in.s, nullptr);
    ASSERT_TRUE(damage);
    EXPECT_NE(std::string(damage).find("stream 0: a trun places " + std::to_string((1 << 22) - 3) +
                                       " samples of 4 bytes where its fragment's media data"),
              std::string::npos)
        << damage;
}

TEST(MovFrag, TrunsWithoutSampleFieldsOrMediaDataIndexNothing)
{
    // 200 fragments after the file's one mdat, each trun claiming 2^22
    // one-byte samples: at its moof (no data offset), in the next moof, or
    // in a free box. None of these holds media data: nothing is indexed,
    // whatever the file's size, and the loss is named.
    for (int where = 0; where < 3; where++) {
        SCOPED_TRACE(where);
        const Bytes one = moof_claiming(0);
        const int32_t size = static_cast<int32_t>(one.size());
        Bytes file = cat({head_with({}, {1, 10, 1, kKey}), box("mdat", Bytes(4096, 7))});
        for (int i = 0; i < 200; i++) {
            file = cat({file, where == 0 ? moof_claiming(0, false) : moof_claiming(size + 8)});
            if (where == 2)
                file = cat({file, box("free", Bytes(64, 7))});
        }
        MovInput in(file);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(kr_sti(in.s->streams[0])->nb_index_entries, 0);
        EXPECT_EQ(read_packets(in.s).size(), 0u);
        const char *damage = nx_format_damage(in.s, nullptr);
        ASSERT_TRUE(damage);
        EXPECT_NE(std::string(damage).find("stream 0: a trun places 4194304 samples"), std::string::npos)
            << damage;
    }
}

TEST(MovFrag, FragmentsReadAgainClaimNoMoreBytes)
{
    // Two tracks over the same 4000 bytes, most of the file: the shared
    // pool (the file's bytes) holds the second track's claim once. Read
    // again after a rewind, each trun is granted what it was, and both
    // tracks stay whole.
    constexpr uint32_t kBytes = 4000;
    auto trafs = [&](int32_t data_at) {
        return cat({traf_from_moof(1, trun_plain(kBytes / 2, true, data_at)),
                    traf_from_moof(2, trun_plain(kBytes / 2, true, data_at))});
    };
    MovInput in(cat({pcm_movie(2, 2), moof_then_mdat(trafs, Bytes(kBytes, 7))}));
    ASSERT_EQ(in.ret, 0);
    for (int pass = 0; pass < 3; pass++) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(nxio_seek(in.s->pb, 0, SEEK_SET), 0);
        size_t bytes[2] = {};
        for (const Packet &p : read_packets(in.s))
            bytes[p.stream] += p.data.size();
        EXPECT_EQ(bytes[0], kBytes);
        EXPECT_EQ(bytes[1], kBytes);
        EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
    }
}

TEST(MovFrag, TrunsOfOneMoofFindTheirMediaDataAmongTheBoxesAfterIt)
{
    // 14 free boxes lie between the moof and the mdat. Of three truns of
    // one traf, without per-sample fields, two place a sample in a free
    // box (no media data: lost) and one two samples in the mdat, in either
    // order: the boxes walked for one trun answer the next.
    Bytes between;
    for (int i = 0; i < 14; i++)
        between = cat({between, box("free", Bytes(8, 7))});
    for (const bool mdat_first : {false, true}) {
        SCOPED_TRACE(mdat_first);
        auto trafs = [&](int32_t data_at) {
            // Free box k's payload.
            auto in_free = [&](int k) {
                return data_at - static_cast<int32_t>(between.size()) + 16 * k;
            };
            const Bytes in_mdat = trun_plain(2, true, data_at);
            const Bytes truns[] = {trun_plain(1, true, in_free(3)), trun_plain(1, true, in_free(5))};
            return traf_from_moof(1, mdat_first ? cat({in_mdat, truns[0], truns[1]})
                                                : cat({truns[0], in_mdat, truns[1]}));
        };
        MovInput in(cat({head_with({}, {1, 10, 4, kKey}),
                         moof_then_mdat(trafs, cat({sample(1), sample(2)}), between)}));
        ASSERT_EQ(in.ret, 0);
        const auto pkts = read_packets(in.s);
        ASSERT_EQ(pkts.size(), 2u);
        EXPECT_EQ(pkts[0].data, sample(1));
        EXPECT_EQ(pkts[1].data, sample(2));
        const char *damage = nx_format_damage(in.s, nullptr);
        ASSERT_TRUE(damage);
        EXPECT_NE(std::string(damage).find("stream 0: a trun places 1 samples of 4 bytes where its "
                                           "fragment's media data"),
                  std::string::npos)
            << damage;
    }
}

} // namespace
