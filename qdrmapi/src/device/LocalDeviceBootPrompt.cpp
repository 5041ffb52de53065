// A local hub's bootloader prompts: met unasked, and reached on request.
#include <chrono>
#include <thread>

#include "LogSections.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// A command written before is answered, or given up, within the reply limit.
constexpr auto kPromptCommandWait = LocalDevice::kReplyLimit + std::chrono::milliseconds(100);
constexpr std::chrono::milliseconds kSettle{50};
constexpr std::chrono::seconds kPromptWaitUnderDebugger{1'000'000};

const char* WordOf(FirmwareType mode) {
    const char* word = LocalDevice::GetCommandForFirmwareMode(mode);
    return word ? word : "";
}

// Whether a whole line of `collected` is the hub's refusal of `word`.
bool Refused(std::string_view collected, std::string_view word) {
    for (std::size_t start = 0, end = 0; (end = collected.find_first_of("\r\n", start)) != std::string_view::npos;
         start = end + 1) {
        std::string_view named;
        if (ReadRefusalLine(collected.substr(start, end - start), named) && named == word) return true;
    }
    return false;
}

}  // namespace

const char* LocalDevice::GetPromptForFirmwareMode(FirmwareType mode) {
    switch (mode) {
        case FirmwareType::MainBoard: return "boot>> ";
        case FirmwareType::DisplayBoard: return "bootd>> ";
        case FirmwareType::ProxyBoard: return "bootp>> ";
        default: return ">> ";
    }
}

const char* LocalDevice::GetCommandForFirmwareMode(FirmwareType mode) {
    switch (mode) {
        case FirmwareType::None: return "normal";
        case FirmwareType::MainBoard: return "boot";
        case FirmwareType::DisplayBoard: return "displayupdate";
        case FirmwareType::ProxyBoard: return "proxyupdate";
        default: return nullptr;
    }
}

void LocalDevice::OnArriveAtBootPrompt(FirmwareType mode) {
    QDRM_LOG_DEBUG(kHubSection, "OnArriveAtBootPrompt(%s)",
                   mode == FirmwareType::DisplayBoard ? "displayupdate"
                   : mode == FirmwareType::ProxyBoard ? "proxyupdate"
                                                      : "boot");
    m_promptMode.store(mode);
    if (IsFlashingFirmware() || mode == m_requestedPromptMode.load()) return;
    if (mode == FirmwareType::MainBoard) {
        if (!m_bootloaderIdRequested.exchange(true)) {
            // The bootloader answers "id" too: it tells whether the hub has firmware.
            QDRM_LOG_DEBUG(kHubSection, "[%s] Requesting id from bootloader", GetLogName());
            if (m_parserId) m_parserId->MakeRequest(false, true);
            return;
        }
        bool valid = false;
        bool absent = false;
        {
            const auto identity = GetData_id();
            valid = identity->IsValid();
            absent = identity->m_firmwareRevision == "Absent";
        }
        if (!valid) return;
        if (absent) {
            QDRM_LOG_WARN("Missing firmware");
            lib::TaskManager::Add(m_jobs.Wrap([] {
                                      if (auto discovery = IHubDiscovery::Current()) {
                                          discovery->FindDockPairs();
                                          discovery->UpdateAutoDiscoveredDevicesHash();
                                      }
                                  }),
                                  "[%s] LocalDevice(%s) firmware absent  - updating disco hash", GetLogName(),
                                  m_descriptor.GetSerialNumber().c_str());
        } else {
            QDRM_LOG_DEBUG(kHubSection, "[%s] Rebooting", GetLogName());
            Reboot(nullptr);
        }
        return;
    }
    QDRM_LOG_DEBUG(kHubSection, "Exiting bootd");
    if (auto transport = GetTransport()) transport->SendCtrlC();
    m_requestedPromptMode.store(FirmwareType::None);
}

bool LocalDevice::ChangeBootPromptMode(FirmwareType mode, bool restoreLinkState) {
    AssertMayWait("Changing the hub's prompt");
    // The bootloader prompt the engine was sent to, even should a late line of the hub's
    // own prompt have been taken for the hub's place meanwhile.
    const FirmwareType held = WritingFor();
    if (m_promptMode.load() == mode && (mode != FirmwareType::None || held == FirmwareType::None)) {
        WriteOnlyFor(mode);
        return true;
    }
    const FirmwareType from = held != FirmwareType::None ? held : m_promptMode.load();
    const char* word = WordOf(mode);
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ChangeBootPromptMode(%s)", GetLogName(), word);
    const auto transport = GetTransport();
    if (!transport) return false;
    BlockAutoUpdates pause(*this, "ChangeBootPrompt");

    // From here on nothing queued for the hub's own prompt is written, so the command
    // line falls idle for good once a command written before is answered, which the
    // worker still reads; a late reply is given up within kReplyLimit.
    if (mode != FirmwareType::None) WriteOnlyFor(mode);
    const bool idle = WaitOnHub([this] { return !IsCommandOutstanding(); }, "command to complete", kPromptCommandWait);
    // The worker leaves the port alone while this talks to the hub directly.
    const SerialTransport::State remembered = transport->GetState();
    transport->Park();
    if (idle) {
        switch (mode) {
            case FirmwareType::MainBoard:
            case FirmwareType::DisplayBoard:
            case FirmwareType::ProxyBoard:
                QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ChangeBootPromptMode(%s) sending '%s\\r'", GetLogName(),
                               word, word);
                transport->DirectWrite(std::string(word) + "\r\r");
                break;
            case FirmwareType::None:
                switch (from) {
                    case FirmwareType::MainBoard:
                        QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ChangeBootPromptMode(%s) rebooting", GetLogName(),
                                       word);
                        transport->DirectWrite("reboot\r");
                        m_promptMode.store(FirmwareType::None);
                        m_requestedPromptMode.store(FirmwareType::None);
                        break;
                    case FirmwareType::DisplayBoard:
                    case FirmwareType::ProxyBoard:
                        QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ChangeBootPromptMode(%s) sending Ctrl-C",
                                       GetLogName(), word);
                        transport->DirectWrite("\x03");
                        break;
                    default: break;
                }
                m_requestedPromptMode.store(FirmwareType::None);
                break;
            default: break;
        }
    }

    std::this_thread::sleep_for(kSettle);
    const std::string_view prompt = GetPromptForFirmwareMode(mode);
    const auto deadline =
        std::chrono::steady_clock::now() + (IsDebuggerPresent() ? std::chrono::milliseconds(kPromptWaitUnderDebugger)
                                                                : m_transportTiming.m_bootPromptWait);
    std::string collected;
    while (true) {
        if (std::string_view(collected).ends_with(prompt)) {
            QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ChangeBootPromptMode(%s) got correct prompt '%s'", GetLogName(),
                           word, prompt.data());
            m_promptMode.store(mode);
            m_requestedPromptMode.store(mode);
            break;
        }
        boost::system::error_code ec;
        const int count = transport->DirectRead(collected, ec);
        if (count > 0) {
            if (Refused(collected, word)) {
                QDRM_LOG_WARN("[%s] LocalDevice::ChangeBootPromptMode(%s) - This hub does not accept that type of "
                              "firmware",
                              GetLogName(), word);
                break;
            }
            QDRM_LOG_DEBUG(kFirmwareSection,
                           "[%s] LocalDevice::ChangeBootPromptMode(%s) - Waiting for prompt: got '%s'", GetLogName(),
                           word, PrintableText(lib::LogQuote(collected)).c_str());
        } else if (count < 0) {
            QDRM_LOG_DEBUG(kFirmwareSection, "[%s] LocalDevice::ChangeBootPromptMode(%s) - Waiting for prompt: error : %s",
                           GetLogName(), word, ec.message().c_str());
            break;
        } else {
            // Nothing waiting: the port's next bytes (or the deadline) end the wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() > 0) transport->DirectWaitReadable(left);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            QDRM_LOG_DEBUG(kFirmwareSection, "[%s] LocalDevice::ChangeBootPromptMode(%s) - Timeout waiting for prompt",
                           GetLogName(), word);
            break;
        }
    }
    const bool reached = m_promptMode.load() == mode;
    // A link stopped meanwhile, or stopped before, stays stopped: no state starts it.
    if (restoreLinkState) transport->SetState(remembered);
    // Changed only now: the link's restart drops the queue, and a command written while
    // it does so would have its reply read by another.
    WriteOnlyFor(mode == FirmwareType::None || reached ? mode : held);
    return reached;
}

}  // namespace qdrm::api
