#pragma once
// Capture of the calling thread's return addresses, and their rendering as a framed
// text block with module, demangled function and offset per frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

class Callstack {
public:
    virtual ~Callstack() = default;

    // Asks for room for `size` frames; returns the room granted.
    virtual std::size_t SetContainerSize(std::uint64_t size) = 0;
    virtual std::size_t GetContainerSize() const = 0;
    virtual void** GetContainerBase() = 0;
    virtual void* const* GetContainerBase() const = 0;
    // The whole address array (captured and unused entries).
    std::span<void* const> GetContainer() const { return {GetContainerBase(), GetContainerSize()}; }
    // The captured frames.
    std::span<void* const> Frames() const { return {GetContainerBase(), m_count}; }

    // Captures the calling thread's return addresses, innermost first, without this
    // function and the `skip` frames above it (all are kept when the stack is shorter).
    // Usable in a signal handler once Initialise has run.
    void CaptureBacktrace(std::uint64_t skip);
    void* operator[](std::size_t index) const;
    // Replaces one captured address; false when `index` lies outside the container.
    bool FixAddress(std::uint64_t index, void* address);
    // Drops the first `count` captured frames.
    void DropFront(std::size_t count);
    // Loads what capturing needs, so that the first capture in a signal handler does not.
    static void Initialise();

    std::size_t m_count = 0;
    // The program's entry stores the address of its main function here.
    static void* m_mainPointer;
};

template <std::size_t N>
class CallstackFixed final : public Callstack {
public:
    std::size_t SetContainerSize(std::uint64_t) override { return N; }
    std::size_t GetContainerSize() const override { return N; }
    void** GetContainerBase() override { return m_addresses; }
    void* const* GetContainerBase() const override { return m_addresses; }

private:
    void* m_addresses[N] = {};
};

// One resolved frame.
struct CallStackEntry {
    std::uint64_t m_start = 0;    // the function's start; 0 when unresolved
    std::uint64_t m_address = 0;  // the frame's return address
    FixedString<24> m_module;
    FixedString<128> m_function;  // demangled, without its parameter list, or the raw symbol
    FixedString<24> m_signature;  // the whole demangled text when the parameter list was cut
    FixedString<128> m_file;
    std::uint64_t m_line = 0;
};

class CallstackResolver {
public:
    explicit CallstackResolver(const Callstack& callstack) : m_callstack(callstack) {}

    // The framed text block; `title` may be empty; `maxEntries` -1 (or any negative
    // value) renders every frame. The view lives as long as the resolver.
    std::string_view Get(std::string_view title = {}, int maxEntries = -1);
    // One entry per frame, up to and including the frame of main.
    bool ResolveCallstackData(boost::container::small_vector<CallStackEntry, 32>& entries) const;

private:
    const Callstack& m_callstack;
    FixedString<512> m_text;
};

// Collapses a template argument list with its nested lists into "<...>".
std::string TrimTemplateFunction(std::string_view name);

}  // namespace qdrm::lib

namespace qdrm {
// True while a debugger (any tracer) is attached to this process.
bool IsDebuggerPresent();
}  // namespace qdrm
