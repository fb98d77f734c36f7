#include "libnxutil/dict.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/bprint.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

// Past a few entries, an index of the keys by their folded hash: a
// dictionary filled key by key (the tags of a file) costs linear time, not
// a walk of all it holds per key. heads has nb_heads chains (a power of
// two) through next, one slot an entry; -1 ends a chain.
struct KRDictIndex {
    NXDictionaryEntry *elems;
    int *heads;
    int *next;
    int nb_heads;
    int next_room;
    // Entries the elems array has room for: it grows by doubling, so that
    // filling a large dictionary copies it a few times, not once a key.
    int elems_room;
};

// A small dictionary holds its entries; a large one its index, which holds
// them (the handle stays as small as it was). No index while small, or
// where it could not be allocated.
struct NXDictionary {
    int count;
    int indexed;
    union {
        NXDictionaryEntry *elems;
        KRDictIndex *index;
    } u;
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

NXDictionaryEntry *&elems_of(NXDictionary *m)
{
    return m->indexed ? m->u.index->elems : m->u.elems;
}

NXDictionaryEntry *elems_of(const NXDictionary *m)
{
    return m->indexed ? m->u.index->elems : m->u.elems;
}

// Entries before the index pays for itself.
constexpr int kIndexFrom = 32;

uint32_t key_hash(const char *key)
{
    uint32_t h = 2166136261u;
    for (; *key; key++)
        h = (h ^ (uint8_t)fold(*key)) * 16777619u;
    return h;
}

void index_drop(NXDictionary *m)
{
    if (!m->indexed)
        return;
    KRDictIndex *x = m->u.index;
    NXDictionaryEntry *elems = x->elems;
    nx_free(x->heads);
    nx_free(x->next);
    nx_free(x);
    m->indexed = 0;
    m->u.elems = elems;
}

int *chain_of(const KRDictIndex *x, const char *key)
{
    return &x->heads[key_hash(key) & (uint32_t)(x->nb_heads - 1)];
}

void index_link(KRDictIndex *x, int i)
{
    int *head = chain_of(x, x->elems[i].key);
    x->next[i] = *head;
    *head = i;
}

void index_unlink(KRDictIndex *x, int i)
{
    int *link = chain_of(x, x->elems[i].key);
    while (*link != i)
        link = &x->next[*link];
    *link = x->next[i];
}

// Takes the entry just added (the last) into the index: the index made
// once the dictionary is large enough, rebuilt with twice the chains when
// they grow long. Where memory runs out the index is dropped and the walk
// serves alone.
void index_add(NXDictionary *m)
{
    const int count = m->count;
    if (count < kIndexFrom && !m->indexed)
        return;
    if (!m->indexed) {
        auto *x = static_cast<KRDictIndex *>(nx_mallocz(sizeof(KRDictIndex)));
        if (!x)
            return;
        x->elems = m->u.elems;
        x->elems_room = count;
        m->u.index = x;
        m->indexed = 1;
    }
    KRDictIndex *x = m->u.index;
    if (count > x->next_room) {
        const int room = count > INT_MAX / 2 ? INT_MAX : NXMAX(2 * count, 2 * kIndexFrom);
        int *grown = static_cast<int *>(nx_realloc_array(x->next, (size_t)room, sizeof(int)));
        if (!grown) {
            index_drop(m);
            return;
        }
        x->next = grown;
        x->next_room = room;
    }
    if (x->heads && count <= x->nb_heads) {
        index_link(x, count - 1);
        return;
    }
    int nb = x->nb_heads ? x->nb_heads : kIndexFrom;
    while (nb < count && nb < (1 << 30))
        nb *= 2;
    nx_freep(&x->heads);
    x->heads = static_cast<int *>(nx_malloc_array((size_t)nb, sizeof(int)));
    if (!x->heads) {
        index_drop(m);
        return;
    }
    x->nb_heads = nb;
    for (int i = 0; i < nb; i++)
        x->heads[i] = -1;
    for (int i = 0; i < count; i++)
        index_link(x, i);
}

void free_if_empty(NXDictionary **pm)
{
    NXDictionary *m = *pm;
    if (m && !m->count) {
        index_drop(m);
        nx_freep(&m->u.elems);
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
    int next = prev ? (int)(prev - elems_of(m)) + 1 : 0;
    return next < m->count ? &elems_of(m)[next] : nullptr;
}

NXDictionaryEntry *nx_dict_get(const NXDictionary *m, const char *key,
                               const NXDictionaryEntry *prev, int flags)
{
    if (!m || !key)
        return nullptr;
    NXDictionaryEntry *elems = elems_of(m);
    const int from = prev ? (int)(prev - elems) + 1 : 0;
    // The next match after one found is walked to, as before: a chain of
    // many equal keys would be scanned again at each step.
    if (m->indexed && !prev && !(flags & NX_DICT_IGNORE_SUFFIX)) {
        // The first match in the array's order, as the walk finds it.
        const KRDictIndex *x = m->u.index;
        int first = m->count;
        for (int i = *chain_of(x, key); i >= 0; i = x->next[i])
            if (i >= from && i < first && key_matches(elems[i].key, key, flags))
                first = i;
        return first < m->count ? &elems[first] : nullptr;
    }
    for (int i = from; i < m->count; i++)
        if (key_matches(elems[i].key, key, flags))
            return &elems[i];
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
        const int at = (int)(tag - elems_of(m));
        const int last = m->count - 1;
        if (m->indexed) {
            index_unlink(m->u.index, at);
            if (last != at)
                index_unlink(m->u.index, last);
        }
        nx_free(tag->key);
        // The last entry fills the hole; the array keeps room for one.
        *tag = elems_of(m)[--m->count];
        if (m->indexed && last != at)
            index_link(m->u.index, at);
    } else if (copy_value) {
        if (m->count == INT_MAX)
            return fail(NXERROR(ENOMEM));
        if (!m->indexed || m->count >= m->u.index->elems_room) {
            // A small dictionary grows by one; an indexed one doubles.
            const int room = !m->indexed ? m->count + 1
                             : m->count > INT_MAX / 2 ? INT_MAX
                                                      : 2 * m->count;
            auto *grown = static_cast<NXDictionaryEntry *>(
                nx_realloc_array(elems_of(m), (size_t)room, sizeof(NXDictionaryEntry)));
            if (!grown)
                return fail(NXERROR(ENOMEM));
            elems_of(m) = grown;
            if (m->indexed)
                m->u.index->elems_room = room;
        }
    }

    if (copy_value) {
        elems_of(m)[m->count].key = copy_key;
        elems_of(m)[m->count].value = copy_value;
        m->count++;
        index_add(m);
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
            nx_freep(&elems_of(m)[m->count].key);
            nx_freep(&elems_of(m)[m->count].value);
        }
        index_drop(m);
        nx_freep(&m->u.elems);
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
        nx_bprint_escape(&bp, elems_of(m)[i].key, special, NX_ESCAPE_MODE_BACKSLASH, 0);
        nx_bprint_append_data(&bp, &key_val_sep, 1);
        nx_bprint_escape(&bp, elems_of(m)[i].value, special, NX_ESCAPE_MODE_BACKSLASH, 0);
    }
    if (!nx_bprint_is_complete(&bp)) {
        nx_bprint_finalize(&bp, nullptr);
        return NXERROR(ENOMEM);
    }
    return nx_bprint_finalize(&bp, buffer);
}
