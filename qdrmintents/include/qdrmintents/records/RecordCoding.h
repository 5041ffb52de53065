#pragma once
// Decoding reply bodies into the records, and writing the records that go both ways.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmintents/records/ApiRecords.h"

namespace qdrm::intents {

// Why a decode failed, or why one entry of a reply was left out.
struct DecodeError {
    enum class Kind { KeyNotFound, ValueNotFound, TypeMismatch, DataCorrupted };
    Kind kind = Kind::DataCorrupted;
    // The members and keys from the top of the reply down to the failing value, joined by
    // "."; empty for the reply as a whole.
    std::string path;
    std::string detail;

    // "keyNotFound at result.SIM00001.Hardware: ...": the kind, where, and why.
    std::string Text() const;
};

struct DecodeResult {
    // Set when the decode failed: the record is then unusable.
    std::optional<DecodeError> error;
    // Hub, found-device and hub-device entries that did not decode and were left out of
    // the record: one broken entry must not empty a whole list.
    std::vector<DecodeError> skipped;

    explicit operator bool() const noexcept { return !error.has_value(); }
};

// Decodes a reply body (UTF-8 JSON text) into `record`, member by member as each record
// lists them: required members must be present and not null, optional ones may be missing
// or null, and every present member must have its type. Members the record does not
// list are ignored; so is the list of found devices without a serial number ("NoSerial").
// Declared for every record of ApiRecords.h.
template <typename Record>
DecodeResult Decode(std::string_view body, Record& record);

// The compact JSON text of a record that goes both ways: members in declaration order,
// optional ones only when present. Declared for JsonRpcErrorContent,
// JsonRpcResponse_Bool, JsonRpcResponse_cli_error, JSON_GUID, JSON_Host, JSON_CPU,
// JSON_Version and JSON_Version_Container.
template <typename Record>
std::string Write(const Record& record);

}  // namespace qdrm::intents
