#pragma once
// What an answer holds while it is built: the replies of a JSON-RPC batch or the output of
// command lines, then its text, then the text's compressed form. It counts against the
// memory budget from its first part until the answer waits to be written, when the share
// of the unwritten answers takes it over (BudgetShare::TakeOver): what is built for clients
// that read nothing never sits uncounted in between.
#include <cstddef>

#include "qdrmhttp/server/MemoryBudget.h"

namespace qdrm::http {

// What a client refused for want of memory for its answer is told (503, Retry-After: 1).
inline constexpr const char* kNoMemoryForAnswer = "The service has no memory to spare for the answer";

// Names `share` the one that counts what the calling thread builds of an answer, for the
// life of the scope.
class BuildingAnswer {
public:
    explicit BuildingAnswer(BudgetShare& share) noexcept;
    ~BuildingAnswer();
    BuildingAnswer(const BuildingAnswer&) = delete;
    BuildingAnswer& operator=(const BuildingAnswer&) = delete;

    // The share of the answer the calling thread builds; null when it builds none.
    static BudgetShare* Share() noexcept;
    // `bytes` were made beside what the answer holds (its text beside its replies).
    static void Made(std::size_t bytes) noexcept;
    // Whether the answer may take `bytes` more, which it then holds, before they are
    // made (a stored file read whole); true when the calling thread builds no answer.
    static bool Room(std::size_t bytes) noexcept;

private:
    BudgetShare* const m_outer;
};

// Where a part of an answer counts: in the answer's share, or, on a thread that builds no
// answer, in one of its own that gives back what it took when the part is done.
class AnswerPart {
public:
    explicit AnswerPart(Claimant claimant) noexcept
        : m_own(claimant), m_share(BuildingAnswer::Share() ? *BuildingAnswer::Share() : m_own) {}
    AnswerPart(const AnswerPart&) = delete;
    AnswerPart& operator=(const AnswerPart&) = delete;

    BudgetShare& Share() noexcept { return m_share; }

private:
    BudgetShare m_own;
    BudgetShare& m_share;
};

}  // namespace qdrm::http
