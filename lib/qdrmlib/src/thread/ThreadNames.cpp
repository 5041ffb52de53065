#include "qdrmlib/ThreadNames.h"

#include <cstdarg>
#include <string>

#include "qdrmplatform/OsThread.h"

namespace qdrm::lib {

namespace {

ThreadNames* s_threadNames = nullptr;

// The calling thread's registered name, mirrored so that a thread reads its own name
// (every log line does) without taking the registry's lock. Threads rename only themselves.
thread_local ThreadName t_ownName;
thread_local bool t_hasOwnName = false;
// The calling thread's registry entry, kept so that renaming itself takes only the entry's lock.
thread_local std::shared_ptr<void> t_ownEntry;
thread_local const ThreadNames* t_ownEntryRegistry = nullptr;

// The kernel name this thread last set, so that a rename that leaves the (cut) kernel
// name unchanged costs no system call; pool workers rename themselves for every job.
thread_local FixedString<16> t_osName;
thread_local bool t_hasOsName = false;

// Set on every thread that has registered a name of its own; its destructor drops the
// entry when the thread ends. The system hands an ended thread's handle to the next new
// thread, which would otherwise carry the dead one's name. Such destructors run after
// those of the thread's C++ thread-locals, so logging from those still shows the name.
pthread_key_t s_endOfThreadKey;

void ForgetEndedThread(void* registry) {
    t_hasOwnName = false;
    t_ownEntryRegistry = nullptr;
    static_cast<ThreadNames*>(registry)->RemoveThreadName(::pthread_self());
}

// Creates the registry before main runs and registers the main thread as "Main".
struct RegistryStartup {
    RegistryStartup() {
        ::pthread_key_create(&s_endOfThreadKey, ForgetEndedThread);
        s_threadNames = new ThreadNames();  // lives for the whole process
        ThreadNameScope::s_mainThreadID = ::pthread_self();
        ThreadNameScope::SetName("Main");
    }
} s_registryStartup;

}  // namespace

ThreadNames* ThreadNames::Instance() noexcept { return s_threadNames; }

std::shared_ptr<ThreadNames::Entry> ThreadNames::FindOrAdd(pthread_t thread) {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<Entry>& entry = m_names[thread];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
}

void ThreadNames::AddThreadName(pthread_t thread, std::string_view name) {
    std::shared_ptr<Entry> entry;
    const bool self = ::pthread_equal(thread, ::pthread_self());
    if (self && t_ownEntryRegistry == this) {
        entry = std::static_pointer_cast<Entry>(t_ownEntry);
    } else {
        entry = FindOrAdd(thread);
        if (self) {
            t_ownEntry = entry;
            t_ownEntryRegistry = this;
            ::pthread_setspecific(s_endOfThreadKey, this);
        }
    }
    {
        // Replaced in place: the text keeps its storage from one rename to the next.
        std::lock_guard lock(entry->mutex);
        entry->name.assign(name.data(), name.size());
    }
    if (self) {
        t_ownName = name;
        t_hasOwnName = true;
    }
}

void ThreadNames::RemoveThreadName(pthread_t thread) {
    if (::pthread_equal(thread, ::pthread_self())) {
        t_hasOwnName = false;
        if (t_ownEntryRegistry == this) {
            t_ownEntry.reset();
            t_ownEntryRegistry = nullptr;
        }
    }
    std::lock_guard lock(m_mutex);
    m_names.erase(thread);
}

bool ThreadNames::Lookup(pthread_t thread, ThreadName& out) const {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_names.find(thread);
        if (it == m_names.end()) return false;
        entry = it->second;
    }
    std::lock_guard lock(entry->mutex);
    out.assign(entry->name.data(), entry->name.size());
    return true;
}

void SetThreadName(pthread_t /*thread*/, std::string_view name) {
    FixedString<64> osName("qdrm:");
    osName.append(name);
    const std::string_view kept = osName.view().substr(0, platform::kMaxOsThreadName);
    if (t_hasOsName && t_osName.view() == kept) return;
    t_osName = kept;
    t_hasOsName = true;
    // On Linux the initial thread's name is the process name that ps and pgrep show.
    if (platform::IsProcessMainThread()) return;
    platform::SetCurrentOsThreadName(kept);  // a refusal is not an error
}

ThreadName GetThreadName(pthread_t thread, bool fallback) {
    if (t_hasOwnName && ::pthread_equal(thread, ::pthread_self())) return t_ownName;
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

ThreadNameScope::~ThreadNameScope() { SetName(m_previousName); }

void ThreadNameScope::SetName(std::string_view name) {
    const pthread_t self = ::pthread_self();
    if (ThreadNames* registry = ThreadNames::Instance()) registry->AddThreadName(self, name);
    SetThreadName(self, name);
}

}  // namespace qdrm::lib
