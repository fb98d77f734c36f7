// Metadata key conversion.
#include "libnxformat/metadata.h"
#include "libnxutil/nxstring.h"

// Rebuilds a dictionary under new key names with two table lookups per entry, native to generic
// and then generic to native. A key that no table lists keeps its name. The context version
// applies this to each dictionary in turn.
void kr_metadata_conv(NXDictionary **pm, const NXMetadataConv *d_conv,
                      const NXMetadataConv *s_conv)
{
    // Equal tables, both null included, leave the dictionary untouched.
    if (d_conv == s_conv || !pm)
        return;

    NXDictionary *dst = nullptr;
    const NXDictionaryEntry *mtag = nullptr;
    while ((mtag = nx_dict_iterate(*pm, mtag))) {
        const char *key = mtag->key;
        if (s_conv) {
            for (const NXMetadataConv *sc = s_conv; sc->native; sc++) {
                if (!nx_strcasecmp(key, sc->native)) {
                    key = sc->generic;
                    break;
                }
            }
        }
        // Looks up the name the first pass left: with suitable tables, "nam" becomes "title", then
        // "TIT2".
        if (d_conv) {
            for (const NXMetadataConv *dc = d_conv; dc->native; dc++) {
                if (!nx_strcasecmp(key, dc->generic)) {
                    key = dc->native;
                    break;
                }
            }
        }
        // Several source names may share one generic name, so a repeated key must not replace the
        // earlier value.
        nx_dict_set(&dst, key, mtag->value, NX_DICT_MULTIKEY | NX_DICT_SKIP_DUPLICATES);
    }
    // The loop reads the old entries, so they are freed only after it.
    nx_dict_free(pm);
    *pm = dst;
}

void kr_metadata_conv_ctx(NXFormatContext *s, const NXMetadataConv *d_conv,
                          const NXMetadataConv *s_conv)
{
    kr_metadata_conv(&s->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < s->nb_streams; i++)
        kr_metadata_conv(&s->streams[i]->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < s->nb_chapters; i++)
        kr_metadata_conv(&s->chapters[i]->metadata, d_conv, s_conv);
    for (unsigned i = 0; i < s->nb_programs; i++)
        kr_metadata_conv(&s->programs[i]->metadata, d_conv, s_conv);
}
