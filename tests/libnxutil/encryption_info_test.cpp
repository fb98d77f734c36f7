/*
 * Checks how per-sample encryption records and linked lists of initialisation records are
 * allocated, cloned, written to bytes and parsed back. Smart pointers own the records, while the
 * write helpers copy the library's byte buffer into a vector and release it at once, so the tests
 * compare plain bytes. The sample tests write a record, read it back and compare fields; the list
 * tests build the expected bytes by hand, parse them and write them again. Both halves then feed
 * in cut, overclaiming or overflowing sizes and expect a null result.
 */
#include "libnxutil/encryption_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

namespace {

// With the smart pointer owning the record, a failed ASSERT can leave a test early without leaking
// it. unique_ptr skips the deleter for a null pointer, so the result of a refused parse can be
// wrapped too.
struct InfoFree {
    void operator()(NXEncryptionInfo *p) const { nx_encryption_info_free(p); }
};
struct InitInfoFree {
    void operator()(NXEncryptionInitInfo *p) const { nx_encryption_init_info_free(p); }
};
using InfoPtr = std::unique_ptr<NXEncryptionInfo, InfoFree>;
using InitInfoPtr = std::unique_ptr<NXEncryptionInitInfo, InitInfoFree>;

using Bytes = std::vector<uint8_t>;

// Takes ownership of a writer's buffer: copies it, then gives it back through nx_free. A null
// buffer is recorded as a failure but doesn't stop the test, so the range falls back to two null
// pointers and yields an empty vector.
Bytes take(uint8_t *data, size_t size)
{
    EXPECT_NE(data, nullptr);
    Bytes out(data, data ? data + size : data);
    nx_free(data);
    return out;
}

Bytes write_info(const NXEncryptionInfo *info)
{
    size_t size = 0;
    uint8_t *data = nx_encryption_info_add_side_data(info, &size);
    return take(data, size);
}

// `size_out` hands over the size the writer reported, so that a test can check it apart from the
// bytes.
Bytes write_init(const NXEncryptionInitInfo *list, size_t *size_out = nullptr)
{
    size_t size = 0;
    uint8_t *data = nx_encryption_init_info_add_side_data(list, &size);
    if (size_out)
        *size_out = size;
    return take(data, size);
}

// Appends the value high byte first, the order used by the serialized forms: 2 becomes 0, 0, 0, 2.
void put32(Bytes *b, uint32_t v)
{
    uint8_t tmp[4];
    nx_wb32(tmp, v);
    b->insert(b->end(), tmp, tmp + 4);
}

// Key id bytes count up from 0xA0 and IV bytes from 0, so exchanging the two equally long buffers
// would show in a comparison.
InfoPtr sample_info()
{
    InfoPtr info(nx_encryption_info_alloc(2, 16, 16));
    info->scheme = 0x63656e63; // "cenc"
    info->crypt_byte_block = 1;
    info->skip_byte_block = 9;
    for (int i = 0; i < 16; i++) {
        info->key_id[i] = static_cast<uint8_t>(0xA0 + i);
        info->iv[i] = static_cast<uint8_t>(i);
    }
    info->subsamples[0] = {100, 2000};
    // The largest 32-bit count has to survive the round trip unchanged; it is a field value here,
    // not a length that the form must hold.
    info->subsamples[1] = {7, 0xFFFFFFFF};
    return info;
}

// The sizes are asserted before the buffers are compared, because memcmp and the loop would
// otherwise read past the shorter one. A failed ASSERT returns from this helper alone; the calling
// test carries on.
void expect_same(const NXEncryptionInfo &a, const NXEncryptionInfo &b)
{
    EXPECT_EQ(a.scheme, b.scheme);
    EXPECT_EQ(a.crypt_byte_block, b.crypt_byte_block);
    EXPECT_EQ(a.skip_byte_block, b.skip_byte_block);
    ASSERT_EQ(a.key_id_size, b.key_id_size);
    ASSERT_EQ(a.iv_size, b.iv_size);
    ASSERT_EQ(a.subsample_count, b.subsample_count);
    EXPECT_EQ(memcmp(a.key_id, b.key_id, a.key_id_size), 0);
    EXPECT_EQ(memcmp(a.iv, b.iv, a.iv_size), 0);
    for (uint32_t i = 0; i < a.subsample_count; i++) {
        EXPECT_EQ(a.subsamples[i].bytes_of_clear_data, b.subsamples[i].bytes_of_clear_data);
        EXPECT_EQ(a.subsamples[i].bytes_of_protected_data,
                  b.subsamples[i].bytes_of_protected_data);
    }
}

TEST(EncryptionInfoTest, AllocGivesZeroedBuffers)
{
    // The arguments are the subsample count, the key id size and the IV size, in that order.
    InfoPtr info(nx_encryption_info_alloc(3, 8, 0));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->key_id_size, 8u);
    EXPECT_EQ(info->iv_size, 0u);
    EXPECT_NE(info->iv, nullptr); // a valid allocation even for size 0
    EXPECT_EQ(info->subsample_count, 3u);
    EXPECT_EQ(info->subsamples[2].bytes_of_protected_data, 0u);
    EXPECT_EQ(info->key_id[7], 0);
    EXPECT_EQ(info->scheme, 0u);
}

TEST(EncryptionInfoTest, SampleRecordRoundTripsThrough72Bytes)
{
    InfoPtr info = sample_info();
    const Bytes bytes = write_info(info.get());
    // 24 header bytes + 16 of key id + 16 of IV + 2 subsamples of 8 bytes = 72.
    ASSERT_EQ(bytes.size(), 72u);
    const Bytes header = {0x63, 0x65, 0x6e, 0x63, 0, 0, 0, 1, 0, 0, 0, 9,
                          0,    0,    0,    16,   0, 0, 0, 16, 0, 0, 0, 2};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    // The key id starts right after the header at 24 and the IV at 40, which puts the subsamples
    // at 56 and 64. Offset 68 is thus the protected count of the second one.
    EXPECT_EQ(bytes[24], 0xA0);
    EXPECT_EQ(nx_rb32(&bytes[56]), 100u);
    EXPECT_EQ(nx_rb32(&bytes[68]), 0xFFFFFFFFu);

    InfoPtr back(nx_encryption_info_get_side_data(bytes.data(), bytes.size()));
    ASSERT_NE(back, nullptr);
    expect_same(*info, *back);
}

TEST(EncryptionInfoTest, CloneIsDeep)
{
    InfoPtr info = sample_info();
    InfoPtr copy(nx_encryption_info_clone(info.get()));
    ASSERT_NE(copy, nullptr);
    expect_same(*info, *copy);
    EXPECT_NE(copy->key_id, info->key_id);
    EXPECT_NE(copy->subsamples, info->subsamples);
    // The sample's first IV byte is 0, so a copy sharing the buffer would now show 0xEE.
    info->iv[0] = 0xEE;
    EXPECT_EQ(copy->iv[0], 0);
}

TEST(EncryptionInfoTest, ShortOrOverclaimingSampleFormsAreRefused)
{
    InfoPtr info = sample_info();
    const Bytes bytes = write_info(info.get());

    EXPECT_EQ(nx_encryption_info_get_side_data(nullptr, 72), nullptr);
    // One byte less than the fixed header, so the sizes in it can't all be read.
    EXPECT_EQ(nx_encryption_info_get_side_data(bytes.data(), 23), nullptr);
    // Every cut of the form misses bytes the header claims.
    for (size_t len = 24; len < bytes.size(); len++)
        EXPECT_EQ(nx_encryption_info_get_side_data(bytes.data(), len), nullptr) << len;

    // A header claiming a 16-byte key id in 30 bytes.
    Bytes claim(30, 0);
    // Bytes 12 to 15 hold the key id size, and this sets the lowest of them. The form would need
    // 24 + 16 = 40 bytes.
    claim[15] = 16;
    EXPECT_EQ(nx_encryption_info_get_side_data(claim.data(), claim.size()), nullptr);

    // Sizes whose sum would wrap in 32 bits are measured in 64.
    for (int field : {12, 16, 20}) {
        // The offsets are those of the key id size, the IV size and the subsample count. For the
        // first two, 24 + 0xFFFFFFF0 is 8 modulo 2^32, which would seem to fit in the 64 bytes
        // given.
        Bytes huge(64, 0);
        nx_wb32(&huge[field], 0xFFFFFFF0u);
        EXPECT_EQ(nx_encryption_info_get_side_data(huge.data(), huge.size()), nullptr) << field;
    }
    // Two sizes of 2^31 add up to 2^32, which is 0 in 32 bits and would leave just the 24 header
    // bytes to check.
    Bytes wrap(64, 0);
    nx_wb32(&wrap[12], 0x80000000u);
    nx_wb32(&wrap[16], 0x80000000u);
    EXPECT_EQ(nx_encryption_info_get_side_data(wrap.data(), wrap.size()), nullptr);

    // Trailing bytes are allowed.
    Bytes longer = bytes;
    longer.push_back(0x55);
    InfoPtr back(nx_encryption_info_get_side_data(longer.data(), longer.size()));
    ASSERT_NE(back, nullptr);
    expect_same(*info, *back);
}

TEST(EncryptionInfoTest, SampleFormsBeyond32BitsAreRefused)
{
    // One byte stands behind sizes of about 4 GiB, and the subsample pointer stays null. The
    // writer therefore has to refuse on the sizes alone, before it copies from these buffers.
    uint8_t dummy[1] = {};
    NXEncryptionInfo info = {};
    info.key_id = info.iv = dummy;
    size_t size = 0;
    info.key_id_size = 4294967272u; // 24 + this is 2^32
    EXPECT_EQ(nx_encryption_info_add_side_data(&info, &size), nullptr);
    // 24 + 4294967000 + 272 is again exactly 2^32, this time reached through the IV size.
    info.key_id_size = 4294967000u;
    info.iv_size = 272;
    EXPECT_EQ(nx_encryption_info_add_side_data(&info, &size), nullptr);
    info.iv_size = 0;
    info.subsample_count = 35; // 24 + key id + 8 x 35 passes 2^32 - 1
    EXPECT_EQ(nx_encryption_info_add_side_data(&info, &size), nullptr);
}

// Builds one serialized entry: system id size, key id count, key id size and data size, then the
// body. The body bytes count up from `fill`, so a value tells its offset. For (16, 2, 16, 4, 1)
// the body has 16 + 4 + 2 x 16 = 52 bytes and the entry 68.
Bytes init_entry(uint32_t a, uint32_t m, uint32_t b, uint32_t c, uint8_t fill)
{
    Bytes e;
    put32(&e, a);
    put32(&e, m);
    put32(&e, b);
    put32(&e, c);
    const uint64_t body = a + c + static_cast<uint64_t>(m) * b;
    for (uint64_t i = 0; i < body; i++)
        e.push_back(static_cast<uint8_t>(fill + i));
    return e;
}

// The count is passed apart from the entries so that a form can claim more entries than it holds.
Bytes init_form(std::initializer_list<Bytes> entries, uint32_t count)
{
    Bytes out;
    put32(&out, count);
    for (const Bytes &e : entries)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

TEST(EncryptionInitInfoTest, AllocMakesKeyIdsOnlyWithASize)
{
    InitInfoPtr with(nx_encryption_init_info_alloc(16, 3, 16, 5));
    ASSERT_NE(with, nullptr);
    ASSERT_NE(with->key_ids, nullptr);
    EXPECT_EQ(with->num_key_ids, 3u);
    EXPECT_EQ(with->key_ids[2][15], 0);
    EXPECT_EQ(with->data[4], 0);
    EXPECT_EQ(with->next, nullptr);

    InitInfoPtr without(nx_encryption_init_info_alloc(16, 3, 0, 0));
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->key_ids, nullptr);
    // The count is kept although no key ids exist, so code walking them must check the pointer or
    // the size, not just the count.
    EXPECT_EQ(without->num_key_ids, 3u);
}

TEST(EncryptionInitInfoTest, TwoEntriesKeepTheirOrder)
{
    const Bytes form = init_form({init_entry(16, 2, 16, 4, 1), init_entry(8, 0, 0, 3, 100)}, 2);
    InitInfoPtr list(nx_encryption_init_info_get_side_data(form.data(), form.size()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->system_id_size, 16u);
    EXPECT_EQ(list->system_id[0], 1);
    // The body holds the system id, then the key ids, then the data. With fill 1, the second key
    // id starts at offset 32 and reads 33, and data[3] lies at offset 51 and reads 52.
    EXPECT_EQ(list->key_ids[1][0], 1 + 16 + 16);
    EXPECT_EQ(list->data[3], 1 + 16 + 32 + 3);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->system_id[0], 100);
    EXPECT_EQ(list->next->data_size, 3u);
    EXPECT_EQ(list->next->next, nullptr);

    EXPECT_EQ(write_init(list.get()), form);
}

TEST(EncryptionInitInfoTest, KeyIdsWithoutSizeRoundTrip)
{
    // Three key ids of size 0 add nothing to the body, so the count must be carried by the entry
    // header to come back.
    const Bytes form = init_form({init_entry(4, 3, 0, 2, 9)}, 1);
    InitInfoPtr list(nx_encryption_init_info_get_side_data(form.data(), form.size()));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->num_key_ids, 3u);
    EXPECT_EQ(list->key_ids, nullptr);
    EXPECT_EQ(write_init(list.get()), form);
}

TEST(EncryptionInitInfoTest, NullListWritesFourZeroBytes)
{
    // Starts from a nonzero size to show that the writer sets it.
    size_t size = 99;
    EXPECT_EQ(write_init(nullptr, &size), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(size, 4u);
}

TEST(EncryptionInitInfoTest, MalformedFormsAreRefused)
{
    EXPECT_EQ(nx_encryption_init_info_get_side_data(nullptr, 8), nullptr);
    // A count of zero is refused on reading, though it is just what the writer produces for a null
    // list. That one case doesn't round-trip.
    const Bytes empty = init_form({}, 0);
    EXPECT_EQ(nx_encryption_init_info_get_side_data(empty.data(), empty.size()), nullptr);
    EXPECT_EQ(nx_encryption_init_info_get_side_data(empty.data(), 3), nullptr);

    // Two entries claimed, one present (the first is freed again).
    const Bytes one_of_two = init_form({init_entry(16, 1, 16, 4, 1)}, 2);
    EXPECT_EQ(nx_encryption_init_info_get_side_data(one_of_two.data(), one_of_two.size()),
              nullptr);

    // Every cut of a valid form.
    const Bytes form = init_form({init_entry(16, 2, 16, 4, 1), init_entry(8, 0, 0, 3, 100)}, 2);
    // The whole form has 4 + 68 + 27 = 99 bytes, so the cuts fall inside the count, both entry
    // headers and both bodies.
    for (size_t len = 0; len < form.size(); len++)
        EXPECT_EQ(nx_encryption_init_info_get_side_data(form.data(), len), nullptr) << len;

    // Key-id counts and sizes whose product is far beyond the buffer, and
    // sizes that would wrap in 32 bits.
    Bytes big;
    // The product of the two sizes, (2^32 - 1) squared, still fits in 64 bits but is 1 when cut to
    // 32.
    put32(&big, 1);
    put32(&big, 0);
    put32(&big, 0xFFFFFFFFu);
    put32(&big, 0xFFFFFFFFu);
    put32(&big, 0);
    big.resize(big.size() + 64);
    EXPECT_EQ(nx_encryption_init_info_get_side_data(big.data(), big.size()), nullptr);
    // System id size and data size are 2^31 each, so their sum is 0 in 32 bits and the 64 spare
    // bytes would seem ample.
    Bytes wrap;
    put32(&wrap, 1);
    put32(&wrap, 0x80000000u);
    put32(&wrap, 0);
    put32(&wrap, 0);
    put32(&wrap, 0x80000000u);
    wrap.resize(wrap.size() + 64);
    EXPECT_EQ(nx_encryption_init_info_get_side_data(wrap.data(), wrap.size()), nullptr);

    // Trailing bytes after the last entry are ignored.
    Bytes longer = form;
    longer.push_back(0);
    InitInfoPtr list(nx_encryption_init_info_get_side_data(longer.data(), longer.size()));
    EXPECT_NE(list, nullptr);
}

TEST(EncryptionInitInfoTest, FormsBeyond32BitsAreRefused)
{
    // The entry's pointers are null, so the refusal has to come before the buffers are read.
    // 4294967000 + 300 alone already passes 2^32.
    NXEncryptionInitInfo entry = {};
    entry.system_id_size = 4294967000u;
    entry.data_size = 300;
    size_t size = 0;
    EXPECT_EQ(nx_encryption_init_info_add_side_data(&entry, &size), nullptr);
    entry.system_id_size = 16;
    entry.data_size = 0;
    // 65536 x 65536 is 2^32, which a 32-bit product would turn into 0.
    entry.num_key_ids = 65536;
    entry.key_id_size = 65536;
    EXPECT_EQ(nx_encryption_init_info_add_side_data(&entry, &size), nullptr);
}

}  // namespace
