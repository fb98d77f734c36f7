// Owning pointers for the libraries' C-style records: one std::unique_ptr
// per record type, released by the record's own free function, so that a
// function acquiring several records frees each on every path without a
// ladder of gotos. libnxcodec/scoped.h and libnxformat/scoped.h add the
// records of those libraries on the same two deleters.
#pragma once

#include <cstdint>
#include <memory>

#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

// For free functions that take the pointer itself: void f(T *).
template <auto Free> struct NxFreeDeleter {
    template <typename T> void operator()(T *p) const { Free(p); }
};

// For free functions that take a pointer to the pointer: void f(T **).
template <auto Free> struct NxFreepDeleter {
    template <typename T> void operator()(T *p) const { Free(&p); }
};

template <typename T> using NxMemPtr = std::unique_ptr<T, NxFreeDeleter<nx_free>>;
using NxBytes = NxMemPtr<uint8_t>;
using NxString = NxMemPtr<char>;
using NxDictPtr = std::unique_ptr<NXDictionary, NxFreepDeleter<nx_dict_free>>;
using NxFramePtr = std::unique_ptr<NXFrame, NxFreepDeleter<nx_frame_free>>;
using NxBufferPtr = std::unique_ptr<NXBufferRef, NxFreepDeleter<nx_buffer_unref>>;
