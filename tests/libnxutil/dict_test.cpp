/*
 * Checks a dictionary of string pairs through its whole life: setting, lookup, iteration, parsing,
 * serialising, copying and freeing. The handle is a pointer that is null while the dictionary is
 * empty; the first stored entry creates the dictionary and deleting the last one frees it. Most
 * tests change the fixture's handle and compare entries(), which records the order as well as the
 * contents, because removing an entry moves the last one into its place. Ownership flags and a
 * lowered allocation limit check who frees the strings on success and on failure. The last tests
 * compare large dictionaries with a plain walk.
 */
#include "libnxutil/dict.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libnxutil/mem.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs entries(const NXDictionary *d)
{
    Pairs out;
    // Iteration takes the previous entry and returns the next; null both starts the walk and ends
    // it. The strings are copied, so the result stays valid after the dictionary changes.
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_iterate(d, e));)
        out.emplace_back(e->key, e->value);
    return out;
}

class Dict : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The allocation limit is global, and a failed ASSERT can leave a test with it still
        // lowered, so it is raised before anything else runs.
        nx_max_alloc(2147483647);
        nx_dict_free(&d);
        // Freeing has to clear the caller's pointer, not just release the memory.
        EXPECT_EQ(d, nullptr);
    }
    NXDictionary *d = nullptr;
};

TEST_F(Dict, EmptyHandle)
{
    EXPECT_EQ(nx_dict_count(nullptr), 0);
    EXPECT_EQ(nx_dict_iterate(nullptr, nullptr), nullptr);
    EXPECT_EQ(nx_dict_get(nullptr, "a", nullptr, 0), nullptr);
    // Deleting from an empty dictionary leaves it absent.
    EXPECT_EQ(nx_dict_set(&d, "a", nullptr, 0), 0);
    EXPECT_EQ(d, nullptr);
    nx_dict_free(&d);
}

TEST_F(Dict, NullKey)
{
    ASSERT_EQ(nx_dict_set(&d, "a", "1", 0), 0);
    // -22 is -EINVAL. The entry stored before has to survive the rejected call, which the last
    // check of this test confirms.
    EXPECT_EQ(nx_dict_set(&d, nullptr, "1", 0), -22);
    EXPECT_EQ(nx_dict_get(d, nullptr, nullptr, 0), nullptr);
    // A value handed over is released even when the key is missing.
    EXPECT_EQ(nx_dict_set(&d, nullptr, nx_strdup("v"), NX_DICT_KEEP_VALUE), -22);
    EXPECT_EQ(entries(d), (Pairs{{"a", "1"}}));
}

TEST_F(Dict, ReplaceAndDeleteMoveTheLastEntry)
{
    for (const char *k : {"a", "b", "c"})
        ASSERT_EQ(nx_dict_set(&d, k, k, 0), 0);
    // Replacing is a removal followed by an append. From a, b, c, the last entry c moves into a's
    // slot, giving c, b, and the new a goes to the end.
    ASSERT_EQ(nx_dict_set(&d, "a", "A", 0), 0);
    EXPECT_EQ(entries(d), (Pairs{{"c", "c"}, {"b", "b"}, {"a", "A"}}));
    // Removing c from c, b, a moves a to the front. Code that holds an entry pointer or relies on
    // order across a delete would break here.
    ASSERT_EQ(nx_dict_set(&d, "c", nullptr, 0), 0);
    EXPECT_EQ(entries(d), (Pairs{{"a", "A"}, {"b", "b"}}));
    // Deleting a key that is not there succeeds and changes nothing.
    ASSERT_EQ(nx_dict_set(&d, "x", nullptr, 0), 0);
    EXPECT_EQ(nx_dict_count(d), 2);
    ASSERT_EQ(nx_dict_set(&d, "a", nullptr, 0), 0);
    ASSERT_EQ(nx_dict_set(&d, "b", nullptr, 0), 0);
    // Deleting the last entry frees the dictionary and resets the handle, so empty and absent are
    // the same state.
    EXPECT_EQ(d, nullptr);
}

TEST_F(Dict, KeyMatching)
{
    ASSERT_EQ(nx_dict_set(&d, "Title", "t", 0), 0);
    ASSERT_EQ(nx_dict_set(&d, "encoder", "e", 0), 0);
    struct Case {
        const char *key;
        int flags;
        const char *want; // value found, or null
    };
    // With NX_DICT_IGNORE_SUFFIX the requested key only has to be a prefix of a stored one: "enc"
    // finds "encoder", while "encoderx" is too long. The empty key is a prefix of everything and
    // so returns the first entry, "Title".
    const Case cases[] = {
        {"title", 0, "t"},
        {"TITLE", 0, "t"},
        {"title", NX_DICT_MATCH_CASE, nullptr},
        {"Title", NX_DICT_MATCH_CASE, "t"},
        {"enc", 0, nullptr},
        {"enc", NX_DICT_IGNORE_SUFFIX, "e"},
        {"ENC", NX_DICT_IGNORE_SUFFIX, "e"},
        {"ENC", NX_DICT_IGNORE_SUFFIX | NX_DICT_MATCH_CASE, nullptr},
        {"encoderx", NX_DICT_IGNORE_SUFFIX, nullptr},
        {"", NX_DICT_IGNORE_SUFFIX, "t"},
        {"", 0, nullptr},
        {"Titl", 0, nullptr},
    };
    for (const Case &c : cases) {
        const NXDictionaryEntry *e = nx_dict_get(d, c.key, nullptr, c.flags);
        if (!c.want)
            EXPECT_EQ(e, nullptr) << c.key << " flags " << c.flags;
        else if (!e)
            ADD_FAILURE() << c.key << " flags " << c.flags << " not found";
        else
            EXPECT_STREQ(e->value, c.want) << c.key << " flags " << c.flags;
    }
    // Only ASCII letters fold.
    ASSERT_EQ(nx_dict_set(&d, "a[", "1", 0), 0);
    // '[' and '{' differ by the same bit as upper and lower case letters, so folding by flipping
    // that bit without checking for a letter would match them by mistake.
    EXPECT_EQ(nx_dict_get(d, "A{", nullptr, 0), nullptr);
}

TEST_F(Dict, OverwriteFlags)
{
    ASSERT_EQ(nx_dict_set(&d, "k", "1", 0), 0);
    ASSERT_EQ(nx_dict_set(&d, "k", "2", NX_DICT_APPEND), 0);
    EXPECT_EQ(entries(d), (Pairs{{"k", "12"}}));
    // Keeping the old value counts as success, so the return value does not tell the caller
    // whether the new one was stored.
    ASSERT_EQ(nx_dict_set(&d, "k", "3", NX_DICT_NO_OVERWRITE), 0);
    EXPECT_EQ(entries(d), (Pairs{{"k", "12"}}));
    ASSERT_EQ(nx_dict_set(&d, "new", "3", NX_DICT_NO_OVERWRITE), 0);
    ASSERT_EQ(nx_dict_set(&d, "other", "x", NX_DICT_APPEND), 0);
    EXPECT_EQ(entries(d), (Pairs{{"k", "12"}, {"new", "3"}, {"other", "x"}}));
    // Appending moves the entry to the end like any replacement; the key
    // stored is the one just given.
    ASSERT_EQ(nx_dict_set(&d, "K", "3", NX_DICT_APPEND), 0);
    // From k, new, other, the last entry moves into the slot of k, and the joined entry goes to
    // the end. The old and new parts give "12" + "3" = "123".
    EXPECT_EQ(entries(d), (Pairs{{"other", "x"}, {"new", "3"}, {"K", "123"}}));
    // Appending nothing deletes.
    ASSERT_EQ(nx_dict_set(&d, "k", nullptr, NX_DICT_APPEND), 0);
    EXPECT_EQ(nx_dict_count(d), 2);
}

TEST_F(Dict, MultipleKeys)
{
    ASSERT_EQ(nx_dict_set(&d, "k", "v", NX_DICT_MULTIKEY), 0);
    // With NX_DICT_MULTIKEY the existing entry is not removed, so even an identical pair is stored
    // twice.
    ASSERT_EQ(nx_dict_set(&d, "k", "v", NX_DICT_MULTIKEY), 0);
    // A duplicate means the same key and the same value. This pair is new because k has only the
    // value "v" so far; the next call is skipped because K equals k when case is ignored; the one
    // after is stored because case then counts.
    ASSERT_EQ(nx_dict_set(&d, "k", "w", NX_DICT_MULTIKEY | NX_DICT_SKIP_DUPLICATES), 0);
    ASSERT_EQ(nx_dict_set(&d, "K", "w", NX_DICT_MULTIKEY | NX_DICT_SKIP_DUPLICATES), 0);
    ASSERT_EQ(nx_dict_set(&d, "K", "w",
                          NX_DICT_MULTIKEY | NX_DICT_SKIP_DUPLICATES | NX_DICT_MATCH_CASE),
              0);
    EXPECT_EQ(entries(d), (Pairs{{"k", "v"}, {"k", "v"}, {"k", "w"}, {"K", "w"}}));
    // A null value deletes nothing.
    ASSERT_EQ(nx_dict_set(&d, "k", nullptr, NX_DICT_MULTIKEY), 0);
    ASSERT_EQ(nx_dict_set(&d, "k", nullptr, NX_DICT_MULTIKEY | NX_DICT_SKIP_DUPLICATES), 0);
    EXPECT_EQ(nx_dict_count(d), 4);

    std::vector<std::string> found;
    // Passing the last match back in continues the search after it, which is how repeated keys are
    // read. Case is ignored, so the entry under "K" is found as well.
    for (const NXDictionaryEntry *e = nullptr; (e = nx_dict_get(d, "k", e, 0));)
        found.push_back(e->value);
    EXPECT_EQ(found, (std::vector<std::string>{"v", "v", "w", "w"}));
}

TEST_F(Dict, OwnershipFlags)
{
    char *key = nx_strdup("k");
    char *value = nx_strdup("v");
    ASSERT_EQ(nx_dict_set(&d, key, value, NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE), 0);
    const NXDictionaryEntry *e = nx_dict_get(d, "k", nullptr, 0);
    ASSERT_NE(e, nullptr);
    // Equal pointers, not just equal text: the dictionary took over the strings without copying,
    // so the test must not free them itself.
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(e->value, value);
    // Strings handed over and not stored are freed (the leak checker of the
    // sanitizer build catches it otherwise).
    EXPECT_EQ(nx_dict_set(&d, nx_strdup("k"), nx_strdup("x"),
                          NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE | NX_DICT_NO_OVERWRITE),
              0);
    // The same pair is already stored, so this one is skipped, and both strings have to be freed
    // by the call.
    EXPECT_EQ(nx_dict_set(&d, nx_strdup("k"), nx_strdup("v"),
                          NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE | NX_DICT_MULTIKEY |
                              NX_DICT_SKIP_DUPLICATES),
              0);
    // Deleting an absent key still consumes the key that was handed over.
    EXPECT_EQ(nx_dict_set(&d, nx_strdup("absent"), nullptr, NX_DICT_KEEP_KEY), 0);
    EXPECT_EQ(nx_dict_set(&d, nx_strdup("k"), nx_strdup("2"),
                          NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE | NX_DICT_APPEND),
              0);
    // One entry is left: the second call kept the old value, the third was skipped, the fourth
    // found nothing to delete and the last joined "v" and "2".
    EXPECT_EQ(entries(d), (Pairs{{"k", "v2"}}));
}

TEST_F(Dict, SetInt)
{
    // The smallest value has no positive counterpart in 64 bits, so a conversion that negates
    // first would fail on it.
    ASSERT_EQ(nx_dict_set_int(&d, "min", INT64_MIN, 0), 0);
    // The caller has no value string to hand over here, and the flag must not disturb the result.
    ASSERT_EQ(nx_dict_set_int(&d, "max", INT64_MAX, NX_DICT_KEEP_VALUE), 0);
    ASSERT_EQ(nx_dict_set_int(&d, "zero", 0, 0), 0);
    EXPECT_EQ(entries(d), (Pairs{{"min", "-9223372036854775808"},
                                 {"max", "9223372036854775807"},
                                 {"zero", "0"}}));
}

TEST_F(Dict, AllocationFailureLeavesDictionaryUnchanged)
{
    const std::string big(64, 'x');
    // The record itself cannot be allocated: nothing is created.
    nx_max_alloc(sizeof(NXDictionaryEntry) - 1);
    // -12 is -ENOMEM.
    EXPECT_EQ(nx_dict_set(&d, "k", "v", 0), -12);
    EXPECT_EQ(d, nullptr);
    // Handed-over strings are freed on failure too.
    EXPECT_EQ(nx_dict_set(&d, nx_strdup("k"), nx_strdup("v"),
                          NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE),
              -12);
    EXPECT_EQ(d, nullptr);
    // The limit has to go up again before the next entries can be set up.
    nx_max_alloc(2147483647);

    const std::string a(20, 'a');
    ASSERT_EQ(nx_dict_set(&d, "a", a.c_str(), 0), 0);
    ASSERT_EQ(nx_dict_set(&d, "b", "2", 0), 0);
    // With an entry of two 8-byte pointers the limit is 33 bytes. The 65-byte copy and the 48
    // bytes for three entries exceed it. The 20 appended characters fit in 21 bytes, but the
    // joined value would need 41.
    nx_max_alloc(2 * sizeof(NXDictionaryEntry) + 1);
    // The value cannot be copied.
    EXPECT_EQ(nx_dict_set(&d, "c", big.c_str(), 0), -12);
    // The array cannot grow to a third entry.
    EXPECT_EQ(nx_dict_set(&d, "c", "3", 0), -12);
    // The appended value can be copied, but the joined one cannot grow.
    EXPECT_EQ(nx_dict_set(&d, "a", std::string(20, 'y').c_str(), NX_DICT_APPEND), -12);
    // The failed append must leave the old entry in place and in order, so the join has to succeed
    // before anything is removed.
    EXPECT_EQ(entries(d), (Pairs{{"a", a}, {"b", "2"}}));
    // Replacing needs no growth and still works.
    EXPECT_EQ(nx_dict_set(&d, "a", "9", 0), 0);
    EXPECT_EQ(entries(d), (Pairs{{"b", "2"}, {"a", "9"}}));
}

TEST_F(Dict, ParseString)
{
    // want holds the pairs that remain even when the parse fails, since those stored before the
    // error are kept.
    struct Case {
        const char *text;
        const char *kv_sep;
        const char *pair_sep;
        int flags;
        int want_ret;
        Pairs want;
    };
    // The separators are sets of characters, so "=:" accepts either one between key and value. A
    // missing or empty key or value gives -22, but a trailing pair separator is accepted. Spaces
    // around a token are dropped unless quoted or escaped, and quoting also protects separators.
    // The flags reach the individual sets, so a repeated key is replaced, kept twice or joined.
    const Case cases[] = {
        {"a=1:b=2", "=", ":", 0, 0, {{"a", "1"}, {"b", "2"}}},
        {"a=1:b", "=", ":", 0, -22, {{"a", "1"}}},
        {"=1", "=", ":", 0, -22, {}},
        {"a=", "=", ":", 0, -22, {}},
        {"a=1:", "=", ":", 0, 0, {{"a", "1"}}},
        {"", "=", ":", 0, 0, {}},
        {" a = 1 : b = 2 ", "=", ":", 0, 0, {{"a", "1"}, {"b", "2"}}},
        {"a='x:y':b=c\\:d:c=\\ e\\ ", "=", ":", 0, 0, {{"a", "x:y"}, {"b", "c:d"}, {"c", " e "}}},
        {"a=1&b:2,c=3", "=:", "&,", 0, 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1:a=2", "=", ":", 0, 0, {{"a", "2"}}},
        {"a=1:a=2", "=", ":", NX_DICT_MULTIKEY, 0, {{"a", "1"}, {"a", "2"}}},
        {"a=1:a=2", "=", ":", NX_DICT_APPEND, 0, {{"a", "12"}}},
        // Ownership flags do not apply to the parsed tokens.
        {"a=1", "=", ":", NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE, 0, {{"a", "1"}}},
    };
    for (const Case &c : cases) {
        NXDictionary *p = nullptr;
        EXPECT_EQ(nx_dict_parse_string(&p, c.text, c.kv_sep, c.pair_sep, c.flags), c.want_ret)
            << c.text;
        EXPECT_EQ(entries(p), c.want) << c.text;
        // When no pair was stored, the handle must still be null, with no empty dictionary left
        // behind.
        if (c.want.empty()) {
            EXPECT_EQ(p, nullptr) << c.text;
        }
        nx_dict_free(&p);
    }
    // Null text counts as empty text, not as an error.
    EXPECT_EQ(nx_dict_parse_string(&d, nullptr, "=", ":", 0), 0);
    EXPECT_EQ(d, nullptr);
}

TEST_F(Dict, Copy)
{
    ASSERT_EQ(nx_dict_set(&d, "a", "1", 0), 0);
    ASSERT_EQ(nx_dict_set(&d, "b", "2", 0), 0);
    NXDictionary *dst = nullptr;
    ASSERT_EQ(nx_dict_set(&dst, "b", "0", 0), 0);
    EXPECT_EQ(nx_dict_copy(&dst, nullptr, 0), 0);
    // b exists and keeps "0"; only a is added, after it.
    EXPECT_EQ(nx_dict_copy(&dst, d, NX_DICT_NO_OVERWRITE), 0);
    EXPECT_EQ(entries(dst), (Pairs{{"b", "0"}, {"a", "1"}}));
    EXPECT_EQ(nx_dict_copy(&dst, d, NX_DICT_APPEND), 0);
    // Appending a to b, a gives b, a with "11". Appending b then removes it from the front, a
    // moves there, and b ends up last with "0" + "2" = "02".
    EXPECT_EQ(entries(dst), (Pairs{{"a", "11"}, {"b", "02"}}));
    // Ownership flags would make both dictionaries free the same strings.
    EXPECT_EQ(nx_dict_copy(&dst, d, NX_DICT_KEEP_KEY | NX_DICT_KEEP_VALUE | NX_DICT_MULTIKEY),
              0);
    // NX_DICT_MULTIKEY adds both source entries to the two already there.
    EXPECT_EQ(nx_dict_count(dst), 4);
    EXPECT_EQ(entries(d), (Pairs{{"a", "1"}, {"b", "2"}}));
    nx_dict_free(&dst);

    // The first error stops the copy.
    nx_max_alloc(sizeof(NXDictionaryEntry));
    EXPECT_EQ(nx_dict_copy(&dst, d, 0), -12);
    nx_max_alloc(2147483647);
    // The limit allows an array of one entry but not two, so the first pair is copied and the
    // second fails. The partial copy stays in dst, and the caller has to free it.
    EXPECT_EQ(nx_dict_count(dst), 1);
    nx_dict_free(&dst);
}

TEST_F(Dict, GetString)
{
    char *s = nullptr;
    // An empty dictionary gives an allocated empty string, not null, so the caller frees it as
    // usual.
    EXPECT_EQ(nx_dict_get_string(d, &s, '=', ':'), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    nx_freep(&s);

    ASSERT_EQ(nx_dict_set(&d, "a", "x=y", 0), 0);
    ASSERT_EQ(nx_dict_set(&d, "b", "1", 0), 0);
    ASSERT_EQ(nx_dict_get_string(d, &s, '=', ':'), 0);
    // The '=' inside the value is escaped so that parsing does not split there.
    EXPECT_STREQ(s, "a=x\\=y:b=1");
    nx_freep(&s);

    ASSERT_EQ(nx_dict_set(&d, " k:'", "v\\ w ", 0), 0);
    ASSERT_EQ(nx_dict_get_string(d, &s, '=', ':'), 0);
    // Spaces are escaped only at the ends of a token, where the parser would trim them; the one
    // inside stays as it is. Separators, quotes and backslashes are escaped wherever they appear.
    EXPECT_STREQ(s, "a=x\\=y:b=1:\\ k\\:\\'=v\\\\ w\\ ");
    nx_freep(&s);

    // The two separators must differ, and neither may be a backslash, which is the escape
    // character, or the terminating zero.
    const std::pair<char, char> bad[] = {{':', ':'}, {'\\', ':'}, {'=', '\\'}, {'\0', ':'}, {'=', '\0'}};
    for (auto [kv, pair] : bad) {
        EXPECT_EQ(nx_dict_get_string(d, &s, kv, pair), -22) << (int)kv << " " << (int)pair;
        // A rejected call must not leave a pointer that the caller might free.
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(nx_dict_get_string(d, nullptr, '=', ':'), -22);
}

// Whatever the text, serialising and parsing back gives the same pairs.
TEST_F(Dict, SerialisationRoundTrip)
{
    // The pairs cover what the parser treats specially: separators, outer blanks, a quote, a
    // backslash and a tab, plus one value long enough to make the output buffer grow.
    const Pairs pairs = {
        {"plain", "value"},
        {"a=b", "c:d"},
        {" lead", "trail "},
        {"quote'd", "back\\slash"},
        {"mid space", "\t tab"},
        {"long", std::string(2000, 'z') + "=:"},
    };
    for (const auto &[k, v] : pairs)
        ASSERT_EQ(nx_dict_set(&d, k.c_str(), v.c_str(), 0), 0);
    char *s = nullptr;
    ASSERT_EQ(nx_dict_get_string(d, &s, '=', ':'), 0);
    NXDictionary *back = nullptr;
    EXPECT_EQ(nx_dict_parse_string(&back, s, "=", ":", 0), 0) << s;
    // Compares order as well as contents.
    EXPECT_EQ(entries(back), pairs);
    nx_dict_free(&back);
    nx_freep(&s);
}

// The first entry from `from` on whose key matches, by a walk of the
// entries in order: what a lookup must find however the dictionary keeps
// its keys.
const NXDictionaryEntry *walk_find(const NXDictionary *d, const char *key, const NXDictionaryEntry *from,
                                   bool match_case)
{
    // The search begins after `from`, so handing back a match gives the next one, and null starts
    // at the first entry.
    for (const NXDictionaryEntry *e = from; (e = nx_dict_iterate(d, e));)
        if (match_case ? !strcmp(e->key, key) : !strcasecmp(e->key, key))
            return e;
    return nullptr;
}

// A dictionary of hundreds of keys (past the point where it indexes them)
// changed at random, keys differing in case, repeated (MULTIKEY), replaced,
// appended to and deleted: every lookup, and every next match after it,
// is the entry a walk in order finds.
TEST_F(Dict, LargeDictionaryFindsWhatAWalkFinds)
{
    // The fixed start value makes a failure repeatable from the operation number in the message.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after very short cycles, so the lowest eight are
        // dropped before the remainder is taken.
        return (seed >> 8) % n;
    };
    // Only the lowest bit of c counts: odd gives "KEY12", even gives "Key12". The same number
    // therefore yields two spellings that match only when case is ignored.
    auto key_of = [](uint32_t i, uint32_t c) {
        std::string k = "Key" + std::to_string(i);
        for (char &ch : k)
            if (c & 1)
                ch = (char)toupper((unsigned char)ch);
        return k;
    };
    // Plain replacement is listed twice, so it is drawn for about a third of the operations.
    const int flag_choices[] = {0, 0, NX_DICT_MATCH_CASE, NX_DICT_MULTIKEY, NX_DICT_NO_OVERWRITE,
                                NX_DICT_APPEND};
    for (int op = 0; op < 6000; op++) {
        const std::string k = key_of(next(400), next(4));
        const int flags = flag_choices[next(6)];
        // About one operation in eight passes a null value. This deletes, except together with
        // NX_DICT_MULTIKEY, where it does nothing.
        const bool del = next(8) == 0;
        ASSERT_EQ(nx_dict_set(&d, k.c_str(), del ? nullptr : std::to_string(op).c_str(), flags), 0);
        for (int probe = 0; probe < 4; probe++) {
            const std::string q = key_of(next(400), next(4));
            for (const bool match_case : {false, true}) {
                const int f = match_case ? NX_DICT_MATCH_CASE : 0;
                const NXDictionaryEntry *want = walk_find(d, q.c_str(), nullptr, match_case);
                const NXDictionaryEntry *got = nx_dict_get(d, q.c_str(), nullptr, f);
                // Compares entry pointers, so finding another entry with an equal key and value
                // still fails.
                ASSERT_EQ(got, want) << q << " after " << op;
                // Both searches continue from the same entry, and the loop ends once both return
                // null. This checks that repeated keys come back in walk order and that none is
                // missed.
                while (got) {
                    want = walk_find(d, q.c_str(), got, match_case);
                    got = nx_dict_get(d, q.c_str(), got, f);
                    ASSERT_EQ(got, want) << q << " after " << op;
                }
            }
        }
    }
    // Shows that deletions did not keep the dictionary small, in which case the test would have
    // missed the indexed lookups.
    EXPECT_GT(nx_dict_count(d), 200);
}

// The tags of a large file set key by key: 50,000 distinct keys, each
// found again, in time linear in the keys (before, each set walked all).
TEST_F(Dict, ManyKeysSetAndFound)
{
    constexpr int kKeys = 50000;
    for (int i = 0; i < kKeys; i++)
        ASSERT_EQ(nx_dict_set(&d, ("KEY" + std::to_string(i)).c_str(), "v", 0), 0);
    EXPECT_EQ(nx_dict_count(d), kKeys);
    // Samples 51 keys across the whole range. They are looked up in lower case, so the lookup has
    // to fold case at this size too.
    for (int i = 0; i < kKeys; i += 997) {
        const NXDictionaryEntry *e = nx_dict_get(d, ("key" + std::to_string(i)).c_str(), nullptr, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->key), "KEY" + std::to_string(i));
    }
}

} // namespace
