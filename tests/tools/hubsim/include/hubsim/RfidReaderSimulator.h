#pragma once
// An rf IDEAS RFID card reader played on a pseudo-terminal, as the service's reader
// link meets it: each line end it receives is answered by the prompt "RF IDeas>", a card
// placed on it prints the card's number, and the presence query "rfid:qid" is echoed
// and answered "{1,0,<status>,0;<card id>}" (status 18 while the card lies there, 0 once
// it has gone). The simulator owns only the master side; one thread serves it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qdrm::hubsim {

class RfidReaderSimulator {
public:
    RfidReaderSimulator();
    ~RfidReaderSimulator();
    RfidReaderSimulator(const RfidReaderSimulator&) = delete;
    RfidReaderSimulator& operator=(const RfidReaderSimulator&) = delete;

    // The path to open; empty when no pseudo-terminal could be made.
    std::string SlavePath() const { return m_slavePath; }

    // A card is held to the reader: its text is printed as a line after the prompt.
    void PlaceCard(std::string_view text);
    // The card is taken away: the next query says so.
    void RemoveCard();

    // A client has the port open and has written to it (the service's link writes two
    // line ends when it opens the port); false again once the client closed it.
    bool IsOpen() const;
    // How often the port was opened that way.
    unsigned Opens() const;
    // Waits until IsOpen() is `open`; true when it was within `limit`.
    bool WaitForOpen(bool open, std::chrono::milliseconds limit) const;
    // The non-empty lines received, in order (the latest thousand or so).
    std::vector<std::string> Lines() const;

private:
    void Run();
    void HandleBytes(std::string_view bytes);
    void Write(std::string_view text);

    int m_master = -1;
    std::string m_slavePath;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_open = false;
    unsigned m_opens = 0;
    bool m_cardPresent = false;
    std::uint64_t m_cardID = 0;
    std::string m_line;
    std::vector<std::string> m_lines;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace qdrm::hubsim
