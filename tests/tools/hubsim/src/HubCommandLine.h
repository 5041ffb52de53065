#pragma once
// The hub's command language: one command line in, the reply lines out, the model and
// the prompt changed as the hub would change them.
#include <string>
#include <string_view>
#include <vector>

#include "hubsim/HubModel.h"
#include "hubsim/PromptMode.h"

namespace qdrm::hubsim {

struct Response {
    std::vector<std::string> m_lines;
    bool m_reboot = false;  // the hub restarts after answering
};

class HubCommandLine {
public:
    explicit HubCommandLine(HubModel& model) : m_model(model) {}
    Response Execute(std::string_view command, PromptMode& mode);

private:
    Response ExecuteNormal(std::string_view command, PromptMode& mode);
    Response ExecuteProxy(const std::vector<std::string_view>& words);
    Response ExecuteSlash(std::string_view command);
    Response ExecuteSettings(const std::vector<std::string_view>& words, std::string_view command);

    HubModel& m_model;
    std::string m_sessionId;
    unsigned m_sessions = 0;
};

// The reports, as the hub prints them.
namespace replies {
std::string Id(const HubModel& model, PromptMode mode);
std::string ProxyId(const HubModel& model, PromptMode mode);
std::string DisplayId(const HubModel& model);
std::vector<std::string> Board(const HubModel& model);
std::vector<std::string> System(const HubModel& model);
std::vector<std::string> Limits(const HubModel& model);
std::vector<std::string> Settings(const HubModel& model);
std::vector<std::string> State(const HubModel& model);
std::vector<std::string> Detail(const HubModel& model);
std::vector<std::string> Health(const HubModel& model);
std::vector<std::string> ProxyState(const HubModel& model);
std::vector<std::string> ProxyHealth(const HubModel& model);
// {"result":{"ports":[...]}} for all ports (port 0) or one.
std::string Leds(const HubModel& model, std::size_t port);
std::string Modes(const HubModel& model);
std::string JsonString(std::string_view text);
}  // namespace replies

// The protected form of a command for `sessionId`, checked and deciphered with the
// model's key pieces; false when it does not verify.
bool DecodeProtected(const ProtectedKey& key, std::string_view sessionId, std::string_view text, std::string& plain);

// Space-separated words, empty pieces dropped.
std::vector<std::string_view> SplitWords(std::string_view text);
// A whole decimal number; false for anything else.
bool ParseNumber(std::string_view text, long long& value);

}  // namespace qdrm::hubsim
