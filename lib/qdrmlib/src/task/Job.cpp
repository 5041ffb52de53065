#include "qdrmlib/Job.h"

#include <algorithm>

#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::lib {

void Job::abort() { m_aborted.store(true); }

const char* Job::ToString(JobText& out) const {
    out.sprintf("{ Job %p }", static_cast<const void*>(this));
    return out.c_str();
}

namespace {

// Most names are plain text of the code's own, kept as they are.
bool FitForALogLine(std::string_view name) {
    return name.size() <= kMaxLogQuote &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

void DebugName::SetDebugName(std::string_view name) {
    if (FitForALogLine(name))
        m_debugName = name;
    else
        m_debugName = PrintableText(LogQuote(name));
}

JobWrapper::JobWrapper(std::function<void()> function, const char* format, va_list args)
    : m_function(std::move(function)) {
    if (!m_debugName.append_vsprintf(format, args)) {
        m_debugName.clear();
    } else if (!FitForALogLine(m_debugName.view())) {
        // Formatted from outside text (a device's strings, a hub's serial number).
        const std::string fit = PrintableText(LogQuote(m_debugName.view()));
        m_debugName = fit;
    }
}

const char* JobWrapper::ToString(JobText& out) const {
    out.assign("{ JobWrapper ", 13);
    out.append(m_debugName.view());
    out.append(" }", 2);
    return out.c_str();
}

}  // namespace qdrm::lib
