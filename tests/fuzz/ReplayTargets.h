#pragma once
// The fuzz targets the corpus replay program holds: each one's LLVMFuzzerTestOneInput,
// renamed in the ordinary build, by the target's name.
#include <cstddef>
#include <cstdint>
#include <vector>

struct ReplayTarget {
    const char* m_name;
    int (*m_testOneInput)(const uint8_t* data, size_t size);
};

const std::vector<ReplayTarget>& ReplayTargets();
