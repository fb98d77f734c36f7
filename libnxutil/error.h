// Error codes: negated errno values or negated four-character tags.
#pragma once

#include <cerrno>
#include <cstddef>

#include "libnxutil/macros.h"

// The cast gives a signed int, the type in which nx_strerror receives and compares codes.
#define NXMKTAG(a, b, c, d) static_cast<int>(NXMKTAG_LE(a, b, c, d))
#define NXERRTAG(a, b, c, d) (-NXMKTAG(a, b, c, d))
// Negation undoes itself, so NXUNERROR(NXERROR(EINVAL)) is EINVAL again. Both names exist to show
// the direction of the conversion.
#define NXERROR(e) (-(e))
#define NXUNERROR(e) (-(e))

#define NXERROR_BSF_NOT_FOUND      NXERRTAG(0xF8, 'B', 'S', 'F')
#define NXERROR_BUG                NXERRTAG('B', 'U', 'G', '!')
#define NXERROR_BUFFER_TOO_SMALL   NXERRTAG('B', 'U', 'F', 'S')
#define NXERROR_DECODER_NOT_FOUND  NXERRTAG(0xF8, 'D', 'E', 'C')
#define NXERROR_DEMUXER_NOT_FOUND  NXERRTAG(0xF8, 'D', 'E', 'M')
#define NXERROR_ENCODER_NOT_FOUND  NXERRTAG(0xF8, 'E', 'N', 'C')
#define NXERROR_EOF                NXERRTAG('E', 'O', 'F', ' ')
#define NXERROR_EXIT               NXERRTAG('E', 'X', 'I', 'T')
#define NXERROR_EXTERNAL           NXERRTAG('E', 'X', 'T', ' ')
#define NXERROR_FILTER_NOT_FOUND   NXERRTAG(0xF8, 'F', 'I', 'L')
#define NXERROR_INVALIDDATA        NXERRTAG('I', 'N', 'D', 'A')
#define NXERROR_MUXER_NOT_FOUND    NXERRTAG(0xF8, 'M', 'U', 'X')
#define NXERROR_OPTION_NOT_FOUND   NXERRTAG(0xF8, 'O', 'P', 'T')
#define NXERROR_PATCHWELCOME       NXERRTAG('P', 'A', 'W', 'E')
#define NXERROR_PROTOCOL_NOT_FOUND NXERRTAG(0xF8, 'P', 'R', 'O')
#define NXERROR_STREAM_NOT_FOUND   NXERRTAG(0xF8, 'S', 'T', 'R')
#define NXERROR_BUG2               NXERRTAG('B', 'U', 'G', ' ')
#define NXERROR_UNKNOWN            NXERRTAG('U', 'N', 'K', 'N')
#define NXERROR_EXPERIMENTAL       (-0x2bb2afa8)
#define NXERROR_INPUT_CHANGED      (-0x636e6701)
#define NXERROR_OUTPUT_CHANGED     (-0x636e6702)
#define NXERROR_HTTP_BAD_REQUEST   NXERRTAG(0xF8, '4', '0', '0')
#define NXERROR_HTTP_UNAUTHORIZED  NXERRTAG(0xF8, '4', '0', '1')
#define NXERROR_HTTP_FORBIDDEN     NXERRTAG(0xF8, '4', '0', '3')
#define NXERROR_HTTP_NOT_FOUND     NXERRTAG(0xF8, '4', '0', '4')
#define NXERROR_HTTP_TOO_MANY_REQUESTS NXERRTAG(0xF8, '4', '2', '9')
#define NXERROR_HTTP_OTHER_4XX     NXERRTAG(0xF8, '4', 'X', 'X')
#define NXERROR_HTTP_SERVER_ERROR  NXERRTAG(0xF8, '5', 'X', 'X')

// Holds the longest text of the table in error.cpp, which has 60 characters, plus its terminator.
// A longer new message would be cut by nx_err2str.
#define NX_ERROR_MAX_STRING_SIZE 64

// Returns 0 when a message was found and a negative code otherwise. With a non-zero size the
// buffer holds a terminated text in both cases.
int nx_strerror(int errnum, char *errbuf, size_t errbuf_size);

// A temporary message for an error code, for use inside a log call.
struct NXErrBuf {
    char s[NX_ERROR_MAX_STRING_SIZE];
};
// The rvalue reference binds to the temporary made by the macro, and the result points into that
// temporary.
inline const char *nx_err2str_impl(NXErrBuf &&b, int err)
{
    nx_strerror(err, b.s, sizeof(b.s));
    return b.s;
}
// The buffer lives until the end of the full expression that contains the macro. The text can be
// passed to a call there, but the pointer must not be stored for later.
#define nx_err2str(err) nx_err2str_impl(NXErrBuf{}, err)
