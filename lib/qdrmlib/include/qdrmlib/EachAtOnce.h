#pragma once
// Work on several peers that must not wait for each other (one organisation's identity
// provider or cloud that does not answer holds up no other organisation).
#include <cstddef>
#include <functional>
#include <string_view>

namespace qdrm::lib {

// Calls `work` with each index below `count`, on at most `lanes` threads at once, each
// named `name` (a single item, or all of them when no thread can be started, on the
// calling thread), and returns when all are done. An exception a call throws is thrown
// again, the first one, once every call has ended.
void RunEachAtOnce(std::size_t count, std::size_t lanes, std::string_view name,
                   const std::function<void(std::size_t)>& work);

}  // namespace qdrm::lib
