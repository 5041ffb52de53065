// The byte stream of the recorder's notification connection, cut into reads of the
// sizes the first byte picks: every text in it is dispatched into an in-memory database,
// whatever the pieces; a pending text beyond its (small) limit asks for a new connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qdrmrecorder/NotificationWatcher.h"
#include "qdrmrecorder/db/RecorderDB.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::int64_t now = 100;
    auto db = std::make_shared<qdrm::RecorderDB>(":memory:", [&now] { return now++; });
    qdrm::NotificationWatcher watcher(db, 1, qdrm::NotificationWatcher::kReconnectDelay, 4096);
    while (!stream.empty()) {
        watcher.OnReceived(stream.substr(0, piece));
        stream.remove_prefix(std::min(piece, stream.size()));
    }
    std::vector<qdrm::query::FetchRfidEventData> cards;
    if (!db->ReadRfidEvents(cards, 0, 0, "", 0, 100)) __builtin_trap();
    return 0;
}
