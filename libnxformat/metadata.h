// Renaming metadata keys between a container's native tag names and the
// generic names used everywhere else.
#pragma once

#include "libnxformat/nxformat.h"

// {native, generic} pairs ended by a pair whose native key is null.
struct NXMetadataConv {
    const char *native;
    const char *generic;
};

// Renames the keys of *pm from the source table's native names to generic
// ones, then from generic names to the destination table's native ones.
void kr_metadata_conv(NXDictionary **pm, const NXMetadataConv *d_conv,
                      const NXMetadataConv *s_conv);
// The same on the context, its streams, chapters and programs.
void kr_metadata_conv_ctx(NXFormatContext *s, const NXMetadataConv *d_conv,
                          const NXMetadataConv *s_conv);
