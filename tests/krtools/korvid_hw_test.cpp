// The hardware device registry: specification syntax, default names,
// lookups and the filter device, over device constructors that succeed
// (the build itself has no device type that can create a context).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "krtools/korvid_hw_internal.h"
#include "krtools/korvid_opt.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// What each successful fake construction was asked for.
struct Made {
    NXHWDeviceType type;
    // Kept apart from the device string because a null device and an empty one both end up as ""
    // there; "drm=d:" has to arrive as null.
    bool has_device;
    std::string device;
    // Flattened to "key=value;" in the dictionary's own order, so "a=1,b=2" is stored as
    // "a=1;b=2;".
    std::string opts;
    // Held for comparing addresses; it takes no reference of its own and is null for a plain
    // creation.
    const NXBufferRef *derived_from;
};
std::vector<Made> made;

// Records its arguments and hands back a zeroed buffer the size of a device context, so the
// registry gets a non-null reference to hold without any hardware.
int fake_create(NXBufferRef **ref, NXHWDeviceType type, const char *device, NXDictionary *opts,
                int)
{
    std::string o;
    // Passing the previous entry back in fetches the next one; a null return ends the loop.
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(opts, e));)
        o += std::string(e->key) + "=" + e->value + ";";
    made.push_back({type, device != nullptr, device ? device : "", o, nullptr});
    *ref = nx_buffer_allocz(sizeof(NXHWDeviceContext));
    return *ref ? 0 : NXERROR(ENOMEM);
}

int fake_derive(NXBufferRef **ref, NXHWDeviceType type, NXBufferRef *src, int)
{
    // A derivation receives no device string or options, so those fields stay empty and the source
    // reference is what identifies the call.
    made.push_back({type, false, "", "", src});
    *ref = nx_buffer_allocz(sizeof(NXHWDeviceContext));
    return *ref ? 0 : NXERROR(ENOMEM);
}

// Swaps the global constructor pair for the fakes around each test, so the registry's own parsing,
// naming and lookup run on devices that can be created.
class HWRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        made.clear();
        saved = hw_device_constructors;
        hw_device_constructors = {fake_create, fake_derive};
    }
    void TearDown() override
    {
        // The registry outlives a single test: a leftover "vaapi0" would shift the default names
        // the next test expects. The constructors go back afterwards because HWRegistryBuild needs
        // the real ones, and the filter choice is dropped along with the devices.
        hw_registry_free_all();
        hw_device_constructors = saved;
        filter_hw_device = nullptr;
    }
    HWDeviceConstructors saved{};
};

TEST_F(HWRegistryTest, DefaultNamesCountUpPerType)
{
    HWDevice *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(hw_registry_create_from_spec("vaapi", &a), 0);
    ASSERT_EQ(hw_registry_create_from_spec("vaapi", &b), 0);
    // Numbering is per type, so the first CUDA device gets 0 although two VAAPI devices exist.
    ASSERT_EQ(hw_registry_create_default(NX_HWDEVICE_TYPE_CUDA, nullptr, &c), 0);
    EXPECT_STREQ(a->name, "vaapi0");
    EXPECT_STREQ(b->name, "vaapi1");
    EXPECT_STREQ(c->name, "cuda0");
    EXPECT_EQ(a->type, NX_HWDEVICE_TYPE_VAAPI);
    EXPECT_EQ(c->type, NX_HWDEVICE_TYPE_CUDA);

    // A taken default name is skipped over, whoever took it.
    ASSERT_EQ(hw_registry_create_from_spec("vulkan=vaapi2", nullptr), 0);
    // vaapi0 and vaapi1 came from the bare specifications and vaapi2 now belongs to a Vulkan
    // device, so 3 is the first free number. The caller frees the returned string.
    char *name = hw_registry_make_name(NX_HWDEVICE_TYPE_VAAPI);
    EXPECT_STREQ(name, "vaapi3");
    nx_free(name);
}

TEST_F(HWRegistryTest, SpecificationForms)
{
    struct Case {
        const char *spec;
        const char *name;
        NXHWDeviceType type;
        bool has_device;
        const char *device;
        const char *opts;
    };
    // The forms combine as type, then "=name", ":device" and ",key=value" pairs, each part after
    // the type being optional. The registry is not emptied between rows, so names must differ;
    // "vaapi:/dev/dri/card0" still gets vaapi0 because "gpu" and "card" use up no default number.
    const Case cases[] = {
        {"cuda", "cuda0", NX_HWDEVICE_TYPE_CUDA, false, "", ""},
        {"vaapi=gpu", "gpu", NX_HWDEVICE_TYPE_VAAPI, false, "", ""},
        {"vaapi=card:/dev/dri/renderD128,driver=iHD", "card", NX_HWDEVICE_TYPE_VAAPI, true,
         "/dev/dri/renderD128", "driver=iHD;"},
        {"vaapi:/dev/dri/card0", "vaapi0", NX_HWDEVICE_TYPE_VAAPI, true, "/dev/dri/card0", ""},
        {"drm=d:", "d", NX_HWDEVICE_TYPE_DRM, false, "", ""},
        {"drm=e:,a=1,b=2", "e", NX_HWDEVICE_TYPE_DRM, false, "", "a=1;b=2;"},
        {"opencl=cl,platform=0", "cl", NX_HWDEVICE_TYPE_OPENCL, false, "", "platform=0;"},
        {"vulkan,debug=1", "vulkan0", NX_HWDEVICE_TYPE_VULKAN, false, "", "debug=1;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        // Drops the previous row's record so that the size check below counts this creation alone.
        made.clear();
        HWDevice *dev = nullptr;
        ASSERT_EQ(hw_registry_create_from_spec(c.spec, &dev), 0);
        ASSERT_NE(dev, nullptr);
        EXPECT_STREQ(dev->name, c.name);
        EXPECT_EQ(dev->type, c.type);
        EXPECT_NE(dev->device_ref, nullptr);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].type, c.type);
        EXPECT_EQ(made[0].has_device, c.has_device);
        EXPECT_EQ(made[0].device, c.device);
        EXPECT_EQ(made[0].opts, c.opts);
        EXPECT_EQ(hw_registry_find_name(c.name), dev);
    }
}

TEST_F(HWRegistryTest, DerivesFromARegisteredDevice)
{
    HWDevice *src = nullptr, *dst = nullptr;
    ASSERT_EQ(hw_registry_create_from_spec("vaapi=base", &src), 0);
    // Forgets the creation of "base", leaving the derivation as the first record.
    made.clear();
    ASSERT_EQ(hw_registry_create_from_spec("opencl=cl@base", &dst), 0);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].type, NX_HWDEVICE_TYPE_OPENCL);
    // The source must be the registered device's own reference, found by the name after "@".
    EXPECT_EQ(made[0].derived_from, src->device_ref);
    EXPECT_STREQ(dst->name, "cl");
}

TEST_F(HWRegistryTest, RefusesBadSpecifications)
{
    // Occupies the name that the duplicate rows below collide with.
    ASSERT_EQ(hw_registry_create_from_spec("vaapi=taken", nullptr), 0);
    struct Case {
        const char *spec;
        const char *reason;
    };
    const Case cases[] = {
        {"foo", "unknown device type"},
        {"", "unknown device type"},
        {"vaapi=taken", "named device already exists"},
        {"vaapi=taken:/dev/x", "named device already exists"},
        {"opencl@nowhere", "invalid source device name"},
        {"opencl=x@nowhere", "invalid source device name"},
        {"vaapi:dev,novalue", "failed to parse options"},
        {"vaapi,=", "failed to parse options"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        made.clear();
        LogCapture log;
        HWDevice *dev = nullptr;
        EXPECT_EQ(hw_registry_create_from_spec(c.spec, &dev), NXERROR(EINVAL));
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(log.text(), std::string("Invalid device specification \"") + c.spec +
                                  "\": " + c.reason + "\n");
        // A bad specification has to be turned down before either constructor is called.
        EXPECT_TRUE(made.empty());
    }
    // "opencl=x@nowhere" gave a valid new name but failed on its source, so that name must not
    // stay registered.
    EXPECT_EQ(hw_registry_find_name("x"), nullptr);
}

TEST_F(HWRegistryTest, FindTypeWantsExactlyOne)
{
    EXPECT_EQ(hw_registry_find_type(NX_HWDEVICE_TYPE_VAAPI), nullptr);
    HWDevice *a = nullptr;
    ASSERT_EQ(hw_registry_create_from_spec("vaapi", &a), 0);
    ASSERT_EQ(hw_registry_create_from_spec("cuda", nullptr), 0);
    // The CUDA device does not count against the single VAAPI one.
    EXPECT_EQ(hw_registry_find_type(NX_HWDEVICE_TYPE_VAAPI), a);
    ASSERT_EQ(hw_registry_create_from_spec("vaapi", nullptr), 0);
    // With two devices of the type the lookup is ambiguous and gives null, just as it does with
    // none.
    EXPECT_EQ(hw_registry_find_type(NX_HWDEVICE_TYPE_VAAPI), nullptr);
    // Names are matched whole: the devices are vaapi0 and vaapi1, and the bare type name is
    // neither.
    EXPECT_EQ(hw_registry_find_name("vaapi"), nullptr);
}

TEST_F(HWRegistryTest, FilterDevicePicksTheChosenOrTheLast)
{
    EXPECT_EQ(hw_registry_filter_device(), nullptr);
    HWDevice *a = nullptr, *c = nullptr;
    ASSERT_EQ(hw_registry_create_from_spec("vaapi=a", &a), 0);
    {
        LogCapture log;
        // A sole device is picked without a message, since there is nothing to choose between.
        EXPECT_EQ(hw_registry_filter_device(), a->device_ref);
        EXPECT_EQ(log.text(), "");
    }
    ASSERT_EQ(hw_registry_create_from_spec("cuda=b", nullptr), 0);
    ASSERT_EQ(hw_registry_create_from_spec("drm=c", &c), 0);
    {
        LogCapture log;
        // With several devices and no explicit choice, the one created last wins and the log tells
        // the user so.
        EXPECT_EQ(hw_registry_filter_device(), c->device_ref);
        EXPECT_EQ(log.text(),
                  "There are 3 hardware devices. device c of type drm is picked for filters by "
                  "default. Set hardware device explicitly with the filter_hw_device option if "
                  "device c is not usable for filters.\n");
    }
    // Chooses the first device created, so the result below cannot be mistaken for the default of
    // taking the last. The message must also disappear once a choice is made.
    ASSERT_EQ(option_filter_hw_device(nullptr, "filter_hw_device", "a"), 0);
    LogCapture log;
    EXPECT_EQ(hw_registry_filter_device(), a->device_ref);
    EXPECT_EQ(log.text(), "");
}

// A plain TEST without the fixture, so the fakes are not installed and the real constructors are
// reached.
TEST(HWRegistryBuild, CreationFailsWithoutDeviceTypes)
{
    // The build's own constructors: every creation fails and nothing is
    // registered.
    LogCapture log;
    EXPECT_EQ(hw_registry_create_from_spec("vaapi", nullptr), NXERROR(ENOMEM));
    EXPECT_EQ(hw_registry_create_default(NX_HWDEVICE_TYPE_CUDA, "0", nullptr), NXERROR(ENOMEM));
    // Both calls must log this same line, hence the doubled string in the comparison.
    const std::string failed = "Device creation failed: " + std::to_string(NXERROR(ENOMEM)) + ".\n";
    EXPECT_EQ(log.text(), failed + failed);
    EXPECT_EQ(hw_registry_find_name("vaapi0"), nullptr);
    EXPECT_EQ(hw_registry_filter_device(), nullptr);
}

} // namespace
