#pragma once
// The system's service manager as the service framework sees it: did it start this
// process, and telling it how the service is doing.
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace qdrm::platform {

class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    // True when a service manager started this process and waits for its notifications.
    // False with the code clear when none did, and with the code set when one did but
    // cannot be reached.
    virtual bool CheckIn(boost::system::error_code& ec) = 0;
    // Sends one state assignment such as "READY=1" or "STOPPING=1".
    virtual bool Notify(std::string_view state, boost::system::error_code& ec) = 0;
};

// systemd: a service of Type=notify finds the address of systemd's datagram socket in
// NOTIFY_SOCKET ("/path" or "@abstract-name").
class SystemdServiceManager : public IServiceManager {
public:
    bool CheckIn(boost::system::error_code& ec) override;
    bool Notify(std::string_view state, boost::system::error_code& ec) override;

    const std::string& SocketAddress() const { return m_socketAddress; }

private:
    std::string m_socketAddress;
};

// Sends `state` as one datagram to the AF_UNIX socket at `address` ("/path" or
// "@abstract-name").
bool SendServiceNotification(std::string_view address, std::string_view state, boost::system::error_code& ec);

}  // namespace qdrm::platform
