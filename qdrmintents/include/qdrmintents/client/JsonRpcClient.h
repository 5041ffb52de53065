#pragma once
// The actions' one way to the API service: each call is one JSON-RPC 2.0 request sent as
// an HTTP GET to the service's port on this computer, with the request text in the query
// item "jsonrpc". makeRequest sends and checks; the wrappers choose method and params,
// decode the reply and hand back entities, texts and booleans. Nothing is kept between
// calls and nothing is retried. Calls block their caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qdrmintents/IntentsError.h"
#include "qdrmintents/entities/USBDeviceEntity.h"
#include "qdrmintents/entities/USBHubEntity.h"

namespace qdrm::intents {

struct DecodeResult;

// The API service's port; the actions reach no other.
inline constexpr std::uint16_t kApiPort = 43424;

// One element of a params list.
using ParamValue = std::variant<std::string, bool, std::int64_t>;
// A single text, or a list.
using RequestParams = std::variant<std::string, std::vector<ParamValue>>;

struct ClientOptions {
    std::uint16_t port = kApiPort;
    // How long a call waits for the service to connect, and then to answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Receives the client's log lines (requests, replies, failures); none when empty.
    std::function<void(const std::string&)> log;
    // Told of each call that got no answer (nothing listening, a time-out, a broken
    // connection), with the address asked and the transport's reason; the call still
    // ends as its wrapper says. The wrappers swallow errors, so this is how a caller
    // tells "no service" from "nothing there".
    std::function<void(const std::string& address, const std::string& reason)> unreachable;
    // Told of each answer to qdrm_find, qdrm_discover or qdrm_apiversion that says the
    // service could not serve the call (an HTTP status other than 200, a JSON-RPC error)
    // or that cannot be read, with its error: their empty value then stands for no list
    // and no version, not for an empty one. Told too of such an answer to qdrm_hub_set
    // when it says the call was not served at all (a status other than 200, a JSON-RPC
    // error of the whole call, an unreadable reply): the service's refusal of the key or
    // the value is no such answer, its false is the answer.
    std::function<void(const IntentsError& error)> errorAnswer;
};

class JsonRpcClient {
public:
    explicit JsonRpcClient(ClientOptions options = {});

    // Sends one request and returns the reply body when the transport worked, the status
    // is 200, the body is no JSON-RPC error and holds a "result" (null included).
    Result<std::string> makeRequest(const std::string& method, const RequestParams& params) const;

    // The devices the service finds for a search text (a regular expression), each with
    // its hub; empty on any failure. Asks for the hubs as a second request.
    std::vector<USBDeviceEntity> qdrm_find(const std::string& what) const;
    // Every hub the service knows; empty on any failure.
    std::vector<USBHubEntity> qdrm_discover() const;
    // The service's semantic version; empty on any failure.
    std::string qdrm_apiversion() const;
    // Sets one key of a hub's set dictionary; true when the service answered true.
    bool qdrm_hub_set(const std::string& hubSerial, const std::string& key, const std::string& value) const;
    bool qdrm_hub_set(const std::string& hubSerial, const std::string& key, const char* value) const {
        return qdrm_hub_set(hubSerial, key, std::string(value));
    }
    bool qdrm_hub_set(const std::string& hubSerial, const std::string& key, bool value) const;
    // Runs one hub command line: the service's boolean, true for any other answer, or a
    // command error made from the hub's first reply line.
    Result<bool> qdrm_cli(const std::string& hubSerialNumber, const std::string& command) const;

    // A line of the actions' log (the system log of the program).
    void Log(const std::string& line) const;

private:
    // How a request ended: no answer; an answer that says the service did not serve the
    // call at all (a status other than 200, a JSON-RPC error of the whole call, a reply
    // that is no JSON-RPC answer); or any other answer, a refusal of the call's values
    // included.
    enum class Reply { None, NotServed, Served };
    // makeRequest, telling how the request ended.
    Result<std::string> Request(const std::string& method, const RequestParams& params, Reply& ended) const;
    template <typename Record>
    DecodeResult DecodeReply(const std::string& body, Record& record, const char* failureLine) const;
    // The call of a wrapper, decoded into `record`; false on a failure, which is logged
    // with `failureLine` and told to errorAnswer when the service answered: any answer
    // but a result, or with `refusalIsFalse` (an action's own call) only one that says
    // the call was not served.
    template <typename Record>
    bool Answered(const std::string& method, const RequestParams& params, Record& record, const char* failureLine,
                  bool refusalIsFalse = false) const;
    bool HubSet(const std::string& hubSerial, const std::string& key, ParamValue value) const;

    ClientOptions m_options;
};

// The number of a hub command-line error line ("*E400: ..." gives 400): -1 for a line
// that does not begin "*E", 0 when no number follows it.
long long getErrorCodeFromCLIError(std::string_view error);

}  // namespace qdrm::intents
