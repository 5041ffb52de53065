#pragma once
// Which names a local client may use for the service: what a browser must show in the
// Host and Origin fields before a request counts as coming from this machine's own
// pages rather than from a web site that rebound its name or forged a request.
#include <string>
#include <string_view>
#include <vector>

#include "qdrmhttp/server/Message.h"

namespace qdrm::http {

// Host names a local client may use besides "localhost", 127.x.y.z and [::1]
// (compared without regard to case). The server sets them from its settings when it
// starts, before requests arrive.
void SetTrustedHostNames(std::vector<std::string> names);

// The Host field names this machine: one of the names above, with or without a port.
// A request without a Host field (no browser sends one) counts as local too.
bool IsTrustedHostField(std::string_view host);
// "http://" or "https://", a trusted host name and the service's own port.
bool IsOwnOrigin(std::string_view origin);
// A request of this machine's own clients: from a loopback peer, with a Host field that
// names this machine (a page whose name was rebound to 127.0.0.1 still sends its own).
bool IsTrustedLoopbackRequest(bool loopbackPeer, const Request& request);
// A browser sent the request from a page of another origin: its Origin field names
// another origin, or, without an Origin field, its Sec-Fetch-Site field says
// "cross-site" or "same-site".
bool IsCrossOriginRequest(const Request& request);

}  // namespace qdrm::http
