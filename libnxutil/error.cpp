/*
 * Turns an error code into readable text. The code is looked up first in a table of the library's
 * own codes and, failing that, negated back to an errno value for the system's message. When
 * neither yields a text that fits, the buffer gets a generic message with the number and the
 * caller gets a negative result.
 */
#include "libnxutil/error.h"

#include <cstdio>
#include <cstring>

namespace {

struct ErrorEntry {
    int num;
    const char *str;
};

// A library code that is missing here would be passed on to the system as if it were an errno
// value.
constexpr ErrorEntry kErrorTable[] = {
    {NXERROR_BSF_NOT_FOUND, "Bitstream filter not found"},
    {NXERROR_BUG, "Internal bug, should not have happened"},
    {NXERROR_BUG2, "Internal bug, should not have happened"},
    {NXERROR_BUFFER_TOO_SMALL, "Buffer too small"},
    {NXERROR_DECODER_NOT_FOUND, "Decoder not found"},
    {NXERROR_DEMUXER_NOT_FOUND, "Demuxer not found"},
    {NXERROR_ENCODER_NOT_FOUND, "Encoder not found"},
    {NXERROR_EOF, "End of file"},
    {NXERROR_EXIT, "Immediate exit requested"},
    {NXERROR_EXTERNAL, "Generic error in an external library"},
    {NXERROR_FILTER_NOT_FOUND, "Filter not found"},
    {NXERROR_INPUT_CHANGED, "Input changed"},
    {NXERROR_INVALIDDATA, "Invalid data found when processing input"},
    {NXERROR_MUXER_NOT_FOUND, "Muxer not found"},
    {NXERROR_OPTION_NOT_FOUND, "Option not found"},
    {NXERROR_OUTPUT_CHANGED, "Output changed"},
    {NXERROR_PATCHWELCOME, "Not yet implemented in Korvid, patches welcome"},
    {NXERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
    {NXERROR_STREAM_NOT_FOUND, "Stream not found"},
    {NXERROR_UNKNOWN, "Unknown error occurred"},
    {NXERROR_EXPERIMENTAL, "Experimental feature"},
    {NXERROR_HTTP_BAD_REQUEST, "Server returned 400 Bad Request"},
    {NXERROR_HTTP_UNAUTHORIZED, "Server returned 401 Unauthorized (authorization failed)"},
    {NXERROR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
    {NXERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
    {NXERROR_HTTP_TOO_MANY_REQUESTS, "Server returned 429 Too Many Requests"},
    {NXERROR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
    {NXERROR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
};

// A size of 0 writes nothing; otherwise the text is cut to fit and still terminated.
void copy_message(char *dst, size_t size, const char *src)
{
    if (size)
        snprintf(dst, size, "%s", src);
}

}  // namespace

int nx_strerror(int errnum, char *errbuf, size_t errbuf_size)
{
    for (const ErrorEntry &e : kErrorTable) {
        if (e.num == errnum) {
            copy_message(errbuf, errbuf_size, e.str);
            // Reported as success even if the text was cut, unlike a system message that does not
            // fit.
            return 0;
        }
    }
    // The XSI strerror_r: fills the buffer and reports unknown numbers.
    char sysbuf[256];
    int ret;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    errno = 0;
    const char *msg = strerror_r(NXUNERROR(errnum), sysbuf, sizeof(sysbuf));
    // The GNU form never fails; it reports unknown numbers as "Unknown error N".
    if (!msg || !strncmp(msg, "Unknown error", 13)) {
        ret = NXERROR(EINVAL);
    } else {
        copy_message(errbuf, errbuf_size, msg);
        // The size must also cover the terminator: a message of 10 characters needs at least 11.
        ret = errbuf_size > strlen(msg) ? 0 : NXERROR(ERANGE);
    }
#else
    ret = strerror_r(NXUNERROR(errnum), sysbuf, sizeof(sysbuf));
    // This form returns a positive error number on failure, which is negated to match the
    // library's codes.
    ret = ret ? NXERROR(ret) : 0;
    if (!ret) {
        copy_message(errbuf, errbuf_size, sysbuf);
        if (errbuf_size <= strlen(sysbuf))
            ret = NXERROR(ERANGE);
    }
#endif
    // ERANGE is negative too, so a system message that was cut short is replaced by the numbered
    // one.
    if (ret < 0 && errbuf_size)
        snprintf(errbuf, errbuf_size, "Error number %d occurred", errnum);
    return ret;
}
