// Key/value dictionary: an unsorted array of string pairs, searched
// linearly while small and through an index of its keys once large. The
// handle is null while the dictionary is empty.
#pragma once

#include <cstdint>

#define NX_DICT_MATCH_CASE      1   // keys compare case-sensitively
#define NX_DICT_IGNORE_SUFFIX   2   // a stored key matches when the searched key is a prefix
#define NX_DICT_KEEP_KEY        4   // take over the key pointer (freed by the dictionary)
#define NX_DICT_KEEP_VALUE      8   // take over the value pointer (freed by the dictionary)
#define NX_DICT_NO_OVERWRITE    16  // leave an existing entry alone
#define NX_DICT_APPEND          32  // append to the value of an existing entry
#define NX_DICT_MULTIKEY        64  // always add, never replace
#define NX_DICT_SKIP_DUPLICATES 128 // with MULTIKEY: skip an equal key/value pair

struct NXDictionaryEntry {
    char *key;
    char *value;
};

struct NXDictionary;

int nx_dict_count(const NXDictionary *m);
// The entry after prev (the first for null), null at the end.
const NXDictionaryEntry *nx_dict_iterate(const NXDictionary *m, const NXDictionaryEntry *prev);
// The first entry after prev whose key matches under the match flags.
// Entries stay valid until the next set on the same dictionary.
NXDictionaryEntry *nx_dict_get(const NXDictionary *m, const char *key,
                               const NXDictionaryEntry *prev, int flags);
// Adds, replaces, appends to or (value null) deletes an entry.
// With NX_DICT_KEEP_KEY / NX_DICT_KEEP_VALUE the pointers must come from
// the nx_malloc family and belong to the dictionary afterwards, whatever
// the result.
int nx_dict_set(NXDictionary **pm, const char *key, const char *value, int flags);
int nx_dict_set_int(NXDictionary **pm, const char *key, int64_t value, int flags);
// Parses key/value pairs, e.g. "a=1:b=2" with key_val_sep "=" and
// pairs_sep ":"; tokens honour quotes and backslash escapes.
int nx_dict_parse_string(NXDictionary **pm, const char *str, const char *key_val_sep,
                         const char *pairs_sep, int flags);
// Calls nx_dict_set for every entry of src, in order.
int nx_dict_copy(NXDictionary **dst, const NXDictionary *src, int flags);
void nx_dict_free(NXDictionary **pm);
// Serialises into a new string owned by the caller, escaping both
// separators, backslashes, quotes and outer white space.
int nx_dict_get_string(const NXDictionary *m, char **buffer, char key_val_sep, char pairs_sep);
