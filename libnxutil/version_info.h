// Identity of the build: project version, library version, configuration
// and licence. Every library reports the same configuration string.
#pragma once

// The same number as the program's KORVID_VERSION (krtools/version.h), which
// this library cannot include.
#define NXUTIL_PROJECT_VERSION "8.1.1"

#define KORVID_CONFIGURATION                                                                   \
    "--prefix=/usr/local --enable-pthreads --disable-everything --disable-doc "                  \
    "--disable-network --disable-autodetect --disable-korview --disable-korscan "                \
    "--disable-debug --enable-pxscale --enable-pxresample --enable-libsvtav1 --enable-libzimg "  \
    "--enable-decoder='hevc,h264,prores,aac,alac,mp3,pcm_s16le,pcm_s24le,pcm_s16be,pcm_s24be,"   \
    "pcm_f32le' --enable-encoder='libsvtav1,mjpeg,aac' --enable-demuxer='mov,matroska' "          \
    "--enable-muxer='mp4,webm,image2' --enable-parser='hevc,h264,aac' "                          \
    "--enable-protocol='file,pipe' --enable-filter='scale,zscale,tonemap,format,transpose,"      \
    "hflip,vflip,rotate,overlay,xstack,crop,pad,setsar,null,copy,anull,aresample,aformat' "      \
    "--pkg-config=pkg-config --pkg-config-flags=--static"

#define KORVID_LICENSE "LGPL version 2.1 or later"

// The project's version string.
const char *nx_version_info(void);
// The utility library's version, major << 16 | minor << 8 | micro.
unsigned nxutil_version(void);
const char *nxutil_configuration(void);
const char *nxutil_license(void);
