#include "qdrmapi/parsers/IDataProvider.h"

#include <chrono>
#include <charconv>
#include <string>
#include <utility>

#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/HubErrorCategories.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/RecordParser.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api::parser {

namespace {

constexpr std::int64_t kOneSecond = 1'000'000'000;
// An episode of the log ends after this long without its fault.
constexpr std::chrono::minutes kLogEpisodeQuiet{1};

std::string EchoOf(const char* command) {
    std::string echo = ">> ";
    if (command) echo += command;
    return echo;
}

// The number right after "*E" of an error line; false when it has none.
bool ReadErrorNumber(std::string_view line, unsigned& number) {
    const std::string_view digits = line.substr(2);
    const auto [next, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && next != digits.data();
}

}  // namespace

void LogInvalidRecord(const char* message) { QDRM_LOG_ERROR("%s", message); }

IDataProvider::IDataProvider(LocalDevice& device, const char* command, const char* name, DataProviderFlags flags)
    : DebugName(name ? name : ""),
      m_device(device),
      m_command(command ? command : ""),
      m_expectedEcho(EchoOf(command)),
      m_flags(flags) {}

std::int64_t IDataProvider::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool IDataProvider::IsLeadingLine(std::string_view line) const { return line == m_expectedEcho; }

bool IDataProvider::CanMakeRequest() const {
    if (!IsAsked()) return false;
    const std::int64_t now = Now();
    if (now < m_notBefore.load()) return false;
    if (m_refetch.load()) return true;
    const std::int64_t last = m_lastRequestTime.load();
    return last == 0 || now - last > kOneSecond;
}

bool IDataProvider::MakeRequest(bool repeat, bool priority) {
    if (!IsAsked() || m_command.empty()) return false;
    const bool polled = repeat && (static_cast<std::uint32_t>(m_flags) & static_cast<std::uint32_t>(DataProviderFlags::Poll));
    if (!(priority || !m_parsedOK.load() || m_refetch.load() || polled || AwaitsRead())) return false;
    // A forced request stays forced until its reply is parsed: a link reset that drops
    // it from the queue must not leave the hub unread.
    m_lastRequestTime.store(Now());
    const std::shared_ptr<IDataProvider> self = shared_from_this();
    if (!m_device.SendCommand(self, priority)) m_lastRequestTime.store(0);
    return true;
}

void IDataProvider::AskAgain() {
    if (!m_enabled.load()) {
        m_askAgain.store(true);
        ForceRefetch();
    } else if (m_setAside.load()) {
        m_notBefore.store(0);
    }
}

void IDataProvider::OnWritten(std::uint64_t number) {
    m_writtenAs.store(number);
    // The request before this one got no reply at all (lost, given up, dropped by a reset).
    if (m_awaitingReply.exchange(true)) ++m_missedReplies;
}

bool IDataProvider::AwaitsRead() const { return m_tracked && m_readAs.load() <= m_device.ReadDueAfter(m_reading); }

void IDataProvider::ForceRefetch() {
    m_notBefore.store(0);
    m_lastRequestTime.store(Now());
    m_refetch.store(true);
}

void IDataProvider::RequestAgainAfter(std::chrono::nanoseconds delay) {
    m_notBefore.store(Now() + delay.count());
    m_refetch.store(true);
}

void IDataProvider::OnStart() {
    SetErrorText({});
    m_parsedOK.store(false);
    OnStartImpl();
}

void IDataProvider::OnFinished() {
    // A reader refused before answers now: it is on again.
    if (m_askAgain.exchange(false)) m_enabled.store(true);
    m_refetch.store(false);
    m_parsedOK.store(true);
    OnFinishedImpl();
}

bool IDataProvider::Parse(const std::vector<std::string>& lines, std::uint64_t writtenAs) {
    if (writtenAs == 0) writtenAs = m_writtenAs.load();
    m_awaitingReply.store(false);
    m_rejection = nullptr;
    OnStart();
    for (const std::string& line : lines) {
        if (!Parse(std::string_view(line))) {
            ++m_missedReplies;
            if (IsAsked())
                OnFailedReply(IsConfidential() ? "(confidential)" : "'" + PrintableText(lib::LogQuote(line)) + "'",
                              true);
            else
                OnWithdrawn();
            return false;
        }
    }
    OnFinished();
    if (const char* rejection = std::exchange(m_rejection, nullptr)) {
        m_parsedOK.store(false);
        ++m_missedReplies;
        OnFailedReply(rejection, false);
        return false;
    }
    m_missedReplies.store(0);
    m_lastReadAt.store(Now());
    // Never back: a reply another command fetched may be older than one read since.
    for (std::uint64_t read = m_readAs.load(); read < writtenAs && !m_readAs.compare_exchange_weak(read, writtenAs);) {
    }
    OnParsedReply();
    return true;
}

void IDataProvider::OnFailedReply(const std::string& reply, bool unreadable) {
    const std::int64_t now = Now();
    m_readingSince = 0;
    bool setAsideNow = false;
    if (m_setAside.load()) {
        m_notBefore.store(now + std::chrono::nanoseconds(kSetAsideRetry).count());
    } else if (m_optional && ++m_failedInARow >= kFailedRepliesBeforeSetAside) {
        // A reply that never reads (a refusal cut on its way, a wording this service does
        // not know) must not hold the hub's read for good: the read goes on without this
        // reader, which is asked again now and then.
        m_notBefore.store(now + std::chrono::nanoseconds(kSetAsideRetry).count());
        m_setAside.store(true);
        OnWithdrawn();
        setAsideNow = true;
    } else {
        // Asked again at the next poll tick; at the next prompt the hub would only be
        // asked the same in a tight loop.
        m_notBefore.store(now + kOneSecond);
    }
    LogFailure(reply, unreadable, setAsideNow, now);
}

void IDataProvider::LogFailure(const std::string& reply, bool unreadable, bool setAside, std::int64_t now) {
    const bool starts = !std::exchange(m_failureEpisode, true);
    const char* named = IsConfidential() ? m_debugName.c_str() : m_command.c_str();
    if (starts) {
        m_setAsideLogged = false;
        m_failuresUnlogged = 0;
        m_failureLogged = now;
        if (unreadable)
            QDRM_LOG_ERROR("%s::Parse failed on %s", m_debugName.c_str(), reply.c_str());
        else
            QDRM_LOG_ERROR("%s", reply.c_str());
    } else {
        ++m_failuresUnlogged;
        m_lastFailure = reply;
    }
    if (setAside && !m_setAsideLogged) {
        m_setAsideLogged = true;
        QDRM_LOG_WARN("[%s] The reader of '%s' is set aside after %u failed replies in a row and asked again every "
                      "%lld s; its last reply: %s",
                      m_device.GetLogName(), named, m_failedInARow.load(),
                      static_cast<long long>(kSetAsideRetry.count()), reply.c_str());
    }
    if (starts || m_failuresUnlogged == 0 ||
        now - m_failureLogged < std::chrono::nanoseconds(kLogEpisodeQuiet).count())
        return;
    QDRM_LOG_WARN("[%s] The reader of '%s' had %u more failed replies%s; the last: %s", m_device.GetLogName(), named,
                  m_failuresUnlogged, m_setAside.load() ? " (set aside)" : "", m_lastFailure.c_str());
    m_failureLogged = now;
    m_failuresUnlogged = 0;
}

void IDataProvider::OnParsedReply() {
    m_failedInARow.store(0);
    m_setAside.store(false);
    if (!m_failureEpisode) return;
    const std::int64_t now = Now();
    if (m_readingSince == 0) m_readingSince = now;
    if (now - m_readingSince < std::chrono::nanoseconds(kLogEpisodeQuiet).count()) return;
    m_failureEpisode = false;
    QDRM_LOG_WARN("[%s] The reader of '%s' reads again%s", m_device.GetLogName(),
                  IsConfidential() ? m_debugName.c_str() : m_command.c_str(),
                  m_failuresUnlogged == 0 ? ""
                                          : (" after " + std::to_string(m_failuresUnlogged) +
                                             " more failed replies; the last: " + m_lastFailure)
                                                .c_str());
}

bool IDataProvider::Parse(std::string_view line) {
    if (line.size() > 6 && line.starts_with("*E")) {
        SetErrorText(line);
        unsigned number = 0;
        boost::system::error_code code;
        if (ReadErrorNumber(line, number)) code.assign(static_cast<int>(number), cli::boost_error_category);
        OnCommandError(code);
        std::string_view word;
        if (ReadRefusalLine(line, word)) {
            // The hub names only the first word of a command it does not know, so
            // "proxy" stops both "proxy state" and "proxy health".
            if (word == FirstWordOf(m_command)) DisableParsing();
            return false;
        }
        // Begun as the refusal but cut or garbled on its way: a failed reply, asked again.
        return !line.starts_with(kRefusalStart);
    }
    if (line.empty() && !m_acceptBlankLines) {
        m_lastRequestTime.store(0);
        return true;
    }
    const bool accepted = ParseImpl(line);
    m_lastRequestTime.store(0);
    return accepted;
}

std::string IDataProvider::GetErrorText() const {
    std::lock_guard lock(m_errorTextMutex);
    return m_errorText;
}

void IDataProvider::SetErrorText(std::string_view line) {
    std::lock_guard lock(m_errorTextMutex);
    m_errorText.assign(line);
}

}  // namespace qdrm::api::parser
