// Request targets from clients: decode and split any bytes; what is encoded decodes back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "qdrmhttp/uri/URI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> variables;
    std::string target = text;
    const bool found = qdrm::http::ExtractVariablesFromURI(variables, target);
    if (found == variables.empty() || target.size() > text.size() || text.compare(0, target.size(), target) != 0)
        __builtin_trap();

    using qdrm::http::DecodeURI;
    if (DecodeURI(text).size() > text.size()) __builtin_trap();
    if (DecodeURI(qdrm::http::EncodeURI(text, false)) != text || DecodeURI(qdrm::http::EncodePath(text, false)) != text)
        __builtin_trap();
    // After the first "?" the text is kept as it is, and decoding never lengthens it.
    if (DecodeURI(qdrm::http::EncodeURI(text, true)).size() > text.size()) __builtin_trap();
    return 0;
}
