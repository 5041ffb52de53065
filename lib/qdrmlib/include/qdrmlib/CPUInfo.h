#pragma once
// The processor, as shown in log headers and diagnostics.
#include <string>
#include <vector>

namespace qdrm::lib {

class CPUInfo {
public:
    // The processor's brand text, trimmed; empty where it cannot be read.
    static std::string Description();
    // Names of the features the processor has, sorted.
    static std::vector<std::string> Features();
    // The architecture the program was built for: "x64", "x86", "arm64" or "unknown".
    static std::string Architecture();
};

}  // namespace qdrm::lib
