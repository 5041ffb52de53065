// The port check of a start: under the service manager another process of this program
// is never asked to go on this one's port, for the settings folder's lock has decided.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "LoopbackSocket.h"
#include "qdrmapi/core/Core.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"

namespace {

using qdrm::service::Service;

TEST(TerminateBundledAPI, UnderTheServiceManagerAnotherInstanceIsNotAsked) {
    // Another process of this program, until the test lets it go.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(gate[1]);
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);

    // Whatever listens on this start's port: a service of another folder, say.
    std::uint16_t port = 0;
    const int listener = qdrm::test::ListenOnLoopback(0, port);
    ASSERT_GE(listener, 0);
    boost::system::error_code ec;
    qdrm::service::ServiceInstaller installer("QuendariumApiService", ec);
    installer.m_options.m_port = port;
    Service::m_apiService = std::make_unique<qdrm::service::Service_Linux>(installer, true, true, false);
    Service::m_apiService->m_checkedIn = true;

    EXPECT_TRUE(qdrm::api::Core::TerminateBundledAPI());
    // A connection made by then would wait in the listener's queue.
    pollfd queued{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&queued, 1, 0), 0) << "something connected to the port";

    Service::m_apiService.reset();
    ::close(listener);
    ::close(gate[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, 0), other);
}

}  // namespace
