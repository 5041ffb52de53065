/*
 * Holds the version as fixed values. The numbers, the branch name and the semantic version repeat
 * each other, so change them together.
 */
#include "qdrmcommon/APIVersion.h"

#ifndef QDRM_BUILD_INFO
#define QDRM_BUILD_INFO "unknown build host"
#endif

namespace qdrm::api {

APIVersion::Version APIVersion::GetSystemVersion() { return {3, 24, 0, 110, 0xcf20186fu}; }

const char* APIVersion::GetSystemBranchName() { return "beta"; }

const char* APIVersion::GetBuildInfo() { return QDRM_BUILD_INFO; }

const char* APIVersion::GetSemanticVersion() { return "3.24.0-beta+110"; }

}  // namespace qdrm::api
