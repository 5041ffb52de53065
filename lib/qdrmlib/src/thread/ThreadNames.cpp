#include "qdrmlib/ThreadNames.h"

#include <cstdarg>
#include <string>

#include "qdrmplatform/OsThread.h"

namespace qdrm::lib {

namespace {

ThreadNames* s_threadNames = nullptr;

// Creates the registry before main runs and registers the main thread as "Main".
struct RegistryStartup {
    RegistryStartup() {
        s_threadNames = new ThreadNames();  // lives for the whole process
        ThreadNameScope::s_mainThreadID = ::pthread_self();
        ThreadNameScope::SetName("Main");
    }
} s_registryStartup;

}  // namespace

ThreadNames* ThreadNames::Instance() noexcept { return s_threadNames; }

void ThreadNames::AddThreadName(pthread_t thread, std::string_view name) {
    std::lock_guard lock(m_mutex);
    m_names.insert_or_assign(thread, std::string(name));
}

void ThreadNames::RemoveThreadName(pthread_t thread) {
    std::lock_guard lock(m_mutex);
    m_names.erase(thread);
}

bool ThreadNames::Lookup(pthread_t thread, ThreadName& out) const {
    std::lock_guard lock(m_mutex);
    auto it = m_names.find(thread);
    if (it == m_names.end()) return false;
    out.assign(it->second.data(), it->second.size());
    return true;
}

void SetThreadName(pthread_t /*thread*/, std::string_view name) {
    // On Linux the initial thread's name is the process name that ps and pgrep show.
    if (platform::IsProcessMainThread()) return;
    FixedString<64> osName("qdrm:");
    osName.append(name);
    platform::SetCurrentOsThreadName(osName.view());  // a refusal is not an error
}

ThreadName GetThreadName(pthread_t thread, bool fallback) {
    ThreadName name;
    ThreadNames* registry = ThreadNames::Instance();
    if (registry && registry->Lookup(thread, name)) return name;
    if (registry && fallback) name.sprintf("%p", reinterpret_cast<void*>(thread));
    return name;
}

ThreadNameScope::ThreadNameScope(const char* format, ...) {
    FixedString<64> name;
    va_list args;
    va_start(args, format);
    name.append_vsprintf(format, args);
    va_end(args);
    m_previousName = GetThreadName(::pthread_self(), true).str();
    SetName(name.view());
}

ThreadNameScope::~ThreadNameScope() {
    const pthread_t self = ::pthread_self();
    if (ThreadNames* registry = ThreadNames::Instance()) {
        registry->RemoveThreadName(self);
        registry->AddThreadName(self, m_previousName);
    }
    SetThreadName(self, m_previousName);
}

void ThreadNameScope::SetName(std::string_view name) {
    const pthread_t self = ::pthread_self();
    if (ThreadNames* registry = ThreadNames::Instance()) registry->AddThreadName(self, name);
    SetThreadName(self, name);
}

}  // namespace qdrm::lib
