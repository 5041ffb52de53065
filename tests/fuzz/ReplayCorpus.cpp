// Replays a fuzz target's corpus under the ordinary build: every file once, in name order.
// A crash or sanitizer report fails the test; the program prints which file it was on.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "ReplayTargets.h"

// Returns 2 for bad arguments, an unknown target or an unusable corpus, and 0 only after the last
// input has run. What the target returns is ignored.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <fuzz target> <corpus folder>\n", argv[0]);
        return 2;
    }
    const auto& targets = ReplayTargets();
    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&](const ReplayTarget& t) { return std::strcmp(t.m_name, argv[1]) == 0; });
    if (target == targets.end()) {
        std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
        return 2;
    }
    const char* corpus = argv[2];
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened yields an end iterator instead of an exception, so
    // the loop is skipped. The error check must therefore precede the empty check, or a missing
    // folder would be reported as empty.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus, ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    if (ec) {
        std::fprintf(stderr, "cannot read corpus %s: %s\n", corpus, ec.message().c_str());
        return 2;
    }
    if (files.empty()) {
        std::fprintf(stderr, "corpus %s is empty\n", corpus);
        return 2;
    }
    // Directory iteration order is unspecified; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        // Printed before the call and to unbuffered stderr, so the name is out even if the target
        // crashes.
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        target->m_testOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
