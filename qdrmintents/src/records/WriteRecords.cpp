#include "qdrmintents/records/RecordCoding.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::intents {

namespace {

using RecordWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteValue(RecordWriter& w, const std::string& text) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}
void WriteValue(RecordWriter& w, std::int64_t number) { w.Int64(number); }
void WriteValue(RecordWriter& w, bool flag) { w.Bool(flag); }
template <typename T>
void WriteValue(RecordWriter& w, const std::vector<T>& list);
template <typename Record>
void WriteValue(RecordWriter& w, const Record& record);

// One member; an absent optional one is left out.
template <typename T>
void Member(RecordWriter& w, const char* name, const T& value) {
    w.Key(name);
    WriteValue(w, value);
}
template <typename T>
void Member(RecordWriter& w, const char* name, const std::optional<T>& value) {
    if (value) Member(w, name, *value);
}

void Members(RecordWriter& w, const JsonRpcErrorContent& r) {
    Member(w, "code", r.code);
    Member(w, "message", r.message);
}
void Members(RecordWriter& w, const JsonRpcResponse_Bool& r) {
    Member(w, "jsonrpc", r.jsonrpc);
    Member(w, "id", r.id);
    Member(w, "result", r.result);
}
void Members(RecordWriter& w, const JsonRpcResponse_cli_error& r) {
    Member(w, "jsonrpc", r.jsonrpc);
    Member(w, "id", r.id);
    Member(w, "result", r.result);
}
void Members(RecordWriter& w, const JSON_GUID& r) {
    Member(w, "id", r.id);
    Member(w, "computerId", r.computerId);
}
void Members(RecordWriter& w, const JSON_Host& r) {
    Member(w, "ip", r.ip);
    Member(w, "port", r.port);
    Member(w, "nameServer", r.nameServer);
    Member(w, "domainName", r.domainName);
    Member(w, "hostName", r.hostName);
    Member(w, "adapterName", r.adapterName);
    Member(w, "adapterType", r.adapterType);
}
void Members(RecordWriter& w, const JSON_CPU& r) {
    Member(w, "brand", r.brand);
    Member(w, "arch", r.arch);
    Member(w, "features", r.features);
    Member(w, "cores", r.cores);
}
void Members(RecordWriter& w, const JSON_Version& r) {
    Member(w, "version", r.version);
    Member(w, "semver", r.semver);
    Member(w, "guid", r.guid);
    Member(w, "host", r.host);
    Member(w, "commitid", r.commitid);
    Member(w, "branch", r.branch);
    Member(w, "capability", r.capability);
    Member(w, "notifications", r.notifications);
    Member(w, "install", r.install);
    Member(w, "logging", r.logging);
    Member(w, "settings", r.settings);
    Member(w, "documentation", r.documentation);
    Member(w, "cpu", r.cpu);
    Member(w, "os", r.os);
}
void Members(RecordWriter& w, const JSON_Version_Container& r) {
    Member(w, "jsonrpc", r.jsonrpc);
    Member(w, "id", r.id);
    Member(w, "result", r.result);
}

template <typename T>
void WriteValue(RecordWriter& w, const std::vector<T>& list) {
    w.StartArray();
    for (const T& element : list) WriteValue(w, element);
    w.EndArray();
}

template <typename Record>
void WriteValue(RecordWriter& w, const Record& record) {
    w.StartObject();
    Members(w, record);
    w.EndObject();
}

}  // namespace

template <typename Record>
std::string Write(const Record& record) {
    rapidjson::StringBuffer buffer;
    RecordWriter writer(buffer);
    WriteValue(writer, record);
    return std::string(buffer.GetString(), buffer.GetSize());
}

template std::string Write(const JsonRpcErrorContent&);
template std::string Write(const JsonRpcResponse_Bool&);
template std::string Write(const JsonRpcResponse_cli_error&);
template std::string Write(const JSON_GUID&);
template std::string Write(const JSON_Host&);
template std::string Write(const JSON_CPU&);
template std::string Write(const JSON_Version&);
template std::string Write(const JSON_Version_Container&);

}  // namespace qdrm::intents
