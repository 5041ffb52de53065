#pragma once
// The JSON-RPC methods of the API service: each name with its handler and the scope a
// caller needs. Built once at start, read without a lock afterwards.
#include <array>
#include <cstddef>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"

namespace qdrm::api::detail {

class CommandTable {
public:
    struct Entry {
        const char* name;
        JsonRpcApi::CommandConfig config;
    };
    static constexpr std::size_t kSize = 35;

    // Sorts the entries by name, byte by byte.
    explicit CommandTable(const std::array<Entry, kSize>& entries);
    // The entry named exactly `method`, or null.
    const JsonRpcApi::CommandConfig* Find(const char* method) const noexcept;

    const std::array<Entry, kSize>& Entries() const noexcept { return m_entries; }

private:
    std::array<Entry, kSize> m_entries;
};

extern const CommandTable m_commandHandlers;

// The methods that answer at once from what the service holds, never waiting on a hub or
// on discovery: they run on the network threads.
bool AnswersAtOnce(const char* method) noexcept;

}  // namespace qdrm::api::detail
