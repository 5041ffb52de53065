#pragma once
// The API service started from its private folder on a free port for each test, and
// stopped by SIGTERM at the test's end, which it must survive with status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "FreePort.h"
#include "HttpTestClient.h"
#include "ServiceFolder.h"

namespace qdrm::test {

class RunningService : public ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        StartService();
    }
    void TearDown() override {
        if (!m_service) return;
        ::kill(m_service->Pid(), SIGTERM);
        EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    }
    // Returns once the service accepts connections.
    void StartService() {
        m_port = FreePort();
        ASSERT_NE(m_port, 0);
        m_service = std::make_unique<ChildProcess>(Command({"--port=" + std::to_string(m_port), "--telnet-port=off"}));
        ASSERT_TRUE(WaitForLog("QuendariumApiService running\n")) << m_service->Output();
        bool accepting = false;
        for (int i = 0; i < 500 && !accepting; ++i) {
            accepting = HttpTestClient(m_port).Connected();
            if (!accepting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(accepting);
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<ChildProcess> m_service;
};

}  // namespace qdrm::test
