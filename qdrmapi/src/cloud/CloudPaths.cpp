#include "qdrmapi/cloud/CloudPaths.h"

#include "qdrmhttp/cloud/CloudPathSegment.h"

namespace qdrm::api {

// The rule lives with the cloud requests of the transport library, which the start-up
// check uses as well.
std::string EncodeCloudSegment(std::string_view text) { return http::cloud::EncodeCloudSegment(text); }

}  // namespace qdrm::api
