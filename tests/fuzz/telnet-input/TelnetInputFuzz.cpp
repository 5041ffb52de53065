// What a console client sends, in reads of any size: telnet commands, window sizes, keys
// and text. Every reported size is one the client could mean, and a session never keeps
// more than one unfinished command between reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qdrmlib/console/StatusConsoleServer.h"
#include "qdrmlib/console/StatusConsoleSession.h"

namespace {

class Session : public qdrm::lib::StatusConsoleSession {
public:
    using StatusConsoleSession::StatusConsoleSession;
    void Update() override {}
    void OnReceived(std::string_view text) override {
        if (text.empty()) __builtin_trap();
        m_text += text.size();
    }
    void OnWindowSizeChanged(int width, int height) override {
        if (width <= 0 || width > 0xFFFF || height <= 0 || height > 0xFFFF) __builtin_trap();
    }
    std::size_t m_text = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One server for every run; the sessions here have no socket and are driven by hand.
    static qdrm::lib::StatusConsoleServer server(0, nullptr);
    if (size == 0) return 0;
    const std::size_t step = data[0] % 13 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    Session session(-1, server);
    for (std::size_t at = 0; at < stream.size(); at += step)
        if (!session.ProcessInput(stream.substr(at, step))) break;
    if (session.m_text > stream.size()) __builtin_trap();
    return 0;
}
