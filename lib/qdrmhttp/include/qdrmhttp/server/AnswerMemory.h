#pragma once
// What an answer holds while it is built: the replies of a JSON-RPC batch or the output of
// command lines, then its text, then the text's compressed form. It counts against the
// memory budget from its first part until the answer waits to be written, when the share
// of the unwritten answers takes it over (BudgetShare::TakeOver): what is built for clients
// that read nothing never sits uncounted in between.
#include <cstddef>
#include <string>

#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http {

// What a client refused for want of memory for its answer is told (503, Retry-After: 1).
inline constexpr const char* kNoMemoryForAnswer = "The service has no memory to spare for the answer";

// Names `share` the one that counts what the calling thread builds of an answer, for the
// life of the scope. The answer to a request that changed something is not refused
// (`mayRefuse` false): refused, its client would repeat what was done; it is counted all
// the same, past the limit if need be.
class BuildingAnswer {
public:
    explicit BuildingAnswer(BudgetShare& share, bool mayRefuse = true) noexcept;
    ~BuildingAnswer();
    BuildingAnswer(const BuildingAnswer&) = delete;
    BuildingAnswer& operator=(const BuildingAnswer&) = delete;

    // The share of the answer the calling thread builds; null when it builds none.
    static BudgetShare* Share() noexcept;
    // Whether the answer may take `bytes` more, which it then holds, before they are
    // made (a stored file read whole, a text); true when the calling thread builds no
    // answer.
    static bool Room(std::size_t bytes) noexcept;
    // Gives back `bytes` of what Room granted, which were not made after all.
    static void Unused(std::size_t bytes) noexcept;
    // The answer holds the outcome of work done (a batch's requests that ran): from now
    // on it is not refused, as for a request that changed something.
    static void MayNoLongerRefuse() noexcept;
    static bool MayRefuse() noexcept;

    // Memory for the answer's one large string (a stored file in Base64) of `length`
    // characters, with room behind them for the text around them: the answer's text is
    // then made in it (AnswerText), so that the string is moved into the text, not copied.
    // A reply refers to it (rapidjson::StringRef). Counted with the room behind it; null,
    // having taken nothing, when the calling thread builds no answer, the answer holds
    // such a string already or has no room for it.
    static char* PlacePiece(std::size_t length);
    // What the answer holds beside its replies: the large string PlacePiece gave.
    static std::size_t PieceBytes() noexcept;

private:
    friend std::string AnswerText(const rapidjson::Value& reply, bool pretty);

    BudgetShare* const m_outer;
    const bool m_outerMayRefuse;
    BuildingAnswer* const m_outerAnswer;
    std::string m_piece;
    // What was counted for m_piece.
    std::size_t m_pieceBytes = 0;
};

// The text of a reply (compact or pretty), made beside what the answer holds once it has
// room for it: throws json::NoRoomForText, having made nothing, when it has none. A reply
// that holds the answer's large string (BuildingAnswer::PlacePiece) has its text made
// around it, in its memory, with no more room unless the text around it is larger than the
// room behind it.
std::string AnswerText(const rapidjson::Value& reply, bool pretty);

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
