#pragma once
// Request paths of the cloud inventory: each outside text is one encoded segment.
#include "qdrmhttp/cloud/CloudPathSegment.h"

namespace qdrm::api {

using http::cloud::EncodeCloudSegment;

}  // namespace qdrm::api
