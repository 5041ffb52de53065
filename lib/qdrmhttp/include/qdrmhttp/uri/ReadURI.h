#pragma once
// One GET of a URL with the client's standard fields.
#include <string_view>

#include "qdrmhttp/client/HttpResult.h"

namespace qdrm::http {

HttpResult ReadURI(std::string_view url);

}  // namespace qdrm::http
