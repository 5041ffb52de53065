#include <sys/mman.h>
#include <unistd.h>

#include "qdrmlib/CrashHandler.h"

namespace qdrm::lib {

thread_local sigjmp_buf* tl_jmpBufData = nullptr;

namespace {

// Room for the crash path (rendering, logging, file writes) when the thread's own stack
// is exhausted; the page below it stays inaccessible.
constexpr std::size_t kAltStackSize = 256 * 1024;

struct AltStack {
    void* mapping = nullptr;
    std::size_t length = 0;

    ~AltStack() {
        if (mapping == nullptr) return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        ::munmap(mapping, length);
    }
};

thread_local AltStack t_altStack;

}  // namespace

void CrashHandler::InitThread() {
    if (t_altStack.mapping != nullptr) return;
    // A thread that has one already (a sanitizer's) keeps it.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;

    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = kAltStackSize + page;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    ::mprotect(mapping, page, PROT_NONE);

    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(mapping, length);
        return;
    }
    t_altStack.mapping = mapping;
    t_altStack.length = length;
}

void CrashHandler::SetJmpBuf(sigjmp_buf* buffer) noexcept { tl_jmpBufData = buffer; }

}  // namespace qdrm::lib
