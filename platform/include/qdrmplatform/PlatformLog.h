#pragma once
// How a platform backing tells its owner something worth logging: the platform layer
// has no logger of its own, so the owner passes one in.
#include <functional>
#include <string_view>

namespace qdrm::platform {

enum class PlatformLogLevel { Debug, Info, Warning };

// May be empty: then nothing is told.
using PlatformLog = std::function<void(PlatformLogLevel level, std::string_view text)>;

}  // namespace qdrm::platform
