// The resampler's public entry points that the front end uses.
#pragma once

struct NXClass;

// The resampler class ("PXResampler", with its children).
const NXClass *pxr_get_class(void);
unsigned pxr_version(void);
const char *pxr_configuration(void);
