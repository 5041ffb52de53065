/*
 * Turns the command line into one of four outcomes: usage error, printed text, service
 * installation or removal, or a run of the recorder. The installer is built first, because the
 * service object and the recorder both hold on to it, and the parsed ports travel to the start
 * through the installer's options. Each early return therefore passes through the same release of
 * those two objects once they exist. The exit status joins the error code of the run with the
 * recorder's own word on whether its start was refused.
 */
#include "qdrmrecorder/service/MainStartup.h"

#include <boost/program_options.hpp>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "qdrmcommon/ProgramEntry.h"
#include "qdrmcommon/ServiceCommandLine.h"
#include "qdrmcommon/PortNumber.h"
#include "qdrmhttp/swagger/SwaggerFile.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"
#include "qdrmrecorder/http/SwaggerDocuments.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace qdrm {

namespace po = boost::program_options;

namespace {

// The ports are read as texts, so that a value that is no port gets the same answer as 0.
po::options_description MakeOptions() {
    po::options_description options("Options");
    options.add_options()
        ("install", "Install the service (Requires Administrator)")
        ("remove", "Remove the service (Requires Administrator)")
        ("help", "Print this help message")
        ("bundled", "Run the service as a bundled service, not as a standalone service")
        ("port", po::value<std::string>()->value_name("port"),
         "When used with the --install option, sets the port number for the service (default is 43426)")
        ("api-port", po::value<std::string>()->value_name("port"),
         "Port number for the Recorder API Service if it has been changed from default of 43424")
        ("version", "Get version of the Quendarium Recorder API Service");
    return options;
}

// A port option 1 to 65535; false, with the usage line written, for 0 or anything that is
// no such number.
bool ReadPort(const po::variables_map& values, const char* name, std::uint16_t& port) {
    // An option that was not given counts as success and leaves `port` alone, so the caller must
    // have put the default there beforehand.
    if (!values.count(name)) return true;
    std::uint16_t value = 0;
    // "--port 0" parses as a number and is refused by the second test, with the same message as a
    // text that does not parse.
    if (!common::ParsePortNumber(values[name].as<std::string>(), value) || value == 0) {
        common::RefuseCommandLine(QdrmRecorderService::kProgramName,
                                  std::string("Invalid --") + name + " option. Must be 1-65535");
        return false;
    }
    port = value;
    return true;
}

}  // namespace

int RecorderMainStartup(int argc, char** argv) {
    boost::system::error_code ec;
    service::ServiceInstaller installer(QdrmRecorderService::kProgramName, ec);
    installer.m_label = "com.quendarium.recorder";
    installer.m_displayName = kRecorderDisplayName;
    installer.m_description = std::string(kRecorderDisplayName) + ". " + common::kMakerWebAddress;

    common::PrintBanner(QdrmRecorderService::kProgramName);

    const po::options_description options = MakeOptions();
    po::variables_map values;
    if (!common::ParseServiceCommandLine(argc, argv, options, values, QdrmRecorderService::kProgramName))
        return common::kUsageStatus;

    using service::Service;
    Service::m_apiService = std::make_unique<service::Service_Linux>(installer, true, true, false);
    auto implementation = std::make_unique<QdrmRecorderService>();
    // Moving the unique_ptr leaves the object where it is, so this reference still works after the
    // run.
    const QdrmRecorderService& recorder = *implementation;
    Service::m_implementation = std::move(implementation);
    // Both hold on to the installer, which goes with this function.
    struct Release {
        // Locals go in reverse order, so this runs before the installer's destructor, on every
        // return below, and after the return value has been computed.
        ~Release() {
            Service::m_implementation.reset();
            Service::m_apiService.reset();
        }
    } release;

    service::InstallOptions install;
    install.m_install = values.count("install") != 0;
    install.m_remove = values.count("remove") != 0;
    install.m_port = install.m_defaultPort = QdrmRecorderService::kDefaultPort;
    install.m_apiPort = install.m_defaultApiPort = QdrmRecorderService::kDefaultApiPort;
    // The ports are checked before the version and the help, so "--version --port 0" ends with the
    // usage status.
    if (!ReadPort(values, "api-port", install.m_apiPort) || !ReadPort(values, "port", install.m_port))
        return common::kUsageStatus;
    if (values.count("bundled")) Service::m_isBundled = true;

    if (values.count("version")) {
        common::PrintVersion();
        return 0;
    }
    // Asking for both install and remove does neither: it prints the help and returns 0.
    if (values.count("help") || (install.m_install && install.m_remove)) {
        std::ostringstream text;
        text << "\n\n" << options << '\n';
        std::fputs(text.str().c_str(), stdout);
        return 0;
    }

    installer.SetOptions(install);
    std::printf("\n");
    std::fflush(stdout);
    if (install.m_install || install.m_remove) {
        // A failure that leaves `ec` clear needs its own status, since ExitStatus would have no
        // error to report.
        if (!installer.ConfigureService(install, ec) && !ec) return 1;
        return common::ExitStatus(ec);
    }
    swagger::SwaggerFile::m_fetcher = swagger::GetSwaggerFileRecorder;
    Service::m_apiService->RunOrDoConsole(argc, argv, false, ec);
    // A refused start is recorded in the recorder, not in `ec`; a start ended by a stop signal
    // does not set it.
    return recorder.StartRefused() ? 1 : common::ExitStatus(ec);
}

}  // namespace qdrm
