#pragma once
// A local hub that is never connected, for feeding reply blocks to its parsers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "TestLocalDevice.h"

namespace qdrm::test {

using Lines = std::vector<std::string>;

// The hub alone, for tests that need no fixture of their own.
struct ParserTestBedHub {
    explicit ParserTestBedHub(const char* serialNumber = "") {
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, "/dev/pts/91");
        descriptor.SetSerialNumber(serialNumber);
        m_hub = std::make_unique<TestLocalDevice>(descriptor);
        m_log.Clear();
    }

    CapturingAppender& m_log = CapturingAppender::Instance();
    std::unique_ptr<TestLocalDevice> m_hub;
};

class ParserTestBed : public ::testing::Test, protected ParserTestBedHub {
protected:
    explicit ParserTestBed(const char* serialNumber = "") : ParserTestBedHub(serialNumber) {}

    template <typename P, typename... Args>
    std::shared_ptr<P> Make(Args&&... args) {
        return std::make_shared<P>(*m_hub, std::forward<Args>(args)...);
    }
};

}  // namespace qdrm::test
