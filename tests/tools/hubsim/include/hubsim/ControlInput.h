#pragma once
// What the simulator programs read while they serve: control lines from standard input
// and from a FIFO, until SIGINT or SIGTERM arrives or the handler says to stop.
#include <functional>
#include <string>

namespace qdrm::hubsim {

class ControlInput {
public:
    // Blocks SIGINT and SIGTERM and takes them through a descriptor: make it before any
    // thread starts, so that none of them takes the signals instead.
    ControlInput();
    ~ControlInput();
    ControlInput(const ControlInput&) = delete;
    ControlInput& operator=(const ControlInput&) = delete;

    // Makes the FIFO when it is missing and opens it; false, with the reason printed on
    // standard error, when it cannot.
    bool OpenFifo(const std::string& path);

    // Hands each complete line (without its newline) to `handle` until a stop signal, or
    // until `handle` returns false. The end of standard input only stops reading it.
    void Serve(const std::function<bool(const std::string&)>& handle);

private:
    int m_signalFd = -1;
    int m_controlFd = -1;
};

}  // namespace qdrm::hubsim
