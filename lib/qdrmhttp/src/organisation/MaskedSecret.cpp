/*
 * Replaces secrets in parsed organisation entries with a fixed mask, which shows that one is set
 * but not its length.
 */
#include "qdrmhttp/organisation/MaskedSecret.h"

namespace qdrm::http::cloud {

void MaskSecret(rapidjson::Value& entry, rapidjson::Document::AllocatorType& allocator) {
    // Without a secret to erase, no mask is added.
    if (!entry.IsObject() || !entry.EraseMember("secret")) return;
    entry.AddMember("secret", "********", allocator);
}

void MaskSecrets(rapidjson::Document& file) {
    if (!file.IsObject()) return;
    for (auto& entry : file.GetObject()) MaskSecret(entry.value, file.GetAllocator());
}

}  // namespace qdrm::http::cloud
