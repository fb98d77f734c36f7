/*
 * Tests the device layer with no devices registered, then the command-line helpers that parse and
 * print device lists. Control messages and list queries depend on callbacks, so the tests run them
 * with none set and expect error codes, then install one and expect its answer. The option tests
 * compare parsed values and captured standard output with exact text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "krtools/opt_common.h"
#include "libnxdevice/nxdevice.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

namespace {

// Packs the message type and payload size into one return value, so type 3 with size 4 gives 304
// and shows that both arrived unchanged.
int app_answer(NXFormatContext *, int type, void *, size_t size)
{
    return type * 100 + static_cast<int>(size);
}

TEST(Devices, NothingRegisteredInThisBuild)
{
    nx_device_lists_register();
    EXPECT_EQ(nullptr, nx_input_audio_device_next(nullptr));
    EXPECT_EQ(nullptr, nx_input_video_device_next(nullptr));
    EXPECT_EQ(nullptr, nx_output_audio_device_next(nullptr));
    EXPECT_EQ(nullptr, nx_output_video_device_next(nullptr));
    EXPECT_EQ(static_cast<unsigned>((62 << 16) | (3 << 8) | 101), nx_device_version());
}

TEST(Devices, ControlMessagesNeedAListener)
{
    NXFormatContext *s = nxformat_alloc_context();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(NXERROR(ENOSYS), nx_device_control_to_device(s, 1, nullptr, 0));
    EXPECT_EQ(NXERROR(ENOSYS), nx_device_control_to_app(s, 1, nullptr, 0));
    s->control_message_cb = app_answer;
    EXPECT_EQ(304, nx_device_control_to_app(s, 3, nullptr, 4));
    nx_format_free_context(s);
}

TEST(Devices, ListQueryWithoutCallbackLeavesNoList)
{
    static const NXInputFormat plain = {.name = "plain"};
    NXFormatContext *s = nxformat_alloc_context();
    s->iformat = &plain;
    NXDeviceInfoList stale{};
    // Starts out non-null so that the null check below shows the query cleared it.
    NXDeviceInfoList *list = &stale;
    EXPECT_EQ(NXERROR(ENOSYS), nx_device_list_query(s, &list));
    EXPECT_EQ(nullptr, list);
    s->iformat = nullptr;
    nx_format_free_context(s);

    nx_device_list_free(&list);
    NXFormatContext *ctx = nullptr;
    EXPECT_EQ(NXERROR(EINVAL), kr_alloc_input_device_context(&ctx, nullptr, nullptr));
    // A format alone is not enough: this one sets nothing but a name, so the call fails and ctx
    // stays null.
    EXPECT_EQ(NXERROR(EINVAL), kr_alloc_input_device_context(&ctx, &plain, nullptr));
    EXPECT_EQ(nullptr, ctx);
}

TEST(DeviceOptions, ArgumentParsing)
{
    char *name = nullptr;
    NXDictionary *opts = nullptr;
    ASSERT_EQ(0, device_list_arg_parse("cam,width=640:height=480", &name, &opts));
    EXPECT_STREQ("cam", name);
    std::map<std::string, std::string> got;
    // Collecting into a sorted map keeps the comparison independent of the dictionary's order.
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(opts, e));)
        got[e->key] = e->value;
    EXPECT_EQ((std::map<std::string, std::string>{{"width", "640"}, {"height", "480"}}), got);
    nx_freep(&name);
    nx_dict_free(&opts);

    // A comma with nothing after it is accepted and yields no dictionary.
    ASSERT_EQ(0, device_list_arg_parse("mic,", &name, &opts));
    EXPECT_STREQ("mic", name);
    EXPECT_EQ(nullptr, opts);
    nx_freep(&name);

    // An option without a value is an error, and no name may be left for the caller to free.
    EXPECT_LT(device_list_arg_parse("mic,novalue", &name, &opts), 0);
    EXPECT_EQ(nullptr, name);
    nx_dict_free(&opts);
}

TEST(DeviceOptions, SourcesWithoutNameGiveTheHint)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, option_sources(nullptr, "sources", nullptr));
    EXPECT_EQ(0, option_sinks(nullptr, "sinks", "any,opt=1"));
    fflush(stdout);
    EXPECT_EQ("\nDevice name is not provided.\nYou can pass devicename[,opt1=val1[,opt2=val2...]] "
              "as an argument.\n\n",
              testing::internal::GetCapturedStdout());
}

TEST(DeviceOptions, PrintsDeviceLines)
{
    NXMediaType av[] = {NXMEDIA_TYPE_VIDEO, NXMEDIA_TYPE_AUDIO};
    NXDeviceInfo cam = {nx_strdup("cam0"), nx_strdup("Front"), av, 2};
    NXDeviceInfo mic = {nx_strdup("mic"), nx_strdup("Desk"), nullptr, 0};
    NXDeviceInfo *devices[] = {&cam, &mic};
    // The default index is 0, so cam0 gets the star; mic has zero media types and prints (none).
    NXDeviceInfoList list = {devices, 2, 0};
    testing::internal::CaptureStdout();
    print_device_list(&list);
    fflush(stdout);
    EXPECT_EQ("* cam0 [Front] (video, audio)\n  mic [Desk] (none)\n",
              testing::internal::GetCapturedStdout());
    // The records live on the stack and only their strings are heap copies, so the strings are
    // freed one by one.
    nx_free(cam.device_name);
    nx_free(cam.device_description);
    nx_free(mic.device_name);
    nx_free(mic.device_description);
}

} // namespace
