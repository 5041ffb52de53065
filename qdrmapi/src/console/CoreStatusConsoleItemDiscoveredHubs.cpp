/*
 * Lists the discovered hubs with their ports, and turns into a terminal on one hub's serial port
 * when the console gives a row exclusive use. Populate writes text lines and fills m_rows in step,
 * and the key handlers turn the selected line number back into a hub or port through m_rows. In
 * exclusive use UpdateContent calls DoExclusive at each pass, which opens the link and moves
 * received text to the output. The link's callbacks leave text and flags behind m_serialMutex for
 * that pass to collect, and EndExclusive restores the console afterwards.
 */
#include "qdrmapi/console/CoreStatusConsoleItemDiscoveredHubs.h"

#include <cctype>

#include "ConsoleHubNames.h"
#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/serial/SimpleSerialTransport.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// Many terminals send 127 for the backspace key; OnReceived turns it into 8 before it goes to the
// hub.
constexpr char kDelete = 127;
constexpr char kBackspace = 8;
constexpr unsigned kBaudRate = 115200;
// Clears the screen and its scroll-back, shows the cursor and puts it top left.
constexpr std::string_view kClearAndShowCursor = "\033[2J\033[3J\033[?25h\033[1;1H";

std::map<common::ConnectionDescriptor, Device*> DiscoveredHubs() {
    // The hubs stay registered until discovery shuts down, which the service does only
    // after the console has gone.
    auto* discovery = CoreDiscovery::Instance();
    return discovery ? discovery->GetRawDiscoveredDevices() : std::map<common::ConnectionDescriptor, Device*>();
}

// Whether the port at `path` may be opened for a hub's command line: a hub that is locked
// or gone keeps its port closed, and a port that no hub is known on is not opened.
bool MayOpenPortAt(const std::string& path) {
    // The first hub found at the address decides alone, so a refusal there is final.
    for (const auto& [descriptor, hub] : DiscoveredHubs())
        if (hub && descriptor.GetAddress() == path) return hub->MayOpenPort();
    return false;
}

// The hub's state word, coloured, and the connection error when it has one.
std::string HubStatus(const Device& hub, const LocalDevice* local, std::string& errorLine) {
    // The order of the tests sets what is shown. A lock hides everything else, and a local hub
    // with a closed serial link reads as idle before any connection error is looked at. An error
    // then outranks the device state.
    if (hub.IsLocked()) return "\033[95mLOCKED\033[39m";
    if (local && !local->IsSerialLinkOpen()) return "IDLE";
    if (const auto error = hub.GetConnectionErrorCode(); error.failed()) {
        errorLine = "Connection Error : \033[91m" + error.message() + "\033[39m";
        return "\033[91mERROR\033[39m";
    }
    switch (hub.GetDeviceState()) {
        case common::DeviceConnectionState::Connected: return "\033[92mCONNECTED\033[39m";
        case common::DeviceConnectionState::Connecting: return "\033[93mCONNECTING\033[39m";
        case common::DeviceConnectionState::Disconnected: return "\033[93mDISCONNECTED\033[39m";
        case common::DeviceConnectionState::Reconnecting: return "\033[93mRECONNECTING\033[39m";
        case common::DeviceConnectionState::Shutdown: return "\033[93mSHUTDOWN\033[39m";
        default: return "IDLE";
    }
}

}  // namespace

CoreStatusConsoleItemDiscoveredHubs::CoreStatusConsoleItemDiscoveredHubs(CoreStatusConsole& console)
    : CoreStatusConsoleItem(console) {}

CoreStatusConsoleItemDiscoveredHubs::~CoreStatusConsoleItemDiscoveredHubs() {
    // The link's thread calls this section until it has stopped.
    if (m_transport) m_transport->Shutdown();
}

// The count is the one stored by the last ordinary UpdateContent pass, so it is zero until the
// section has been drawn once.
bool CoreStatusConsoleItemDiscoveredHubs::IsExpandable() const { return m_hubCount != 0; }

bool CoreStatusConsoleItemDiscoveredHubs::IsExclusiveCapable() const {
    // Selection counts from 1: row 1 is m_rows[0]. Zero, negative numbers and numbers past the end
    // select no row.
    if (m_selectedRow < 1 || static_cast<std::size_t>(m_selectedRow) > m_rows.size()) return false;
    const RowIdentifier& row = m_rows[static_cast<std::size_t>(m_selectedRow) - 1];
    // Port 0 with a path marks a local hub's own line. Port lines start at 1, and error lines and
    // the lines of missing or flashing hubs have no path.
    return !row.path.empty() && row.port == 0;
}

// Where a key goes depends on the state: with a link it belongs to the hub's command line, in
// exclusive use without a link it is dropped, and otherwise its first letter is a command of the
// page.
void CoreStatusConsoleItemDiscoveredHubs::OnReceived(std::string_view text) {
    if (text.empty()) return;
    if (m_transport) {
        // Keys typed at a hub's command line, also at one that failed to open, never
        // reach the page's letter commands.
        if (!m_transport->IsReady()) return;
        boost::system::error_code ignored;
        // Only a Delete that arrives alone is translated; longer text, such as a paste, passes
        // through as it is.
        if (text.size() == 1 && text.front() == kDelete)
            m_transport->Write(std::string_view(&kBackspace, 1), ignored);
        else
            m_transport->Write(text, ignored);
        return;
    }
    // Exclusive use can be without a link, as when the hub is locked, and a typed 'l' or 'o' must
    // not change hubs then.
    if (m_exclusiveRow != -1) return;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    switch (const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())))) {
        case 'b':
        case 'c':
        case 'o':
        case 's': SetCurrentPortMode(letter); break;
        case 'l': ToggleLockOfSelectedHub(); break;
        default: break;
    }
}

void CoreStatusConsoleItemDiscoveredHubs::SetCurrentPortMode(char mode) {
    if (m_selectedRow < 1 || static_cast<std::size_t>(m_selectedRow) > m_rows.size()) return;
    const RowIdentifier row = m_rows[static_cast<std::size_t>(m_selectedRow) - 1];
    // A port line is told by its port number and a hub line by path and port 0. Rows that fit
    // neither, such as error lines, are ignored.
    const bool portLine = !row.serialNumber.empty() && row.port != 0;
    const bool hubLine = !row.path.empty() && row.port == 0;
    if (!portLine && !hubLine) return;
    auto* discovery = CoreDiscovery::Instance();
    if (!discovery) return;
    // The job holds its own handle: the hub stays open until the command is done.
    DeviceHandle hub = discovery->GetOrOpenDeviceBySerialNumber(row.serialNumber);
    if (!hub) return;
    const auto letter = static_cast<data::SetPortMode>(mode);
    if (portLine) {
        // The command runs as a task, so the console does not wait for the hub. The port number is
        // captured by value because the local row is gone by the time the task runs.
        lib::TaskManager::Add(
            [hub, port = row.port, letter] { hub->SetModePort(std::make_shared<std::string>(), port, letter); },
            "Set port %d to %c", static_cast<int>(row.port), mode);
    } else {
        lib::TaskManager::Add([hub, letter] { hub->SetModeAllPorts(std::make_shared<std::string>(), letter); },
                              "Set all ports %c", mode);
    }
}

// Works from the console's selected serial number, not from m_rows, so it also reaches hubs whose
// row is empty. A serial number that no hub carries changes nothing.
void CoreStatusConsoleItemDiscoveredHubs::ToggleLockOfSelectedHub() {
    const std::string& serial = m_console->m_selectedSerialNumber;
    if (serial.empty()) return;
    for (const auto& [descriptor, hub] : DiscoveredHubs()) {
        if (!hub || descriptor.GetSerialNumber() != serial) continue;
        // The loop goes on after a match, so if several entries share the serial number each is
        // toggled from its own state.
        if (hub->IsLocked())
            hub->Unlock();
        else
            hub->Lock();
    }
}

void CoreStatusConsoleItemDiscoveredHubs::UpdateContent() {
    // Populate is not called while a row is exclusive, so m_rows stays unchanged and the index
    // keeps naming the same hub.
    if (m_exclusiveRow != -1 && static_cast<std::size_t>(m_exclusiveRow) < m_rows.size()) {
        DoExclusive(m_rows[static_cast<std::size_t>(m_exclusiveRow)]);
        return;
    }
    // The first pass after exclusive use has ended cleans up before the list is drawn again.
    if (m_inExclusive) EndExclusive();
    const auto hubs = DiscoveredHubs();
    m_hubCount = hubs.size();
    const auto* discovery = CoreDiscovery::Instance();
    AddHeader("Discovered Hubs: \033[92m%zu\033[39m (\033[92m%zx\033[39m)", hubs.size(),
              static_cast<std::size_t>(discovery ? discovery->m_autoDiscoveredDevicesHash.load() : 0));
    if (m_expanded) Populate(hubs);
}

// One step of the terminal, run at each pass. m_inExclusive says that the screen has been taken
// over and m_transport that a link exists; the two together tell a first pass from a running
// session and from one whose port was refused.
void CoreStatusConsoleItemDiscoveredHubs::DoExclusive(const RowIdentifier& row) {
    // Asked before the port opens and at every pass after: a hub locked meanwhile gets its
    // port back at once.
    const bool mayOpen = MayOpenPortAt(row.path);
    if (!mayOpen) {
        // There are three cases: a running link is stopped, a refusal already shown needs nothing
        // more, and a first pass takes over the screen. Both paths that write the message leave
        // m_inExclusive set and no link, so the next pass returns early and the message appears
        // once.
        if (m_transport) {
            m_transport->Shutdown();
            m_transport.reset();
            m_console->SetProcessEscapes(true);
        } else if (m_inExclusive) {
            return;
        } else {
            m_inExclusive = true;
            m_console->SetRemoteEcho(true);
            m_console->SetSaveWindowSize(false);
            m_exclusiveOutput.append(kClearAndShowCursor);
        }
        m_exclusiveOutput.append("\033[93mThe hub is locked or gone: its port stays closed (ESC to go back)\r\n\033[39m");
        return;
    }
    // Once the port has been refused or taken back, it is not opened again in this session, even
    // if the hub is unlocked meanwhile. The user has to leave and enter again.
    if (!m_transport && m_inExclusive) return;
    if (!m_transport) {
        m_inExclusive = true;
        {
            // What an earlier session left must go before Start, because from then on the link's
            // callbacks write to these fields.
            std::lock_guard lock(m_serialMutex);
            m_serialReceived.clear();
            m_serialConnected = m_serialDisconnected = false;
        }
        // The link refuses a port that anyone holds, the hub's own link included.
        // Raw before the first byte is read.
        m_transport = std::make_unique<SimpleSerialTransport>(*this, row.path.c_str(), kBaudRate,
                                                              SimpleSerialTransport::Timing(), false);
        m_transport->m_rawMode.store(true);
        m_transport->Start();
        m_console->SetRemoteEcho(true);
        m_console->SetSaveWindowSize(false);
        m_exclusiveOutput.append(kClearAndShowCursor);
        // The link keeps trying while the port is taken.
        m_exclusiveOutput.append("\033[93mWaiting for the hub's port...\r\n\033[39m");
    }
    bool connected = false;
    bool disconnected = false;
    {
        // Text and flags are taken together under the lock, and the exchange makes sure that an
        // event is handled once. Console calls and writes to the link follow after the lock is
        // released, so a callback waiting for the mutex is not held up by them.
        std::lock_guard lock(m_serialMutex);
        m_exclusiveOutput.append(m_serialReceived);
        m_serialReceived.clear();
        connected = std::exchange(m_serialConnected, false);
        disconnected = std::exchange(m_serialDisconnected, false);
    }
    if (connected) {
        // Keys reach the hub as they are typed; a carriage return makes it show its prompt.
        m_console->SetProcessEscapes(false);
        boost::system::error_code ignored;
        m_transport->Write("\r", ignored);
    }
    // With the link down, escape handling goes back to the console, so that ESC can leave the page
    // again.
    if (disconnected) m_console->SetProcessEscapes(true);
}

// Undoes what DoExclusive set up. The link is stopped before the buffer is cleared, since its
// thread could otherwise add text or set a flag after the clearing and leave it for the next
// session.
void CoreStatusConsoleItemDiscoveredHubs::EndExclusive() {
    m_inExclusive = false;
    if (m_transport) {
        m_transport->Shutdown();
        m_transport.reset();
    }
    {
        std::lock_guard lock(m_serialMutex);
        m_serialReceived.clear();
        m_serialConnected = m_serialDisconnected = false;
    }
    m_console->SetProcessEscapes(true);
    m_console->SetRemoteEcho(false);
    // Clears the screen with its scroll-back and hides the cursor, which the terminal had shown.
    m_console->AppendOutput("\033[2J\033[3J\033[?25l");
    m_console->AskForSavedWindowSize();
    m_console->SetSaveWindowSize(true);
}

void CoreStatusConsoleItemDiscoveredHubs::OnSerialReceived(std::string_view text) {
    std::lock_guard lock(m_serialMutex);
    m_serialReceived.append(text);
    // Keeps the newest bytes when the console falls behind: with a limit of 100, a buffer of 130
    // loses its first 30.
    if (m_serialReceived.size() > kMaxReceived) m_serialReceived.erase(0, m_serialReceived.size() - kMaxReceived);
}

void CoreStatusConsoleItemDiscoveredHubs::OnSerialConnected() {
    std::lock_guard lock(m_serialMutex);
    // Assigning instead of appending drops messages of failed attempts not yet drawn, so the hub's
    // command line starts on an empty screen.
    m_serialReceived.assign(kClearAndShowCursor);
    m_serialConnected = true;
}

void CoreStatusConsoleItemDiscoveredHubs::OnSerialDisconnected(const boost::system::error_code& error) {
    std::lock_guard lock(m_serialMutex);
    // The flag is set even without an error, because DoExclusive has to restore escape handling
    // after an orderly close too.
    m_serialDisconnected = true;
    if (error.failed())
        m_serialReceived += "\033[91mSerial disconnected : " + error.message() + "\r\n\033[39m";
}

void CoreStatusConsoleItemDiscoveredHubs::OnSerialConnectFailed(const boost::system::error_code& error) {
    std::lock_guard lock(m_serialMutex);
    // No flag is set: the link was not up, so escape handling has not been handed over.
    m_serialReceived += "\033[91mSerial connection failed : " + error.message() + "\r\n\033[39m";
}

// Adding a line and its row in one place keeps the two in step, so that line n belongs to m_rows[n
// - 1]. Text added to the list in another way would shift the selection.
void CoreStatusConsoleItemDiscoveredHubs::AddRow(RowIdentifier row, std::string_view key, std::string_view text) {
    AddText(key, text);
    m_rows.push_back(std::move(row));
}

void CoreStatusConsoleItemDiscoveredHubs::Populate(const std::map<common::ConnectionDescriptor, Device*>& hubs) {
    m_rows.clear();
    for (const auto& [key, hub] : hubs) {
        if (!hub) continue;
        const common::ConnectionDescriptor descriptor = hub->CopyDescriptor();
        const std::string& serial = descriptor.GetSerialNumber();
        // Null for a hub that is not a local device; its own line then gets no path and no byte
        // counts.
        auto* local = dynamic_cast<LocalDevice*>(hub);
        const bool removed = hub->WasRemovedFromUSBTree();
        RowIdentifier row;
        std::string status;
        std::string errorLine;
        const char* suffix = "";
        // For a missing or flashing hub the row stays empty, which keeps mode commands on its line
        // and exclusive use from taking hold.
        if (removed) {
            status = "\033[93mMISSING\033[39m";
        } else if (hub->IsFlashingFirmware()) {
            status = "\033[93mFLASHING\033[39m";
        } else {
            if (local) {
                row = {descriptor.GetAddress(), serial, 0};
                if (!hub->IsConnected()) suffix = "\033[97m (Enter to open)\033[39m";
            }
            status = HubStatus(*hub, local, errorLine);
        }
        std::string model, firmware, identitySerial;
        {
            // The fields are copied in a scope of their own, so that the identity accessor is
            // released before formatting and before AddPortLines uses the hub again.
            const auto identity = hub->GetData_id();
            model = identity->m_model;
            firmware = identity->m_firmwareRevision;
            identitySerial = identity->m_serialNumber;
        }
        FixedString<256> line;
        // A hub line outside the window is only counted.
        if (IsNextLineShown()) {
            const char* on = HighlightOn(serial);
            const char* off = HighlightOff(serial);
            // The hub's own texts and its USB serial number are drawn escaped.
            const std::string shownSerial = PrintableText(serial);
            if (!descriptor.GetDynamicAddresses().empty())
                line.sprintf("Dynamic Hub on %s (%s%s%s) [%s]", JoinedMemberAddresses(descriptor).c_str(), on,
                             shownSerial.c_str(), off, status.c_str());
            else if (local)
                line.sprintf("%s @ %08x (fw:%s) on %s (%s%s%s) [%s]", PrintableText(model).c_str(),
                             static_cast<unsigned>(hub->GetRootLocationID()), PrintableText(firmware).c_str(),
                             PrintableText(descriptor.GetAddress()).c_str(), on, shownSerial.c_str(), off,
                             status.c_str());
            else
                line.sprintf("%s (fw:%s) on %s (%s%s%s) [%s]", PrintableText(model).c_str(),
                             PrintableText(firmware).c_str(), PrintableText(descriptor.GetAddress()).c_str(), on,
                             shownSerial.c_str(), off, status.c_str());
            if (local) {
                FixedString<32> in, out;
                PrettySize(in, local->GetTotalBytesReceived());
                PrettySize(out, local->GetTotalBytesSent());
                line.append_sprintf(" (In:%s, Out:%s)", in.c_str(), out.c_str());
            }
            line.append(suffix);
        }
        AddRow(std::move(row), serial, line.view());
        // The error takes a line of its own, so it needs an empty row to keep the numbering.
        if (!errorLine.empty()) AddRow({}, {}, errorLine);
        // A missing hub gets no port lines. The others do, and their rows carry the serial number
        // from the hub's identity, not the one from the descriptor.
        if (!removed)
            AddPortLines(*hub, hub->GetDeviceState() == common::DeviceConnectionState::Connected,
                         descriptor.GetAddress(), identitySerial);
    }
}

}  // namespace qdrm::api
