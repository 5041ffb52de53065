#pragma once
// How a query of the recorder's database ended: with what it was asked for, without it
// (a device or hub the database does not know), failed with the database's reason, or
// stopped at its time limit. The HTTP API answers them with its reply, 404, 500 and 503.
#include <string>
#include <utility>

namespace qdrm::query {

class QueryResult {
public:
    enum class Status { Found, NotFound, Failed, TimedOut };

    QueryResult() = default;
    static QueryResult NotFound() { return QueryResult(Status::NotFound, {}); }
    static QueryResult Failed(std::string reason) { return QueryResult(Status::Failed, std::move(reason)); }
    static QueryResult TimedOut() { return QueryResult(Status::TimedOut, "the time limit passed"); }

    // Found.
    explicit operator bool() const noexcept { return m_status == Status::Found; }
    Status GetStatus() const noexcept { return m_status; }
    // Failed or timed out: no answer.
    bool IsFailure() const noexcept { return m_status == Status::Failed || m_status == Status::TimedOut; }
    bool IsTimedOut() const noexcept { return m_status == Status::TimedOut; }
    // The database's message of a failure.
    const std::string& Reason() const noexcept { return m_reason; }

private:
    QueryResult(Status status, std::string reason) : m_status(status), m_reason(std::move(reason)) {}

    Status m_status = Status::Found;
    std::string m_reason;
};

}  // namespace qdrm::query
