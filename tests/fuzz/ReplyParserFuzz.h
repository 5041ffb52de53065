#pragma once
// Hands a fuzz input to a reply parser as one reply block of a hub that was never
// connected: the input's lines (cut at '\n') are the lines after the echo.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FakeUSBTree.h"
#include "TestLocalDevice.h"

namespace qdrm::test {

using Lines = std::vector<std::string>;

inline Lines FuzzLines(const std::uint8_t* data, std::size_t size) {
    Lines lines;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        lines.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return lines;
}

// Calls `run` with a fresh hub and the input's lines. A USB tree that knows nothing
// stands by, so that boards with Thunderbolt roots do not wait for one.
template <typename Run>
void FuzzReplyBlock(const std::uint8_t* data, std::size_t size, Run run) {
    static const bool treeReady = [] {
        api::IUSBTreeLookup::SetCurrent(std::make_shared<FakeUSBTree>());
        return true;
    }();
    static_cast<void>(treeReady);
    TestLocalDevice hub(common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, "/nonexistent/fuzz"));
    run(hub, FuzzLines(data, size));
}

}  // namespace qdrm::test
