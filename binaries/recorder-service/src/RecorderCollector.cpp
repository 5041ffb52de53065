// The recorder's collection: the hubs the API service lists, and each one's snapshot,
// every period; one failing hub costs only its own snapshot.
#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/beast/http/field.hpp>

#include "DataStorage_protobuf.pb.h"
#include "qdrmhttp/client/HttpRequest.h"
#include "qdrmlib/CompressedText.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmrecorder/Recorder.h"

namespace qdrm {

namespace {

// Hubs whose snapshots do not come from a serial port of this machine.
bool IsLocalSerialHub(std::string_view port) {
    return !port.ends_with(".local.") && !port.starts_with("Dock:") && !port.starts_with("Dynamic:");
}

}  // namespace

void Recorder::StartCollectionTimer(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_timerMutex);
    ArmCollectionTimerLocked(delay);
}

void Recorder::ArmCollectionTimerLocked(std::chrono::milliseconds delay) {
    if (m_shuttingDown) return;
    // Taken before the timer moves, so the timer is never due before it.
    m_collectionDue = std::chrono::steady_clock::now() + delay;
    if (m_timer && lib::TimerManager::RescheduleIfWaiting(m_timer, delay)) return;
    m_timer = lib::TimerManager::Add(
        delay,
        [this, life = m_lifeWatch] {
            if (const std::shared_ptr<int> held = life.lock()) CollectApiData();
        },
        "Recorder:Connect");
}

void Recorder::CollectApiData() {
    lib::CallbackActiveScope active(m_active);
    {
        std::lock_guard lock(m_timerMutex);
        if (m_shuttingDown) return;
        // A timer handed to the pool just as a collection ended is not due any more: the
        // end moved the next collection on to the period with a timer of its own.
        if (std::chrono::steady_clock::now() < m_collectionDue) return;
        m_timer.reset();
        // Armed before the job is posted, so that the job's end moves it on to the period.
        ArmCollectionTimerLocked(m_schedule.retry);
        bool idle = false;
        if (!m_collecting.compare_exchange_strong(idle, true)) return;
    }
    try {
        // The timer's job that runs this holds the recorder's life, so the lock succeeds.
        lib::TaskManager::Add([this, held = m_lifeWatch.lock()] { CollectData(); }, "Recorder:Collect");
    } catch (const std::exception& e) {
        m_collecting = false;
        QDRM_LOG_WARN("Exception in recorder : %s", e.what());
    }
}

void Recorder::CollectData() {
    lib::CallbackActiveScope active(m_active);
    if (!m_shuttingDown) {
        try {
            rapidjson::Document reply;
            SendRequest("qdrm_discover", {"all"}, reply);
            m_serviceFault.Cleared();
            if (!m_shuttingDown) OnDiscoverReceived(reply);
            ++m_collections;
        } catch (const std::exception& e) {
            if (!m_shuttingDown) m_serviceFault.Occurred("%s", e.what());
        }
    }
    {
        // Events kept behind a lock wait for the next write: a collection that stored
        // nothing (no hub, no service) is that write too, so they wait a period at most.
        std::shared_lock gate(m_storeGate);
        if (!m_shuttingDown)
            if (const std::shared_ptr<RecorderDB> db = Database()) db->WritePendingEvents();
    }
    // One step with the timer's move, so that no retry comes between them.
    std::lock_guard lock(m_timerMutex);
    m_collecting = false;
    ArmCollectionTimerLocked(m_schedule.period);
}

void Recorder::SendRequest(std::string_view method, std::initializer_list<JsonRpcArgument> params,
                           rapidjson::Document& reply) {
    rapidjson::Document document;
    MakeJsonRpcRequest(document, m_requestId++, method, params);
    http::HttpRequest http(boost::beast::http::verb::get, "http://127.0.0.1:" + std::to_string(m_schedule.apiPort) + "/");
    http.m_request.set(boost::beast::http::field::content_type, "application/json");
    http.m_request.set(boost::beast::http::field::accept, "application/json");
    http.m_request.body() = json::ToString(document, true);
    http.m_request.prepare_payload();
    http.m_deadline = m_schedule.requestDeadline;
    // The next collection is the retry, and the collection logs the fault once an episode.
    http.m_attempts = 1;
    http.m_logsFailures = false;
    http.m_cancellation = m_requests;
    const http::HttpResult result = http.Send();
    if (result.failed || result.status < 200 || result.status > 299)
        throw exception("Failed to send request : %d : %s", result.status, result.body.c_str());
    if (!json::ParseJSONText(reply, result.body)) throw std::runtime_error("Failed to parse response of qdrm_discover");
}

void Recorder::OnDiscoverReceived(const rapidjson::Document& reply) {
    if (!reply.IsObject()) return;
    const auto result = reply.FindMember("result");
    if (result == reply.MemberEnd() || result->value.IsNull()) return;
    if (m_firstDiscover) {
        std::shared_lock gate(m_storeGate);
        if (m_shuttingDown) return;
        // Once handed in it is the database's: written now, or by its event writer as soon
        // as a lock or a full disk lets it, before the events that came after it.
        if (const std::shared_ptr<RecorderDB> db = Database()) {
            m_firstDiscover = false;
            db->UpdateEventTable(json::ConstValueReference(result->value));
        }
    }
    // The hubs to ask, in the order the service lists them.
    std::vector<std::string> serials;
    const auto wanted = [&serials](const std::string& serial, const rapidjson::Value& hub) {
        if (!hub.IsObject()) return;
        const auto port = hub.FindMember("HostSerialPort");
        if (port == hub.MemberEnd() || !port->value.IsString() ||
            !IsLocalSerialHub(std::string_view(port->value.GetString(), port->value.GetStringLength())))
            return;
        serials.push_back(serial);
    };
    if (result->value.IsObject()) {
        for (const auto& member : result->value.GetObject())
            wanted(std::string(member.name.GetString(), member.name.GetStringLength()), member.value);
    } else if (result->value.IsArray()) {
        for (const auto& element : result->value.GetArray()) wanted(std::string(), element);
    }
    const std::vector<pbs::Device> snapshots = CollectSnapshots(serials);
    // Stored together at the end: one commit for the whole collection.
    if (snapshots.empty()) return;
    std::shared_lock gate(m_storeGate);
    if (m_shuttingDown) return;
    if (const std::shared_ptr<RecorderDB> db = Database()) db->StoreStates(snapshots);
}

std::vector<pbs::Device> Recorder::CollectSnapshots(const std::vector<std::string>& serials) {
    // Each hub costs the service a few milliseconds of its own: several asked at once
    // overlap them. Each snapshot keeps its hub's place, so the stored order stays the listed one.
    std::vector<std::optional<pbs::Device>> slots(serials.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> lost{false};
    const auto work = [this, &serials, &slots, &next, &lost] {
        for (std::size_t i = next++; i < serials.size() && !m_shuttingDown; i = next++) {
            std::string why;
            try {
                slots[i] = CollectHubData(serials[i], why);
            } catch (const std::exception& e) {
                why = QuotedAnswer(e.what());
            }
            if (slots[i] || m_shuttingDown) continue;
            lost = true;
            m_lostSnapshots.Occurred("%s: %s", PrintableText(serials[i]).c_str(), why.c_str());
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(std::max(m_schedule.snapshotRequests, 1u), serials.size());
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error& e) {
            // Fewer requests at once; this thread still asks every hub left.
            QDRM_LOG_WARN("Recorder: no thread for another snapshot request : %s", e.what());
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (!lost) m_lostSnapshots.Cleared();
    std::vector<pbs::Device> snapshots;
    for (std::optional<pbs::Device>& slot : slots)
        if (slot) snapshots.push_back(std::move(*slot));
    return snapshots;
}

std::optional<pbs::Device> Recorder::CollectHubData(const std::string& hubSerial, std::string& why) {
    if (m_shuttingDown) return std::nullopt;
    rapidjson::Document reply;
    SendRequest("qdrm_connection_data", {hubSerial, "protobuf", true}, reply);
    if (m_shuttingDown) return std::nullopt;
    const auto result = reply.IsObject() ? reply.FindMember("result") : reply.MemberEnd();
    if (!reply.IsObject() || result == reply.MemberEnd() || !result->value.IsString() ||
        result->value.GetStringLength() == 0) {
        why = AnswerWithoutSnapshot(reply);
        return std::nullopt;
    }
    pbs::Device snapshot;
    if (!DecodeSnapshot(hubSerial, std::string(result->value.GetString(), result->value.GetStringLength()), snapshot,
                        why))
        return std::nullopt;
    return snapshot;
}

std::string Recorder::AnswerWithoutSnapshot(const rapidjson::Document& reply) {
    const auto error = reply.IsObject() ? reply.FindMember("error") : reply.MemberEnd();
    if (!reply.IsObject() || error == reply.MemberEnd())
        return "the service's answer holds no snapshot: " + QuotedAnswer(json::ToString(reply, false));
    return "the service answered with an error: " + QuotedAnswer(json::ToString(error->value, false));
}

std::string Recorder::QuotedAnswer(std::string_view text) {
    constexpr std::size_t kQuoted = 200;
    return PrintableText(text.substr(0, kQuoted)) + (text.size() > kQuoted ? "..." : "");
}

bool Recorder::DecodeSnapshot(const std::string& hubSerial, const std::string& base64, pbs::Device& snapshot,
                              std::string& why) {
    std::string bytes;
    // Cut or damaged data could still parse as part of a snapshot: only whole ones count.
    if (!base64::DecodeAndDecompress(bytes, base64)) {
        why = "the snapshot does not inflate";
        return false;
    }
    if (bytes.empty() || !snapshot.ParseFromString(bytes)) {
        why = "the snapshot does not parse";
        return false;
    }
    if (snapshot.m_hardwareinfo().m_serialnumber().empty())
        snapshot.mutable_m_hardwareinfo()->set_m_serialnumber(hubSerial);
    return true;
}

}  // namespace qdrm
