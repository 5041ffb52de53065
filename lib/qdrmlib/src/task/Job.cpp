#include "qdrmlib/Job.h"

namespace qdrm::lib {

void Job::abort() { m_aborted.store(true); }

const char* Job::ToString(JobText& out) const {
    out.sprintf("{ Job %p }", static_cast<const void*>(this));
    return out.c_str();
}

JobWrapper::JobWrapper(std::function<void()> function, const char* format, va_list args)
    : m_function(std::move(function)) {
    if (!m_debugName.append_vsprintf(format, args)) m_debugName.clear();
}

const char* JobWrapper::ToString(JobText& out) const {
    out.assign("{ JobWrapper ", 13);
    out.append(m_debugName.view());
    out.append(" }", 2);
    return out.c_str();
}

}  // namespace qdrm::lib
