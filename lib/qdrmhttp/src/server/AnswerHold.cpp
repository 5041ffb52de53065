/*
 * Keeps each thread's current hold; a Building restores the one before it, so they must end in
 * reverse order.
 */
#include "qdrmhttp/server/AnswerHold.h"

namespace qdrm::http {

namespace {

thread_local AnswerHold* tls_answerHold = nullptr;

}  // namespace

AnswerHold* AnswerHold::Current() noexcept { return tls_answerHold; }

AnswerHold::Building::Building(AnswerHold* hold) noexcept : m_outer(tls_answerHold) { tls_answerHold = hold; }

AnswerHold::Building::~Building() { tls_answerHold = m_outer; }

}  // namespace qdrm::http
