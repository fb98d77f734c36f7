// How encrypted samples are encrypted (scheme, key id, IV, clear and
// protected ranges) and the initialisation data of protection systems,
// with their big-endian byte forms for packet and stream side data.
#pragma once

#include <cstddef>
#include <cstdint>

// A run of clear bytes followed by a run of protected bytes.
struct NXSubsampleEncryptionInfo {
    unsigned int bytes_of_clear_data;
    unsigned int bytes_of_protected_data;
};

// One sample.
struct NXEncryptionInfo {
    uint32_t scheme; // four-character code of the protection scheme
    uint32_t crypt_byte_block;
    uint32_t skip_byte_block;
    uint8_t *key_id;
    uint32_t key_id_size;
    uint8_t *iv;
    uint32_t iv_size;
    NXSubsampleEncryptionInfo *subsamples; // may be null when the count is 0
    uint32_t subsample_count;
};

// One protection system's initialisation data; a singly linked list.
struct NXEncryptionInitInfo {
    uint8_t *system_id;
    uint32_t system_id_size;
    uint8_t **key_ids; // num_key_ids arrays; null when key_id_size is 0
    uint32_t num_key_ids;
    uint32_t key_id_size;
    uint8_t *data;
    uint32_t data_size;
    NXEncryptionInitInfo *next;
};

// A zeroed record with zeroed buffers of the given sizes; null on failure.
NXEncryptionInfo *nx_encryption_info_alloc(uint32_t subsample_count, uint32_t key_id_size,
                                           uint32_t iv_size);
NXEncryptionInfo *nx_encryption_info_clone(const NXEncryptionInfo *info);
void nx_encryption_info_free(NXEncryptionInfo *info);

// Parses the sample byte form; null when it is short or malformed.
NXEncryptionInfo *nx_encryption_info_get_side_data(const uint8_t *buffer, size_t size);
// The sample byte form in a new buffer, its length in *size; null when it
// would not fit 32 bits or on failure.
uint8_t *nx_encryption_info_add_side_data(const NXEncryptionInfo *info, size_t *size);

// A zeroed entry; the key-id array exists only when key_id_size is non-zero.
NXEncryptionInitInfo *nx_encryption_init_info_alloc(uint32_t system_id_size,
                                                    uint32_t num_key_ids, uint32_t key_id_size,
                                                    uint32_t data_size);
// Frees info and the rest of the list after it.
void nx_encryption_init_info_free(NXEncryptionInitInfo *info);

// Parses the init-info byte form into a new list; null on any error.
NXEncryptionInitInfo *nx_encryption_init_info_get_side_data(const uint8_t *buffer, size_t size);
// The byte form of the whole list in a new buffer, its length in *size;
// a null list gives four zero bytes. Null when it would not fit 32 bits or
// on failure.
uint8_t *nx_encryption_init_info_add_side_data(const NXEncryptionInitInfo *info, size_t *size);
