#include "qdrmhttp/server/AnswerMemory.h"

namespace qdrm::http {

namespace {

thread_local BudgetShare* tls_answerShare = nullptr;

}  // namespace

BuildingAnswer::BuildingAnswer(BudgetShare& share) noexcept : m_outer(tls_answerShare) { tls_answerShare = &share; }

BuildingAnswer::~BuildingAnswer() { tls_answerShare = m_outer; }

BudgetShare* BuildingAnswer::Share() noexcept { return tls_answerShare; }

bool BuildingAnswer::Room(std::size_t bytes) noexcept {
    return !tls_answerShare || tls_answerShare->Cover(tls_answerShare->Covered() + bytes);
}

void BuildingAnswer::Made(std::size_t bytes) noexcept {
    if (tls_answerShare) tls_answerShare->CoverAnyway(tls_answerShare->Covered() + bytes);
}

}  // namespace qdrm::http
