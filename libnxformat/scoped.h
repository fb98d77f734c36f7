// Owning pointers for the container library's records (see libnxutil/scoped.h).
#pragma once

#include "libnxcodec/scoped.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"

// An output (or never opened) context; an opened input is closed with
// nx_format_close_input instead.
using NxFormatContextPtr = std::unique_ptr<NXFormatContext, NxFreeDeleter<nx_format_free_context>>;
using NxInputContextPtr = std::unique_ptr<NXFormatContext, NxFreepDeleter<nx_format_close_input>>;
