#pragma once
// How the status page names a hub: its model and address, or the member addresses of a
// hub made of several.
#include <string>

#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

// The member addresses of a dynamic hub joined by ", ", each escaped for the terminal;
// empty for any other hub.
inline std::string JoinedMemberAddresses(const common::ConnectionDescriptor& descriptor) {
    std::string joined;
    for (const std::string& address : descriptor.GetDynamicAddresses()) {
        if (!joined.empty()) joined += ", ";
        joined += PrintableText(address);
    }
    return joined;
}

}  // namespace qdrm::api
