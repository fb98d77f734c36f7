// Conversion of language codes between the ISO 639 code lists that
// containers use.
#pragma once

enum KRLangCodespace {
    KR_LANG_ISO639_2_BIBL = 0, // three letters, bibliographic
    KR_LANG_ISO639_2_TERM = 1, // three letters, terminology
    KR_LANG_ISO639_1 = 2,      // two letters
};

// The code of the same language in the target list, pointing into a static
// table, or null when the code is unknown (matching is case-sensitive) or the
// language has no code in that list. A language without a terminology code
// of its own answers the terminology list with its bibliographic code.
const char *kr_lang_code_convert(const char *lang, int target_codespace);
