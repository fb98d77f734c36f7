// The scaler's public entry points that the front end uses.
#pragma once

#include "libnxutil/pixfmt.h"

struct NXClass;

// The scaler class ("PXScaler", with its children).
const NXClass *pxs_get_class(void);
int pxs_is_supported_input(NXPixelFormat pix_fmt);
int pxs_is_supported_output(NXPixelFormat pix_fmt);
unsigned pxs_version(void);
const char *pxs_configuration(void);
