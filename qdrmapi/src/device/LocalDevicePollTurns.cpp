// The turns of a local hub's polls and of its clients' work: a client's work that is about
// to pause the polls lets them have a round first once they have waited too long.
#include <algorithm>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/ClientWork.h"

namespace qdrm::api {

bool LocalDevice::MayPoll() const {
    const auto transport = GetTransport();
    return transport && transport->IsReady() && IsDataCurrent() && !m_locked.load() && !m_removedFromUSBTree.load() &&
           !m_unresponsive.load() && m_promptMode.load() == FirmwareType::None && !GetConnectionErrorCode() &&
           GetCurrentFirmwareUpdate() == nullptr;
}

void LocalDevice::NotePollRoundLocked(std::int64_t now) {
    m_pollRound.clear();
    if (m_currentCommand.m_provider) m_pollRound.push_back(m_currentCommand.m_provider.get());
    for (const CommandEchoHandler& entry : m_pendingCommands) m_pollRound.push_back(entry.m_provider.get());
    m_lastPollTick.store(now);
    m_pollRounds.fetch_add(1);
}

bool LocalDevice::PollRoundUnderway() {
    std::lock_guard lock(m_commandMutex);
    // A command whose reply is late is no longer waited for.
    GiveUpLateCommandLocked(parser::IDataProvider::Now());
    const auto inRound = [this](const std::shared_ptr<parser::IDataProvider>& provider) {
        return provider && std::find(m_pollRound.begin(), m_pollRound.end(), provider.get()) != m_pollRound.end();
    };
    return inRound(m_currentCommand.m_provider) ||
           std::any_of(m_pendingCommands.begin(), m_pendingCommands.end(),
                       [&](const CommandEchoHandler& entry) { return inRound(entry.m_provider); });
}

void LocalDevice::AwaitPollTurn() {
    AssertMayWait("Waiting for the polls' turn");
    const std::int64_t waited = parser::IDataProvider::Now() - m_lastPollTick.load();
    if (waited <= std::chrono::nanoseconds(kPollsWaitBeforeTurn).count() || !MayPoll()) return;
    const std::uint64_t rounds = m_pollRounds.load();
    // The end of the pauses under way starts the round at once; without one it starts now.
    m_pollTurnsWanted.fetch_add(1);
    if (m_polling.load()) {
        m_nextPoll.store(0);
        if (const auto transport = GetTransport()) transport->RequestTick();
    }
    {
        // The pause the polls wait for may be another client's script, which needs a turn
        // of the pool to end.
        const lib::ClientWork::TurnAside aside;
        WaitOnHub(
            [&] {
                return !MayPoll() || lib::ClientWork::Abandoned() ||
                       (m_pollRounds.load() != rounds && !PollRoundUnderway());
            },
            "the polls' turn", kPollTurnWait);
    }
    m_pollTurnsWanted.fetch_sub(1);
}

}  // namespace qdrm::api
