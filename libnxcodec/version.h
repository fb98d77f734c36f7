// Version of libnxcodec, printed by the banner and stored in its classes.
#pragma once

#define LIBNXCODEC_VERSION_MAJOR 62
#define LIBNXCODEC_VERSION_MINOR 28
#define LIBNXCODEC_VERSION_MICRO 101
#define LIBNXCODEC_VERSION_INT ((62 << 16) | (28 << 8) | 101)
#define LIBNXCODEC_VERSION "62.28.101"
// Identification of the library in coded streams and metadata tags.
#define LIBNXCODEC_IDENT "Nxcd" LIBNXCODEC_VERSION
