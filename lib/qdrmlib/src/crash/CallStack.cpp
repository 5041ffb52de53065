#include "qdrmlib/CallStack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qdrm::lib {

CallStack CaptureCallStack(std::size_t skip) {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    CallStack stack;
    // Frame 0 is this function.
    for (int i = 1 + static_cast<int>(skip); i < count; ++i) stack.push_back(frames[i]);
    return stack;
}

void RenderCallStack(const CallStack& stack, std::string& out) {
    char line[1024];
    for (std::size_t i = 0; i < stack.size(); ++i) {
        Dl_info info{};
        const char* module = "?";
        const char* symbol = nullptr;
        char* demangled = nullptr;
        std::uintptr_t offset = 0;
        if (::dladdr(stack[i], &info) != 0) {
            if (info.dli_fname) {
                module = std::strrchr(info.dli_fname, '/');
                module = module ? module + 1 : info.dli_fname;
            }
            if (info.dli_sname) {
                int status = 0;
                demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                symbol = status == 0 && demangled ? demangled : info.dli_sname;
                offset = reinterpret_cast<std::uintptr_t>(stack[i]) - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            } else if (info.dli_fbase) {
                offset = reinterpret_cast<std::uintptr_t>(stack[i]) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            }
        }
        int n;
        if (symbol)
            n = std::snprintf(line, sizeof line, "%3zu %-24s %s + %" PRIuPTR, i, module, symbol, offset);
        else
            n = std::snprintf(line, sizeof line, "%3zu %-24s %p (+0x%" PRIxPTR ")", i, module, stack[i], offset);
        std::free(demangled);
        if (n < 0) continue;
        if (!out.empty()) out.push_back('\n');
        out.append(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    }
}

}  // namespace qdrm::lib
