#pragma once
// The errors the actions report: a domain, a code and texts for the user, as the
// automation platform shows them, optionally wrapping the error that caused them.
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qdrm::intents {

// The domain of every error the actions make themselves.
inline constexpr const char* kErrorDomain = "com.quendarium.intents";

struct IntentsError {
    std::string domain = kErrorDomain;
    long long code = 1;
    std::string description;
    std::optional<std::string> failureReason;
    std::optional<std::string> recoverySuggestion;
    // The hub command line a command error came from.
    std::optional<std::string> failedURL;
    std::shared_ptr<const IntentsError> underlying;

    // The standard text form: "Error Domain=D Code=C "description" UserInfo={...}".
    std::string Describe() const;
};

// A value, or the error that took its place.
template <typename T>
class Result {
public:
    Result(T value) : m_content(std::move(value)) {}
    Result(IntentsError error) : m_content(std::move(error)) {}

    explicit operator bool() const noexcept { return m_content.index() == 0; }
    const T& value() const { return std::get<0>(m_content); }
    const IntentsError& error() const { return std::get<1>(m_content); }

private:
    std::variant<T, IntentsError> m_content;
};

}  // namespace qdrm::intents
