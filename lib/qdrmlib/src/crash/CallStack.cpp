/*
 * Captures the calling thread's stack as raw addresses, resolves them to modules and symbols, and
 * renders them as a framed text block. Callstack holds the addresses and their count;
 * CallstackResolver reads them through Frames() and builds its text in m_text. Initialise should
 * run before a signal handler needs a trace, because the first backtrace does work that is unsafe
 * there.
 */
#include "qdrmlib/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qdrmlib/Log.h"

namespace qdrm::lib {

// StackHash uses the address of this variable as the base for frames that belong to no known
// module.
void* Callstack::m_mainPointer = nullptr;

namespace {

constexpr std::size_t kMaxCapture = 1024;
constexpr std::size_t kRuleWidth = 68;
constexpr std::string_view kRule = "─";

std::atomic<bool> s_initialised{false};

// Counts characters, not bytes: the rule character takes three bytes in UTF-8.
void AppendRule(FixedString<512>& out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out.append(kRule);
}

std::string_view BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void Callstack::Initialise() {
    if (s_initialised.exchange(true)) return;
    // The first backtrace loads the unwinder, which allocates and takes the loader's
    // lock: never let that first time happen inside a signal handler.
    void* frames[4];
    ::backtrace(frames, 4);
}

// Inlining would remove this function's own frame and change the return address that the search
// below compares against.
__attribute__((noinline)) void Callstack::CaptureBacktrace(std::uint64_t skip) {
    void* frames[kMaxCapture];
    const int captured = ::backtrace(frames, static_cast<int>(kMaxCapture));
    const std::size_t total = captured > 0 ? static_cast<std::size_t>(captured) : 0;
    // This function's own frames end where its caller's begins (a sanitizer's
    // backtrace adds a frame of its own before it).
    std::size_t own = 1;
    // With one extra sanitizer frame the caller's address sits at index 2, so two frames count as
    // own. Without a match in the first four, one is assumed.
    for (std::size_t i = 0; i < total && i < 4; ++i) {
        if (frames[i] == __builtin_return_address(0)) {
            own = i;
            break;
        }
    }
    // With 10 frames, one own and a skip of 2, three are dropped and 7 stay. If own plus skip
    // exceeds the total, nothing is dropped, since an overlong trace helps more than an empty one.
    const std::size_t drop = total < own + skip ? 0 : static_cast<std::size_t>(own + skip);
    // The container may grant less room than asked for; the outermost frames are then cut off.
    const std::size_t room = SetContainerSize(total - drop);
    const std::size_t count = std::min(room, total - drop);
    std::copy_n(frames + drop, count, GetContainerBase());
    m_count = count;
}

void* Callstack::operator[](std::size_t index) const {
    QDRM_ASSERT(index < GetContainerSize());
    return GetContainerBase()[index];
}

bool Callstack::FixAddress(std::uint64_t index, void* address) {
    // The limit is the container's size, not m_count, and m_count stays unchanged.
    if (index >= GetContainerSize()) return false;
    GetContainerBase()[index] = address;
    return true;
}

void Callstack::DropFront(std::size_t count) {
    count = std::min(count, m_count);
    void** base = GetContainerBase();
    // A forward copy is correct for this overlap because the target lies before the source.
    // Dropping 1 from a, b, c, d leaves b, c, d, null and a count of 3.
    std::copy(base + count, base + m_count, base);
    std::fill(base + m_count - count, base + m_count, nullptr);
    m_count -= count;
}

bool CallstackResolver::ResolveCallstackData(boost::container::small_vector<CallStackEntry, 32>& entries) const {
    Callstack::Initialise();
    for (void* frame : m_callstack.Frames()) {
        CallStackEntry& entry = entries.emplace_back();
        entry.m_address = reinterpret_cast<std::uintptr_t>(frame);
        Dl_info info{};
        void* symbolEntry = nullptr;
        // An unresolved frame keeps its entry with the address alone, so the rendered stack still
        // shows it.
        if (::dladdr1(frame, &info, &symbolEntry, RTLD_DL_SYMENT) == 0 || info.dli_fname == nullptr) {
            QDRM_LOG_WARN("Did not parse callstack entry: '%p'", frame);
            continue;
        }
        entry.m_module = BaseName(info.dli_fname);
        // The nearest exported symbol below the address names the frame only when its
        // function reaches that far (a return address may be its end): a file-local
        // function, or one the program does not export, must not borrow its neighbour's name.
        const auto address = reinterpret_cast<std::uintptr_t>(frame);
        const auto* symbol = static_cast<const ElfW(Sym)*>(symbolEntry);
        // For a symbol at 0x1000 of size 0x40, address 0x1040 keeps the name and 0x1041 loses it.
        // A size of zero says nothing about the extent, so the name stays.
        if (info.dli_sname != nullptr && symbol != nullptr && symbol->st_size != 0 &&
            address > reinterpret_cast<std::uintptr_t>(info.dli_saddr) + symbol->st_size)
            info.dli_sname = nullptr;
        if (info.dli_sname == nullptr) {
            // No exported symbol (a file-local function): the offset into the module is
            // what a symbol lookup on the binary needs.
            entry.m_function = std::string_view("?");
            entry.m_start = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            continue;
        }
        entry.m_start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        if (status != 0 || demangled == nullptr) {
            entry.m_function = std::string_view(info.dli_sname);
        } else {
            const std::string_view text(demangled);
            const std::size_t paren = text.find('(');
            const std::size_t angle = text.find('<');
            // "ns::f(int)" gives the function "ns::f" and the whole text as signature. In
            // "f<int>(int)" the angle bracket comes first, so the text stays whole and Get later
            // shortens it to "f<...>(int)".
            if (paren != std::string_view::npos && (angle == std::string_view::npos || angle > paren)) {
                entry.m_signature = text;
                entry.m_function = text.substr(0, paren);
            } else {
                entry.m_function = text;
            }
        }
        // The demangler allocates this buffer with malloc and leaves it to the caller; free
        // accepts the null of a failed call.
        std::free(demangled);
        // Frames beyond main belong to the C runtime's startup code; main itself is already in the
        // list.
        if (std::strcmp(info.dli_sname, "main") == 0) break;
    }
    return true;
}

std::string_view CallstackResolver::Get(std::string_view title, int maxEntries) {
    m_text.clear();
    boost::container::small_vector<CallStackEntry, 32> entries;
    ResolveCallstackData(entries);
    // A negative limit means no limit, and zero leaves just the frame around an empty list.
    if (maxEntries >= 0 && static_cast<std::size_t>(maxEntries) < entries.size()) entries.resize(maxEntries);

    if (title.empty()) {
        m_text.append("┌");
        AppendRule(m_text, kRuleWidth);
    } else {
        m_text.append("┌─ ");
        m_text.append(title);
        m_text.append(" ");
        // The check keeps the unsigned subtraction from wrapping on a long title. A 60-byte title
        // is followed by 8 rule characters.
        if (title.size() <= kRuleWidth - 1) AppendRule(m_text, kRuleWidth - title.size());
    }
    for (const CallStackEntry& entry : entries) {
        m_text.append_sprintf("\n│ %012llx", static_cast<unsigned long long>(entry.m_address));
        if (!entry.m_module.empty()) {
            m_text.append(" : ");
            m_text.append(entry.m_module.view());
            if (!entry.m_function.empty()) m_text.append("!");
        }
        if (!entry.m_function.empty()) {
            if (entry.m_module.empty()) m_text.append(" : ");
            m_text.append(TrimTemplateFunction(entry.m_function.view()));
            // Printed in full: the crash path must not throw on an odd offset.
            m_text.append_sprintf(" + %llu", static_cast<unsigned long long>(entry.m_address - entry.m_start));
        }
        if (!entry.m_file.empty()) {
            m_text.append(" : ");
            m_text.append(entry.m_file.view());
            m_text.append_sprintf("(%llu)", static_cast<unsigned long long>(entry.m_line));
        }
        // Below a GoogleTest body come only the test runner's frames. The searched text is 15
        // characters long, so shorter names can't match.
        if (entry.m_function.size() >= 15 && entry.m_function.find("_Test::TestBody") != std::string_view::npos) break;
    }
    m_text.append("\n└");
    AppendRule(m_text, kRuleWidth);
    // The view points into m_text, so the next Get on this resolver invalidates it.
    return m_text.view();
}

std::string TrimTemplateFunction(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    int depth = 0;
    for (const char c : name) {
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            // Only the outermost closing bracket writes the placeholder: "a<b<c>>::d" becomes
            // "a<...>::d".
            if (depth == 1) {
                out.append("<...>");
                depth = 0;
            } else {
                --depth;
            }
        } else if (depth == 0) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace qdrm::lib
