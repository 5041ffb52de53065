#include "qdrmrecorder/service/StopSignalsAtStart.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "qdrmlib/ThreadNames.h"

namespace qdrm {

StopSignalsAtStart::StopSignalsAtStart()
    : m_thread([this] {
          const lib::ThreadNameScope named("StartStop");
          sigset_t stops;
          sigemptyset(&stops);
          sigaddset(&stops, SIGTERM);
          sigaddset(&stops, SIGINT);
          // How soon the watch ends once the start is done.
          const timespec look{0, 50'000'000};
          while (!m_done.load()) {
              const int taken = ::sigtimedwait(&stops, nullptr, &look);
              if (taken <= 0) continue;
              m_taken = taken;
              m_stop.request_stop();
              return;
          }
      }) {}

StopSignalsAtStart::~StopSignalsAtStart() {
    m_done = true;
    m_thread.join();
    // Pending until the main loop waits for it (or the program ends).
    if (const int taken = m_taken.load(); taken != 0) ::kill(::getpid(), taken);
}

}  // namespace qdrm
