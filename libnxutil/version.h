// Version of libnxutil, printed by the banner and stored in its classes.
#pragma once

#define LIBNXUTIL_VERSION_MAJOR 60
#define LIBNXUTIL_VERSION_MINOR 26
#define LIBNXUTIL_VERSION_MICRO 101
#define LIBNXUTIL_VERSION_INT ((60 << 16) | (26 << 8) | 101)
#define NX_VERSION_INT(a, b, c) ((a) << 16 | (b) << 8 | (c))
#define NX_VERSION_MAJOR(a) ((a) >> 16)
#define NX_VERSION_MINOR(a) (((a) & 0x00FF00) >> 8)
#define NX_VERSION_MICRO(a) ((a) & 0xFF)
#define LIBNXUTIL_VERSION "60.26.101"
