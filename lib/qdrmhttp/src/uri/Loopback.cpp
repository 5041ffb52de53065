#include "qdrmhttp/uri/Loopback.h"

namespace qdrm::http {

bool IsLoopbackAddress(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

}  // namespace qdrm::http
