// The protocol registry, in the order protocols are matched and listed.
#include "libnxformat/url.h"

const KRURLProtocol *const kr_url_protocols[] = {
    &kr_file_protocol,
    &kr_pipe_protocol,
    nullptr,
};
