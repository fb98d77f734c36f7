// Encrypted MP4 output through the korvid program: key and key id read
// from files with the "/name" form, kept out of the log, and the file read
// back clear with the key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "krtools/cmdutils.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "pty_harness.h"
#include "tests/support/log_capture.h"

namespace {

// 32 hex digits, so 16 bytes. The same text goes into the key file, is passed as the demuxer's
// decryption_key and is searched for in the program's output, so all three must use one spelling.
const char kKeyHex[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKidHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Writes content exactly as given, with no newline added, and returns the path. The name is fixed,
// so a second call with the same name overwrites the file; the calling test removes it.
std::string temp_file(const std::string &name, const std::string &content)
{
    const std::string path = ::testing::TempDir() + "korvid_cenc_" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // anyone opens the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Packet payloads per stream, read with the given demuxer options.
std::vector<std::vector<std::vector<uint8_t>>> packets(const std::string &path,
                                                       const char *key = nullptr)
{
    NXFormatContext *ic = nullptr;
    NXDictionary *opts = nullptr;
    if (key)
        nx_dict_set(&opts, "decryption_key", key, 0);
    const int ret = nx_format_open_input(&ic, path.c_str(), nullptr, &opts);
    nx_dict_free(&opts);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed open is
    // recorded here and the empty result returned below.
    EXPECT_EQ(ret, 0);
    std::vector<std::vector<std::vector<uint8_t>>> out;
    if (ret < 0)
        return out;
    // Sized by stream count, so a stream without packets still holds an empty entry and size()
    // tells the number of streams.
    out.resize(ic->nb_streams);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic, pkt) >= 0) {
        // The payload is copied because the packet is cleared and reused for the next read.
        out[pkt->stream_index].emplace_back(pkt->data, pkt->data + pkt->size);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

TEST(KorvidCenc, LibraryOptionValueReadFromAFile)
{
    const std::string kid = temp_file("kid_opt", kKidHex);
    EXPECT_EQ(option_passthrough(nullptr, "/encryption_kid", kid.c_str()), 0);
    const NXDictionaryEntry *e = nx_dict_get(pending_format_opts, "encryption_kid", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, kKidHex);
    // Drops the pending options before the failing case; e is not used past this point.
    options_uninit();
    LogCapture log;
    EXPECT_EQ(option_passthrough(nullptr, "/encryption_kid", "/nonexistent/kid"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Error reading the value for option 'encryption_kid' from file: /nonexistent/kid\n"))
        << log.text();
    options_uninit();
    std::remove(kid.c_str());
}

TEST(KorvidCenc, EncryptedStreamCopyWithKeysFromFiles)
{
    ASSERT_TRUE(nx_guess_format("mp4", nullptr, nullptr)) << "no mp4 muxer is registered";
    const std::string key = temp_file("key", kKeyHex);
    const std::string kid = temp_file("kid", kKidHex);
    // Creates an empty file at the output path, which is why the command needs -y to overwrite it.
    const std::string out = temp_file("out.mp4", "");
    const std::string in = test_data_path("h264-main-aac.mp4");

    // Debug level makes the log as talkative as this test needs for the search for the key and key
    // id below to mean something.
    PtyChild run(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-y", "-loglevel", "debug",
                                          "-i", in, "-map", "0", "-c", "copy",
                                          "-encryption_scheme", "cenc-aes-ctr", "-/encryption_key",
                                          key, "-/encryption_kid", kid, out});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(run.output().find(kKeyHex), std::string::npos);
    EXPECT_EQ(run.output().find(kKidHex), std::string::npos);

    const auto want = packets(in);
    // An input that failed to open would give an empty list, so the stream count is settled before
    // anything is compared with it.
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(packets(out, kKeyHex), want);
    // Without the key the payloads must differ; output left unencrypted would fail here.
    EXPECT_NE(packets(out), want);
    for (const std::string &p : {key, kid, out})
        std::remove(p.c_str());
}

} // namespace
