#pragma once
// The members that the detail replies of both services share, each added where its
// reply has it: the API service's qdrm_apidetails and details route, and the recorder's /details.
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::common {

// "version" (major, minor, patch, build) and "semver".
void AddVersionDetails(json::ValueReference result);
// "guid" (installation and machine) and "instance" (start and up time).
void AddInstanceDetails(json::ValueReference result);
// "host": one object per local address with the service's own port. `emptyList`: with no
// address, [] rather than nothing.
void AddHostDetails(json::ValueReference result, bool emptyList = true);
// "commitid" and "branch".
void AddBuildDetails(json::ValueReference result);
// "install" (when known), "logging", "settings" and "documentation".
void AddFolderDetails(json::ValueReference result);
// "cpu" and "os". `emptyList`: a processor without features has "features": [] rather
// than no member.
void AddMachineDetails(json::ValueReference result, bool emptyList = true);

}  // namespace qdrm::common
