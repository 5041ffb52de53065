#pragma once
// A client's work on a local hub (a command line, a script, a settings batch) for the life
// of the scope, on the calling thread. Scripts and polls take turns: the outermost scope of
// a hub on a thread lets the polls have their round first when they have waited too long
// (LocalDevice::AwaitPollTurn); the scopes within it, the lines of its script, wait for
// nothing, so that no poll goes between the lines of one piece of work.
namespace qdrm::api {

class LocalDevice;

class ClientTurn {
public:
    explicit ClientTurn(LocalDevice& hub);
    ~ClientTurn();
    ClientTurn(const ClientTurn&) = delete;
    ClientTurn& operator=(const ClientTurn&) = delete;

private:
    const LocalDevice& m_hub;
};

}  // namespace qdrm::api
