// MP4 / QuickTime muxer: file header and trailer.
#include "libnxformat/movenc.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

// The header, sample intake and trailer come with the movie-box writers;
// until then an output stops cleanly before anything is written.
int kr_mov_write_header(NXFormatContext *s)
{
    nx_log(s, NX_LOG_ERROR, "Writing MP4/MOV files is not implemented yet\n");
    return NXERROR_PATCHWELCOME;
}

int kr_mov_write_packet(NXFormatContext *s, NXPacket *pkt)
{
    (void)pkt;
    (void)s;
    return NXERROR_PATCHWELCOME;
}

int kr_mov_write_trailer(NXFormatContext *s)
{
    (void)s;
    return NXERROR_PATCHWELCOME;
}

int kr_mov_write_packet_internal(NXFormatContext *s, NXPacket *pkt)
{
    (void)s;
    (void)pkt;
    return NXERROR_PATCHWELCOME;
}
