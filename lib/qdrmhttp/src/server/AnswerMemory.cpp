#include "qdrmhttp/server/AnswerMemory.h"

#include "qdrmlib/json/JsonText.h"

namespace qdrm::http {

namespace {

thread_local BudgetShare* tls_answerShare = nullptr;
thread_local bool tls_mayRefuse = true;

}  // namespace

BuildingAnswer::BuildingAnswer(BudgetShare& share, bool mayRefuse) noexcept
    : m_outer(tls_answerShare), m_outerMayRefuse(tls_mayRefuse) {
    tls_answerShare = &share;
    tls_mayRefuse = mayRefuse;
}

BuildingAnswer::~BuildingAnswer() {
    tls_answerShare = m_outer;
    tls_mayRefuse = m_outerMayRefuse;
}

BudgetShare* BuildingAnswer::Share() noexcept { return tls_answerShare; }

bool BuildingAnswer::Room(std::size_t bytes) noexcept {
    if (!tls_answerShare) return true;
    if (tls_answerShare->Cover(tls_answerShare->Covered() + bytes)) return true;
    if (tls_mayRefuse) return false;
    tls_answerShare->CoverAnyway(tls_answerShare->Covered() + bytes);
    return true;
}

void BuildingAnswer::Unused(std::size_t bytes) noexcept {
    if (!tls_answerShare) return;
    const std::size_t covered = tls_answerShare->Covered();
    tls_answerShare->CoverAnyway(covered > bytes ? covered - bytes : 0);
}

void BuildingAnswer::MayNoLongerRefuse() noexcept {
    if (tls_answerShare) tls_mayRefuse = false;
}

bool BuildingAnswer::MayRefuse() noexcept { return tls_mayRefuse; }

std::string AnswerText(const rapidjson::Value& reply, bool pretty) {
    return json::ToString(reply, pretty, &BuildingAnswer::Room);
}

}  // namespace qdrm::http
