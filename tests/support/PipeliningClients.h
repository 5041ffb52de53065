#pragma once
// HTTP clients that pipeline one request many times and read nothing until asked, each
// with a small receive buffer: what a server then holds for them is what it has not
// written. Afterwards each reads what it was answered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>

#include "HttpTestClient.h"

namespace qdrm::test {

class PipeliningClients {
public:
    // What one client was answered, in order: so many 200 answers, then the first other
    // answer (if any), and whether the server then ended the connection.
    struct Answers {
        std::size_t ok = 0;
        std::optional<HttpTestClient::Response> other;
        bool closed = false;
    };

    // `clients` connections, each sending `requests` GET requests for `target` at once.
    PipeliningClients(std::uint16_t port, const std::string& target, std::size_t clients, std::size_t requests)
        : m_requests(requests) {
        std::string pipelined;
        for (std::size_t i = 0; i < requests; ++i)
            pipelined += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (std::size_t i = 0; i < clients; ++i) {
            m_clients.push_back(std::make_unique<HttpTestClient>(port, "127.0.0.1", 4096));
            m_sent.push_back(m_clients.back()->SendRaw(pipelined));
        }
    }

    std::size_t Size() const { return m_clients.size(); }
    bool Sent(std::size_t client) const { return m_sent[client]; }

    // Reads what client `client` was answered, until every request was answered, an
    // answer other than 200 came or nothing more came.
    Answers Read(std::size_t client) {
        Answers answers;
        HttpTestClient& connection = *m_clients[client];
        while (answers.ok < m_requests) {
            auto answer = connection.Read(std::chrono::seconds(20));
            if (!answer) break;
            if (answer->result() != boost::beast::http::status::ok) {
                answers.other = std::move(answer);
                answers.closed = connection.ClosedByPeer(std::chrono::seconds(10));
                break;
            }
            ++answers.ok;
        }
        return answers;
    }

    // Reads what every client was answered, all at once: a client whose answers wait
    // while others are read is cut off by the server's deadline on a slow machine.
    std::vector<Answers> ReadAll() {
        std::vector<Answers> answers(m_clients.size());
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < m_clients.size(); ++i) readers.emplace_back([&, i] { answers[i] = Read(i); });
        for (auto& reader : readers) reader.join();
        return answers;
    }

private:
    const std::size_t m_requests;
    std::vector<std::unique_ptr<HttpTestClient>> m_clients;
    std::vector<bool> m_sent;
};

// Checks a program on `port`, whose log `log` reads, against clients that leave answers of
// `target` (a large document) unread: once they hold the shared memory budget, answers
// are refused with a 503 that says when to try again, one warning for them all (one
// episode), and the connection ends; a small request on a new connection (`small`) still passes meanwhile.
inline void ExpectUnreadAnswersRefusedPastTheBudget(std::uint16_t port, const std::function<std::string()>& log,
                                                    const std::string& target = "/swagger/swagger-ui-bundle.js",
                                                    const std::string& small = "/version") {
    static const std::string warning = "no memory to spare beside";
    const auto count = [&] {
        const std::string text = log();
        std::size_t found = 0;
        for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++found;
        return found;
    };
    const auto wait = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // Four clients ask twenty answers each: far more than the budget's 32 MiB.
    PipeliningClients clients(port, target, 4, 20);
    for (std::size_t i = 0; i < clients.Size(); ++i) ASSERT_TRUE(clients.Sent(i));
    ASSERT_TRUE(wait([&] { return count() > 0; })) << log();

    const auto answer = HttpTestClient(port).RoundTrip(HttpTestClient::Get(small));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result(), boost::beast::http::status::ok);

    std::size_t refused = 0;
    const std::vector<PipeliningClients::Answers> read = clients.ReadAll();
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        const PipeliningClients::Answers& answers = read[i];
        if (!answers.other) {
            EXPECT_EQ(answers.ok, 20u);
            continue;
        }
        ++refused;
        EXPECT_LT(answers.ok, 20u);
        EXPECT_EQ(answers.other->result(), boost::beast::http::status::service_unavailable);
        EXPECT_EQ((*answers.other)[boost::beast::http::field::retry_after], "1");
        EXPECT_EQ(answers.other->body(), "The service has no memory to spare for the answer");
        EXPECT_FALSE(answers.other->keep_alive());
        EXPECT_TRUE(answers.closed);
    }
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(count(), 1u) << count() << " warnings for " << refused << " refusals";
}

}  // namespace qdrm::test
