#pragma once
// Runs protoc over our schemas, so that tests compare our wire form with the
// compiler's own reading of the schema rather than only with our own code.
#include <string>
#include <vector>

namespace qdrm::test {

struct ProtocResult {
    int m_exitCode = -1;  // -1 when protoc could not be run or did not end in time
    std::string m_out;
    std::string m_err;
};

// Runs protoc with the schema folder as its import path, `args` after it and
// `input` on its standard input.
ProtocResult RunProtoc(const std::vector<std::string>& args, const std::string& input);

// protoc --decode=TYPE SCHEMA: the text form of the serialised message `bytes`.
ProtocResult ProtocDecode(const std::string& type, const std::string& schema, const std::string& bytes);
// protoc --decode_raw: field numbers and wire values only, no schema.
ProtocResult ProtocDecodeRaw(const std::string& bytes);
// protoc --encode=TYPE SCHEMA: the serialised form of the text-format message `text`.
ProtocResult ProtocEncode(const std::string& type, const std::string& schema, const std::string& text);

}  // namespace qdrm::test
