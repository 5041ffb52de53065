/*
 * Charges command lines against the HTTP server's limit and words the refusal with the same
 * constant, so check and message agree.
 */
#include "qdrmapi/jsonrpc/CommandLineCap.h"

#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/ClientWork.h"

namespace qdrm::api {

bool TakeRequestCommandLines(std::size_t count) { return lib::ClientWork::TakeSteps(count, http::kMaxCommandLines); }

std::string TooManyCommandLines() {
    return "A request holds at most " + std::to_string(http::kMaxCommandLines) + " command lines";
}

}  // namespace qdrm::api
