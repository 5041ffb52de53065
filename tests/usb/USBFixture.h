#pragma once
// A USB device from a fixture file, read into a node as the scan reads it: the device
// descriptor into new descriptor storage, then configurations, BOS and checks.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmplatform/usb/InMemoryUSBDevice.h"

namespace qdrm::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Hex(std::string_view text) {
    Bytes bytes;
    EXPECT_TRUE(platform::AppendHexBytes(text, bytes)) << text;
    return bytes;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct USBFixture {
    std::shared_ptr<platform::InMemoryUSBDevice> m_device = std::make_shared<platform::InMemoryUSBDevice>();
    usb::ioctl::USBGetDescriptorIdentifier m_identifier{m_device, nullptr, 0};
    std::shared_ptr<api::USBNode> m_node = std::make_shared<api::USBNode>();

    // Loads fixtures/<name>.usb.
    static USBFixture Load(const std::string& name) {
        USBFixture fixture;
        std::string error;
        EXPECT_TRUE(fixture.m_device->LoadFixture(ReadText(QDRM_USB_FIXTURES "/" + name + ".usb"), error))
            << name << ": " << error;
        return fixture;
    }

    // The scan's part: storage when the device descriptor can be read, the ids and
    // version from it, then the configuration information at the given link speed.
    USBFixture& Read(api::USBSpeed speed) {
        m_node->m_speed = speed;
        usb::USBDescriptorDevice device;
        if (usb::ioctl::GetDeviceDescriptor(m_identifier, device)) {
            m_node->m_descriptors = std::make_shared<api::USBDescriptorStorage>(device);
            m_node->m_usbVersion = {device.bcdUSB};
            m_node->m_vidPid = {device.idVendor, device.idProduct};
        }
        api::USBTree::GetUSBConfigurationInformation(nullptr, m_identifier, m_node);
        return *this;
    }

    // The findings as their message texts.
    std::vector<std::string> Errors() const {
        std::vector<std::string> texts;
        if (m_node->m_errors)
            for (const auto& error : *m_node->m_errors) texts.push_back(api::FormatUSBError(error));
        return texts;
    }
};

}  // namespace qdrm::test
