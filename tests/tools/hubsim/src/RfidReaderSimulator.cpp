/*
 * Plays a card reader on a pseudo-terminal: a background thread collects typed bytes into lines,
 * records them and answers the card query, while callers place or remove a card and watch the port
 * from other threads. One mutex guards the card, the line buffer, the log and the open state, and
 * it is held while text is written, so a reply and a card announcement cannot mix. The condition
 * variable wakes waiters when the port's state may have changed. The destructor stops the thread
 * before it closes the terminal.
 */
#include "hubsim/RfidReaderSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "RawPseudoTerminal.h"

namespace qdrm::hubsim {

namespace {

constexpr std::string_view kPrompt = "RF IDeas>";
constexpr std::size_t kMaxCardLine = 4096;
constexpr std::size_t kMaxLines = 1024;

// As the reader reads a card text: hexadecimal after "0x", binary after "0b", else decimal.
std::uint64_t CardNumber(std::string_view text) {
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : 2;
        text.remove_prefix(2);
    }
    const std::string digits(text);
    return std::strtoull(digits.c_str(), nullptr, base);
}

}  // namespace

RfidReaderSimulator::RfidReaderSimulator() {
    m_master = OpenRawPseudoTerminal(m_slavePath);
    // Without a terminal no thread is started, which is why the destructor tests both the thread
    // and the descriptor.
    if (m_master < 0) return;
    m_thread = std::thread([this] { Run(); });
}

RfidReaderSimulator::~RfidReaderSimulator() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // The join must happen outside the lock, since Run takes the mutex on every round and could
    // otherwise never see the stop flag. The descriptor is closed afterwards because the thread
    // still uses it until then.
    if (m_thread.joinable()) m_thread.join();
    if (m_master >= 0) ::close(m_master);
}

void RfidReaderSimulator::Run() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
        }
        pollfd p{m_master, POLLIN, 0};
        // The 20 ms limit bounds how long a quiet line can delay noticing the stop flag.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[1024];
        const ssize_t n = (p.revents & POLLIN) ? ::read(m_master, buffer, sizeof buffer) : -1;
        std::unique_lock lock(m_mutex);
        if (n > 0) {
            // An opening is noticed by the first bytes that arrive, so a client that opens the
            // port and stays quiet is not counted yet.
            if (!m_open) ++m_opens;
            m_open = true;
            m_changed.notify_all();
            HandleBytes(std::string_view(buffer, static_cast<std::size_t>(n)));
            continue;
        }
        // Nobody has the slave open: a hang-up is reported until someone opens it again.
        if (m_open) {
            m_open = false;
            // Half a line from the client that left must not run into the next client's first
            // line.
            m_line.clear();
            m_changed.notify_all();
        }
        // The lock is released before the pause so that callers are not held up. The pause itself
        // keeps a lasting hang-up, which poll reports at once, from spinning the loop.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RfidReaderSimulator::HandleBytes(std::string_view bytes) {
    for (const char c : bytes) {
        if (c != '\r' && c != '\n') {
            if (m_line.size() < kMaxCardLine) m_line += c;
            continue;
        }
        const std::string line = std::move(m_line);
        m_line.clear();
        if (line.empty()) {
            Write("\r\n");
            Write(kPrompt);
            continue;
        }
        // The last lines only: a card left on the reader is asked about ten times a second.
        if (m_lines.size() >= kMaxLines) m_lines.erase(m_lines.begin(), m_lines.begin() + kMaxLines / 2);
        m_lines.push_back(line);
        if (line == "rfid:qid") {
            char reply[64];
            // With card "123" present the reply is {1,0,18,0;7b}, since both values are printed in
            // hexadecimal.
            std::snprintf(reply, sizeof reply, "{1,0,%x,0;%llx}\r\n", m_cardPresent ? 0x18u : 0u,
                          static_cast<unsigned long long>(m_cardID));
            Write(line + "\r\n");
            Write(reply);
            Write(kPrompt);
        }
    }
}

void RfidReaderSimulator::Write(std::string_view text) {
    // A full terminal (nobody reading) loses the text, as a real line would.
    [[maybe_unused]] const ssize_t n = ::write(m_master, text.data(), text.size());
}

void RfidReaderSimulator::PlaceCard(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_cardPresent = true;
    m_cardID = CardNumber(text);
    Write(std::string(text) + "\r\n");
    Write(kPrompt);
}

void RfidReaderSimulator::RemoveCard() {
    std::lock_guard lock(m_mutex);
    // The card's number is kept, so later replies still carry it, with 0 in the third field.
    m_cardPresent = false;
}

bool RfidReaderSimulator::IsOpen() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

unsigned RfidReaderSimulator::Opens() const {
    std::lock_guard lock(m_mutex);
    return m_opens;
}

bool RfidReaderSimulator::WaitForOpen(bool open, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // Returns at once if the state already matches, and false if it still differs when the limit
    // runs out.
    return m_changed.wait_for(lock, limit, [&] { return m_open == open; });
}

std::vector<std::string> RfidReaderSimulator::Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

}  // namespace qdrm::hubsim
