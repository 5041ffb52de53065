// quendarium-rack: a rack of simulated hubs for the API service, without hardware.
// Starts N hub simulators on pseudo-terminals and writes a registry fixture whose hubs
// carry their terminals; the service reads its USB tree from that file when the
// environment variable QUENDARIUM_USB_FIXTURE names it, and follows every rewrite.
// The first hub's serial number (--serial) takes the escapes of attach below: the hubs'
// USB strings carry its bytes, and the rack names the hubs by the text as written.
// Prints "<terminal> <serial number>" per hub, then "ready", and serves until SIGINT or
// SIGTERM (or "quit"). Control lines, from standard input or the --control FIFO, each
// answered by "ok", the text asked for, or "error: ...":
//   unplug <hub>          the hub leaves the USB tree and its terminal closes
//   plug <hub>            the hub comes back on a new terminal
//   close <hub>           the terminal closes, the hub stays in the tree (a dead hub)
//   open <hub>            a closed hub answers again, on a new terminal
//   hub <hub> <line>      a line of the simulator's control language (see quendarium-hubsim)
//   attach <hub> <port>[.<n>] [android|apple|drive] <vid> <pid> <serial|-> [product]
//                         a USB device (ids in hexadecimal) on a charging port of the hub,
//                         which the hub then reports attached; with .<n> the device is on
//                         port n of a small USB hub plugged into the charging port; a kind
//                         gives it the interface of an Android or Apple phone or a drive.
//                         Serial and product take the escapes \\, \e, \a, \n, \r, \t and
//                         \xNN for any byte, so that a device can name itself with control
//                         bytes, blanks or bytes that are no UTF-8
//   attach <hub> <port>[.<n>] rfid
//                         an rf IDEAS RFID reader (0c27:232a) whose serial port is a
//                         simulated reader on a pseudo-terminal of its own
//   card <hub> <port> <text>|off
//                         a card with that number is held to the reader on the port, or
//                         taken away
//   reader <hub> <port>   "open" while the service has the reader's port open, else "closed"
//   detach <hub> <port>   the device leaves the port
//   status                one line per hub: number, serial number, terminal, state
// <hub> is a number from 1 or a serial number.
// A hub that reboots (a reboot command, new firmware on its main board) leaves the USB
// tree for --reboot-absence milliseconds and comes back on the same terminal, as a hub
// whose serial chip restarts with it. A hub that comes back has a new USB address, so
// that a reader of the fixture sees it leave and return even when it missed the absence.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <boost/program_options.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RackFixture.h"
#include "hubsim/ControlInput.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/RfidReaderSimulator.h"
#include "qdrmlib/WholeFile.h"

namespace po = boost::program_options;
using qdrm::hubsim::HubSimulator;
using qdrm::rack::RackHub;

namespace {

using Clock = std::chrono::steady_clock;

// `text` with its escapes turned into bytes; false for an escape that is none.
bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 'e': out += '\x1B'; break;
            case 'a': out += '\a'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                const std::string digits = text.substr(i + 1, 2);
                char* end = nullptr;
                const unsigned long byte = std::strtoul(digits.c_str(), &end, 16);
                if (digits.size() != 2 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(digits[0])))
                    return false;
                out += static_cast<char>(byte);
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

class Rack {
public:
    Rack(std::filesystem::path fixture, std::chrono::milliseconds rebootAbsence)
        : m_fixture(std::move(fixture)), m_rebootAbsence(rebootAbsence) {}
    ~Rack() {
        {
            std::lock_guard lock(m_signalMutex);
            m_stop = true;
        }
        m_signal.notify_all();
        if (m_watcher.joinable()) m_watcher.join();
    }

    // `written` is the serial number as given, in the escapes of attach: the hub's USB
    // strings carry its bytes, while the simulator names itself by the text as written,
    // since a line of the hub that holds ESC is taken for its live-view screen.
    bool Add(const std::string& model, const std::string& written, std::size_t ports) {
        std::string serial;
        if (!Unescape(written, serial)) return false;
        m_simulators.push_back(std::make_unique<HubSimulator>(qdrm::hubsim::MakeHubModel(model, written, ports)));
        m_hubs.push_back({model, serial, m_simulators.back()->SlavePath(), true,
                          m_simulators.back()->Model().PortCount(), {}});
        m_written.push_back(written);
        m_reboots.push_back({});
        return !m_hubs.back().m_port.empty();
    }
    // The serial number of hub `index` as written.
    const std::string& Written(std::size_t index) const { return m_written[index]; }
    const std::vector<RackHub>& Hubs() const { return m_hubs; }

    // Follows the hubs' reboots from now on.
    void WatchReboots() {
        if (m_rebootAbsence.count() == 0) return;
        for (const auto& simulator : m_simulators)
            simulator->OnReboot([this] {
                {
                    std::lock_guard lock(m_signalMutex);
                    m_rebooted = true;
                }
                m_signal.notify_one();
            });
        m_watcher = std::thread([this] { Watch(); });
    }

    // Replaces the fixture file whole, so that a reader never sees half of it.
    bool Write(std::string& error) {
        boost::system::error_code ec;
        if (qdrm::lib::WriteFile(qdrm::rack::MakeRackFixture(m_hubs), m_fixture, ec)) return true;
        error = m_fixture.string() + ": " + ec.message();
        return false;
    }

    std::string Handle(std::string line) {
        std::lock_guard lock(m_mutex);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        const std::size_t space = line.find(' ');
        const std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (verb == "status") return Status();
        std::string target = rest.substr(0, rest.find(' '));
        rest = rest.size() > target.size() ? rest.substr(target.size() + 1) : std::string();
        const std::size_t index = Find(target);
        if (index == m_hubs.size()) return "error: no hub " + target;
        RackHub& hub = m_hubs[index];
        HubSimulator& simulator = *m_simulators[index];
        std::string error;
        if (verb == "hub") return simulator.Control(rest);
        if (verb == "unplug" || verb == "plug") {
            const bool plug = verb == "plug";
            // A rebooting hub counts as plugged in, back from its reboot.
            const bool back = std::exchange(m_reboots[index].m_absent, false);
            if (back) {
                hub.m_plugged = true;
                qdrm::rack::RackHubArrives(hub);
            }
            if (hub.m_plugged == plug) {
                // The tree has the hub back all the same.
                if (back && !Write(error)) return "error: " + error;
                return std::string("error: hub is ") + (plug ? "plugged" : "unplugged");
            }
            if (!plug) simulator.Unplug();
            if (plug && !simulator.IsPlugged() && !simulator.Replug()) return "error: no pseudo-terminal";
            hub.m_plugged = plug;
            if (plug) qdrm::rack::RackHubArrives(hub);
            hub.m_port = simulator.SlavePath();
            return Write(error) ? "ok " + hub.m_port : "error: " + error;
        }
        if (verb == "attach" || verb == "detach") return Attach(index, simulator, verb == "attach", rest);
        if (verb == "card" || verb == "reader") return Reader(index, verb == "card", rest);
        if (verb == "close") {
            simulator.Unplug();
            return "ok";
        }
        if (verb == "open") {
            if (simulator.IsPlugged()) return "error: hub is open";
            if (!simulator.Replug()) return "error: no pseudo-terminal";
            hub.m_port = simulator.SlavePath();
            return Write(error) ? "ok " + hub.m_port : "error: " + error;
        }
        return "error: unknown command " + verb;
    }

private:
    // A hub's reboots as the rack has followed them.
    struct Reboots {
        unsigned m_seen = 0;
        bool m_absent = false;
        Clock::time_point m_backAt{};
    };

    // Sleeps until a hub reboots or a rebooting hub is due back, never on a clock of its own.
    void Watch() {
        for (;;) {
            std::optional<Clock::time_point> due;
            {
                std::lock_guard lock(m_mutex);
                due = Look();
            }
            std::unique_lock signal(m_signalMutex);
            const auto woken = [this] { return m_stop || m_rebooted; };
            if (due)
                m_signal.wait_until(signal, *due, woken);
            else
                m_signal.wait(signal, woken);
            if (m_stop) return;
            m_rebooted = false;
        }
    }
    // Takes the hubs that rebooted out of the tree and puts those due back in it again;
    // when the next one is due back, if any is away. With m_mutex held.
    std::optional<Clock::time_point> Look() {
        bool changed = false;
        std::optional<Clock::time_point> due;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < m_hubs.size(); ++i) {
            Reboots& reboots = m_reboots[i];
            const unsigned count = m_simulators[i]->Reboots();
            if (count != reboots.m_seen) {
                reboots.m_seen = count;
                if (m_hubs[i].m_plugged) {
                    m_hubs[i].m_plugged = false;
                    reboots.m_absent = true;
                    reboots.m_backAt = now + m_rebootAbsence;
                    changed = true;
                }
            } else if (reboots.m_absent && now >= reboots.m_backAt) {
                reboots.m_absent = false;
                m_hubs[i].m_plugged = true;
                qdrm::rack::RackHubArrives(m_hubs[i]);
                changed = true;
            }
            if (reboots.m_absent && (!due || reboots.m_backAt < *due)) due = reboots.m_backAt;
        }
        std::string error;
        if (changed && !Write(error)) std::fprintf(stderr, "%s\n", error.c_str());
        return due;
    }

    static bool Hex16(const std::string& text, std::uint16_t& value) {
        char* end = nullptr;
        const unsigned long number = std::strtoul(text.c_str(), &end, 16);
        if (text.empty() || *end != '\0' || number > 0xFFFF) return false;
        value = static_cast<std::uint16_t>(number);
        return true;
    }

    std::string Attach(std::size_t index, HubSimulator& simulator, bool attach, const std::string& rest) {
        RackHub& hub = m_hubs[index];
        std::istringstream words(rest);
        unsigned port = 0, behind = 0;
        std::string vendor, product, serial, name;
        const unsigned last = qdrm::rack::RackLastDevicePort(hub);
        if (!(words >> port) || port < 1 || port > last) return "error: port must be 1 to " + std::to_string(last);
        if (attach && words.peek() == '.' && (!(words.ignore() >> behind) || behind < 1 || behind > 15))
            return "error: a small hub's port must be 1 to 15";
        if (attach) {
            qdrm::rack::RackDevice device;
            if (!(words >> vendor)) vendor.clear();
            std::unique_ptr<qdrm::hubsim::RfidReaderSimulator> reader;
            if (vendor == "rfid") {
                reader = std::make_unique<qdrm::hubsim::RfidReaderSimulator>();
                if (reader->SlavePath().empty()) return "error: no pseudo-terminal";
                device.m_serialPort = reader->SlavePath();
                vendor = "0c27";
                product = "232a";
                serial = "-";
                name = "RFIDeas reader";
            } else if (vendor == "android" || vendor == "apple" || vendor == "drive") {
                device.m_kind = vendor;
                if (!(words >> vendor)) vendor.clear();
            }
            if (!reader && (vendor.empty() || !(words >> product >> serial)))
                return "error: attach <hub> <port> rfid | [android|apple|drive] <vid> <pid> <serial|-> [product]";
            if (!reader) std::getline(words >> std::ws, name);
            if (!Hex16(vendor, device.m_vendorID) || !Hex16(product, device.m_productID))
                return "error: ids are four hexadecimal digits at most";
            if (serial == "-") serial.clear();
            if (!Unescape(serial, device.m_serialNumber) || !Unescape(name, device.m_product))
                return "error: an escape is \\\\, \\e, \\a, \\n, \\r, \\t or \\xNN";
            device.m_smallHubPort = behind;
            hub.m_devices[port] = device;
            if (reader)
                m_readers[{index, port}] = std::move(reader);
            else
                m_readers.erase({index, port});
        } else if (hub.m_devices.erase(port) == 0) {
            return "error: no device on port " + std::to_string(port);
        }
        const std::string answer = simulator.Control("port " + std::to_string(port) + (attach ? " attach" : " detach"));
        if (answer != "ok") return answer;
        std::string error;
        const bool written = Write(error);
        // A reader unplugged: its terminal goes once the fixture no longer names it.
        if (!attach) m_readers.erase({index, port});
        return written ? "ok" : "error: " + error;
    }

    std::string Reader(std::size_t index, bool card, const std::string& rest) {
        std::istringstream words(rest);
        unsigned port = 0;
        std::string text;
        words >> port;
        const auto found = m_readers.find({index, port});
        if (found == m_readers.end()) return "error: no reader on port " + std::to_string(port);
        if (!card) return found->second->IsOpen() ? "open" : "closed";
        if (!(words >> text)) return "error: card <hub> <port> <text>|off";
        if (text == "off")
            found->second->RemoveCard();
        else
            found->second->PlaceCard(text);
        return "ok";
    }

    std::size_t Find(const std::string& which) const {
        for (std::size_t i = 0; i < m_hubs.size(); ++i)
            if (m_written[i] == which || m_hubs[i].m_serialNumber == which || std::to_string(i + 1) == which) return i;
        return m_hubs.size();
    }
    std::string Status() const {
        std::string out;
        for (std::size_t i = 0; i < m_hubs.size(); ++i) {
            if (i > 0) out += "\n";
            out += std::to_string(i + 1) + " " + m_written[i] + " " + m_hubs[i].m_port + " " +
                   (m_reboots[i].m_absent          ? "rebooting"
                    : !m_hubs[i].m_plugged         ? "unplugged"
                    : m_simulators[i]->IsPlugged() ? "plugged"
                                                   : "closed");
        }
        return out;
    }

    const std::filesystem::path m_fixture;
    const std::chrono::milliseconds m_rebootAbsence;
    // Wakes the reboot watcher: a hub rebooted, or the rack stops. Taken alone, or under a
    // simulator's lock (its reboot call), never with m_mutex.
    std::mutex m_signalMutex;
    std::condition_variable m_signal;
    bool m_rebooted = false;
    bool m_stop = false;
    // Guards everything below against the reboot watcher.
    std::mutex m_mutex;
    std::vector<RackHub> m_hubs;
    std::vector<std::string> m_written;
    std::vector<std::unique_ptr<HubSimulator>> m_simulators;
    std::vector<Reboots> m_reboots;
    std::thread m_watcher;
    // The RFID readers, by hub index and charging port.
    std::map<std::pair<std::size_t, unsigned>, std::unique_ptr<qdrm::hubsim::RfidReaderSimulator>> m_readers;
};

}  // namespace

int main(int argc, char** argv) {
    std::string model, serial, control, fixture;
    std::size_t ports = 0, count = 1;
    unsigned rebootAbsence = 1000;
    po::options_description options("quendarium-rack: simulated hubs and the USB tree fixture that names them");
    options.add_options()("help,h", "this text")("fixture,f", po::value(&fixture)->required(),
                                                 "registry fixture file to write")(
        "hubs,n", po::value(&count)->default_value(1), "number of hubs (serial numbers count up)")(
        "model,m", po::value(&model)->default_value("Velquor8S"),
        "hub model, as the hub names itself; a comma-separated list gives the hubs their models in turn")(
        "serial,s", po::value(&serial)->default_value("SIM00001"),
        "serial number of the first hub, in the escapes of attach")(
        "ports,p", po::value(&ports)->default_value(0), "charging ports per hub (0: the model's own count)")(
        "control,c", po::value(&control), "FIFO to read control lines from (made when missing)")(
        "reboot-absence", po::value(&rebootAbsence)->default_value(1000),
        "milliseconds a rebooting hub is out of the USB tree (0: it stays)");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        if (values.count("help")) {
            std::cout << options;
            return 0;
        }
        po::notify(values);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options;
        return 2;
    }
    if (count < 1 || count > 256 || ports > 64) {
        std::cerr << "hubs must be 1 to 256 and ports at most 64\n";
        return 2;
    }

    qdrm::hubsim::ControlInput input;
    if (!control.empty() && !input.OpenFifo(control)) return 1;

    Rack rack{std::filesystem::absolute(fixture), std::chrono::milliseconds(rebootAbsence)};
    std::vector<std::string> models;
    for (std::size_t start = 0; start <= model.size();) {
        const std::size_t comma = std::min(model.find(',', start), model.size());
        models.push_back(model.substr(start, comma - start));
        start = comma + 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!rack.Add(models[i % models.size()], qdrm::hubsim::NthSerial(serial, i), ports)) {
            std::fprintf(stderr, "no pseudo-terminal for hub %zu, or its serial number holds an escape that is none\n",
                         i + 1);
            return 1;
        }
    }
    std::string error;
    if (!rack.Write(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (std::size_t i = 0; i < rack.Hubs().size(); ++i)
        std::printf("%s %s\n", rack.Hubs()[i].m_port.c_str(), rack.Written(i).c_str());
    std::printf("ready\n");
    std::fflush(stdout);
    rack.WatchReboots();

    input.Serve([&rack](const std::string& line) {
        if (line.empty()) return true;
        if (line == "quit") return false;
        std::printf("%s\n", rack.Handle(line).c_str());
        std::fflush(stdout);
        return true;
    });
    return 0;
}
