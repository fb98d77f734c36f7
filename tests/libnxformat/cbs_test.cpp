/*
 * Checks that coded bitstream fragments give up the references they hold, and that no codec can be
 * opened. A fragment is filled by hand, because kr_cbs_init refuses the codecs tried here. The
 * tests then reset or free it and watch two counters: the reference count of a shared data buffer
 * and the number of content objects freed. The second is a global, so a test that reads it sets it
 * to zero first.
 */
#include "libnxformat/cbs.h"

#include <gtest/gtest.h>

#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

int g_content_freed = 0;

// Passed as the free callback of each content object, so it runs when the last reference to that
// object goes.
void count_content_free(void *, void *) { g_content_freed++; }

// A fragment of two units, each holding data and content references, as a
// registered codec type would leave it after splitting a packet.
struct FilledFragment {
    KRCodedBitstreamFragment frag{};
    NXBufferRef *keep = nullptr; // the test's own reference to the data

    FilledFragment()
    {
        // The buffer ends up with four references: this one, one for the fragment and one for each
        // of the two units. After a reset or free only this one may remain.
        keep = nx_buffer_alloc(16);
        frag.data_ref = nx_buffer_ref(keep);
        frag.data = frag.data_ref->data;
        frag.data_size = 16;
        frag.data_bit_padding = 3;
        frag.units = static_cast<KRCodedBitstreamUnit *>(
            nx_mallocz(4 * sizeof(KRCodedBitstreamUnit)));
        // More slots than units, so a test can tell the array's capacity from its fill level.
        frag.nb_units_allocated = 4;
        frag.nb_units = 2;
        for (int i = 0; i < 2; i++) {
            KRCodedBitstreamUnit &u = frag.units[i];
            u.type = 7 + i;
            u.data_ref = nx_buffer_ref(keep);
            // The units share the buffer: unit 0 covers bytes 0 to 7 and unit 1 bytes 8 to 15.
            u.data = u.data_ref->data + 8 * i;
            u.data_size = 8;
            u.data_bit_padding = 1;
            u.content_ref = nx_refstruct_alloc_ext(32, 0, nullptr, count_content_free);
            u.content = u.content_ref;
        }
    }
    // Releases only the test's own reference. The fragment's content and units array are left to
    // the test, which must call kr_cbs_fragment_free.
    ~FilledFragment() { nx_buffer_unref(&keep); }
};

} // namespace

TEST(Cbs, InitRefusesEveryCodec)
{
    for (NXCodecID id : {NX_CODEC_ID_APV, NX_CODEC_ID_AV1, NX_CODEC_ID_NONE}) {
        KRCodedBitstreamContext *ctx = nullptr;
        EXPECT_EQ(kr_cbs_init(&ctx, id, nullptr), NXERROR(EINVAL));
        EXPECT_EQ(ctx, nullptr);
        // Closing must accept the null context that a refused init leaves behind.
        kr_cbs_close(&ctx);
        EXPECT_EQ(ctx, nullptr);
    }
}

TEST(Cbs, ResetDropsReferencesAndKeepsUnitsArray)
{
    g_content_freed = 0;
    FilledFragment f;
    EXPECT_EQ(nx_buffer_get_ref_count(f.keep), 4);
    // Remembered so that the test can show that a reset keeps the same array and clears the old
    // entries in place.
    KRCodedBitstreamUnit *units = f.frag.units;

    kr_cbs_fragment_reset(&f.frag);
    EXPECT_EQ(nx_buffer_get_ref_count(f.keep), 1);
    EXPECT_EQ(g_content_freed, 2);
    EXPECT_EQ(f.frag.nb_units, 0);
    EXPECT_EQ(f.frag.nb_units_allocated, 4);
    EXPECT_EQ(f.frag.units, units);
    EXPECT_EQ(f.frag.data, nullptr);
    EXPECT_EQ(f.frag.data_size, 0u);
    EXPECT_EQ(f.frag.data_bit_padding, 0u);
    EXPECT_EQ(f.frag.data_ref, nullptr);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(units[i].content, nullptr);
        EXPECT_EQ(units[i].content_ref, nullptr);
        EXPECT_EQ(units[i].data, nullptr);
        EXPECT_EQ(units[i].data_ref, nullptr);
        EXPECT_EQ(units[i].data_size, 0u);
        EXPECT_EQ(units[i].data_bit_padding, 0u);
    }
    // The reset kept the units array allocated, so it still has to be freed.
    kr_cbs_fragment_free(&f.frag);
}

TEST(Cbs, FreeReleasesEverythingAndMayRepeat)
{
    g_content_freed = 0;
    FilledFragment f;
    kr_cbs_fragment_free(&f.frag);
    EXPECT_EQ(nx_buffer_get_ref_count(f.keep), 1);
    EXPECT_EQ(g_content_freed, 2);
    EXPECT_EQ(f.frag.units, nullptr);
    EXPECT_EQ(f.frag.nb_units_allocated, 0);
    // The first call left the pointer null and the capacity 0, so the second has nothing to
    // release. A fragment that was only zero-initialised must behave the same way.
    kr_cbs_fragment_free(&f.frag);
    EXPECT_EQ(f.frag.units, nullptr);

    KRCodedBitstreamFragment empty{};
    kr_cbs_fragment_free(&empty);
    kr_cbs_fragment_free(&empty);
    EXPECT_EQ(empty.nb_units, 0);
    EXPECT_EQ(empty.units, nullptr);
}
