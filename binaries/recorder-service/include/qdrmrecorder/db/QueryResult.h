#pragma once
// How a query of the recorder's database ended: with what it was asked for, without it
// (a device or hub the database does not know), or failed with the database's reason.
// The HTTP API answers the three with its reply, 404 and 500.
#include <string>
#include <utility>

namespace qdrm::query {

class QueryResult {
public:
    enum class Status { Found, NotFound, Failed };

    QueryResult() = default;
    static QueryResult NotFound() { return QueryResult(Status::NotFound, {}); }
    static QueryResult Failed(std::string reason) { return QueryResult(Status::Failed, std::move(reason)); }

    // Found.
    explicit operator bool() const noexcept { return m_status == Status::Found; }
    Status GetStatus() const noexcept { return m_status; }
    bool IsFailure() const noexcept { return m_status == Status::Failed; }
    // The database's message of a failure.
    const std::string& Reason() const noexcept { return m_reason; }

private:
    QueryResult(Status status, std::string reason) : m_status(status), m_reason(std::move(reason)) {}

    Status m_status = Status::Found;
    std::string m_reason;
};

}  // namespace qdrm::query
