/*
 * Reports the processor's brand text, its feature names and the architecture. The first two query
 * the cpu_features library on each call and come back empty on builds for anything but x86.
 */
#include "qdrmlib/CPUInfo.h"

#include <cpu_features_macros.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#if defined(CPU_FEATURES_ARCH_X86)
#include <cpuinfo_x86.h>
#endif

namespace qdrm::lib {

std::string CPUInfo::Description() {
#if defined(CPU_FEATURES_ARCH_X86)
    const cpu_features::X86Info info = cpu_features::GetX86Info();
    // The length is bounded by the array size, so a brand text that fills the array without a
    // terminator is not read past its end.
    std::string_view text(info.brand_string, ::strnlen(info.brand_string, sizeof info.brand_string));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
#else
    return {};
#endif
}

std::vector<std::string> CPUInfo::Features() {
    std::vector<std::string> names;
#if defined(CPU_FEATURES_ARCH_X86)
    const cpu_features::X86Info info = cpu_features::GetX86Info();
    for (int feature = 0; feature < cpu_features::X86_LAST_; ++feature) {
        const auto which = static_cast<cpu_features::X86FeaturesEnum>(feature);
        if (cpu_features::GetX86FeaturesEnumValue(&info.features, which))
            names.emplace_back(cpu_features::GetX86FeaturesEnumName(which));
    }
    // Orders by name, so the list does not depend on the library's enum order.
    std::sort(names.begin(), names.end());
#endif
    return names;
}

// Fixed at compile time: a 32-bit x86 build says x86 even on a 64-bit processor.
std::string CPUInfo::Architecture() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__i386__)
    return "x86";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

}  // namespace qdrm::lib
