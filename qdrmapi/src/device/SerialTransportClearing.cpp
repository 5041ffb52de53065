// Bringing the hub's command line to a known prompt before the link counts as up.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "LogSections.h"
#include "firmware_updater/PcpHandlerV1.h"
#include "qdrmapi/device/HubErrorCategories.h"
#include "qdrmapi/device/SerialTransport.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace {

constexpr std::string_view kPrompt = ">> ";
constexpr std::string_view kBootPrompt = "boot>> ";

// A text shorter than the prefix is compared as it is and simply does not match, so a prompt that
// has only half arrived is no error.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

char PromptDigit(SerialTransport::ClearingBuffersState state) {
    return state == SerialTransport::ClearingBuffersState::WAIT_FOR_PROMPT1 ? '1' : '2';
}

// The bootloader's echo request: command 'd' with four bytes the hub sends back.
std::string PcpEchoRequest() {
    static const std::uint8_t payload[] = {0x01, 0x03, 0x03, 0x07};
    const std::vector<std::uint8_t> packet = firmware_updater::PcpHandlerV1().formatTxPcpPacket(0x64, payload);
    return std::string(packet.begin(), packet.end());
}

}  // namespace

// Starts a new attempt in CLEAR. The byte count must go back to zero here, because ClearingFailure
// and the prompt timeout read it as whether anything was heard during this attempt.
void SerialTransport::ResetClearing() {
    m_clearing.m_state = ClearingBuffersState::CLEAR;
    m_clearing.m_lastLoggedState = 5;
    m_clearing.m_bytesReceived = 0;
    m_clearing.m_collected.clear();
    RestartClearingTimer();
}

// Tells a hub that sent something but never gave a usable prompt from a line that stayed silent:
// one received byte is enough for UnresponsiveHub, none gives CommandLineNotResponding.
boost::system::error_code SerialTransport::ClearingFailure() const {
    return MakeErrorCode(m_clearing.m_bytesReceived > 0 ? ApiError::UnresponsiveHub
                                                        : ApiError::CommandLineNotResponding);
}

// Ends an attempt that found no prompt. The state moves first, and if that move fails neither the
// handle nor the owner is touched. Each call to the owner may lead to this transport being let go
// of, so Disowned is asked again before the next one, and the pause comes last to space out the
// retries.
void SerialTransport::EndClearing(const boost::system::error_code& error) {
    SetLastConnectionError(error);
    QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffers: no prompt : %s - connecting again", Path(), error.message().c_str());
    // Straight to DISCONNECTED: a hub is never given up on, and a stop asked for meanwhile
    // (SHUTDOWN) wins.
    if (!MoveState(State::CLEAR_BUFFERS, State::DISCONNECTED)) return;
    CloseHandle();
    // The failure before the disconnect, so that the same failure again is ignored by the
    // owner instead of being cleared by the disconnect and reported anew.
    if (Disowned()) return;
    m_owner.OnSerialConnectFailed(error);
    if (Disowned()) return;
    m_owner.OnSerialDisconnected(error);
    Pause(m_timing.m_connectRetry);
}

// One pass of the clearing: read what is there, add it to the collected text, then let
// ClearingAction take at most one step. The usual path is CLEAR, WAIT_FOR_PROMPT1,
// WAIT_FOR_PROMPT2 and then CONNECTED. A line silent since the reset goes from the first wait to
// CHECK_FOR_PCP_MODE, WAIT_FOR_PCP_RESPONSE and WAIT_FOR_PROMPT_POST_PCP instead. It has to be
// called again for as long as the state is CLEAR_BUFFERS.
void SerialTransport::DoClearBuffers() {
    char buffer[1023];
    boost::system::error_code ec;
    std::ptrdiff_t count = 0;
    if (!ReadIn(State::CLEAR_BUFFERS, buffer, sizeof buffer, count, ec)) return;
    if (count < 0) {
        SetLastConnectionError(ec);
        QDRM_LOG_WARN("[%s] Error while clearing buffers (read) : %s", Path(), ec.message().c_str());
        if (!MoveState(State::CLEAR_BUFFERS, State::DISCONNECTED)) return;
        CloseAndTellDisconnected(ec);
        return;
    }
    if (count > 0) {
        // Two counts are kept: this one adds to the transport's running total, while the one in
        // m_clearing belongs to the current attempt and decides which error is reported. The
        // latter is added up in 64 bits before it is limited, so 2147483600 plus 1023 gives
        // 2147483647 and not a negative number.
        m_bytesReceived.fetch_add(static_cast<std::uint64_t>(count));
        // Counts up to its limit: a flood must not wrap it round to "nothing received".
        m_clearing.m_bytesReceived = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{m_clearing.m_bytesReceived} + count, std::numeric_limits<std::int32_t>::max()));
    } else if (std::chrono::steady_clock::now() - m_clearing.m_startTime > m_timing.m_clearingGiveUp) {
        // Reached only when a read brought nothing, so bytes that keep coming hold off this limit.
        // It also ends waits that have no timeout of their own, such as one with an unfinished
        // prompt in the collected text.
        QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffers: Timeout", Path());
        EndClearing(ClearingFailure());
        return;
    } else if (m_clearing.m_state != ClearingBuffersState::CLEAR) {
        // A port found quiet is asked for its prompt at once: a wait here would only
        // delay every open, as nothing read during it would be looked at before asking.
        platform::serial::WaitReadable(m_handle.load(), m_timing.m_idle);
    }
    // Holds this pass's read alone and is empty after a quiet one, even if the wait above saw data
    // arrive; that data is read in the next pass.
    const std::string_view bytes(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
    std::string& collected = m_clearing.m_collected;
    if (count > 0) {
        QDRM_LOG_DEBUG(kSerialSection, "[%s] DoClearBuffers - got %d bytes '%s'", Path(), static_cast<int>(count),
                       PrintableText(lib::LogQuote(bytes)).c_str());
        // Reads can split a prompt anywhere, so matching is done on the joined text: ">" followed
        // by "> " in the next read becomes ">> ".
        collected.append(bytes);
        // More than a line can hold, without a line end: rubbish that hides no prompt.
        if (collected.size() > SerialLineBuffer::kDefaultLimit) collected.clear();
        // The hub rejected stray input that it held before we came.
        if (collected.find("*E400: Command") != std::string::npos) SendCtrlC();
    }
    // Prompts are matched at the very start of the text, so leading line ends go first: "\r\n>> "
    // becomes ">> ". Text of nothing but line ends becomes empty, which lets the prompt timeout
    // apply.
    const std::size_t text = collected.find_first_not_of("\r\n");
    collected.erase(0, text == std::string::npos ? collected.size() : text);

    // Taken before the action, which may change it. Storing this older value at the end makes the
    // next pass see a difference and log the new state's heading once, instead of on every pass.
    const ClearingBuffersState state = m_clearing.m_state;
    const bool heading = static_cast<std::int32_t>(state) != m_clearing.m_lastLoggedState;
    if (heading) {
        switch (state) {
            case ClearingBuffersState::CLEAR:
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::CLEAR", Path());
                break;
            case ClearingBuffersState::WAIT_FOR_PROMPT1:
            case ClearingBuffersState::WAIT_FOR_PROMPT2:
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c:", Path(), PromptDigit(state));
                break;
            case ClearingBuffersState::CHECK_FOR_PCP_MODE:
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::CHECK_FOR_PCP_MODE:", Path());
                break;
            case ClearingBuffersState::WAIT_FOR_PCP_RESPONSE:
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PCP_RESPONSE:", Path());
                break;
            case ClearingBuffersState::WAIT_FOR_PROMPT_POST_PCP:
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT_POST_PCP:", Path());
                break;
        }
    }
    boost::system::error_code error;
    ClearingAction(bytes, error);
    // A body let go of during the action (in a call of its owner) touches the clearing no more.
    if (Disowned()) return;
    // Set only when writing the PCP echo request fails. The other failures inside the action have
    // already gone through EndClearing and leave this empty, so the owner is not told twice.
    if (error) {
        SetLastConnectionError(error);
        QDRM_LOG_WARN("[%s] Error while clearing buffers (write) : %s", Path(), error.message().c_str());
        if (MoveState(State::CLEAR_BUFFERS, State::DISCONNECTED)) {
            CloseAndTellDisconnected(error);
        }
    }
    m_clearing.m_lastLoggedState = static_cast<std::int32_t>(state);
}

// Takes the step for the current state. CLEAR looks at the bytes of this read, while the waiting
// states search the collected text. Time is measured from the last restart of the timer, so each
// wait that restarts it gets its full span.
void SerialTransport::ClearingAction(std::string_view bytes, boost::system::error_code& error) {
    const bool readBytes = !bytes.empty();
    std::string& collected = m_clearing.m_collected;
    const ClearingBuffersState state = m_clearing.m_state;
    const auto elapsed = std::chrono::steady_clock::now() - m_clearing.m_startTime;
    switch (state) {
        case ClearingBuffersState::CLEAR: {
            // Old output is drained until a read comes back empty, and only then is a prompt asked
            // for. The escape is looked for in the new bytes alone, as one already answered with
            // Ctrl-C would still be in the collected text and trigger another.
            if (readBytes) {
                if (bytes.find(kEscape) != std::string_view::npos) {
                    QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::CLEAR: Got escape, exit live view mode", Path());
                    SendCtrlC();
                }
                return;
            }
            QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::CLEAR: Got nothing, fetching prompt", Path());
            boost::system::error_code ec;
            // A result below one counts as a failure only when an error is set; otherwise the wait
            // for the prompt begins and its timeout covers the case.
            if (Write({}, ec) < 1 && ec) {
                const boost::system::error_code failure = ClearingFailure();
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::CLEAR: Failed to fetch prompt : %s", Path(),
                               failure.message().c_str());
                EndClearing(failure);
                return;
            }
            // Drops what was drained, so that a prompt printed before the request cannot pass for
            // its answer. The byte count is kept on purpose for ClearingFailure.
            collected.clear();
            m_clearing.m_state = ClearingBuffersState::WAIT_FOR_PROMPT1;
            RestartClearingTimer();
            return;
        }
        case ClearingBuffersState::WAIT_FOR_PROMPT1:
        case ClearingBuffersState::WAIT_FOR_PROMPT2: {
            const char digit = PromptDigit(state);
            // The short prompt timeout applies only while nothing is collected. With text pending,
            // the pass goes on to check it.
            if (collected.empty()) {
                if (elapsed <= m_timing.m_promptWait) return;
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c: Timeout", Path(), digit);
                // Only a line silent since the reset is tried for PCP mode. In WAIT_FOR_PROMPT2
                // the first prompt has already been counted, so a timeout there ends as
                // UnresponsiveHub.
                if (m_clearing.m_bytesReceived > 0) {
                    EndClearing(MakeErrorCode(ApiError::UnresponsiveHub));
                } else {
                    m_clearing.m_state = ClearingBuffersState::CHECK_FOR_PCP_MODE;
                }
                return;
            }
            QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c: Checking for prompt", Path(), digit);
            // These two prompts do not count as the one waited for. The eight characters are
            // removed, Ctrl-C is sent, and the state stays as it is until a plain or boot prompt
            // follows.
            if (StartsWith(collected, "bootd>> ") || StartsWith(collected, "bootp>> ")) {
                collected.erase(0, 8);
                SendCtrlC();
            } else if (StartsWith(collected, kPrompt) || StartsWith(collected, kBootPrompt)) {
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c: got prompt", Path(), digit);
                // The first character tells which prompt matched: '>' removes three characters,
                // 'b' removes seven.
                collected.erase(0, collected[0] == '>' ? kPrompt.size() : kBootPrompt.size());
                if (state == ClearingBuffersState::WAIT_FOR_PROMPT2) {
                    MoveState(State::CLEAR_BUFFERS, State::CONNECTED);
                    return;
                }
                // The line end that follows the first prompt belongs to the second one; only
                // line-end characters are dropped, so a second prompt in the same read survives.
                std::size_t drop = 0;
                // With ">> \r\n>> " in one read, the first prompt is removed, two line-end
                // characters are dropped here, and the remaining ">> " is matched as the second
                // prompt in the next pass.
                while (drop < 3 && drop < collected.size() && (collected[drop] == '\r' || collected[drop] == '\n'))
                    ++drop;
                collected.erase(0, drop);
                m_clearing.m_state = ClearingBuffersState::WAIT_FOR_PROMPT2;
                RestartClearingTimer();
            } else {
                if (collected.find(kEscape) != std::string::npos) {
                    QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c: exit live view '%s'",
                                   Path(), digit, PrintableText(lib::LogQuote(collected)).c_str());
                    SendCtrlC();
                } else {
                    QDRM_LOG_DEBUG(kSerialSection,
                                   "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c: clearing rubbish '%s'", Path(), digit,
                                   PrintableText(lib::LogQuote(collected)).c_str());
                }
                // Removes the rubbish up to its line end: "abc\r\n>> " leaves "\r\n>> ", and the
                // next pass strips the line end and finds the prompt. Without a '\r' everything
                // stays, since it may be the beginning of a prompt.
                const std::size_t lineEnd = collected.find('\r');
                if (lineEnd != std::string::npos) collected.erase(0, lineEnd);
            }
            return;
        }
        case ClearingBuffersState::CHECK_FOR_PCP_MODE: {
            // Built on first use and then shared, as the packet is the same each time.
            static const std::string request = PcpEchoRequest();
            boost::system::error_code ec;
            if (Disowned()) return;
            const std::ptrdiff_t written = platform::serial::WriteSome(m_handle.load(), request, ec);
            if (written > 0) m_bytesSent.fetch_add(static_cast<std::uint64_t>(written));
            if (written < 0) {
                // The port failed: drop the link rather than wait for an answer that cannot come.
                error = ec;
                return;
            }
            // Nothing went out, so the state stays and the next pass tries the request again.
            if (written == 0) return;
            QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::CHECK_FOR_PCP_MODE: Sent PCP echo request", Path());
            m_clearing.m_state = ClearingBuffersState::WAIT_FOR_PCP_RESPONSE;
            RestartClearingTimer();
            return;
        }
        case ClearingBuffersState::WAIT_FOR_PCP_RESPONSE: {
            // The first payload byte of the request, 0x01, is taken as the sign of the echo; the
            // rest of the answer is not checked. Ctrl-C then asks for the command line.
            if (collected.find('\x01') != std::string::npos) {
                collected.clear();
                QDRM_LOG_DEBUG(kSerialSection,
                               "[%s] ClearingBuffersState::WAIT_FOR_PCP_RESPONSE: Got PCP echo response, sending Ctrl-C",
                               Path());
                SendCtrlC();
                m_clearing.m_state = ClearingBuffersState::WAIT_FOR_PROMPT_POST_PCP;
                RestartClearingTimer();
                return;
            }
            if (elapsed <= m_timing.m_promptWait) return;
            const boost::system::error_code failure = ClearingFailure();
            QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PCP_RESPONSE: Timeout : %s", Path(),
                           failure.message().c_str());
            EndClearing(failure);
            return;
        }
        case ClearingBuffersState::WAIT_FOR_PROMPT_POST_PCP: {
            // A single prompt is enough here, and "boot>>" is accepted without its trailing space.
            // The text is checked only when new bytes came, but against all that was collected, so
            // a split prompt still matches.
            if (readBytes) {
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT_POST_PCP: Checking for prompt",
                               Path());
                if (StartsWith(collected, kPrompt) || StartsWith(collected, "boot>>")) {
                    QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT_POST_PCP: got prompt", Path());
                    MoveState(State::CLEAR_BUFFERS, State::CONNECTED);
                }
                return;
            }
            // Without a prompt in time, the echo request is sent again. The loop ends when a
            // prompt comes, when a later echo stays out and WAIT_FOR_PCP_RESPONSE times out, or
            // when a read or write fails.
            if (elapsed > m_timing.m_promptWait) {
                QDRM_LOG_DEBUG(kSerialSection, "[%s] ClearingBuffersState::WAIT_FOR_PROMPT%c: Timeout", Path(), '2');
                m_clearing.m_state = ClearingBuffersState::CHECK_FOR_PCP_MODE;
            }
            return;
        }
    }
}

}  // namespace qdrm::api
