#pragma once
// The protected form of a hub command, bound to one session of the hub: the command
// enciphered with ChaCha20 and signed with HMAC-SHA-256 under a key derived from the
// session identifier and the fixed key pieces, framed, then "//" and Base64.
#include <string>
#include <string_view>

#include "qdrmapi/core/ProtectedCommandKey.h"

namespace qdrm::api {

// Appends one framed item: "s" and a length byte up to 255 bytes of content, "S" and
// the length in two bytes (low byte first) up to 65535 bytes, the content alone beyond.
void AppendKeyedData(std::string& out, std::string_view content);

// The protected form of `command` for `sessionId` under `key`.
void EncryptCommand(std::string& out, std::string_view command, std::string_view sessionId,
                    const ProtectedCommandKey& key);
// The same under the current key pieces; false, `out` untouched, without them.
bool EncryptCommand(std::string& out, std::string_view command, std::string_view sessionId);

}  // namespace qdrm::api
