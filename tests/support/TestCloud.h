#pragma once
// The test cloud (tests/support/python/testcloud.py) as a child process: identity
// documents, tokens and the hardware inventory over HTTPS on 127.0.0.1, every request
// recorded, answers scriptable through its control routes (asked with curl over plain
// HTTP). Needs QDRM_PYTHON_SUPPORT defined as the folder of the script.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PythonHttpsPeer.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {

class TestCloud : public PythonHttpsPeer {
public:
    // One recorded request.
    struct Request {
        std::string kind;  // "identity", "token" or "api"
        std::string method;
        std::string path;  // as sent, still percent-encoded
        std::string org;
        std::string audience;
        std::string scope;
        std::string client;
        std::string body;  // compact JSON text ("null" without a body)
        int status = 0;
    };

    // Writes its authority's certificate to `folder`/ca.pem.
    explicit TestCloud(const std::filesystem::path& folder) : PythonHttpsPeer("testcloud.py", folder) {}

    // The member of organisation.json for the organisation, its secret given as JSON text
    // (`"\"good\""`, or "null" to leave it out).
    std::string Entry(const std::string& org, const std::string& secret = "\"good\"") const {
        std::string entry = "\"" + org + "\": {\"id\": \"" + org + "\", ";
        if (secret != "null") entry += "\"secret\": " + secret + ", ";
        return entry + "\"jwks_uri\": \"" + OpenIdUrl(org) + "\"}";
    }

    std::vector<Request> Requests() const {
        rapidjson::Document list;
        std::vector<Request> out;
        if (!json::ParseJSONText(list, Control("GET", "requests")) || !list.IsArray()) return out;
        for (const auto& item : list.GetArray()) {
            Request request;
            request.kind = Text(item, "kind");
            request.method = Text(item, "method");
            request.path = Text(item, "path");
            request.org = Text(item, "org");
            request.audience = Text(item, "audience");
            request.scope = Text(item, "scope");
            request.client = Text(item, "client");
            if (item.HasMember("body")) request.body = json::ToString(item["body"], false);
            if (item.HasMember("status") && item["status"].IsInt()) request.status = item["status"].GetInt();
            out.push_back(std::move(request));
        }
        return out;
    }
    // The inventory requests alone (no identity documents or tokens).
    std::vector<Request> ApiRequests() const {
        std::vector<Request> api;
        for (Request& request : Requests())
            if (request.kind == "api") api.push_back(std::move(request));
        return api;
    }
    // "GET /api/..." lines of the inventory requests, in order.
    std::vector<std::string> ApiLines() const {
        std::vector<std::string> lines;
        for (const Request& request : ApiRequests()) lines.push_back(request.method + " " + request.path);
        return lines;
    }
    void Clear() const { Control("POST", "clear"); }
    // As newly started (its tokens stay valid).
    void Reset() const { Control("POST", "reset"); }
    void Rules(const std::string& json) const { Control("POST", "rules", json); }
    void Config(const std::string& json) const { Control("POST", "config", json); }
    void Release() const { Control("POST", "release"); }
    void Seed(const std::string& json) const { Control("POST", "state", json); }
    // Forgets one record of an organisation's "hubs" or "devices".
    void Remove(const std::string& org, const std::string& kind, const std::string& id) const {
        Control("POST", "remove", "{\"org\": \"" + org + "\", \"kind\": \"" + kind + "\", \"id\": \"" + id + "\"}");
    }
    // The inventory of every organisation.
    std::string State() const { return Control("GET", "state"); }
    // The most inventory requests the cloud answered at once since it was last cleared.
    int PeakInFlight() const {
        rapidjson::Document answer;
        if (!json::ParseJSONText(answer, Control("GET", "inflight")) || !answer.IsObject() ||
            !answer.HasMember("peak") || !answer["peak"].IsInt())
            return -1;
        return answer["peak"].GetInt();
    }

    std::string Control(const std::string& method, const std::string& route, const std::string& body = {}) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "-X", method};
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        argv.push_back(Base(false) + "/_test/" + route);
        return ChildProcess::OutputOf(argv, std::chrono::seconds(30));
    }

private:
    static std::string Text(const rapidjson::Value& item, const char* name) {
        const auto found = item.FindMember(name);
        return found != item.MemberEnd() && found->value.IsString() ? found->value.GetString() : std::string();
    }
};

}  // namespace qdrm::test
