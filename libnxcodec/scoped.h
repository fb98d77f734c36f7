// Owning pointers for the codec library's records (see libnxutil/scoped.h).
#pragma once

#include "libnxcodec/bsf.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/scoped.h"

using NxPacketPtr = std::unique_ptr<NXPacket, NxFreepDeleter<nx_packet_destroy>>;
using NxCodecContextPtr = std::unique_ptr<NXCodecContext, NxFreepDeleter<nx_codec_context_free>>;
using NxBSFPtr = std::unique_ptr<NXBSFContext, NxFreepDeleter<nx_bsf_free>>;
