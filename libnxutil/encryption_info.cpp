/*
 * Converts encryption records between their in-memory form and flat buffers of big-endian 32-bit
 * fields followed by raw bytes. Parsing checks the sizes claimed by the buffer against its real
 * length, allocates a record through the matching alloc function, then copies with a Reader that
 * does no checks itself. Writing first computes the total length under a 32-bit cap, then fills
 * one buffer of exactly that length, so the length sum and the sequence of writes have to change
 * together. The matching free function releases a record and also cleans up half-built ones on the
 * error paths.
 */
#include "libnxutil/encryption_info.h"

#include <cstring>
#include <memory>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

namespace {

constexpr uint64_t kMaxFormSize = UINT32_MAX;
// Six 32-bit fields: the scheme, the two block counts and the three sizes.
constexpr size_t kSampleHeaderSize = 24;
// Four 32-bit fields: system id size, key id count, key id size and data size.
constexpr size_t kInitEntryHeaderSize = 16;

// Lets the alloc function return early at any step: the record starts zeroed, so buffers not yet
// allocated are null when it is freed.
struct InfoFree {
    void operator()(NXEncryptionInfo *p) const { nx_encryption_info_free(p); }
};
// Frees the entry and everything linked after it, so a guard on the head owns the whole list.
struct InitInfoFree {
    void operator()(NXEncryptionInitInfo *p) const { nx_encryption_init_info_free(p); }
};
using InfoPtr = std::unique_ptr<NXEncryptionInfo, InfoFree>;
using InitInfoPtr = std::unique_ptr<NXEncryptionInitInfo, InitInfoFree>;

// Reads forward through a buffer whose remaining length the caller has
// checked.
struct Reader {
    const uint8_t *p;

    uint32_t u32()
    {
        const uint32_t v = nx_rb32(p);
        p += 4;
        return v;
    }

    void bytes(uint8_t *dst, size_t n)
    {
        // memcpy needs valid pointers even for zero bytes, and an empty field may have none.
        if (n)
            memcpy(dst, p, n);
        p += n;
    }
};

// Counterpart of Reader: the buffer must already have room for everything written.
struct Writer {
    uint8_t *p;

    void u32(uint32_t v)
    {
        nx_wb32(p, v);
        p += 4;
    }

    void bytes(const uint8_t *src, size_t n)
    {
        if (n)
            memcpy(p, src, n);
        p += n;
    }
};

}  // namespace

NXEncryptionInfo *nx_encryption_info_alloc(uint32_t subsample_count, uint32_t key_id_size,
                                           uint32_t iv_size)
{
    InfoPtr info(static_cast<NXEncryptionInfo *>(nx_mallocz(sizeof(NXEncryptionInfo))));
    if (!info)
        return nullptr;
    info->key_id = static_cast<uint8_t *>(nx_mallocz(key_id_size));
    info->key_id_size = key_id_size;
    info->iv = static_cast<uint8_t *>(nx_mallocz(iv_size));
    info->iv_size = iv_size;
    info->subsamples = static_cast<NXSubsampleEncryptionInfo *>(
        nx_calloc(subsample_count, sizeof(NXSubsampleEncryptionInfo)));
    info->subsample_count = subsample_count;
    // Tested once after all three requests; the guard frees whichever of them succeeded.
    if (!info->key_id || !info->iv || !info->subsamples)
        return nullptr;
    return info.release();
}

// Deep copy: the new record gets buffers of its own, so either one can be freed first. info must
// not be null, and its buffers must be as long as its size fields say.
NXEncryptionInfo *nx_encryption_info_clone(const NXEncryptionInfo *info)
{
    NXEncryptionInfo *copy =
        nx_encryption_info_alloc(info->subsample_count, info->key_id_size, info->iv_size);
    if (!copy)
        return nullptr;
    copy->scheme = info->scheme;
    copy->crypt_byte_block = info->crypt_byte_block;
    copy->skip_byte_block = info->skip_byte_block;
    if (info->key_id_size)
        memcpy(copy->key_id, info->key_id, info->key_id_size);
    if (info->iv_size)
        memcpy(copy->iv, info->iv, info->iv_size);
    if (info->subsample_count)
        memcpy(copy->subsamples, info->subsamples,
               sizeof(NXSubsampleEncryptionInfo) * info->subsample_count);
    return copy;
}

void nx_encryption_info_free(NXEncryptionInfo *info)
{
    if (!info)
        return;
    nx_free(info->key_id);
    nx_free(info->iv);
    nx_free(info->subsamples);
    nx_free(info);
}

NXEncryptionInfo *nx_encryption_info_get_side_data(const uint8_t *buffer, size_t size)
{
    if (!buffer || size < kSampleHeaderSize)
        return nullptr;
    const uint32_t key_id_size = nx_rb32(buffer + 12);
    const uint32_t iv_size = nx_rb32(buffer + 16);
    const uint32_t subsample_count = nx_rb32(buffer + 20);
    // Summed in 64 bits, where the three 32-bit sizes cannot wrap. A 16-byte key id, an 8-byte IV
    // and 2 subsamples need 24 + 16 + 8 + 16 = 64 bytes. A longer buffer is accepted and its tail
    // ignored.
    const uint64_t needed = kSampleHeaderSize + static_cast<uint64_t>(key_id_size) + iv_size +
                            static_cast<uint64_t>(subsample_count) * 8;
    if (needed > size)
        return nullptr;

    // Comes after the length check, so a size the buffer cannot back never reaches the allocator.
    NXEncryptionInfo *info = nx_encryption_info_alloc(subsample_count, key_id_size, iv_size);
    if (!info)
        return nullptr;
    Reader r{buffer};
    info->scheme = r.u32();
    info->crypt_byte_block = r.u32();
    info->skip_byte_block = r.u32();
    r.p += 12; // the three sizes
    r.bytes(info->key_id, key_id_size);
    r.bytes(info->iv, iv_size);
    for (uint32_t i = 0; i < subsample_count; i++) {
        info->subsamples[i].bytes_of_clear_data = r.u32();
        info->subsamples[i].bytes_of_protected_data = r.u32();
    }
    return info;
}

uint8_t *nx_encryption_info_add_side_data(const NXEncryptionInfo *info, size_t *size)
{
    if (!info)
        return nullptr;
    // Each size is compared with the room still left under the cap before it is added. For the
    // subsamples the room is divided by 8 rather than the count multiplied.
    uint64_t length = kSampleHeaderSize;
    if (info->key_id_size > kMaxFormSize - length)
        return nullptr;
    length += info->key_id_size;
    if (info->iv_size > kMaxFormSize - length)
        return nullptr;
    length += info->iv_size;
    if (info->subsample_count > (kMaxFormSize - length) / 8)
        return nullptr;
    length += static_cast<uint64_t>(info->subsample_count) * 8;

    *size = length;
    // *size is already set at this point, so a failed allocation leaves a length behind; only the
    // returned pointer tells success.
    uint8_t *buffer = static_cast<uint8_t *>(nx_malloc(length));
    if (!buffer)
        return nullptr;
    Writer w{buffer};
    w.u32(info->scheme);
    w.u32(info->crypt_byte_block);
    w.u32(info->skip_byte_block);
    // The parser reads these three sizes at offsets 12, 16 and 20, so their order is part of the
    // format.
    w.u32(info->key_id_size);
    w.u32(info->iv_size);
    w.u32(info->subsample_count);
    w.bytes(info->key_id, info->key_id_size);
    w.bytes(info->iv, info->iv_size);
    for (uint32_t i = 0; i < info->subsample_count; i++) {
        w.u32(info->subsamples[i].bytes_of_clear_data);
        w.u32(info->subsamples[i].bytes_of_protected_data);
    }
    return buffer;
}

NXEncryptionInitInfo *nx_encryption_init_info_alloc(uint32_t system_id_size,
                                                    uint32_t num_key_ids, uint32_t key_id_size,
                                                    uint32_t data_size)
{
    InitInfoPtr info(
        static_cast<NXEncryptionInitInfo *>(nx_mallocz(sizeof(NXEncryptionInitInfo))));
    if (!info)
        return nullptr;
    info->system_id = static_cast<uint8_t *>(nx_mallocz(system_id_size));
    info->system_id_size = system_id_size;
    info->data = static_cast<uint8_t *>(nx_mallocz(data_size));
    info->data_size = data_size;
    if (!info->system_id || !info->data)
        return nullptr;
    if (key_id_size) {
        info->key_ids = static_cast<uint8_t **>(nx_calloc(num_key_ids, sizeof(uint8_t *)));
        if (!info->key_ids)
            return nullptr;
        // The count grows with each key id so that a failure frees exactly
        // those allocated.
        for (; info->num_key_ids < num_key_ids; info->num_key_ids++) {
            info->key_ids[info->num_key_ids] = static_cast<uint8_t *>(nx_mallocz(key_id_size));
            if (!info->key_ids[info->num_key_ids])
                return nullptr;
        }
    }
    // Also covers a key id size of 0, where the loop above is skipped: the count is then recorded
    // although key_ids stays null.
    info->num_key_ids = num_key_ids;
    info->key_id_size = key_id_size;
    return info.release();
}

void nx_encryption_init_info_free(NXEncryptionInitInfo *info)
{
    // Walked in a loop: a long list must not deepen the stack.
    while (info) {
        // Read now because the entry is gone by the end of this pass.
        NXEncryptionInitInfo *next = info->next;
        nx_free(info->system_id);
        // A non-zero count does not imply an array, so the pointer is tested rather than the
        // count.
        if (info->key_ids) {
            for (uint32_t i = 0; i < info->num_key_ids; i++)
                nx_free(info->key_ids[i]);
            nx_free(info->key_ids);
        }
        nx_free(info->data);
        nx_free(info);
        info = next;
    }
}

NXEncryptionInitInfo *nx_encryption_init_info_get_side_data(const uint8_t *buffer, size_t size)
{
    if (!buffer || size < 4)
        return nullptr;
    // A count of 0 gives null, so the four zero bytes written for an empty list read back as the
    // empty list, and the result cannot be told from an error.
    const uint32_t count = nx_rb32(buffer);
    if (!count)
        return nullptr;

    // Owns every entry linked so far, so each early return below frees the partial list.
    InitInfoPtr head;
    NXEncryptionInitInfo *tail = nullptr;
    Reader r{buffer + 4};
    // Bytes not yet consumed. At the top of each pass the reader's position plus left is the end
    // of the buffer.
    size_t left = size - 4;
    for (uint32_t i = 0; i < count; i++) {
        if (left < kInitEntryHeaderSize)
            return nullptr;
        const uint32_t system_id_size = r.u32();
        const uint32_t num_key_ids = r.u32();
        const uint32_t key_id_size = r.u32();
        const uint32_t data_size = r.u32();
        left -= kInitEntryHeaderSize;
        // Each term is below 2^64 / 2, so the sum cannot wrap.
        const uint64_t body = static_cast<uint64_t>(system_id_size) + data_size +
                              static_cast<uint64_t>(num_key_ids) * key_id_size;
        // With all four fields at their 32-bit maximum the body is exactly 2^64 - 1, which still
        // fits, so this comparison sees the true size.
        if (body > left)
            return nullptr;

        NXEncryptionInitInfo *entry =
            nx_encryption_init_info_alloc(system_id_size, num_key_ids, key_id_size, data_size);
        if (!entry)
            return nullptr;
        // Linked before it is filled, so the guard covers it at once. Appending at the tail keeps
        // the order of the buffer.
        if (tail)
            tail->next = entry;
        else
            head.reset(entry);
        tail = entry;

        r.bytes(entry->system_id, system_id_size);
        if (key_id_size)
            for (uint32_t k = 0; k < num_key_ids; k++)
                r.bytes(entry->key_ids[k], key_id_size);
        r.bytes(entry->data, data_size);
        left -= body;
    }
    return head.release();
}

// Walks the list twice, first to measure and count, then to write, so the list must not change in
// between. One entry with a 16-byte system id, two 16-byte key ids and 10 data bytes takes 4 + 16
// + 16 + 32 + 10 = 78 bytes.
uint8_t *nx_encryption_init_info_add_side_data(const NXEncryptionInitInfo *info, size_t *size)
{
    uint64_t length = 4;
    uint32_t count = 0;
    for (const NXEncryptionInitInfo *e = info; e; e = e->next) {
        length += kInitEntryHeaderSize + static_cast<uint64_t>(e->system_id_size) + e->data_size;
        // Testing after each addition keeps length within 32 bits before the next one, so the
        // 64-bit sum cannot wrap.
        if (length > kMaxFormSize || count == UINT32_MAX)
            return nullptr;
        count++;
        if (e->num_key_ids) {
            length += static_cast<uint64_t>(e->num_key_ids) * e->key_id_size;
            if (length > kMaxFormSize)
                return nullptr;
        }
    }

    *size = length;
    uint8_t *buffer = static_cast<uint8_t *>(nx_malloc(length));
    if (!buffer)
        return nullptr;
    Writer w{buffer};
    w.u32(count);
    for (const NXEncryptionInitInfo *e = info; e; e = e->next) {
        w.u32(e->system_id_size);
        w.u32(e->num_key_ids);
        w.u32(e->key_id_size);
        w.u32(e->data_size);
        w.bytes(e->system_id, e->system_id_size);
        // With a key id size of 0 the array may be null and there is nothing to write.
        if (e->key_id_size)
            for (uint32_t k = 0; k < e->num_key_ids; k++)
                w.bytes(e->key_ids[k], e->key_id_size);
        w.bytes(e->data, e->data_size);
    }
    return buffer;
}
