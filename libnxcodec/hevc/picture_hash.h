// Checking decoded HEVC pictures against the MD5 digests of their decoded
// picture hash message.
#pragma once

struct NXCodecContext;
struct NXFrame;
struct NXMD5;
struct KRHEVCSEIPictureHash;

// Hashes the planes of frame over the coded size of avctx and compares
// them with the digests the message carried; logs one line for the
// picture poc. 0 when all compared planes match, NXERROR_INVALIDDATA on a
// mismatch, NXERROR(EINVAL) for a format without descriptor.
int kr_hevc_verify_md5(NXCodecContext *avctx, const KRHEVCSEIPictureHash *hash, NXMD5 *md5,
                       int poc, const NXFrame *frame);
