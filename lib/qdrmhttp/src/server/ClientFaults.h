#pragma once
// What clients and other computers can make the server log, each kind one episode at a
// time (lib::RepeatedFault::CausedFromOutside): a wave of refused clients, or one that
// comes and goes, adds a few lines a minute rather than a line per connection. Each line
// names the last client that met the fault.
#include <chrono>
#include <memory>

#include "qdrmlib/RepeatedFault.h"

namespace qdrm::http::ssl {

struct ClientFaults {
    explicit ClientFaults(std::chrono::steady_clock::duration quiet) : m_quiet(quiet) {}

    // The faults of the server that runs; an episode of one server does not hold back the
    // lines of the next.
    static std::shared_ptr<ClientFaults> Current();
    // A server starts: its episodes end after `quiet` without the fault.
    static void Begin(std::chrono::steady_clock::duration quiet);

    const std::chrono::steady_clock::duration m_quiet;

    lib::RepeatedFault m_rawFromAfar = Warning("Refused a raw JSON connection: it is only accepted from this machine");
    lib::RepeatedFault m_noMemoryForBody = Warning("Refused a request: no memory to spare for a body");
    lib::RepeatedFault m_noMemoryForAnswer = Warning("Refused a request: no memory to spare beside unwritten answers");
    lib::RepeatedFault m_answerNotWritten =
        lib::RepeatedFault::CausedFromOutside("Exception trying to write an answer", lib::logger::level::Error, m_quiet);
    lib::RepeatedFault m_noMemoryForTexts = Warning("Closing a connection: no memory to spare for unwritten texts");
    lib::RepeatedFault m_textsUnread = Warning("Closing a connection: texts wait for a peer that does not read them");
    lib::RepeatedFault m_brokenText = Warning("JSON parse error");
    lib::RepeatedFault m_longText = Warning("Closing a connection: a JSON text longer than the limit");
    lib::RepeatedFault m_noMemoryForText = Warning("Closing a connection: no memory to spare for a longer JSON text");
    lib::RepeatedFault m_tokenOnLoopback = Warning("JWT validation failed; the loopback connection continues");

private:
    lib::RepeatedFault Warning(const char* what) const {
        return lib::RepeatedFault::CausedFromOutside(what, lib::logger::level::Warn, m_quiet);
    }
};

}  // namespace qdrm::http::ssl
