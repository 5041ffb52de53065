#pragma once
// One telnet connection of the status console: it negotiates the telnet options, follows
// the client's window size, turns the client's bytes into key callbacks and text, and
// collects the screen output that the derived page writes, sending it once per pass.
// Everything runs on the console server's thread.
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::lib {

class StatusConsoleServer;

enum class FunctionKey : int { F1 = 1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12 };

// SGR parameters, written as "\033[%dm".
enum class StatusConsoleColour : int {
    Reverse = 7,
    ReverseOff = 27,
    DefaultForeground = 39,
    BrightWhite = 97,
};

class StatusConsoleSession {
public:
    enum class TelnetOptionClass : std::uint8_t { WILL = 251, WONT = 252, DO = 253, DONT = 254 };
    enum class TelnetFeature : std::uint8_t { Echo = 1, SuppressGoAhead = 3, WindowSize = 31 };

    // Bytes read at most per pass.
    static constexpr std::size_t kReadSize = 1024;
    // An unfinished telnet command kept for the next read; a longer subnegotiation is dropped.
    static constexpr std::size_t kMaxPendingCommand = 64;

    // Takes ownership of `socket` and sends the option negotiation.
    StatusConsoleSession(int socket, StatusConsoleServer& server);
    virtual ~StatusConsoleSession();
    StatusConsoleSession(const StatusConsoleSession&) = delete;
    StatusConsoleSession& operator=(const StatusConsoleSession&) = delete;

    // One pass: reads and decodes the client's bytes, redraws and sends. False when the
    // connection has ended (the client closed or failed, or left output untaken past the
    // server's peer time-out) and the session should go.
    bool Process();

    // The decoding of one read (what Process does with the bytes); tests and the fuzz
    // target call it directly. False when the session must end (an HTTP request).
    bool ProcessInput(std::string_view bytes);

    virtual void Update() = 0;
    virtual void OnReceived(std::string_view text) = 0;
    virtual void OnKeyFunction(FunctionKey) {}
    // `ss3`: the key came as ESC O and its letter rather than ESC [ and its letter.
    virtual void OnKeyUp(bool /*ss3*/) {}
    virtual void OnKeyDown(bool /*ss3*/) {}
    virtual void OnKeyLeft(bool /*ss3*/) {}
    virtual void OnKeyRight(bool /*ss3*/) {}
    virtual void OnKeyHome() {}
    virtual void OnKeyEnd() {}
    virtual void OnKeyPgUp() {}
    virtual void OnKeyPgDown() {}
    virtual void OnWindowSizeChanged(int /*width*/, int /*height*/) {}

    const std::string& PeerName() const noexcept { return m_peerName; }
    // Whether the client has answered the telnet negotiation (a plain TCP client never does).
    bool HasNegotiated() const noexcept { return m_clientNegotiated; }
    std::chrono::steady_clock::time_point OpenedAt() const noexcept { return m_openedAt; }

protected:
    // printf-style text appended to this pass's output.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Moves to (column, row), counted from 1, then writes.
    void WriteAt(std::size_t column, std::size_t row, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void MoveCursor(std::size_t column, std::size_t row);
    void SetColour(StatusConsoleColour colour);
    // Appends bytes unchanged.
    void Append(std::string_view bytes) { m_output.append(bytes); }
    // Sends IAC, the command and the option at once.
    void SetOptionRemote(TelnetOptionClass command, TelnetFeature feature);
    // Asks the terminal for the size a user chose last ("console-width", "console-height").
    void RestoreWindowSize();

    StatusConsoleServer& m_server;
    int m_socket;
    int m_windowWidth = 80;
    int m_windowHeight = 24;
    bool m_saveWindowSize = true;
    bool m_processEscapes = true;

private:
    void WriteFormatted(const char* format, va_list args);
    void Initialise();
    // Sends at once, ignoring failures (the next read reports a broken connection).
    void SendNow(std::string_view bytes);
    // Sends what is left of the output; true when nothing is left.
    bool Flush();
    // Keep-alive probes and a time-out on unacknowledged output, so that a client that
    // vanished without closing (a cable pulled) ends its session.
    void WatchPeer();
    void Close();
    // Answers a first packet that is an HTTP request; true when it was one.
    bool AnswerHttp(std::string_view bytes);
    // Takes the telnet commands out of m_input; an unfinished one stays for the next read.
    void DecodeCommands();
    // Adds data bytes to m_text without the NUL of a CR NUL pair, telnet's bare carriage return.
    void AppendText(std::string_view data);
    // The command starting at m_input[at] (an IAC): the bytes it takes, 0 while unfinished.
    std::size_t DecodeNVT(std::size_t at);
    void DecodeSubnegotiation(std::string_view body);
    void DoOnWindowSizeChanged(int width, int height);
    // Calls the key callbacks of the escape sequences at the front of `input`.
    void ProcessEscapes(std::string_view& input);
    void DeliverKeysAndText(std::string_view& input);

    // An unfinished telnet command, kept for the next read (at most kMaxPendingCommand).
    std::string m_input;
    // Text and keys of this read, the telnet commands taken out.
    std::string m_text;
    std::string m_output;
    // Output of an earlier pass that the socket did not take yet.
    std::string m_unsent;
    // When the socket last took output, or the output was made.
    std::chrono::steady_clock::time_point m_outputMovedAt{};
    std::string m_peerName;
    const std::chrono::steady_clock::time_point m_openedAt = std::chrono::steady_clock::now();
    int m_requestedWidth = 160;
    int m_requestedHeight = 60;
    bool m_nawsEnabled = false;
    bool m_ignoreNextWindowSize = true;
    bool m_skipSaveNextWindowSize = false;
    // Keys count only once the client has answered the negotiation: a web page that
    // makes a browser send a request here cannot type into the console.
    bool m_clientNegotiated = false;
    bool m_firstRead = true;
    // The last data byte was a carriage return (its NUL may come in the next read).
    bool m_afterCarriageReturn = false;
};

}  // namespace qdrm::lib
