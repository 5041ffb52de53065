#pragma once
// What became of the command lines a client's request sent to a hub. The hub decides
// each line's fate once (LocalDevice::SendCommandWaitOutcome); the command route, the
// settings scripts of both APIs and qdrm_connection_cli build their answers from it.

namespace qdrm::api {

// One line.
enum class LineOutcome {
    // The hub answered. A reboot counts once the hub left the USB tree after it, as a
    // rebooting hub does: that was what it asked for.
    Answered,
    // The hub refused it, the service did, or no answer came in time; the error text says
    // why when anything does.
    Failed,
    // Sent, and the hub left the USB tree, or its link dropped, before it answered, or it
    // never answered a reboot: it may have run or not.
    Unknown,
    // Not sent: the hub left the USB tree since the request began, also when it is back
    // already, or it restarted or its link dropped, and the line was meant for the hub as
    // it was.
    NotRun,
};

// A script of lines.
enum class ScriptEnd {
    // Every line ran and the hub took it.
    Whole,
    // A line was refused (no line sent, or the hub refused one).
    Failed,
    // The hub left the USB tree before every line ran: the answer names the line it left
    // during and the count of lines not run.
    HubLeft,
    // The same as the hub restarted, or its link dropped while it stayed in the USB tree.
    HubRestarted,
};

}  // namespace qdrm::api
