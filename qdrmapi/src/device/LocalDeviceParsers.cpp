// A local hub's reply parsers: registered in the order in which the hub is read, and
// reached from other threads only through shared references taken under the lock.
#include <utility>

#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/Parser_bd.h"
#include "qdrmapi/parsers/Parser_health.h"
#include "qdrmapi/parsers/Parser_id.h"
#include "qdrmapi/parsers/Parser_limits.h"
#include "qdrmapi/parsers/Parser_proxy_health.h"
#include "qdrmapi/parsers/Parser_proxy_state.h"
#include "qdrmapi/parsers/Parser_settings.h"
#include "qdrmapi/parsers/Parser_state.h"
#include "qdrmapi/parsers/Parser_system.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

// Parser_id is registered twice, once on the hub's own identity data and once on the proxy
// board's, so each instance fills its own record. The handlers are set up through local pointers
// and published to the members last.
void LocalDevice::RegisterParsers() {
    data::DeviceData& data = GetDeviceData();
    auto* id = RegisterDataHandler<parser::Parser_id>(data.m_id, FirmwareType::None);
    auto* board = RegisterDataHandler<parser::Parser_bd>();
    auto* system = RegisterDataHandler<parser::Parser_system>();
    auto* limits = RegisterDataHandler<parser::Parser_limits>();
    auto* settings = RegisterDataHandler<parser::Parser_settings>();
    auto* state = RegisterDataHandler<parser::Parser_state>();
    auto* health = RegisterDataHandler<parser::Parser_health>();
    auto* proxyId = RegisterDataHandler<parser::Parser_id>(data.m_proxy_id, FirmwareType::ProxyBoard);
    auto* gates = RegisterDataHandler<parser::Parser_proxy_state>();
    // No pointer to this one is kept, so none of the slots set below leads to it.
    RegisterDataHandler<parser::Parser_proxy_health>();
    // Only the hub's own identity has a completion; reading the proxy board's identity starts
    // neither the dock check nor the firmware comparison.
    id->SetCompletion([this] { OnIdentityRead(); });
    state->ReadsFor(HeldReading::PortStates);
    health->ReadsFor(HeldReading::Health);
    gates->ReadsFor(HeldReading::Gates);
    id->ReadsFor(HeldReading::Identity);
    proxyId->ReadsFor(HeldReading::ProxyIdentity);
    settings->ReadsFor(HeldReading::Settings);

    // GetParsers holds the same mutex, so it sees none of these members set or all of them, each
    // with its reading already assigned.
    std::lock_guard lock(m_dataHandlersMutex);
    m_parserId = id;
    m_parserBd = board;
    m_parserSystem = system;
    m_parserLimits = limits;
    m_parserSettings = settings;
    m_parserState = state;
    m_parserHealth = health;
    m_parserProxyId = proxyId;
    m_parserProxyState = gates;
}

// Slots are pointers to members, and one still null is skipped: three slots with the second unset
// give two entries, so a result's position need not match its slot's. The shared references keep
// the providers alive after the lock is gone.
std::vector<std::shared_ptr<parser::IDataProvider>> LocalDevice::GetParsers(
    std::initializer_list<ParserSlot> slots) const {
    std::vector<std::shared_ptr<parser::IDataProvider>> shared;
    std::lock_guard lock(m_dataHandlersMutex);
    for (const ParserSlot slot : slots)
        if (parser::IDataProvider* provider = this->*slot) shared.push_back(provider->shared_from_this());
    return shared;
}

// Runs after each read of the hub's identity. The dock check comes first and happens even when the
// identity turns out not to be valid.
void LocalDevice::OnIdentityRead() {
    CheckForDock();
    std::string revision;
    {
        const auto identity = GetData_id();
        if (!identity->IsValid()) return;
        // Copied out so that the identity accessor is gone before the logging and the repeated
        // requests below.
        revision = identity->m_firmwareRevision;
    }
    // The first revision read finds an empty predecessor and only gets stored. After "1.0", a
    // second "1.0" does nothing, while "1.1" has the refused requests asked again.
    const std::string before = std::exchange(m_firmwareRevisionRead, revision);
    if (!before.empty() && before != revision) {
        QDRM_LOG_INFO("[%s] Firmware '%s' reported in place of '%s'", GetLogName(),
                      PrintableText(lib::LogQuote(revision)).c_str(), PrintableText(lib::LogQuote(before)).c_str());
        AskAgainWhatWasRefused();
    }
}

void LocalDevice::CheckForDock() {
    char letter = 0;
    {
        const auto identity = GetData_id();
        // An empty group leaves the letter at zero, which the test below turns away.
        if (!identity->m_group.empty()) letter = identity->m_group.front();
    }
    if (letter != 'H' && letter != 'I') return;
    const char* role = letter == 'H' ? "parent" : "child";
    // The job may run after this call returns; role points to a string literal, so capturing the
    // bare pointer is enough.
    lib::TaskManager::Add(m_jobs.Wrap([this, role] {
                              QDRM_LOG_INFO("[%s] Hub is %s of Fenwelt", GetLogName(), role);
                              if (auto discovery = IHubDiscovery::Current()) {
                                  discovery->FindDockPairs();
                                  discovery->UpdateAutoDiscoveredDevicesHash();
                              }
                          }),
                          "[%s] LocalDevice::ID FenWelt(%s) %s", GetLogName(), m_descriptor.GetSerialNumber().c_str(),
                          role);
}

}  // namespace qdrm::api
