// What a console client sends: telnet commands (option answers, window sizes), key
// escape sequences and text. A telnet command split over two reads waits for its rest.
#include <sys/socket.h>

#include <cstdint>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/console/StatusConsoleSession.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

namespace {

constexpr char kEsc = '\033';
constexpr std::uint8_t kIAC = 255;
constexpr std::uint8_t kSB = 250;
constexpr std::uint8_t kSE = 240;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kDont = 254;
// Longest method name taken for an HTTP request line ("PROPPATCH", "OPTIONS", ...).
constexpr std::size_t kMaxMethodLength = 16;

std::uint8_t Byte(char c) { return static_cast<std::uint8_t>(c); }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An upper-case method name and a blank: what a browser or any HTTP client sends first.
bool LooksLikeHttpRequest(std::string_view bytes) {
    std::size_t length = 0;
    while (length < bytes.size() && length <= kMaxMethodLength && bytes[length] >= 'A' && bytes[length] <= 'Z')
        ++length;
    return length >= 3 && length <= kMaxMethodLength && length < bytes.size() && bytes[length] == ' ';
}

// The function key of ESC [ n n ~; none for 16, 22 and numbers outside the table.
bool FunctionKeyOf(int number, FunctionKey& key) {
    int value = 0;
    if (number >= 11 && number <= 15) value = number - 10;
    else if (number >= 17 && number <= 21) value = number - 11;
    else if (number == 23 || number == 24) value = number - 12;
    if (value == 0) return false;
    key = static_cast<FunctionKey>(value);
    return true;
}

}  // namespace

bool StatusConsoleSession::ProcessInput(std::string_view bytes) {
    if (m_firstRead) {
        m_firstRead = false;
        if (AnswerHttp(bytes)) return false;
    }
    m_input.append(bytes);
    DecodeCommands();
    // Until the client has answered the negotiation its bytes are no keys.
    if (m_clientNegotiated) {
        std::string_view text(m_text);
        DeliverKeysAndText(text);
    }
    m_text.clear();
    return true;
}

bool StatusConsoleSession::AnswerHttp(std::string_view bytes) {
    if (bytes.empty() || Byte(bytes.front()) == kIAC || !LooksLikeHttpRequest(bytes)) return false;
    if (bytes.starts_with("GET /")) {
        static constexpr std::string_view kBody = "QuendariumApiService Telnet Interface\r\n";
        FixedString<256> answer;
        answer.sprintf("HTTP/1.1 %u %s\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nContent-Length: %zu\r\n\r\n",
                       200u, "OK", kBody.size());
        answer.append(kBody);
        SendNow(answer.view());
        QDRM_LOG_DEBUG(kConsoleSection, "[%s] Answered an HTTP request", m_peerName.c_str());
    } else {
        QDRM_LOG_DEBUG(kConsoleSection, "[%s] Dropped an HTTP request", m_peerName.c_str());
    }
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_WR);
        // What is left of the request is read, so that closing does not reset the
        // connection before the client has the answer.
        char rest[kReadSize];
        for (int i = 0; i < 64 && ::recv(m_socket, rest, sizeof rest, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    return true;
}

void StatusConsoleSession::DecodeCommands() {
    std::size_t start = 0;
    for (std::size_t at; (at = m_input.find(static_cast<char>(kIAC), start)) != std::string::npos;) {
        AppendText(std::string_view(m_input).substr(start, at - start));
        const std::size_t taken = DecodeNVT(at);
        if (taken == 0) {
            // Unfinished: kept, alone, for the next read.
            m_input.erase(0, at);
            return;
        }
        start = at + taken;
    }
    AppendText(std::string_view(m_input).substr(start));
    m_input.clear();
}

void StatusConsoleSession::AppendText(std::string_view data) {
    for (const char c : data) {
        if (c == '\0' && m_afterCarriageReturn) {
            m_afterCarriageReturn = false;
            continue;
        }
        m_afterCarriageReturn = c == '\r';
        m_text.push_back(c);
    }
}

std::size_t StatusConsoleSession::DecodeNVT(std::size_t at) {
    const std::string_view command = std::string_view(m_input).substr(at);
    if (command.size() < 2) return 0;
    const std::uint8_t verb = Byte(command[1]);
    if (verb == kIAC) {
        // A doubled 255 is one data byte.
        AppendText("\xFF");
        return 2;
    }
    if (verb == kSB) {
        FixedString<kMaxPendingCommand> body;
        for (std::size_t i = 2; i < command.size(); ++i) {
            if (Byte(command[i]) != kIAC) {
                body.push_back(command[i]);
                continue;
            }
            if (i + 1 == command.size()) break;
            if (Byte(command[i + 1]) == kIAC) {
                body.push_back(command[++i]);
                continue;
            }
            m_clientNegotiated = true;
            // IAC SE ends it; any other command ends a broken one, and is read next.
            if (Byte(command[i + 1]) != kSE) return i;
            DecodeSubnegotiation(body.view());
            return i + 2;
        }
        // A subnegotiation that never ends is dropped rather than kept.
        return command.size() > kMaxPendingCommand ? command.size() : 0;
    }
    if (verb >= kWill && verb <= kDont) {
        if (command.size() < 3) return 0;
        m_clientNegotiated = true;
        if (verb == kWill && Byte(command[2]) == static_cast<std::uint8_t>(TelnetFeature::WindowSize)) {
            // The client will report sizes: the terminal is asked for the size wanted.
            m_nawsEnabled = true;
            m_skipSaveNextWindowSize = true;
            FixedString<64> resize;
            resize.sprintf("\033[8;%d;%dt", m_requestedHeight, m_requestedWidth);
            SendNow(resize.view());
        }
        return 3;
    }
    return 2;
}

void StatusConsoleSession::DecodeSubnegotiation(std::string_view body) {
    if (body.size() != 5 || Byte(body[0]) != static_cast<std::uint8_t>(TelnetFeature::WindowSize)) return;
    const int width = Byte(body[1]) << 8 | Byte(body[2]);
    const int height = Byte(body[3]) << 8 | Byte(body[4]);
    // A terminal that does not know its size says 0.
    if (width == 0 || height == 0) return;
    m_windowWidth = width;
    m_windowHeight = height;
    DoOnWindowSizeChanged(width, height);
}

void StatusConsoleSession::ProcessEscapes(std::string_view& input) {
    if (!m_processEscapes) return;
    while (!input.empty() && input.front() == kEsc) {
        std::size_t matched = 0;
        const std::string_view s = input.substr(1);
        if (input.size() >= 3) {
            matched = 3;
            if (s.starts_with("[A")) OnKeyUp(false);
            else if (s.starts_with("[B")) OnKeyDown(false);
            else if (s.starts_with("[D")) OnKeyLeft(false);
            else if (s.starts_with("[C")) OnKeyRight(false);
            else if (s.starts_with("[H")) OnKeyHome();
            else if (s.starts_with("[F")) OnKeyEnd();
            else if (s.starts_with("OA")) OnKeyUp(true);
            else if (s.starts_with("OB")) OnKeyDown(true);
            else if (s.starts_with("OD")) OnKeyLeft(true);
            else if (s.starts_with("OC")) OnKeyRight(true);
            else matched = 0;
        }
        if (matched == 0 && input.size() >= 4) {
            matched = 4;
            if (s.starts_with("[1~") || s.starts_with("[7~")) OnKeyHome();
            else if (s.starts_with("[4~") || s.starts_with("[8~")) OnKeyEnd();
            else if (s.starts_with("[5~")) OnKeyPgUp();
            else if (s.starts_with("[6~")) OnKeyPgDown();
            else matched = 0;
        }
        if (matched == 0 && input.size() >= 5 && s[0] == '[' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' &&
            s[2] <= '9' && s[3] == '~') {
            matched = 5;
            FunctionKey key;
            if (FunctionKeyOf((s[1] - '0') * 10 + (s[2] - '0'), key)) OnKeyFunction(key);
        }
        if (matched != 0) {
            input.remove_prefix(matched);
            continue;
        }
        // A lone ESC is text (it leaves the pass-through); another sequence is dropped
        // through its last byte.
        if (input.size() == 1) return;
        std::size_t end = 1;
        while (end < input.size() && !IsLetter(input[end]) && input[end] != '~') ++end;
        input.remove_prefix(end < input.size() ? end + 1 : input.size());
    }
}

void StatusConsoleSession::DeliverKeysAndText(std::string_view& input) {
    while (!input.empty()) {
        ProcessEscapes(input);
        if (input.empty()) break;
        std::size_t length = 1;
        if (input.front() == kEsc) {
            // Gathered up to its letter, for a page that does not decode keys itself.
            while (length < input.size() && !IsLetter(input[length++])) {
            }
        }
        OnReceived(input.substr(0, length));
        input.remove_prefix(length);
    }
}

}  // namespace qdrm::lib
