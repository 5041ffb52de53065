/*
 * Counts the memory of the answer a thread is building against a budget share before it is taken.
 * A BuildingAnswer puts its share, its right to refuse and itself in thread-local slots and puts
 * the outer ones back at its end, so they must nest on one thread. One large string may be placed
 * first, and AnswerText then writes the reply around it.
 */
#include "qdrmhttp/server/AnswerMemory.h"

#include <utility>

#include "qdrmlib/json/JsonText.h"

namespace qdrm::http {

namespace {

// What the text around a large string takes at most without a copy: a reply's envelope
// with a long id, or a few replies of a batch beside it.
constexpr std::size_t kRoomAroundPiece = 64 * 1024;

thread_local BudgetShare* tls_answerShare = nullptr;
thread_local bool tls_mayRefuse = true;
thread_local BuildingAnswer* tls_answer = nullptr;

}  // namespace

BuildingAnswer::BuildingAnswer(BudgetShare& share, bool mayRefuse) noexcept
    : m_outer(tls_answerShare), m_outerMayRefuse(tls_mayRefuse), m_outerAnswer(tls_answer) {
    tls_answerShare = &share;
    tls_mayRefuse = mayRefuse;
    tls_answer = this;
}

BuildingAnswer::~BuildingAnswer() {
    tls_answerShare = m_outer;
    tls_mayRefuse = m_outerMayRefuse;
    tls_answer = m_outerAnswer;
}

BudgetShare* BuildingAnswer::Share() noexcept { return tls_answerShare; }

bool BuildingAnswer::Room(std::size_t bytes) noexcept {
    if (!tls_answerShare) return true;
    // The bytes come on top of what is covered: with 100 covered, Room(50) asks for 150.
    if (tls_answerShare->Cover(tls_answerShare->Covered() + bytes)) return true;
    if (tls_mayRefuse) return false;
    tls_answerShare->CoverAnyway(tls_answerShare->Covered() + bytes);
    return true;
}

void BuildingAnswer::Unused(std::size_t bytes) noexcept {
    if (!tls_answerShare) return;
    const std::size_t covered = tls_answerShare->Covered();
    // Stops at zero rather than wrapping round: of 100 covered, giving back 120 leaves 0.
    tls_answerShare->CoverAnyway(covered > bytes ? covered - bytes : 0);
}

void BuildingAnswer::MayNoLongerRefuse() noexcept {
    if (tls_answerShare) tls_mayRefuse = false;
}

bool BuildingAnswer::MayRefuse() noexcept { return tls_mayRefuse; }

char* BuildingAnswer::PlacePiece(std::size_t length) {
    BuildingAnswer* const answer = tls_answer;
    if (!answer || answer->m_pieceBytes != 0 || !Room(length + kRoomAroundPiece)) return nullptr;
    // Never zero, even for an empty piece, so it also marks the answer's one piece as taken.
    answer->m_pieceBytes = length + kRoomAroundPiece;
    answer->m_piece.reserve(answer->m_pieceBytes);
    answer->m_piece.resize(length);
    return answer->m_piece.data();
}

std::size_t BuildingAnswer::PieceBytes() noexcept { return tls_answer ? tls_answer->m_pieceBytes : 0; }

std::string AnswerText(const rapidjson::Value& reply, bool pretty) {
    BuildingAnswer* const answer = tls_answer;
    if (!answer || answer->m_pieceBytes == 0) return json::ToString(reply, pretty, &BuildingAnswer::Room);
    // The piece goes with this text, in it or not: once not, what it took is given back.
    std::string piece = std::move(answer->m_piece);
    const char* const memory = piece.data();
    const std::size_t counted = std::exchange(answer->m_pieceBytes, 0);
    try {
        std::string text = json::ToStringAround(reply, pretty, &BuildingAnswer::Room, piece);
        // Another address means the text was built in other memory, so the piece's count goes
        // back.
        if (text.data() != memory) BuildingAnswer::Unused(counted);
        return text;
    } catch (...) {
        BuildingAnswer::Unused(counted);
        throw;
    }
}

}  // namespace qdrm::http
