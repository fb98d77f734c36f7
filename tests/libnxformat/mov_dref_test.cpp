// Data references: reading alias records, the rules for opening the file
// an alias names, and tracks whose samples lie in a sibling file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxformat/mov.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/box_builder.h"
#include "tests/libnxformat/mov_fixture.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The type is written masked to 16 bits. In these tests record 0 gives the reference's directory,
// record 2 its full path, and another type, such as 7, is passed over.
struct AliasRecord {
    int type;
    std::string data;
};

// An "alis" entry: volume and file name, the two level counts, then the
// records (each padded to an even length) and the end record.
BoxBytes alias_entry(const std::string &volume, const std::string &filename, int nlvl_from,
                     int nlvl_to, const std::vector<AliasRecord> &records)
{
    // Each name has a length byte and then a fixed field, 27 bytes for the volume and 63 for the
    // file name. "Macintosh HD" is 12 bytes, so 15 zeros follow it. A longer name than its field
    // must not be passed: the subtraction is unsigned and would wrap to a huge count.
    BoxBytes p;
    p.u32(0).zeros(10).u8(static_cast<unsigned>(volume.size())).str(volume).zeros(27 - volume.size());
    p.zeros(12).u8(static_cast<unsigned>(filename.size())).str(filename).zeros(63 - filename.size());
    p.zeros(16).u16(static_cast<unsigned>(nlvl_from)).u16(static_cast<unsigned>(nlvl_to)).zeros(16);
    for (const AliasRecord &r : records) {
        // The length field holds the unpadded size: "Mov:ies" is written as 7, followed by 7 bytes
        // and one zero that the length does not count.
        p.u16(static_cast<unsigned>(r.type) & 0xFFFF).u16(static_cast<unsigned>(r.data.size())).str(r.data);
        if (r.data.size() & 1)
            p.u8(0);
    }
    p.u16(0xFFFF).u16(0);
    return box("alis", p);
}

// The count is passed apart from the entries so that a test can declare a number that the box does
// not hold.
BoxBytes dref_payload(uint32_t count, const std::vector<BoxBytes> &entries)
{
    BoxBytes p;
    p.u32(0).u32(count);
    for (const BoxBytes &e : entries)
        p.append(e);
    return p;
}

// Read back, this alias has the path "/Movies/clip.mov": the volume name is dropped and the colons
// become slashes. The two level counts then decide how that path is resolved.
BoxBytes clip_alias(int nlvl_from, int nlvl_to)
{
    return alias_entry("Macintosh HD", "clip.mov", nlvl_from, nlvl_to,
                       {{0, "Movies"}, {2, "Macintosh HD:Movies:clip.mov"}});
}

// A scratch folder with files, removed at the end.
struct TempDir {
    std::string path;
    // Paths in the order they were created, a folder before what lies in it. Anything a test
    // creates here by other means must be added too, or the folders holding it cannot be removed.
    std::vector<std::string> made;
    TempDir()
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/korvid_dref_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // Going backwards removes data/clip.mov before data, since a folder can be removed only
        // once it is empty.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            remove(it->c_str());
        rmdir(path.c_str());
    }
    std::string dir(const std::string &name)
    {
        const std::string p = path + "/" + name;
        mkdir(p.c_str(), 0700);
        made.push_back(p);
        return p;
    }
    std::string file(const std::string &name, const Bytes &data)
    {
        const std::string p = path + "/" + name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a test can open it by the returned path.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                  static_cast<std::streamsize>(data.size()));
        made.push_back(p);
        return p;
    }
};

// Opens ref from src; the first byte of the opened file, or -1 when the
// reference was refused.
int open_first_byte(MovFixture &m, const char *src, const KRMovDref &ref)
{
    // The source's name is passed separately from the reference because relative references are
    // resolved against it. On success the opened context is left in the stream's io field, and it
    // is closed here after one byte is read.
    if (kr_mov_open_dref(&m.c, m.sc, src, &ref) < 0)
        return -1;
    EXPECT_EQ(m.sc->io_shared, 0);
    const int b = nxio_r8(m.sc->io);
    kr_format_io_close(m.fc, &m.sc->io);
    return b;
}

// The path is borrowed, not copied: the caller's string must outlive the reference, and the path
// must not be freed through it. The other fields stay zero.
KRMovDref make_ref(const char *path, int nlvl_from, int nlvl_to)
{
    KRMovDref ref{};
    ref.path = const_cast<char *>(path);
    ref.nlvl_from = static_cast<int16_t>(nlvl_from);
    ref.nlvl_to = static_cast<int16_t>(nlvl_to);
    return ref;
}

} // namespace

// ------------------------------------------------------------ dref box

TEST(MovDref, AliasGivesVolumeNameLevelsPathAndDirectory)
{
    MovFixture m;
    // The first two records have odd lengths, so the path is found only if their padding is
    // stepped over as well. The colon inside the folder name turns into a slash in the directory.
    ASSERT_EQ(m.run(kr_mov_read_dref, "dref",
                    dref_payload(1, {alias_entry("Macintosh HD", "clip.mov", 2, 3,
                                                 {{0, "Mov:ies"},
                                                  {7, "skipped"},
                                                  {2, "Macintosh HD:Movies:clip.mov"}})})),
              0);
    ASSERT_EQ(m.sc->drefs_count, 1u);
    KRMovDref &ref = m.sc->drefs[0];
    EXPECT_EQ(ref.type, kr_mov_tag("alis"));
    EXPECT_STREQ(ref.volume, "Macintosh HD");
    EXPECT_STREQ(ref.filename, "clip.mov");
    EXPECT_EQ(ref.nlvl_from, 2);
    EXPECT_EQ(ref.nlvl_to, 3);
    EXPECT_STREQ(ref.path, "/Movies/clip.mov");
    EXPECT_STREQ(ref.dir, "Mov/ies");
    nx_freep(&ref.path);
    nx_freep(&ref.dir);
    nx_freep(&m.sc->drefs);
}

TEST(MovDref, OtherEntryTypesAreDroppedAndTheirSlotReused)
{
    MovFixture m;
    BoxBytes url;
    url.u32(1);
    // The alias is second in the box but ends up in slot 0, because the entry before it is
    // dropped. The count stays at the declared 2, which leaves slot 1 zeroed.
    ASSERT_EQ(m.run(kr_mov_read_dref, "dref", dref_payload(2, {box("url ", url), clip_alias(1, 1)})), 0);
    ASSERT_EQ(m.sc->drefs_count, 2u);
    EXPECT_EQ(m.sc->drefs[0].type, kr_mov_tag("alis"));
    EXPECT_STREQ(m.sc->drefs[0].path, "/Movies/clip.mov");
    EXPECT_EQ(m.sc->drefs[1].type, 0u);
    EXPECT_EQ(m.sc->drefs[1].path, nullptr);
    nx_freep(&m.sc->drefs[0].path);
    nx_freep(&m.sc->drefs[0].dir);
    nx_freep(&m.sc->drefs);
}

TEST(MovDref, EntryCountsMustFitTheBox)
{
    // The box holds a single 12-byte entry, so a count of 3 cannot fit. After a refusal the array
    // must be null, which leaves the test nothing to free.
    for (uint32_t count : {0u, 35791394u, 3u}) {
        SCOPED_TRACE(count);
        MovFixture m;
        BoxBytes url;
        url.u32(1);
        EXPECT_EQ(m.run(kr_mov_read_dref, "dref", dref_payload(count, {box("url ", url)})),
                  NXERROR_INVALIDDATA);
        EXPECT_EQ(m.sc->drefs, nullptr);
    }
}

TEST(MovDref, TruncatedAliasEndsWithAnError)
{
    MovFixture m;
    BoxBytes alias = clip_alias(1, 1);
    // The cut takes the 4-byte end record and the last 16 of the path record's 28 bytes, leaving
    // "Macintosh HD". The alias box's own size field still claims the full length.
    alias.b.resize(alias.size() - 20);
    EXPECT_LT(m.run(kr_mov_read_dref, "dref", dref_payload(1, {alias})), 0);
    // How many entries were kept before the error is not checked, so the cleanup goes by the count
    // the reader left.
    for (unsigned i = 0; i < m.sc->drefs_count; i++) {
        nx_freep(&m.sc->drefs[i].path);
        nx_freep(&m.sc->drefs[i].dir);
    }
    nx_freep(&m.sc->drefs);
}

// ------------------------------------------------------------ opening

TEST(MovDref, RelativeReferencesOpenOnlyWithinTheMoviesOrigin)
{
    TempDir tmp;
    tmp.dir("data");
    tmp.dir("Movies");
    // Both files have the same name, and their one byte tells which folder a reference led to.
    tmp.file("data/clip.mov", {'A'});
    tmp.file("Movies/clip.mov", {'B'});
    tmp.dir("data/folder.mov");
    ASSERT_EQ(mkfifo((tmp.path + "/data/fifo.mov").c_str(), 0600), 0);
    // The FIFO was not made through TempDir, so it is listed by hand for removal.
    tmp.made.push_back(tmp.path + "/data/fifo.mov");
    // No film.mov is created: just the name is needed, as the starting point for relative
    // references.
    const std::string src = tmp.path + "/data/film.mov";

    struct Case {
        const char *what;
        std::string src;
        const char *path;
        int from, to;
        int absolute; // use_absolute_path
        int byte;
    };
    // The second count says how many trailing components of the path are kept, the first less one
    // how many folders to go up. "One level up" (2, 2) gives data/../Movies/clip.mov, hence 'B'.
    // "Dots allowed" (1, 3) keeps ../data/clip.mov, which leads back to 'A'. The FIFO and folder
    // rows set the option, so a lack of permission is not what refuses them.
    const Case cases[] = {
        {"sibling", src, "/Movies/clip.mov", 1, 1, 0, 'A'},
        {"one level up", src, "/Movies/clip.mov", 2, 2, 0, 'B'},
        {"up without a source", "", "/Movies/clip.mov", 2, 2, 0, -1},
        {"too few components", src, "clip.mov", 2, 3, 0, -1},
        {"dots in the last component", src, "/Movies/..clip.mov", 1, 1, 0, -1},
        {"dots allowed on request", src, "/Movies/../data/clip.mov", 1, 3, 1, 'A'},
        {"a FIFO", src, "/x/fifo.mov", 1, 1, 1, -1},
        {"a directory", src, "/x/folder.mov", 1, 1, 1, -1},
        {"missing file", src, "/x/none.mov", 1, 1, 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        MovFixture m;
        m.c.use_absolute_path = k.absolute;
        EXPECT_EQ(open_first_byte(m, k.src.c_str(), make_ref(k.path, k.from, k.to)), k.byte);
    }
}

TEST(MovDref, AbsoluteReferencesNeedTheOption)
{
    TempDir tmp;
    const std::string target = tmp.file("abs.mov", {'Z'});
    // A first count of 0 or -1 gives no relative starting point, so the path is taken whole, as an
    // absolute one.
    for (int from_to : {0, -1}) {
        MovFixture m;
        const KRMovDref ref = make_ref(target.c_str(), from_to, 1);
        LogCapture log;
        EXPECT_EQ(open_first_byte(m, "/elsewhere/film.mov", ref), -1);
        EXPECT_TRUE(log.contains("Absolute path " + target +
                                 " not tried for security reasons, set demuxer option "
                                 "use_absolute_path to allow absolute paths\n"));
        m.c.use_absolute_path = 1;
        // Cleared so that the next check sees the second attempt's messages alone.
        log.clear();
        EXPECT_EQ(open_first_byte(m, "/elsewhere/film.mov", ref), 'Z');
        EXPECT_TRUE(log.contains(
            "Using absolute path on user request, this is a possible security issue\n"));
    }
}

TEST(MovDref, SourceWithAProtocolButNoSlashHasAnotherOrigin)
{
    MovFixture m;
    LogCapture log;
    // No such files exist, so -1 alone could also mean a missing file. The log text shows that the
    // origin was the reason.
    EXPECT_EQ(open_first_byte(m, "file:film.mov", make_ref("/Movies/clip.mov", 2, 2)), -1);
    EXPECT_TRUE(log.contains("Reference with mismatching origin, /Movies/clip.mov not tried for "
                             "security reasons, set demuxer option use_absolute_path to allow "
                             "it anyway\n"));
}

// ------------------------------------------------------------ whole files

namespace {

// A movie whose one video track keeps two 4-byte samples at offset 0 of
// the file its alias names.
Bytes external_movie(const BoxBytes &alias)
{
    using namespace movbuild;
    // One chunk at offset 0 with two samples: bytes 0 to 3 and 4 to 7 of the sibling file.
    Table t;
    t.stts = {{2, 1}};
    t.stsc = {{1, 2, 1}};
    t.sizes = {4, 4};
    t.chunks = {0};
    const Bytes tables = stbl(t);
    // The table builder returns a complete box. Its 8-byte header is cut off so that the sample
    // description can go in front of the tables inside a new box.
    const Bytes inner(tables.begin() + 8, tables.end());
    const Bytes entry = visual_entry("avc1", 16, 16);
    const Bytes stbl_box = box("stbl", cat({stsd({entry}), inner}));
    const Bytes dref = box("dref", dref_payload(1, {alias}).b);
    const Bytes minf = box("minf", cat({box("dinf", dref), stbl_box}));
    const Bytes trak = box("trak", cat({tkhd(1, 16, 16),
                                        box("mdia", cat({mdhd(1, 2), hdlr("vide"), minf}))}));
    // There is no mdat, as the samples lie outside this file.
    return cat({ftyp("isom"), box("moov", cat({mvhd(1, 2), trak}))});
}

struct OpenedFile {
    NXFormatContext *s = nullptr;
    int ret;
    OpenedFile(const std::string &url, std::map<std::string, std::string> options)
    {
        NXDictionary *opts = nullptr;
        for (auto &[k, v] : options)
            nx_dict_set(&opts, k.c_str(), v.c_str(), 0);
        // Opening takes the dictionary by address and may change it, so whatever is left in it is
        // freed afterwards.
        ret = nx_format_open_input(&s, url.c_str(), &kr_mov_demuxer, &opts);
        nx_dict_free(&opts);
    }
    ~OpenedFile() { nx_format_close_input(&s); }
    std::vector<Bytes> packets()
    {
        std::vector<Bytes> out;
        NXPacket *pkt = nx_packet_create();
        // The limit of 10 ends the loop if the reader never reports an end; the movie here has two
        // samples.
        while (kr_mov_read_packet(s, pkt) >= 0 && out.size() < 10) {
            // The bytes are copied out because the packet is cleared and reused for the next read.
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        return out;
    }
};

} // namespace

TEST(MovDref, SiblingTrackIsReadOnlyWithEnableDrefs)
{
    TempDir tmp;
    tmp.dir("data");
    tmp.file("data/clip.mov", {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string movie = tmp.file("data/film.mov", external_movie(clip_alias(1, 1)));

    {
        LogCapture log;
        OpenedFile f(movie, {});
        // Opening succeeds even though the external track is skipped; the track just yields no
        // packets.
        ASSERT_EQ(f.ret, 0);
        EXPECT_TRUE(log.contains("Skipped opening external track: stream 0, alias: "
                                 "path='/Movies/clip.mov', dir='Movies', filename='clip.mov', "
                                 "volume='Macintosh HD', nlvl_from=1, nlvl_to=1.Set enable_drefs "
                                 "to allow this.\n"))
            << log.text();
        EXPECT_TRUE(f.packets().empty());
    }
    OpenedFile f(movie, {{"enable_drefs", "1"}});
    ASSERT_EQ(f.ret, 0);
    EXPECT_EQ(f.packets(), (std::vector<Bytes>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
}

TEST(MovDref, RefusedReferenceLeavesTheTrackWithoutPackets)
{
    TempDir tmp;
    tmp.dir("data");
    // A first count of 0 makes the alias absolute. With enable_drefs set but not
    // use_absolute_path, it is refused, and the movie must still open.
    const std::string movie = tmp.file("data/film.mov", external_movie(clip_alias(0, 1)));
    LogCapture log;
    OpenedFile f(movie, {{"enable_drefs", "1"}});
    ASSERT_EQ(f.ret, 0);
    EXPECT_TRUE(log.contains("Absolute path /Movies/clip.mov not tried for security reasons"));
    EXPECT_TRUE(log.contains("stream 0, error opening alias: path='/Movies/clip.mov', "
                             "dir='Movies', filename='clip.mov', volume='Macintosh HD', "
                             "nlvl_from=0, nlvl_to=1\n"));
    EXPECT_TRUE(f.packets().empty());
}
