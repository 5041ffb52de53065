/*
 * Plays the part of a USB device from descriptor bytes held in memory. The setters store
 * descriptors and planned failures, DeviceRequest records each setup packet and answers descriptor
 * requests from that store, and the getters read it directly. A mutex guards the shared state, and
 * FindDescriptor relies on its caller holding it.
 */
#include "qdrmplatform/usb/InMemoryUSBDevice.h"

#include <algorithm>
#include <cstring>

#include "qdrmplatform/usb/USBStringDescriptor.h"
#include "usb/USBStandardRequests.h"

namespace qdrm::platform {

namespace {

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

// The order of the calls sets the descriptor index: the first set added answers index 0, the next
// index 1.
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

// Converts the text before anything is stored, so a failure leaves the old string in place. The
// mutex is not taken here because SetStringDescriptor takes it.
bool InMemoryUSBDevice::SetString(std::uint8_t index, std::string_view utf8) {
    Bytes descriptor;
    if (!MakeUSBStringDescriptor(utf8, descriptor)) return false;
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

// A positive count is used up: 2 stalls the next two matching requests and lets the third through.
// A negative count never runs out, and 0 ends the failures.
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

// The index is ignored for the device and BOS types. The pointer leads into the members, so it is
// good only while the lock is held.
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
    // Recorded before the checks, so Requests also lists those that stall.
    m_requests.push_back(setup);
    const auto stall = [&ec] {
        // Linux reports a stalled control transfer as EPIPE, which is this code.
        ec = make_error_code(boost::system::errc::broken_pipe);
        return false;
    };
    if (setup.m_requestType != kDeviceToHostStandardDevice || setup.m_request != kGetDescriptor) return stall();
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0203 asks for
    // type 2, index 3.
    const auto type = static_cast<std::uint8_t>(setup.m_value >> 8);
    const auto index = static_cast<std::uint8_t>(setup.m_value & 0xFF);
    if (const auto failure = m_failures.find({type, index}); failure != m_failures.end() && failure->second != 0) {
        if (failure->second > 0) --failure->second;
        return stall();
    }
    const Bytes* descriptor = FindDescriptor(type, index);
    if (!descriptor) return stall();
    // Cut to the shortest of the three, as a real device answers: an 18-byte descriptor asked for
    // with length 8 gives 8 bytes, and with length 255 gives 18.
    returned = std::min({descriptor->size(), std::size_t{setup.m_length}, data.size()});
    std::copy_n(descriptor->begin(), returned, data.begin());
    ec.clear();
    return true;
}

// Reads the store directly: the call is not recorded and planned failures do not affect it.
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
    // Byte 5 of a configuration descriptor is its bConfigurationValue. With no value set the first
    // configuration counts as active; if it is missing or too short the answer is 0, which in USB
    // means not configured.
    const std::uint8_t first = !m_configurations.empty() && m_configurations[0].size() > 5 ? m_configurations[0][5] : 0;
    return Answer(m_currentConfiguration.value_or(first), value, ec);
}

bool InMemoryUSBDevice::GetNumberOfConfigurations(std::uint8_t& count, boost::system::error_code& ec) {
    std::lock_guard lock(m_mutex);
    // Byte 17, the last of the 18-byte device descriptor, is bNumConfigurations. It may differ
    // from the number of sets added.
    const std::uint8_t described = m_device.size() > 17 ? m_device[17] : 0;
    return Answer(m_numberOfConfigurations.value_or(described), count, ec);
}

bool InMemoryUSBDevice::ReEnumerate(boost::system::error_code& ec) {
    std::lock_guard lock(m_mutex);
    // The call is only counted; descriptors and settings stay as they are.
    ++m_reEnumerations;
    ec.clear();
    return true;
}

}  // namespace qdrm::platform
