// The extension table of the image-sequence muxer: file extension to
// image codec, searched in order.
#include <cstring>

#include "libnxformat/img2.h"
#include "libnxutil/nxstring.h"

namespace {

// Answers two questions from one constant table: which codec a file name stands for, and whether
// the muxer takes a given codec. The first takes the text after the last dot and scans by
// extension, the second scans the same rows by codec id. Nothing is modified, so the calls need no
// order or setup.
struct IdStrMap {
    NXCodecID id;
    const char *str;
};

// Rows are tried from the top and the first match wins: "pic" gives QDRAW, so the later PICTOR row
// matters only to the query by id.
constexpr IdStrMap img_tags[] = {
    {NX_CODEC_ID_MJPEG, "jpeg"},
    {NX_CODEC_ID_MJPEG, "jpg"},
    {NX_CODEC_ID_MJPEG, "jps"},
    {NX_CODEC_ID_MJPEG, "mpo"},
    {NX_CODEC_ID_LJPEG, "ljpg"},
    {NX_CODEC_ID_JPEGLS, "jls"},
    {NX_CODEC_ID_PNG, "png"},
    {NX_CODEC_ID_PNG, "pns"},
    {NX_CODEC_ID_PNG, "mng"},
    {NX_CODEC_ID_PPM, "ppm"},
    {NX_CODEC_ID_PPM, "pnm"},
    {NX_CODEC_ID_PGM, "pgm"},
    {NX_CODEC_ID_PGMYUV, "pgmyuv"},
    {NX_CODEC_ID_PBM, "pbm"},
    {NX_CODEC_ID_PAM, "pam"},
    {NX_CODEC_ID_PFM, "pfm"},
    {NX_CODEC_ID_PHM, "phm"},
    {NX_CODEC_ID_CRI, "cri"},
    {NX_CODEC_ID_ALIAS_PIX, "pix"},
    {NX_CODEC_ID_DDS, "dds"},
    {NX_CODEC_ID_MPEG1VIDEO, "mpg1-img"},
    {NX_CODEC_ID_MPEG2VIDEO, "mpg2-img"},
    {NX_CODEC_ID_MPEG4, "mpg4-img"},
    {NX_CODEC_ID_RAWVIDEO, "y"},
    {NX_CODEC_ID_RAWVIDEO, "raw"},
    {NX_CODEC_ID_BMP, "bmp"},
    {NX_CODEC_ID_TARGA, "tga"},
    {NX_CODEC_ID_TIFF, "tiff"},
    {NX_CODEC_ID_TIFF, "tif"},
    {NX_CODEC_ID_TIFF, "dng"},
    {NX_CODEC_ID_SGI, "sgi"},
    {NX_CODEC_ID_PTX, "ptx"},
    {NX_CODEC_ID_PHOTOCD, "pcd"},
    {NX_CODEC_ID_PCX, "pcx"},
    {NX_CODEC_ID_QDRAW, "pic"},
    {NX_CODEC_ID_QDRAW, "pct"},
    {NX_CODEC_ID_QDRAW, "pict"},
    {NX_CODEC_ID_SUNRAST, "sun"},
    {NX_CODEC_ID_SUNRAST, "ras"},
    {NX_CODEC_ID_SUNRAST, "rs"},
    {NX_CODEC_ID_SUNRAST, "im1"},
    {NX_CODEC_ID_SUNRAST, "im8"},
    {NX_CODEC_ID_SUNRAST, "im24"},
    {NX_CODEC_ID_SUNRAST, "im32"},
    {NX_CODEC_ID_SUNRAST, "sunras"},
    {NX_CODEC_ID_SVG, "svg"},
    {NX_CODEC_ID_SVG, "svgz"},
    {NX_CODEC_ID_JPEG2000, "j2c"},
    {NX_CODEC_ID_JPEG2000, "jp2"},
    {NX_CODEC_ID_JPEG2000, "jpc"},
    {NX_CODEC_ID_JPEG2000, "j2k"},
    {NX_CODEC_ID_DPX, "dpx"},
    {NX_CODEC_ID_EXR, "exr"},
    {NX_CODEC_ID_PICTOR, "pic"},
    {NX_CODEC_ID_V210X, "yuv10"},
    {NX_CODEC_ID_WEBP, "webp"},
    {NX_CODEC_ID_XBM, "xbm"},
    {NX_CODEC_ID_XPM, "xpm"},
    {NX_CODEC_ID_XFACE, "xface"},
    {NX_CODEC_ID_XWD, "xwd"},
    {NX_CODEC_ID_GEM, "img"},
    {NX_CODEC_ID_GEM, "ximg"},
    {NX_CODEC_ID_GEM, "timg"},
    {NX_CODEC_ID_VBN, "vbn"},
    {NX_CODEC_ID_JPEGXL, "jxl"},
    {NX_CODEC_ID_JPEGXS, "jxs"},
    {NX_CODEC_ID_QOI, "qoi"},
    {NX_CODEC_ID_HDR, "hdr"},
    {NX_CODEC_ID_WBMP, "wbmp"},
};

} // namespace

NXCodecID kr_guess_image2_codec(const char *filename)
{
    // The last dot counts, so "shot.001.png" gives "png". The whole string is searched,
    // directories included: "a.b/c" gives "b/c", which matches no row.
    const char *ext = filename ? strrchr(filename, '.') : nullptr;
    if (!ext)
        return NX_CODEC_ID_NONE;
    // A name that ends in a dot leaves an empty extension, which equals no row.
    ext++;
    for (const IdStrMap &tag : img_tags)
        if (!nx_strcasecmp(tag.str, ext))
            return tag.id;
    return NX_CODEC_ID_NONE;
}

int kr_img2_query_codec(NXCodecID id, int std_compliance)
{
    // Codecs without a row fall through to the compliance level: GIF gives 0 at level 0 and 1 at
    // level -1.
    for (const IdStrMap &tag : img_tags)
        if (tag.id == id)
            return 1;
    // Unofficial or experimental compliance lets any codec through.
    return std_compliance < 0 ? 1 : 0;
}
