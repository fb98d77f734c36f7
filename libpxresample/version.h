// Version of libpxresample, printed by the banner and stored in its classes.
#pragma once

#define LIBPXRESAMPLE_VERSION_MAJOR 6
#define LIBPXRESAMPLE_VERSION_MINOR 3
#define LIBPXRESAMPLE_VERSION_MICRO 101
#define LIBPXRESAMPLE_VERSION_INT ((6 << 16) | (3 << 8) | 101)
#define LIBPXRESAMPLE_VERSION "6.3.101"
