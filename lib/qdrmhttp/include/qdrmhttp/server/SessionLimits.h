#pragma once
// What one client connection can make the service hold, in one place: every session
// keeps to these whatever its peer sends or fails to read.
#include <chrono>
#include <cstddef>

namespace qdrm::http {

// A keep-alive connection closed to make room closes once it has waited this long for its
// next request with no byte of it come: its client is not about to send, and its request
// does not cross the close. A request that comes first is answered, and the connection
// closes after it.
inline constexpr std::chrono::milliseconds kIdleBeforeClose{250};
// Reading waits while this many answers (or replies and notifications) are unwritten, so
// that a client that sends without reading cannot make them pile up.
inline constexpr std::size_t kMaxUnwrittenAnswers = 16;
// Texts waiting for a stream client that reads none pile up to this many bytes; then
// the connection closes.
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// The longest JSON text a stream may send, as long as the longest WebSocket message.
inline constexpr std::size_t kMaxJsonTextLength = 16 * 1024 * 1024;
// The largest HTTP request body, unless the connection allows more for a route
// (SocketConnectionInterface::GetRequestBodyLimit); larger ones are answered 413.
inline constexpr std::size_t kMaxRequestBodyLength = 4 * 1024 * 1024;
// What all connections together may hold past their free parts (MemoryBudget): the
// longest text and the largest body beside other texts, and no more, so that the
// service stays below kMemoryCeiling whatever its clients send.
inline constexpr std::size_t kMemoryBudget = 32 * 1024 * 1024;
// The part of the budget that connections from other computers can never take, so that
// this computer's clients are served whatever those send: a quarter.
inline constexpr std::size_t kBudgetKeptForThisComputer = 4;
// What each buffer of a connection (the text being received, a request body, the
// replies not yet written) may hold outside the shared budget.
inline constexpr std::size_t kFreeBufferBytes = 16 * 1024;
// The service stays below this, whatever its clients send: 100 MB (95.4 MiB), less what the
// allocator may hold beyond what is counted.
inline constexpr std::size_t kMemoryCeiling = 95 * 1024 * 1024;
// What the service holds besides its connections: code, libraries, TLS contexts, hubs, and
// the free memory the allocator keeps between waves of clients (MemoryTrim).
inline constexpr std::size_t kServiceMemory = 31 * 1024 * 1024;
// What one connection from another computer (always over TLS) can hold beyond the shared
// budget: Asio's TLS stream and OpenSSL's state (some 90 KiB, and OpenSSL's record
// buffers of 34 KiB while it reads or writes), the session, a read buffer of 16 KiB and
// the free parts of its buffers. Connections from other computers are capped so that all
// of them, the budget and the service's own memory stay below the ceiling.
inline constexpr std::size_t kRemoteConnectionMemory = 192 * 1024;
// The hub command lines one request may run, whatever its route (REST command lines and
// settings, JSON-RPC settings scripts and command calls, every call of a batch together):
// each holds the hub's command line for up to its time-out.
inline constexpr std::size_t kMaxCommandLines = 1000;

}  // namespace qdrm::http
