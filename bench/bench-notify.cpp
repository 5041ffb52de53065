// Notifications to many subscribers: the real service against a rack of 64 simulated hubs,
// with 1,000 WebSocket clients subscribed to "discover-changed". The rack unplugs and
// replugs hubs in turn; for each change, the time from the change of the rack's fixture
// until the last subscriber has the notification that shows it (median and 99th
// percentile; goal: 99th under 100 ms), also apart for unplugs and replugs, the spread from
// the first subscriber to the last (what delivering to a thousand costs), and the service's
// CPU time per delivered notification beyond its idle polling. Then the same with one more client that
// subscribes to everything and never reads: its others' 99th percentile beside the first
// run's (goal: within 10 %), and the service's resident memory at the start of that run, after
// its warm-up (the first half of the run: the silent client's texts pile up until the
// service's send buffer is full and the stalled write's 60 s deadline cuts it off, about
// 3 minutes in on a 5-minute run, while the allocator's pools fill) and at its end (5 minutes;
// QDRM_BENCH_NOTIFY_SECONDS sets it; goal: flat after the warm-up). Every 5 s a sample of the
// resident memory goes to the standard error.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ChildProcess.h"
#include "ProcessUsage.h"
#include "RackServiceProcess.h"
#include "TempFolder.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qdrm::test::CpuMs;
using qdrm::test::ResidentMiB;

constexpr int kHubs = 64;
constexpr int kSubscribers = 1000;
constexpr int kChanges = 40;

// What the subscribers wait for: the first "discover-changed" after `since` that shows
// the hub `serial` missing (or, when `missing` is false, back).
struct Change {
    std::string serial;
    bool missing = true;
    Clock::time_point since;
};

class Subscribers {
public:
    // Connects and subscribes every client; false when one failed.
    bool Start(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<Client>(m_io);
            if (!Open(client->ws, port, 0) || !Subscribe(client->ws, R"(["discover-changed"])")) return false;
            m_clients.push_back(std::move(client));
        }
        for (auto& client : m_clients) Read(*client);
        for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
        return true;
    }
    ~Subscribers() {
        m_io.stop();
        for (auto& thread : m_threads) thread.join();
    }

    // Starts waiting for `change`; then Wait gives the time until the last subscriber had
    // it, in ms (-1 when one did not get it within 30 s), and Spread the time from the first
    // subscriber to the last.
    void Expect(Change change) {
        std::lock_guard lock(m_mutex);
        m_change = std::move(change);
        ++m_generation;
        m_got = 0;
        m_first = Clock::time_point::max();
        m_last = {};
    }
    double Wait() {
        const auto until = Clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_got == static_cast<int>(m_clients.size()))
                    return std::chrono::duration<double, std::milli>(m_last - m_change.since).count();
            }
            if (Clock::now() > until) return -1;
            std::this_thread::sleep_for(1ms);
        }
    }
    double Spread() {
        std::lock_guard lock(m_mutex);
        return std::chrono::duration<double, std::milli>(m_last - m_first).count();
    }
    long Delivered() const { return m_delivered.load(); }

    static bool Open(websocket::stream<beast::tcp_stream>& ws, std::uint16_t port, int receiveBuffer) {
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.open(tcp::v4(), ec);
        if (receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
        socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::sec_websocket_protocol, "jsonrpc");
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
        return !ec;
    }
    static bool Subscribe(websocket::stream<beast::tcp_stream>& ws, const std::string& kinds) {
        beast::error_code ec;
        ws.text(true);
        ws.write(net::buffer(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_notifications","params":)" + kinds + "}"), ec);
        beast::flat_buffer reply;
        if (!ec) ws.read(reply, ec);
        return !ec && beast::buffers_to_string(reply.data()).find(R"("result":true)") != std::string::npos;
    }

private:
    struct Client {
        explicit Client(net::io_context& io) : ws(io) {}
        websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        unsigned matched = 0;  // the generation of the last change it saw
    };

    void Read(Client& client) {
        client.ws.async_read(client.buffer, [this, &client](beast::error_code ec, std::size_t) {
            if (ec) return;
            const auto now = Clock::now();
            const std::string text = beast::buffers_to_string(client.buffer.data());
            client.buffer.consume(client.buffer.size());
            ++m_delivered;
            Seen(client, text, now);
            Read(client);
        });
    }
    void Seen(Client& client, const std::string& text, Clock::time_point now) {
        std::lock_guard lock(m_mutex);
        if (client.matched == m_generation || m_change.serial.empty() || now < m_change.since) return;
        if (text.find("\"discover-changed\"") == std::string::npos) return;
        const std::size_t at = text.find("\"" + m_change.serial + "\":\"");
        if (at == std::string::npos) return;
        const bool missing = text.compare(at + m_change.serial.size() + 4, 8, "missing\"") == 0;
        if (missing != m_change.missing) return;
        client.matched = m_generation;
        ++m_got;
        m_first = std::min(m_first, now);
        m_last = std::max(m_last, now);
    }

    net::io_context m_io;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::vector<std::thread> m_threads;
    std::atomic<long> m_delivered{0};
    std::mutex m_mutex;
    Change m_change;
    unsigned m_generation = 0;
    int m_got = 0;
    Clock::time_point m_first = Clock::time_point::max();
    Clock::time_point m_last{};
};

// The rack's answer to one line on its control pipe.
bool Tell(qdrm::test::ChildProcess& rack, const std::filesystem::path& control, const std::string& line) {
    const std::size_t before = rack.Output().size();
    FILE* pipe = std::fopen(control.c_str(), "w");
    if (!pipe) return false;
    std::fputs((line + "\n").c_str(), pipe);
    std::fclose(pipe);
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        const std::size_t end = rack.Output().find('\n', before);
        if (end != std::string::npos) return rack.Output().compare(before, 2, "ok") == 0;
        rack.WaitForOutput("\x01", 10ms);
    }
    return false;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// The time to the last subscriber of each change, unplugs and replugs apart, and the spread
// from the first subscriber to the last.
struct Latencies {
    std::vector<double> all, unplugs, replugs, spreads;
};

// Unplugs and replugs hubs in turn until `changes` were made or `duration` passed. Empty
// when a change did not get through.
Latencies Changes(Subscribers& subscribers, qdrm::test::ChildProcess& rack, const std::filesystem::path& control,
                  const std::vector<std::string>& serials, int changes,
                  Clock::duration duration = Clock::duration::max()) {
    Latencies latencies;
    const auto started = Clock::now();
    const bool timed = duration != Clock::duration::max();
    for (int i = 0; timed ? Clock::now() - started < duration : i < changes; ++i) {
        const int hub = (i / 2) % kHubs;
        const bool unplug = i % 2 == 0;
        subscribers.Expect({serials[hub], unplug, Clock::now()});
        if (!Tell(rack, control, (unplug ? "unplug " : "plug ") + std::to_string(hub + 1))) return {};
        const double ms = subscribers.Wait();
        if (ms < 0) return {};
        latencies.all.push_back(ms);
        (unplug ? latencies.unplugs : latencies.replugs).push_back(ms);
        latencies.spreads.push_back(subscribers.Spread());
    }
    return latencies;
}

// The service's resident memory every 5 s on the standard error, and the sample taken at the
// end of the warm-up.
class RssSamples {
public:
    RssSamples(pid_t pid, Clock::duration warmUp)
        : m_thread([this, pid, warmUp](std::stop_token stop) {
              const auto start = Clock::now();
              for (auto next = start; !stop.stop_requested(); next += 5s) {
                  while (Clock::now() < next)
                      if (stop.stop_requested()) return;
                      else std::this_thread::sleep_for(50ms);
                  const double mib = ResidentMiB(pid);
                  const auto at = Clock::now() - start;
                  std::fprintf(stderr, "rss %6.1f s %7.1f MiB\n", std::chrono::duration<double>(at).count(), mib);
                  m_highest.store(std::max(m_highest.load(), mib));
                  if (at >= warmUp && m_warm.load() < 0) m_warm.store(mib);
              }
          }) {}
    // -1 when the run ended before the warm-up did.
    double Warm() const { return m_warm.load(); }
    double Highest() const { return m_highest.load(); }

private:
    std::atomic<double> m_warm{-1}, m_highest{0};
    std::jthread m_thread;  // last: stopped and joined first
};

// Whether the service has closed the client that never read: what it had sent is read
// until the end of the stream, for up to 30 s.
bool CutOff(websocket::stream<beast::tcp_stream>& ws) {
    const int fd = beast::get_lowest_layer(ws).socket().native_handle();
    const timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    std::vector<char> buffer(1 << 16);
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
}

void Notifications(benchmark::State& state) {
    for (auto _ : state) {
        qdrm::test::TempFolder folder;
        const std::filesystem::path fixture = folder.Path() / "rack.json", control = folder.Path() / "rack.fifo";
        qdrm::test::ChildProcess rack({QDRM_RACK_PATH, "--hubs=" + std::to_string(kHubs), "--ports=4",
                                       "--fixture=" + fixture.string(), "--control=" + control.string()});
        if (!rack.WaitForOutput("ready\n", 60s)) return state.SkipWithError("the rack did not start");
        const std::vector<std::string> serials = qdrm::bench::RackSerials(rack.Output());

        qdrm::bench::RackServiceProcess service(fixture);
        if (service.SecondsUntilListed(serials) < 0) return state.SkipWithError("the hubs were not all discovered");
        Subscribers subscribers;
        if (!subscribers.Start(service.Port(), kSubscribers)) return state.SkipWithError("a subscriber failed");

        // The service's own polling, to take off its CPU time.
        std::this_thread::sleep_for(2s);
        double cpu = CpuMs(service.Pid());
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(5s);
        const double idleMsPerS =
            (CpuMs(service.Pid()) - cpu) / std::chrono::duration<double>(Clock::now() - idleStart).count();

        cpu = CpuMs(service.Pid());
        const long deliveredBefore = subscribers.Delivered();
        const auto start = Clock::now();
        const Latencies plain = Changes(subscribers, rack, control, serials, kChanges);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (plain.all.empty()) return state.SkipWithError("a change did not reach every subscriber within 30 s");
        const double busyMs = CpuMs(service.Pid()) - cpu - idleMsPerS * seconds;
        const long delivered = subscribers.Delivered() - deliveredBefore;

        // One more client that subscribes to everything and never reads again.
        net::io_context silentIo;
        websocket::stream<beast::tcp_stream> silent(silentIo);
        if (!Subscribers::Open(silent, service.Port(), 4096) || !Subscribers::Subscribe(silent, R"(["all"])"))
            return state.SkipWithError("the silent client failed");
        const char* setting = std::getenv("QDRM_BENCH_NOTIFY_SECONDS");
        const auto slowFor = std::chrono::seconds(setting ? std::atoi(setting) : 300);
        const auto warmUp = slowFor / 2;
        const double rssStart = ResidentMiB(service.Pid());
        const RssSamples rss(service.Pid(), warmUp);
        const Latencies slow = Changes(subscribers, rack, control, serials, kChanges, slowFor);
        const double rssEnd = ResidentMiB(service.Pid());
        if (slow.all.empty()) return state.SkipWithError("with the silent client, a change did not get through");
        const bool silentCutOff = CutOff(silent);
        std::fprintf(stderr, "service RSS: start %.1f MiB, after %.0f s warm-up %.1f MiB, end %.1f MiB, highest %.1f MiB\n",
                     rssStart, std::chrono::duration<double>(warmUp).count(), rss.Warm(), rssEnd, rss.Highest());

        state.SetIterationTime(seconds);
        state.counters["p50_ms"] = Percentile(plain.all, 0.5);
        state.counters["p99_ms"] = Percentile(plain.all, 0.99);
        state.counters["unplug_p50_ms"] = Percentile(plain.unplugs, 0.5);
        state.counters["unplug_p99_ms"] = Percentile(plain.unplugs, 0.99);
        state.counters["replug_p50_ms"] = Percentile(plain.replugs, 0.5);
        state.counters["replug_p99_ms"] = Percentile(plain.replugs, 0.99);
        state.counters["spread_p99_ms"] = Percentile(plain.spreads, 0.99);
        state.counters["goal_p99_ms"] = 100;
        state.counters["cpu_us_per_notification"] = busyMs * 1000.0 / static_cast<double>(std::max(1L, delivered));
        state.counters["silent_p50_ms"] = Percentile(slow.all, 0.5);
        state.counters["silent_p99_ms"] = Percentile(slow.all, 0.99);
        state.counters["silent_p99_ratio"] = Percentile(slow.all, 0.99) / Percentile(plain.all, 0.99);
        state.counters["goal_ratio"] = 1.1;
        state.counters["silent_changes"] = static_cast<double>(slow.all.size());
        state.counters["rss_start_MiB"] = rssStart;
        state.counters["rss_warm_MiB"] = rss.Warm();
        state.counters["rss_end_MiB"] = rssEnd;
        state.counters["rss_end_minus_warm_MiB"] = rssEnd - rss.Warm();
        state.counters["silent_cut_off"] = silentCutOff ? 1 : 0;
        ::kill(rack.Pid(), SIGTERM);
        rack.Wait(10s);
    }
}
BENCHMARK(Notifications)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
