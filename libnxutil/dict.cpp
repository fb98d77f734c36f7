#include "libnxutil/dict.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

struct NXDictionary {
    int count;
    NXDictionaryEntry *elems;
};

namespace {

char fold(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

bool key_matches(const char *stored, const char *key, int flags)
{
    size_t j = 0;
    for (; key[j]; j++) {
        if (stored[j] == key[j])
            continue;
        if (!(flags & NX_DICT_MATCH_CASE) && fold(stored[j]) == fold(key[j]))
            continue;
        return false;
    }
    return !stored[j] || (flags & NX_DICT_IGNORE_SUFFIX);
}

void free_if_empty(NXDictionary **pm)
{
    NXDictionary *m = *pm;
    if (m && !m->count) {
        nx_freep(&m->elems);
        nx_freep(pm);
    }
}

} // namespace

int nx_dict_count(const NXDictionary *m)
{
    return m ? m->count : 0;
}

const NXDictionaryEntry *nx_dict_iterate(const NXDictionary *m, const NXDictionaryEntry *prev)
{
    if (!m)
        return nullptr;
    int next = prev ? (int)(prev - m->elems) + 1 : 0;
    return next < m->count ? &m->elems[next] : nullptr;
}

NXDictionaryEntry *nx_dict_get(const NXDictionary *m, const char *key,
                               const NXDictionaryEntry *prev, int flags)
{
    if (!m || !key)
        return nullptr;
    for (int i = prev ? (int)(prev - m->elems) + 1 : 0; i < m->count; i++)
        if (key_matches(m->elems[i].key, key, flags))
            return &m->elems[i];
    return nullptr;
}

int nx_dict_set(NXDictionary **pm, const char *key, const char *value, int flags)
{
    char *copy_value = nullptr;
    if (flags & NX_DICT_KEEP_VALUE)
        copy_value = const_cast<char *>(value);
    else if (value)
        copy_value = nx_strdup(value);

    if (!key) {
        nx_free(copy_value);
        return NXERROR(EINVAL);
    }
    char *copy_key = flags & NX_DICT_KEEP_KEY ? const_cast<char *>(key) : nx_strdup(key);

    // Everything taken over is released on the way out unless stored.
    auto fail = [&](int err) {
        free_if_empty(pm);
        nx_free(copy_key);
        nx_free(copy_value);
        return err;
    };
    if (!copy_key || (value && !copy_value))
        return fail(NXERROR(ENOMEM));

    NXDictionary *m = *pm;
    NXDictionaryEntry *tag = nullptr;
    if (!(flags & NX_DICT_MULTIKEY)) {
        tag = nx_dict_get(m, key, nullptr, flags);
    } else if (flags & NX_DICT_SKIP_DUPLICATES) {
        for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_get(m, key, e, flags));) {
            if (copy_value && !strcmp(copy_value, e->value)) {
                nx_free(copy_key);
                nx_free(copy_value);
                return 0;
            }
        }
    }

    if (!m) {
        m = static_cast<NXDictionary *>(nx_mallocz(sizeof(*m)));
        if (!m)
            return fail(NXERROR(ENOMEM));
        *pm = m;
    }

    if (tag) {
        if (flags & NX_DICT_NO_OVERWRITE) {
            nx_free(copy_key);
            nx_free(copy_value);
            return 0;
        }
        if (copy_value && (flags & NX_DICT_APPEND)) {
            size_t oldlen = strlen(tag->value);
            size_t addlen = strlen(copy_value);
            if (addlen >= SIZE_MAX - oldlen)
                return fail(NXERROR(ENOMEM));
            char *joined = static_cast<char *>(nx_realloc(tag->value, oldlen + addlen + 1));
            if (!joined)
                return fail(NXERROR(ENOMEM));
            memcpy(joined + oldlen, copy_value, addlen + 1);
            nx_free(copy_value);
            copy_value = joined;
        } else {
            nx_free(tag->value);
        }
        nx_free(tag->key);
        // The last entry fills the hole; the array keeps room for one.
        *tag = m->elems[--m->count];
    } else if (copy_value) {
        if (m->count == INT_MAX)
            return fail(NXERROR(ENOMEM));
        auto *grown = static_cast<NXDictionaryEntry *>(
            nx_realloc_array(m->elems, (size_t)m->count + 1, sizeof(*m->elems)));
        if (!grown)
            return fail(NXERROR(ENOMEM));
        m->elems = grown;
    }

    if (copy_value) {
        m->elems[m->count].key = copy_key;
        m->elems[m->count].value = copy_value;
        m->count++;
        return 0;
    }
    free_if_empty(pm);
    nx_free(copy_key);
    return 0;
}

int nx_dict_set_int(NXDictionary **pm, const char *key, int64_t value, int flags)
{
    char text[24];
    snprintf(text, sizeof(text), "%" PRId64, value);
    return nx_dict_set(pm, key, text, flags & ~NX_DICT_KEEP_VALUE);
}

int nx_dict_parse_string(NXDictionary **pm, const char *str, const char *key_val_sep,
                         const char *pairs_sep, int flags)
{
    if (!str)
        return 0;
    // Tokens are fresh copies the caller never sees; ownership flags would
    // hand the dictionary pointers it must not keep.
    flags &= ~(NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE);

    while (*str) {
        char *key = nx_get_token(&str, key_val_sep);
        if (!key)
            return NXERROR(ENOMEM);
        char *val = nullptr;
        int ret;
        if (*key && *str && strchr(key_val_sep, *str)) {
            str++;
            val = nx_get_token(&str, pairs_sep);
            if (!val) {
                nx_free(key);
                return NXERROR(ENOMEM);
            }
        }
        if (*key && val && *val)
            ret = nx_dict_set(pm, key, val, flags);
        else
            ret = NXERROR(EINVAL);
        nx_free(key);
        nx_free(val);
        if (ret < 0)
            return ret;
        if (*str)
            str++;
    }
    return 0;
}

int nx_dict_copy(NXDictionary **dst, const NXDictionary *src, int flags)
{
    // The source keeps its strings: taking them over would free them twice.
    flags &= ~(NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE);
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(src, e));) {
        int ret = nx_dict_set(dst, e->key, e->value, flags);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void nx_dict_free(NXDictionary **pm)
{
    NXDictionary *m = *pm;
    if (m) {
        while (m->count--) {
            nx_freep(&m->elems[m->count].key);
            nx_freep(&m->elems[m->count].value);
        }
        nx_freep(&m->elems);
    }
    nx_freep(pm);
}

int nx_dict_get_string(const NXDictionary *m, char **buffer, char key_val_sep, char pairs_sep)
{
    if (!buffer || !pairs_sep || !key_val_sep || pairs_sep == key_val_sep ||
        pairs_sep == '\\' || key_val_sep == '\\')
        return NXERROR(EINVAL);

    if (!nx_dict_count(m)) {
        *buffer = nx_strdup("");
        return *buffer ? 0 : NXERROR(ENOMEM);
    }

    const char special[] = {pairs_sep, key_val_sep, '\0'};
    NXBPrint bp;
    nx_bprint_init(&bp, 64, NX_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < m->count; i++) {
        if (i)
            nx_bprint_append_data(&bp, &pairs_sep, 1);
        nx_bprint_escape(&bp, m->elems[i].key, special, NX_ESCAPE_MODE_BACKSLASH, 0);
        nx_bprint_append_data(&bp, &key_val_sep, 1);
        nx_bprint_escape(&bp, m->elems[i].value, special, NX_ESCAPE_MODE_BACKSLASH, 0);
    }
    if (!nx_bprint_is_complete(&bp)) {
        nx_bprint_finalize(&bp, nullptr);
        return NXERROR(ENOMEM);
    }
    return nx_bprint_finalize(&bp, buffer);
}
