// URL and file-name services.
#include "libnxformat/url_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "libnxcodec/codec_par.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"
#include "tests/support/log_capture.h"

namespace {

struct Split {
    std::string proto, auth, host, path;
    int port;
};

Split split(const char *url)
{
    char proto[32], auth[32], host[64], path[64];
    int port = 0;
    nx_url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path,
                 sizeof(path), url);
    return {proto, auth, host, path, port};
}

TEST(UrlSplit, Parts)
{
    Split s = split("rtsp://user:pass@example.com:8080/a/b?c");
    EXPECT_EQ(s.proto, "rtsp");
    EXPECT_EQ(s.auth, "user:pass");
    EXPECT_EQ(s.host, "example.com");
    EXPECT_EQ(s.port, 8080);
    EXPECT_EQ(s.path, "/a/b?c");

    s = split("rtsp://[2001:db8::1]:554/stream");
    EXPECT_EQ(s.host, "2001:db8::1");
    EXPECT_EQ(s.port, 554);
    EXPECT_EQ(s.path, "/stream");

    s = split("some/file.mp4");
    EXPECT_EQ(s.proto, "");
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.port, -1);
    EXPECT_EQ(s.path, "some/file.mp4");

    s = split("http://a@b@host#frag");
    EXPECT_EQ(s.auth, "a@b");
    EXPECT_EQ(s.host, "host");
    EXPECT_EQ(s.path, "#frag");

    // Small buffers are cut, and absent ones are left alone.
    char host[5];
    int port = 0;
    nx_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), &port, nullptr, 0,
                 "http://longhostname:99/x");
    EXPECT_STREQ(host, "long");
    EXPECT_EQ(port, 99);
}

TEST(UrlDecompose, Components)
{
    KRURLComponents uc;
    const char *url = "http://user@host:80/p/q?x=1#f";
    ASSERT_EQ(kr_url_decompose(&uc, url, nullptr), 0);
    EXPECT_EQ(std::string(uc.scheme, uc.authority), "http:");
    EXPECT_EQ(std::string(uc.authority, uc.userinfo), "//");
    EXPECT_EQ(std::string(uc.userinfo, uc.host), "user@");
    EXPECT_EQ(std::string(uc.host, uc.port), "host");
    EXPECT_EQ(std::string(uc.port, uc.path), ":80");
    EXPECT_EQ(std::string(uc.path, uc.query), "/p/q");
    EXPECT_EQ(std::string(uc.query, uc.fragment), "?x=1");
    EXPECT_EQ(std::string(uc.fragment, uc.end), "#f");

    EXPECT_EQ(kr_url_decompose(&uc, "http://[::1/x", nullptr), NXERROR(EINVAL));
    EXPECT_EQ(kr_url_decompose(&uc, "http://[::1]x/y", nullptr), NXERROR(EINVAL));
    ASSERT_EQ(kr_url_decompose(&uc, "http://[::1]:5/y", nullptr), 0);
    EXPECT_EQ(std::string(uc.host, uc.port), "[::1]");
}

TEST(UrlJoin, Parts)
{
    char buf[64];
    EXPECT_EQ(kr_url_join(buf, sizeof(buf), "http", "u:p", "host", 8080, "/x/%d", 7), 24);
    EXPECT_STREQ(buf, "http://u:p@host:8080/x/7");
    kr_url_join(buf, sizeof(buf), nullptr, "", "host", -1, nullptr);
    EXPECT_STREQ(buf, "host");
    EXPECT_EQ(kr_url_join(buf, 6, "http", nullptr, "host", -1, nullptr), 5);
    EXPECT_STREQ(buf, "http:");
}

TEST(UrlAbsolute, Resolution)
{
    struct Case {
        const char *base;
        const char *rel;
        const char *out;
    };
    const Case cases[] = {
        {"http://a/b/c/d", "../g", "http://a/b/g"},
        {"http://a/b/c/d", "g", "http://a/b/c/g"},
        {"http://a/b/c/d", "/g", "http://a/g"},
        {"http://a/b/c/d", "//x/y", "http://x/y"},
        {"http://a/b/c/d", "?q", "http://a/b/c/d?q"},
        {"http://a/b/c/d", "ftp://z/w", "ftp://z/w"},
        {"http://a/b/c/d", "./../../../g", "http://a/g"},
        {"dir/playlist.m3u8", "../x.ts", "dir/../x.ts"},
        {"dir/list.m3u8", "x.ts", "dir/x.ts"},
        {nullptr, "x.ts", "x.ts"},
    };
    char buf[128];
    for (const Case &c : cases) {
        EXPECT_EQ(kr_make_absolute_url(buf, sizeof(buf), c.base, c.rel), 0) << c.rel;
        EXPECT_STREQ(buf, c.out) << c.base << " + " << c.rel;
    }
    EXPECT_EQ(kr_make_absolute_url(buf, 10, "http://a/b/c/d", "../g"), NXERROR(ENOMEM));
    EXPECT_STREQ(buf, "invalid:t");  // "invalid:truncated", cut to the buffer
    EXPECT_EQ(kr_make_absolute_url(buf, sizeof(buf), "http://[x/", "g"), NXERROR(EINVAL));
    EXPECT_STREQ(buf, "invalid:syntax_error");
    EXPECT_EQ(kr_make_absolute_url(buf, 0, "a", "b"), NXERROR(ENOMEM));

    EXPECT_EQ(kr_make_absolute_url2(buf, sizeof(buf), "c:\\dir\\list.m3u8", "x.ts", 1), 0);
    EXPECT_STREQ(buf, "c:\\dir\\x.ts");
    EXPECT_EQ(kr_make_absolute_url2(buf, sizeof(buf), "c:\\dir\\list.m3u8", "d:/y.ts", 1), 0);
    EXPECT_STREQ(buf, "d:/y.ts");
}

TEST(UrlDecode, Percent)
{
    char *s = kr_urldecode("a%2Fb%zz+c", 1);
    EXPECT_STREQ(s, "a/b%zz c");
    nx_free(s);
    s = kr_urldecode("a%2fb+c%", 0);
    EXPECT_STREQ(s, "a/b+c%");
    nx_free(s);
    EXPECT_EQ(kr_urldecode(nullptr, 0), nullptr);

    char buf[8];
    EXPECT_EQ(kr_urldecode_buf(buf, sizeof(buf), "x%41yz", 4, 0), 2);
    EXPECT_STREQ(buf, "xA");
    EXPECT_EQ(kr_urldecode_buf(buf, sizeof(buf), "12345678", 100, 0), NXERROR(EINVAL));
    EXPECT_EQ(kr_urldecode_buf(buf, sizeof(buf), "1234567", 100, 0), 7);
}

TEST(UrlQuery, OptionsFromQueryString)
{
    struct Obj {
        const NXClass *klass;
        int flag;
        char *name;
    };
    static const NXOption options[] = {
        {"flag", nullptr, offsetof(Obj, flag), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, 0, nullptr},
        {"name", nullptr, offsetof(Obj, name), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, 0,
         nullptr},
        {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
    };
    static const NXClass cls = {
        .class_name = "Q",
        .item_name = nx_default_item_name,
        .option = options,
        .version = LIBNXUTIL_VERSION_INT,
    };
    Obj obj{&cls, 0, nullptr};
    LogCapture log;
    EXPECT_EQ(kr_parse_opts_from_query_string(&obj, "?name=a%20b+c&flag", 0), 0);
    EXPECT_STREQ(obj.name, "a b c");
    EXPECT_EQ(obj.flag, 1);
    EXPECT_EQ(kr_parse_opts_from_query_string(&obj, "", 0), 0);

    EXPECT_EQ(kr_parse_opts_from_query_string(&obj, "bogus=1&name=z", 1), 0);
    EXPECT_STREQ(obj.name, "z");
    EXPECT_TRUE(log.contains("Ignoring unknown query string option 'bogus'\n"));

    EXPECT_EQ(kr_parse_opts_from_query_string(&obj, "bogus=1", 0), NXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Query string option 'bogus' does not exist\n"));
    EXPECT_EQ(kr_parse_opts_from_query_string(&obj, "name", 0), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Non-bool query string option 'name' has no value\n"));
    const std::string long_value = "name=" + std::string(600, 'v');
    EXPECT_EQ(kr_parse_opts_from_query_string(&obj, long_value.c_str(), 0), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Query string option 'name' value is too long\n"));
    nx_opt_free(&obj);
}

TEST(UrlKeyValue, Pairs)
{
    struct Ctx {
        char realm[16];
        char nonce[4];
        int keys = 0;
    } ctx{};
    const auto cb = [](void *c, const char *key, int key_len, char **dest, int *dest_len) {
        auto *x = static_cast<Ctx *>(c);
        x->keys++;
        if (!strncmp(key, "realm=", key_len)) {
            *dest = x->realm;
            *dest_len = sizeof(x->realm);
        } else if (!strncmp(key, "nonce=", key_len)) {
            *dest = x->nonce;
            *dest_len = sizeof(x->nonce);
        }
    };
    kr_parse_key_value(" realm=\"a \\\"b\\\" c\", other=zz,nonce=abcdef", cb, &ctx);
    EXPECT_STREQ(ctx.realm, "a \"b\" c");
    EXPECT_STREQ(ctx.nonce, "abc");
    EXPECT_EQ(ctx.keys, 3);
}

TEST(FrameFilename, Patterns)
{
    struct Case {
        const char *pattern;
        int number;
        int flags;
        int ret;
        const char *out;
    };
    const Case cases[] = {
        {"img%03d.png", 7, 0, 0, "img007.png"},
        {"img%d.png", 123, 0, 0, "img123.png"},
        {"100%%-%d", 5, 0, 0, "100%-5"},
        {"n%03d", -5, 0, 0, "n-005"},
        {"a%d_%d", 1, 0, -1, nullptr},
        {"a%d_%02d", 1, NX_FRAME_FILENAME_FLAGS_MULTIPLE, 0, "a1_01"},
        {"plain.png", 1, 0, -1, nullptr},
        {"", 1, 0, -1, nullptr},
        {"bad%x%d", 1, 0, -1, nullptr},
        {"end%", 1, 0, -1, nullptr},
        {"%99999999999d", 1, 0, -1, nullptr},
    };
    for (const Case &c : cases) {
        char buf[32] = "untouched";
        EXPECT_EQ(nx_get_frame_filename2(buf, sizeof(buf), c.pattern, c.number, c.flags), c.ret)
            << c.pattern;
        if (c.out) {
            EXPECT_STREQ(buf, c.out) << c.pattern;
        }
    }
    char small[6];
    EXPECT_EQ(nx_get_frame_filename(small, sizeof(small), "img%03d.png", 7), -1);
    EXPECT_EQ(nx_get_frame_filename2(small, sizeof(small), "img%03d.png", 7,
                                     NX_FRAME_FILENAME_FLAGS_IGNORE_TRUNCATION),
              0);
    EXPECT_STREQ(small, "img00");

    EXPECT_EQ(nx_filename_number_test("img%05d.jpg"), 1);
    EXPECT_EQ(nx_filename_number_test("img.jpg"), 0);
    EXPECT_EQ(nx_filename_number_test("%d%d"), 0);
    EXPECT_EQ(nx_filename_number_test(nullptr), 0);
}

TEST(MkdirP, CreatesEveryLevel)
{
    char tmpl[] = "/tmp/nxformat_mkdir_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    EXPECT_EQ(kr_mkdir_p((base + "/a/b/c").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
    EXPECT_EQ(kr_mkdir_p((base + "/a/x/").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/x"));
    EXPECT_EQ(kr_mkdir_p((base + "/a/b/c").c_str()), -1);  // already there
    EXPECT_EQ(kr_mkdir_p(""), -1);
    std::filesystem::remove_all(base);
}

TEST(NtpTime, Conversions)
{
    const uint64_t v = kr_ntp_time_format(1500000);
    EXPECT_EQ(v >> 32, 1u);
    EXPECT_EQ(v & 0xFFFFFFFF, 2147483647u);
    EXPECT_EQ(kr_parse_ntp_time(v), UINT64_C(1499999));
    EXPECT_EQ(kr_parse_ntp_time(UINT64_C(3) << 32), UINT64_C(3000000));
    LogCapture log;
    kr_ntp_time_format(UINT64_C(4294967296) * 1000000);
    EXPECT_TRUE(log.contains("NTP time format roll over detected\n"));
    const int64_t now = kr_ntp_time();
    EXPECT_EQ(now % 1000, 0);
    EXPECT_GT(now, INT64_C(2208988800000000));
}

TEST(HexText, BothWays)
{
    const uint8_t data[] = {0x00, 0xAB, 0x7F, 0xF0};
    char buf[9];
    EXPECT_STREQ(kr_data_to_hex(buf, data, 4, 0), "00AB7FF0");
    EXPECT_STREQ(kr_data_to_hex(buf, data, 4, 1), "00ab7ff0");
    uint8_t out[8];
    EXPECT_EQ(kr_hex_to_data(out, " 00 ab\t7F\r\nf0 1"), 4);
    EXPECT_EQ(memcmp(out, data, 4), 0);
    EXPECT_EQ(kr_hex_to_data(nullptr, "0102zz03"), 2);
}

TEST(DictTimestamp, IsoText)
{
    NXDictionary *d = nullptr;
    ASSERT_EQ(kr_dict_set_timestamp(&d, "creation_time", INT64_C(1700000000123456)), 0);
    EXPECT_STREQ(nx_dict_get(d, "creation_time", nullptr, 0)->value,
                 "2023-11-14T22:13:20.123456Z");
    ASSERT_EQ(kr_dict_set_timestamp(&d, "before", INT64_C(-1)), 0);
    EXPECT_STREQ(nx_dict_get(d, "before", nullptr, 0)->value, "1969-12-31T23:59:59.999999Z");
    nx_dict_free(&d);
    EXPECT_EQ(nxformat_network_init(), 0);
    EXPECT_EQ(nxformat_network_deinit(), 0);
}

TEST(Extradata, FromPrintBuffer)
{
    NXCodecParameters *par = nx_codec_params_create();
    ASSERT_NE(par, nullptr);
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprintf(&bp, "[Script Info]\n%s", "x");
    ASSERT_EQ(kr_bprint_to_codecpar_extradata(par, &bp), 0);
    EXPECT_EQ(par->extradata_size, 15);
    EXPECT_STREQ(reinterpret_cast<char *>(par->extradata), "[Script Info]\nx");
    for (int i = 15; i < 15 + 64; i++)
        EXPECT_EQ(par->extradata[i], 0);

    NXBPrint small;
    nx_bprint_init(&small, 0, 4);
    nx_bprintf(&small, "too long");
    EXPECT_EQ(kr_bprint_to_codecpar_extradata(par, &small), NXERROR(ENOMEM));
    EXPECT_EQ(par->extradata_size, 15);
    nx_codec_params_destroy(&par);
}

TEST(HttpProto, NeverInThisRegistry)
{
    EXPECT_EQ(kr_is_http_proto("http://x/y"), 0);
    EXPECT_EQ(kr_is_http_proto("file.mp4"), 0);
}

}  // namespace
