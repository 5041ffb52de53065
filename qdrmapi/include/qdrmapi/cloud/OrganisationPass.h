#pragma once
// One pass of an organisation's cloud work (its computer record, reconcile and ping, a hub
// or device pass) as far as its tokens go. Tokens are per audience and scope, so each step
// asks for its own, and the refusal of one scope ends nothing. But once a token request of
// the pass got no answer (its identity provider silent, unreachable or unavailable), the
// pass ends there: each further step would wait out the same deadline, holding a lane
// that other organisations wait for. The next pass asks again.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qdrmhttp/cloud/AccessToken.h"

namespace qdrm::api {

class OrganisationPass {
public:
    explicit OrganisationPass(std::string organisation);

    const std::string& Organisation() const;
    // A token of the organisation for the audience (one of the CloudConfiguration
    // constants) and scope; once the pass has ended, unasked, the failure that ended it.
    http::cloud::AccessToken Token(std::string_view audience, std::string_view scope) const;
    // A token request of the pass got no answer: its remaining steps are left to the next pass.
    bool Ended() const;
    // The failed token that ended the pass.
    std::optional<http::cloud::AccessToken> Unanswered() const;

private:
    struct State;
    // Copies are the same pass: the posts of a pass, which may outlast its wait for them,
    // carry one.
    std::shared_ptr<State> m_state;
};

}  // namespace qdrm::api
