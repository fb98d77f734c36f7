// Version of libpxscale, printed by the banner and stored in its classes.
#pragma once

#define LIBPXSCALE_VERSION_MAJOR 9
#define LIBPXSCALE_VERSION_MINOR 5
#define LIBPXSCALE_VERSION_MICRO 101
#define LIBPXSCALE_VERSION_INT ((9 << 16) | (5 << 8) | 101)
#define LIBPXSCALE_VERSION "9.5.101"
