// A JSON text of 1 MiB over the raw TCP JSON stream (goal: framed in under 50 ms), side
// by side: the framing alone (the stream's JsonTextFramer fed the text in socket-sized
// pieces, the text parsed at its end) and the time from the first byte sent to the
// reply through the real program on one kept connection. The text is a qdrm_apiversion
// request whose parameter is 1 MiB of data, once as an array of small records (every
// byte looked at in turn) and once as one long string (runs of plain bytes).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "JsonStreamClient.h"
#include "RackServiceProcess.h"
#include "qdrmhttp/server/JsonTextFramer.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kTextSize = 1024 * 1024;

enum Shape : int { Records, String };

// A request of `size` bytes or a few more.
std::string Request(Shape shape, std::size_t size = kTextSize) {
    std::string text = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion","params":[)";
    if (shape == String) {
        text += '"';
        text.append(size - text.size() - 3, 'x');
        return text += "\"]}";
    }
    text += '[';
    for (int i = 0; text.size() + 3 < size; ++i)
        text += R"({"port":)" + std::to_string(i % 16 + 1) + R"(,"current_mA":-12.5e1,"name":"Port \"A\"\u00e9","on":true},)";
    text.back() = ']';
    return text += "]}";
}

const char* ShapeName(Shape shape) { return shape == Records ? "records" : "one string"; }

void BM_FrameText(benchmark::State& state) {
    const Shape shape = static_cast<Shape>(state.range(0));
    const std::size_t piece = static_cast<std::size_t>(state.range(1));
    const std::string text = Request(shape);
    rapidjson::Document document;
    for (auto _ : state) {
        qdrm::http::JsonTextFramer framer(false);
        std::size_t texts = 0;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            framer.Append(std::string_view(text).substr(at, piece));
            while (framer.Next(document) == qdrm::http::JsonTextFramer::Outcome::Text) ++texts;
        }
        if (texts != 1) state.SkipWithError("the text was not cut whole");
        benchmark::DoNotOptimize(document);
    }
    state.SetLabel(std::string(ShapeName(shape)) + ", framing alone, " + std::to_string(piece / 1024) + " KiB pieces");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FrameText)
    ->ArgsProduct({{Records, String}, {16 * 1024, 64 * 1024}})
    ->Unit(benchmark::kMillisecond);

// The real program with one simulated hub, started once for every row that needs it.
class Service {
public:
    Service() {
        m_rack = std::make_unique<qdrm::test::ChildProcess>(std::vector<std::string>{
            QDRM_RACK_PATH, "--hubs=1", "--ports=8", "--fixture=" + (m_folder.Path() / "rack.json").string()});
        m_rack->WaitForOutput("ready\n", 20s);
        m_program = std::make_unique<qdrm::bench::RackServiceProcess>(m_folder.Path() / "rack.json");
    }
    ~Service() {
        m_program.reset();
        ::kill(m_rack->Pid(), SIGTERM);
        m_rack->Wait(10s);
    }
    std::uint16_t Port() const { return m_program->Port(); }

    static Service& Get() {
        static Service service;
        return service;
    }

private:
    qdrm::test::TempFolder m_folder;
    std::unique_ptr<qdrm::test::ChildProcess> m_rack;
    std::unique_ptr<qdrm::bench::RackServiceProcess> m_program;
};

// A kept raw connection, once the program accepts one; nothing after a minute.
std::unique_ptr<qdrm::test::JsonStreamClient> Connect(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        auto client = std::make_unique<qdrm::test::JsonStreamClient>(port);
        if (client->Connected() && client->Send(R"({"jsonrpc":"2.0","id":0,"method":"qdrm_apiversion"})") &&
            client->Next(10s))
            return client;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

void BM_RawStreamReply(benchmark::State& state) {
    const Shape shape = static_cast<Shape>(state.range(0));
    const std::string text = Request(shape);
    const auto client = Connect(Service::Get().Port());
    if (!client) return state.SkipWithError("the program took no raw connection");
    for (auto _ : state) {
        if (!client->Send(text)) return state.SkipWithError("the program stopped reading");
        const std::optional<std::string> reply = client->Next(60s);
        if (!reply || reply->find("\"result\":[") == std::string::npos)
            return state.SkipWithError(("no reply: " + reply.value_or("(none)")).c_str());
    }
    state.SetLabel(std::string(ShapeName(shape)) + ", first byte sent to reply, the real program");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawStreamReply)->Arg(Records)->Arg(String)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same request of a few dozen bytes: what the connection costs apart from the text.
void BM_RawStreamSmallReply(benchmark::State& state) {
    const std::string text = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion","params":[]})";
    const auto client = Connect(Service::Get().Port());
    if (!client) return state.SkipWithError("the program took no raw connection");
    for (auto _ : state)
        if (!client->Send(text) || !client->Next(60s)) return state.SkipWithError("no reply");
    state.SetLabel("a small request, first byte sent to reply, the real program");
}
BENCHMARK(BM_RawStreamSmallReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
