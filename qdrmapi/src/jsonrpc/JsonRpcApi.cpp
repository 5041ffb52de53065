#include "qdrmapi/jsonrpc/JsonRpcApi.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "JsonRpcMethodTable.h"
#include "LogSections.h"
#include "NotificationTarget.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/IgnoringCase.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/json/JsonRpcPacket.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// What the error of a request not run takes in the replies of a batch and in their text,
// at most, but for the id it carries.
constexpr std::size_t kRefusalBytes = 384;
constexpr const char* kNotRun = "Not run, as the service has no memory to spare for the replies of the batch";

// What a copy of `value` takes in a document: its slots and its texts.
std::size_t CopyBytes(const rapidjson::Value& value) {
    std::size_t bytes = sizeof(rapidjson::Value);
    if (value.IsString()) {
        bytes += value.GetStringLength() + 1;
    } else if (value.IsArray()) {
        for (const rapidjson::Value& element : value.GetArray()) bytes += CopyBytes(element);
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) bytes += CopyBytes(member.name) + CopyBytes(member.value);
    }
    return bytes;
}

// What the error of `request`, should it not run, takes: the id its client chose, which
// the error carries, counts by its size, in the replies and in their text.
std::size_t RefusalBytes(const rapidjson::Value& request) {
    if (!request.IsObject()) return kRefusalBytes;
    const auto id = request.FindMember("id");
    if (id == request.MemberEnd()) return kRefusalBytes;
    std::size_t text = 0;
    try {
        text = json::TextLength(id->value);
    } catch (const std::exception&) {
        // An id nested too deeply to write: the answer's text is a short error instead.
    }
    return kRefusalBytes + CopyBytes(id->value) + text;
}

// What the text of a reply takes in the batch's text, its comma included.
std::size_t ReplyTextLength(const rapidjson::Value& reply) {
    try {
        return json::TextLength(reply) + 1;
    } catch (const std::exception&) {
        // A reply nested too deeply to write: the answer's text is a short error instead.
        return kRefusalBytes;
    }
}

// The error of a request not run, but for its id. A copy takes no more than its members (a
// value built member by member reserves room for sixteen), its names and texts referred
// to, not copied.
const rapidjson::Value& NotRun() {
    static const rapidjson::Document refusal = [] {
        rapidjson::Document document;
        auto& allocator = document.GetAllocator();
        rapidjson::Value error(rapidjson::kObjectType);
        error.AddMember("code", static_cast<std::int32_t>(JsonRpcApiErrorCodes::NoMemoryToSpare), allocator);
        error.AddMember("message", rapidjson::StringRef(kNotRun), allocator);
        document.SetObject();
        document.AddMember("jsonrpc", "2.0", allocator);
        document.AddMember("id", rapidjson::Value(), allocator);
        document.AddMember("error", error, allocator);
        return document;
    }();
    return refusal;
}

// Answers `request` in the replies of a batch with the error of a request not run.
void Refuse(rapidjson::Document& root, const rapidjson::Value& request) {
    auto& allocator = root.GetAllocator();
    rapidjson::Value refused(NotRun(), allocator);
    if (request.IsObject()) {
        const auto id = request.FindMember("id");
        if (id != request.MemberEnd()) refused["id"].CopyFrom(id->value, allocator);
    }
    root.PushBack(refused, allocator);
}

void WriteError(json::ValueReference reply, JsonRpcApiErrorCodes code, const char* message) {
    json::ValueReference error = reply["error"];
    error["code"] = static_cast<std::int32_t>(code);
    if (message)
        error["message"] = message;
    else
        error["message"].GetValue().SetNull();
}

}  // namespace

JsonRpcApi::JsonRpcApi(http::CommonApiInterface& connection)
    : m_connection(connection),
      m_notificationTarget(std::make_shared<NotificationTarget>(*this, connection.GetLoggingName())) {}

// No source calls into this object once its registrations are gone.
JsonRpcApi::~JsonRpcApi() { Shutdown(); }

void JsonRpcApi::Run(json::DocumentCreatorReference reply, json::ConstValueReference request) {
    QDRM_LOG_DEBUG(kClientSection, "[%s] Request: %s", m_connection.GetLoggingName(),
                   http::QuotedForLog(json::ToString(*request, false)).c_str());
    if (!request->IsArray()) {
        HandleSinglePacket(reply, request);
        return;
    }
    // Small requests can ask for large answers: a batch may hold only so many.
    if (request->Size() > kMaxBatchRequests) {
        json::ValueReference single(reply.Root(), reply.Root());
        single["jsonrpc"] = "2.0";
        single["id"].GetValue().SetNull();
        JsonSetError(single, JsonRpcApiErrorCodes::InvalidRequest, "A batch may hold at most %zu requests",
                     kMaxBatchRequests);
        return;
    }
    rapidjson::Document& root = reply.Root();
    root.SetArray();
    root.Reserve(request->Size(), root.GetAllocator());
    const json::ValueReference answers(root, root);
    // The replies the batch builds count against the memory every connection shares, from
    // the first until its answer waits to be written: a request runs only while there is room.
    http::AnswerPart part(http::ClaimantOf(m_connection.GetRemoteEndpointAddress()));
    http::BudgetShare& built = part.Share();
    // The room kept for the errors of the requests left, should they not run.
    std::vector<std::size_t> refusals;
    refusals.reserve(request->Size());
    std::size_t kept = 0;
    for (const auto& item : request) kept += refusals.emplace_back(RefusalBytes(*item.value));
    std::size_t next = 0;
    // The text of the replies that ran, as it will be written: a reply's text may be many
    // times its memory (an id of control characters, each written as six).
    std::size_t texts = 0;
    bool room = true;
    bool ran = false;
    bool first = true;
    for (const auto& item : request) {
        // Other hubs' requests take their turn between two requests of a long batch.
        if (!std::exchange(first, false)) lib::ClientWork::GiveTurn();
        // A client that left, or a stop, ends the batch between two of its requests.
        if (lib::ClientWork::Abandoned()) break;
        // With room kept for the errors of the requests left, for the text of the replies
        // that ran as it will be written, and for a large string the answer holds apart from
        // them; the replies' memory counts twice, the room of the reply that runs after this
        // count.
        const std::size_t replies = root.GetAllocator().Size();
        room = room && built.Cover(2 * replies + texts + http::BuildingAnswer::PieceBytes() + kept);
        kept -= refusals[next++];
        if (room) {
            const std::size_t piece = http::BuildingAnswer::PieceBytes();
            const json::ValueReference answer = answers.push_back();
            HandleSinglePacket(answer, item.value);
            // A reply that took the answer's large string has its text made in that string's room.
            if (http::BuildingAnswer::PieceBytes() == piece) texts += ReplyTextLength(answer.GetValue());
            ran = true;
            continue;
        }
        if (!ran) {
            // Without room even for the errors, one error answers the batch: it names no request.
            root.SetObject();
            json::ValueReference single(root, root);
            single["jsonrpc"] = "2.0";
            single["id"].GetValue().SetNull();
            JsonSetError(single, JsonRpcApiErrorCodes::NoMemoryToSpare, "%s", kNotRun);
            break;
        }
        // Once there is none, the requests left are answered each with a short error.
        Refuse(root, *item.value);
    }
    // Once a request ran, the answer holds what it did and is not refused for want of room
    // for its text.
    if (ran) http::BuildingAnswer::MayNoLongerRefuse();
    // The last reply came after the last count, and the room kept for errors is no longer needed.
    built.CoverAnyway(root.GetAllocator().Size() + http::BuildingAnswer::PieceBytes());
}

bool JsonRpcApi::HandleSinglePacket(json::ValueReference reply, json::ConstValueReference request) {
    const bool complete = json::ValidateJsonRPCPacket(request);
    reply["jsonrpc"] = "2.0";
    const json::ConstValueReference id = request["id"];
    if (id->IsNull()) {
        // Without an id the request is not run; the answer carries the version alone.
        if (!complete) return false;
    } else {
        reply["id"] = id;
        if (!complete) {
            const json::ConstValueReference version = request["jsonrpc"];
            if (version->IsNull())
                JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "No JSON-RPC version specified. Must be \"2.0\"");
            else if (!(version == "2.0"))
                JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "Invalid JSON-RPC version");
            else
                JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "No method specified");
            return false;
        }
    }
    if (lib::TaskManager::IsShuttingDown()) return false;

    const json::ConstValueReference method = request["method"];
    if (!method->IsString()) {
        JsonSetError(reply, JsonRpcApiErrorCodes::MethodNotFound, "'method' must be a string");
        return false;
    }
    std::string error;
    const CommandConfig* command = FindCommandHandler(method->GetString(), error);
    if (!command) {
        if (!error.empty())
            JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "%s", error.c_str());
        else
            JsonSetError(reply, JsonRpcApiErrorCodes::MethodNotFound);
        return false;
    }
    try {
        (this->*(command->handler))(reply, request);
    } catch (const std::exception& e) {
        JsonSetError(reply, JsonRpcApiErrorCodes::InternalError, "%s", e.what());
        return false;
    }
    return true;
}

bool JsonRpcApi::MayGiveTurn(const rapidjson::Value& request) {
    // A batch of one runs as its call alone would: a settings script gives its turn there too.
    if (request.IsArray())
        return request.Size() > 1 || (request.Size() == 1 && request[0].IsObject() && MayGiveTurn(request[0]));
    if (!request.IsObject()) return false;
    const auto method = request.FindMember("method");
    const auto params = request.FindMember("params");
    if (method == request.MemberEnd() || !method->value.IsString() || params == request.MemberEnd()) return false;
    const std::string_view name(method->value.GetString(), method->value.GetStringLength());
    if (name != "qdrm_connection_set" && name != "qdrm_hub_set") return false;
    const rapidjson::Value& args = params->value;
    return args.IsArray() && args.Size() >= 2 && args[1].IsString() &&
           EqualIgnoringCase(std::string_view(args[1].GetString(), args[1].GetStringLength()), "settings");
}

const JsonRpcApi::CommandConfig* JsonRpcApi::FindCommandHandler(const char* method, std::string& error) const {
    const CommandConfig* command = detail::m_commandHandlers.Find(method);
    if (!command) return nullptr;
    if (m_connection.HasAuthorisedScope(*command->scope, false)) return command;
    error = "You are not authorised to use this method ";
    error.append(method).append(" : requires ").append(command->scope->Name());
    return nullptr;
}

void JsonRpcApi::JsonSetError(json::ValueReference reply, JsonRpcApiErrorCodes code) {
    WriteError(reply, code, http::GetJsonRpcApiErrorCodeString(code));
}

void JsonRpcApi::JsonSetError(json::ValueReference reply, JsonRpcApiErrorCodes code, const char* format, ...) {
    if (!format) return JsonSetError(reply, code);
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    FixedString<256> message;
    if (length > 0) {
        message.resize(static_cast<std::size_t>(length));
        std::vsnprintf(message.data(), static_cast<std::size_t>(length) + 1, format, args);
    }
    va_end(args);
    WriteError(reply, code, message.c_str());
}

bool JsonRpcApi::RequireScope(json::ValueReference reply, const char* method, const http::JWTScopeType& scope) {
    if (m_connection.HasAuthorisedScope(scope, false)) return true;
    JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "You are not authorised to use this method %s : requires %s",
                 method, scope.m_name.c_str());
    return false;
}

}  // namespace qdrm::api
