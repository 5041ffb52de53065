// quendarium-hubsim: simulated hubs on pseudo-terminals, for trying the service by hand
// and for end-to-end tests. Prints "<slave path> <serial number>" for each hub, then
// "ready", and serves until SIGINT or SIGTERM (or the control command "quit"). Control
// lines (see ControlLanguage.h) come from standard input and from the --control FIFO;
// "hub <index|serial> <command>" addresses one hub, otherwise the first one is meant.
// With --write-firmware it serves nothing: it writes a firmware file that the model's
// simulated boards take, of the version given, and ends.

#include <boost/program_options.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hubsim/ControlInput.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/SimulatedFirmware.h"
#include "qdrmlib/WholeFile.h"

namespace po = boost::program_options;
using qdrm::hubsim::HubSimulator;
using qdrm::hubsim::NthSerial;

namespace {

// Holds the running hubs and answers control lines for them. `m_hubs` and `m_serials` run in
// parallel: entry i of one belongs to entry i of the other, so both must grow together. `Handle`
// takes the first hub as its default, so the rack must hold at least one hub before a line reaches
// it.
class Rack {
public:
    std::vector<std::unique_ptr<HubSimulator>> m_hubs;
    std::vector<std::string> m_serials;
    // Set by "quit"; the serving loop's handler reads it after each line and then asks for the
    // stop.
    bool m_quit = false;

    // Handles one control line and prints the answer.
    void Handle(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Checked after the line end is stripped, so a lone "\r" gets no answer either.
        if (line.empty()) return;
        if (line == "quit") {
            m_quit = true;
            return;
        }
        HubSimulator* hub = m_hubs.front().get();
        if (line.rfind("hub ", 0) == 0) {
            // The search starts at 4, just past "hub ". For "hub 2 boot status" it finds the space
            // at 5, so `which` is "2" and "boot status" is left as the command. With no second
            // space, as in "hub 2", the hub gets an empty command.
            const std::size_t end = line.find(' ', 4);
            const std::string which = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
            hub = Find(which);
            if (hub == nullptr) {
                Print("error: no hub " + which);
                return;
            }
            line = end == std::string::npos ? std::string() : line.substr(end + 1);
        }
        Print(hub->Control(line));
    }

private:
    // Takes an exact serial number or a position counted from 1, so "02" is no position. Hubs are
    // tried in order and the first match wins: if the first hub's serial number is "2", then "2"
    // means that hub and not the second one.
    HubSimulator* Find(const std::string& which) {
        for (std::size_t i = 0; i < m_hubs.size(); ++i)
            if (m_serials[i] == which || std::to_string(i + 1) == which) return m_hubs[i].get();
        return nullptr;
    }
    static void Print(const std::string& text) {
        std::printf("%s\n", text.c_str());
        // When standard output is a pipe it is fully buffered, so without the flush a script
        // waiting for the answer would not see it.
        std::fflush(stdout);
    }
};

// Writes the file; prints what it holds. The exit status.
int WriteFirmware(const std::string& file, const std::string& model, const std::string& version) {
    // Status 2 stands for bad arguments, as in `main`; a file that cannot be written gives 1.
    if (!qdrm::hubsim::IsSimulatedVersion(version)) {
        std::cerr << "--firmware-version takes A.B or A.B.C (numbers 0 to 255, not all 0), not '" << version << "'\n";
        return 2;
    }
    // The model only supplies the boards here, and an image has no field for a serial number, so
    // any will do.
    const auto images = qdrm::hubsim::SimulatedImagesForModel(qdrm::hubsim::MakeHubModel(model, "SIM00001"), version);
    boost::system::error_code ec;
    if (!qdrm::lib::WriteFile(qdrm::hubsim::SimulatedFirmwareFile(images), file, ec)) {
        std::cerr << file << ": " << ec.message() << "\n";
        return 1;
    }
    std::string boards;
    // Joins code and version of each image with commas, as in "un 2.0.0, xy 2.0.0".
    for (const auto& image : images) boards += (boards.empty() ? "" : ", ") + image.m_code + " " + image.m_version;
    std::printf("%s: %s for %s\n", file.c_str(), boards.c_str(), model.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model, serial, control, firmwareFile, firmwareVersion;
    std::size_t ports = 0, count = 1;
    po::options_description options("quendarium-hubsim: simulated hubs on pseudo-terminals");
    options.add_options()("help,h", "this text")(
        "model,m", po::value(&model)->default_value("Velquor8S"), "hub model, as the hub names itself")(
        "serial,s", po::value(&serial)->default_value("SIM00001"), "serial number of the first hub")(
        "ports,p", po::value(&ports)->default_value(0), "charging ports (0: the model's own count)")(
        "count,n", po::value(&count)->default_value(1), "number of hubs (serial numbers count up)")(
        "control,c", po::value(&control), "FIFO to read control lines from (made when missing)")(
        "write-firmware", po::value(&firmwareFile),
        "write a firmware file for every board of the model to this path and end (with --firmware-version)")(
        "firmware-version", po::value(&firmwareVersion), "the version the written firmware carries, e.g. 2.0.0");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        // The variables bound with po::value get their values only here, so nothing may read them
        // earlier. Bad values and unknown options arrive as exceptions from these two calls.
        po::notify(values);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options;
        return 2;
    }
    if (values.count("help")) {
        std::cout << options;
        return 0;
    }
    // Either option alone is refused. With both, the program ends here, before count and ports are
    // checked and before any hub is made.
    if (!firmwareFile.empty() || !firmwareVersion.empty()) {
        if (firmwareFile.empty() || firmwareVersion.empty()) {
            std::cerr << "--write-firmware and --firmware-version go together\n";
            return 2;
        }
        return WriteFirmware(firmwareFile, model, firmwareVersion);
    }
    // A count of 0 would leave the rack empty, and `Rack::Handle` takes its first hub without
    // looking.
    if (count < 1 || count > 256 || ports > 64) {
        std::cerr << "count must be 1 to 256 and ports at most 64\n";
        return 2;
    }

    // Must come before the first HubSimulator: a new thread inherits the signal mask of the one
    // that creates it, so the simulators' thread starts with both signals blocked.
    qdrm::hubsim::ControlInput input;
    if (!control.empty() && !input.OpenFifo(control)) return 1;

    Rack rack;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string hubSerial = NthSerial(serial, i);
        rack.m_hubs.push_back(std::make_unique<HubSimulator>(qdrm::hubsim::MakeHubModel(model, hubSerial, ports)));
        rack.m_serials.push_back(hubSerial);
        // Ends the whole program, even if earlier hubs work. "ready" is then not printed, so a
        // script must wait for that word and not just for the first path.
        if (rack.m_hubs.back()->SlavePath().empty()) {
            std::fprintf(stderr, "no pseudo-terminal for hub %zu\n", i + 1);
            return 1;
        }
        std::printf("%s %s\n", rack.m_hubs.back()->SlavePath().c_str(), hubSerial.c_str());
    }
    std::printf("ready\n");
    // Pushes out the hub lines together with "ready"; whoever reads "ready" from a pipe has all
    // the paths.
    std::fflush(stdout);

    // Blocks until the end of service. The handler returns false once "quit" has been handled,
    // which makes `Serve` return as a stop signal does.
    input.Serve([&rack](const std::string& line) {
        rack.Handle(line);
        return !rack.m_quit;
    });
    // The hubs go while `input` still exists, the same order as on an early return, since `rack`
    // is declared after it.
    rack.m_hubs.clear();
    return 0;
}
