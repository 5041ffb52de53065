/*
 * Hands out the access tokens of one organisation's pass and ends the pass at the first token
 * request that gets no answer. That token is kept in the State, and later calls of Token return it
 * whatever audience or scope they name, so the rest of the pass does not wait on a silent identity
 * provider again.
 */
#include "qdrmapi/cloud/OrganisationPass.h"

#include <mutex>

#include "CloudRequests.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"

namespace qdrm::api {

struct OrganisationPass::State {
    explicit State(std::string id) : organisation(std::move(id)) {}

    // Const, so it is read without the lock; the mutex guards only `unanswered`.
    const std::string organisation;
    std::mutex mutex;
    std::optional<http::cloud::AccessToken> unanswered;
};

OrganisationPass::OrganisationPass(std::string organisation)
    : m_state(std::make_shared<State>(std::move(organisation))) {}

const std::string& OrganisationPass::Organisation() const { return m_state->organisation; }

http::cloud::AccessToken OrganisationPass::Token(std::string_view audience, std::string_view scope) const {
    if (auto ended = Unanswered()) return std::move(*ended);
    // The request runs outside the lock, so parallel callers do not queue behind it. Several can
    // then go unanswered together, and the check below keeps and logs just the first.
    http::cloud::AccessToken token = http::cloud::TokenExchange(m_state->organisation, audience).GetAccessToken(scope);
    if (!token.m_unanswered) return token;
    std::lock_guard lock(m_state->mutex);
    if (!m_state->unanswered) {
        QDRM_LOG_DEBUG(kCloudSection, "[%s] No answer to a token request - the rest of the pass waits for the next pass",
                       http::QuotedForLog(m_state->organisation).c_str());
        m_state->unanswered = token;
    }
    return token;
}

bool OrganisationPass::Ended() const { return Unanswered().has_value(); }

std::optional<http::cloud::AccessToken> OrganisationPass::Unanswered() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->unanswered;
}

}  // namespace qdrm::api
