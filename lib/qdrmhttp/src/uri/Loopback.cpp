/*
 * Tells whether an address or host name means this machine, without a DNS lookup: apart from
 * "localhost", a name counts only if it parses as a literal loopback address, in brackets or not.
 */
#include "qdrmhttp/uri/Loopback.h"

#include <string>

#include "qdrmlib/IgnoringCase.h"

namespace qdrm::http {

bool IsLoopbackAddress(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    // A mapped address carries its IPv4 bytes at 12 to 15, so the first of them is tested.
    return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

bool IsLoopbackHostName(std::string_view name) {
    if (EqualIgnoringCase(name, "localhost")) return true;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(name), ec);
    return !ec && IsLoopbackAddress(address);
}

}  // namespace qdrm::http
