#pragma once
// Organisation entries as clients may read them: a stored "secret" is shown as
// "********", moved to the entry's end.
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http::cloud {

void MaskSecret(rapidjson::Value& entry, rapidjson::Document::AllocatorType& allocator);
// Every entry of the organisation file's root object.
void MaskSecrets(rapidjson::Document& file);

}  // namespace qdrm::http::cloud
