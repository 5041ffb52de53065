#include "qdrmplatform/usb/InMemoryUSBDevice.h"

#include <algorithm>
#include <cstring>

namespace qdrm::platform {

namespace {

constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kDeviceToHostStandardDevice = 0x80;
constexpr std::uint8_t kDeviceType = 0x01;
constexpr std::uint8_t kConfigurationType = 0x02;
constexpr std::uint8_t kStringType = 0x03;
constexpr std::uint8_t kBOSType = 0x0F;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) to UTF-16.
bool Utf8ToUtf16(std::string_view text, std::vector<std::uint16_t>& units) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        std::size_t extra = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;  // cut short
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
        i += extra + 1;
    }
    return true;
}

// A value that was set, or the failure of a request that was made to fail.
bool Answer(std::optional<std::uint8_t> answer, std::uint8_t& out, boost::system::error_code& ec) {
    if (!answer) {
        ec = make_error_code(boost::system::errc::io_error);
        return false;
    }
    out = *answer;
    ec.clear();
    return true;
}

}  // namespace

void InMemoryUSBDevice::SetDeviceDescriptor(Bytes bytes) {
    std::lock_guard lock(m_mutex);
    m_device = std::move(bytes);
}

void InMemoryUSBDevice::AddConfiguration(Bytes descriptorSet) {
    std::lock_guard lock(m_mutex);
    m_configurations.push_back(std::move(descriptorSet));
}

void InMemoryUSBDevice::SetBOS(Bytes descriptorSet) {
    std::lock_guard lock(m_mutex);
    m_bos = std::move(descriptorSet);
}

void InMemoryUSBDevice::SetStringDescriptor(std::uint8_t index, Bytes descriptor) {
    std::lock_guard lock(m_mutex);
    m_strings[index] = std::move(descriptor);
}

bool InMemoryUSBDevice::SetString(std::uint8_t index, std::string_view utf8) {
    std::vector<std::uint16_t> units;
    if (!Utf8ToUtf16(utf8, units) || 2 + 2 * units.size() > 0xFF) return false;
    Bytes descriptor{static_cast<std::uint8_t>(2 + 2 * units.size()), kStringType};
    for (const std::uint16_t unit : units) {
        descriptor.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        descriptor.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    SetStringDescriptor(index, std::move(descriptor));
    return true;
}

void InMemoryUSBDevice::SetCurrentConfiguration(std::optional<std::uint8_t> value) {
    std::lock_guard lock(m_mutex);
    m_currentConfiguration = value;
}

void InMemoryUSBDevice::SetNumberOfConfigurations(std::optional<std::uint8_t> count) {
    std::lock_guard lock(m_mutex);
    m_numberOfConfigurations = count;
}

void InMemoryUSBDevice::FailDescriptorRequests(std::uint8_t type, std::uint8_t index, int times) {
    std::lock_guard lock(m_mutex);
    m_failures[{type, index}] = times;
}

std::vector<USBSetupPacket> InMemoryUSBDevice::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int InMemoryUSBDevice::ReEnumerations() const {
    std::lock_guard lock(m_mutex);
    return m_reEnumerations;
}

const InMemoryUSBDevice::Bytes* InMemoryUSBDevice::FindDescriptor(std::uint8_t type, std::uint8_t index) const {
    switch (type) {
        case kDeviceType: return m_device.empty() ? nullptr : &m_device;
        case kConfigurationType: return index < m_configurations.size() ? &m_configurations[index] : nullptr;
        case kStringType: {
            const auto found = m_strings.find(index);
            return found == m_strings.end() ? nullptr : &found->second;
        }
        case kBOSType: return m_bos ? &*m_bos : nullptr;
        default: return nullptr;
    }
}

bool InMemoryUSBDevice::DeviceRequest(const USBSetupPacket& setup, std::span<std::uint8_t> data, std::size_t& returned,
                                      boost::system::error_code& ec) {
    returned = 0;
    std::lock_guard lock(m_mutex);
    m_requests.push_back(setup);
    const auto stall = [&ec] {
        ec = make_error_code(boost::system::errc::broken_pipe);
        return false;
    };
    if (setup.m_requestType != kDeviceToHostStandardDevice || setup.m_request != kGetDescriptor) return stall();
    const auto type = static_cast<std::uint8_t>(setup.m_value >> 8);
    const auto index = static_cast<std::uint8_t>(setup.m_value & 0xFF);
    if (const auto failure = m_failures.find({type, index}); failure != m_failures.end() && failure->second != 0) {
        if (failure->second > 0) --failure->second;
        return stall();
    }
    const Bytes* descriptor = FindDescriptor(type, index);
    if (!descriptor) return stall();
    returned = std::min({descriptor->size(), std::size_t{setup.m_length}, data.size()});
    std::copy_n(descriptor->begin(), returned, data.begin());
    ec.clear();
    return true;
}

bool InMemoryUSBDevice::GetConfigurationDescriptor(std::uint8_t index, std::vector<std::uint8_t>& out,
                                                   boost::system::error_code& ec) {
    std::lock_guard lock(m_mutex);
    if (index >= m_configurations.size()) {
        ec = make_error_code(boost::system::errc::no_such_device_or_address);
        return false;
    }
    out = m_configurations[index];
    ec.clear();
    return true;
}

bool InMemoryUSBDevice::GetConfiguration(std::uint8_t& value, boost::system::error_code& ec) {
    std::lock_guard lock(m_mutex);
    const std::uint8_t first = !m_configurations.empty() && m_configurations[0].size() > 5 ? m_configurations[0][5] : 0;
    return Answer(m_currentConfiguration.value_or(first), value, ec);
}

bool InMemoryUSBDevice::GetNumberOfConfigurations(std::uint8_t& count, boost::system::error_code& ec) {
    std::lock_guard lock(m_mutex);
    const std::uint8_t described = m_device.size() > 17 ? m_device[17] : 0;
    return Answer(m_numberOfConfigurations.value_or(described), count, ec);
}

bool InMemoryUSBDevice::ReEnumerate(boost::system::error_code& ec) {
    std::lock_guard lock(m_mutex);
    ++m_reEnumerations;
    ec.clear();
    return true;
}

}  // namespace qdrm::platform
