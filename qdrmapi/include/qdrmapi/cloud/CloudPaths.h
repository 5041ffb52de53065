#pragma once
// Request paths of the cloud inventory. Serial numbers, ids and organisation ids come
// from hubs, devices, the cloud and the organisation file: each goes into a path as one
// percent-encoded segment, so that no "/", "?", "#" or ".." in it changes what is asked.
#include <string>
#include <string_view>

namespace qdrm::api {

// Letters, digits and "-", ".", "_", "~" as they are; every other byte as "%" and two
// upper-case hexadecimal digits. A text of dots alone ("..") has its dots encoded.
std::string EncodeCloudSegment(std::string_view text);

}  // namespace qdrm::api
