#pragma once
// What an outgoing request came back with: the body (decoded), the header fields and
// the status. Failures of the transport are results too (see HttpRequest::Send).
#include <map>
#include <string>

#include "qdrmlib/IgnoringCase.h"

namespace qdrm::http {

struct HttpResult {
    // Header names compare byte by byte with A-Z folded to a-z.
    using Headers = std::map<std::string, std::string, LessIgnoringCase>;

    // The response body after content decoding; on failure the failure text.
    std::string body;
    // A name that came more than once holds its last value.
    Headers headers;
    // The response's code when it is one the HTTP library knows; 0 for any other.
    int status = 0;
    // No response came: the transport failed, and status and body describe the failure.
    bool failed = false;
    // The transport failed after the request began to go out: the peer may have received
    // it and acted on it, so it is not sent again blindly.
    bool mayHaveArrived = false;
    // Redirects followed to reach this answer.
    int redirects = 0;
    // A redirect took the request to another host (or port), which never received its
    // Authorization field or its body: the answer says nothing of those credentials.
    bool credentialsDropped = false;

    // The status is one of success (2xx).
    bool Succeeded() const { return status >= 200 && status <= 299; }
};

}  // namespace qdrm::http
