#include "qdrmapiservice/MainStartup.h"

#include <boost/program_options.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "qdrmapiservice/NumberOptions.h"
#include "qdrmapiservice/QdrmApiService.h"
#include "qdrmapiservice/SwaggerDocuments.h"
#include "qdrmapiservice/SwaggerExamples.h"
#include "qdrmapiservice/ZipLogs.h"
#include "qdrmcommon/ProgramEntry.h"
#include "qdrmcommon/ServiceCommandLine.h"
#include "qdrmhttp/swagger/SwaggerFile.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"

namespace qdrm {

namespace po = boost::program_options;

namespace {

constexpr std::uint16_t kDefaultPort = 43424;
constexpr std::uint16_t kDefaultTelnetPort = 43427;
// The telnet console follows a port given without one of its own at this distance.
constexpr unsigned kTelnetPortOffset = 3;

po::options_description MakeOptions() {
    po::options_description options("Options", 80, 40);
    options.add_options()
        ("install", "Install the service (Requires Administrator)")
        ("remove", "Remove the service (Requires Administrator)")
        ("debug-log", po::value<std::string>()->implicit_value("on")->value_name("<on | off>"),
         "on= Enable full logging, off= Default logging (Requires Administrator). This simply sets the config file "
         "up for the required logging for the already installed API.")
        ("zip-logs", po::value<std::string>()->implicit_value("")->value_name("[path]"),
         "Zip logs to current folder, or to 'path' if specified.")
        ("port", po::value<PortNumber>()->value_name("port"),
         "When used with the --install option, sets the port number for the service (default is 43424)")
        ("telnet-port", po::value<std::string>()->value_name("port | off"),
         "When used with the --install option, set the port for the telnet client used for debugging and status "
         "information (default is 43427). Set to 'off' to disabled the telnet client.")
        ("version", "Get version of the Quendarium Hub API Service")
        ("help", "This help");
    return options;
}

// Options the help leaves out.
po::options_description MakeHiddenOptions() {
    po::options_description options;
    options.add_options()("bundled",
                          "Mark the service as part of a user's application, as qdrm_apidetails reports; the settings "
                          "and logs stay in the folders chosen from where the program lies");
    return options;
}

// False with the usage line written when the value is neither "on" nor "off".
bool ReadDebugLogValue(const po::variables_map& values, bool& on) {
    const std::string& value = values["debug-log"].as<std::string>();
    on = value == "on";
    if (on || value == "off") return true;
    common::RefuseCommandLine(QdrmApiService::kProgramName,
                              "the argument ('" + value + "') for option '--debug-log' is invalid: it takes on or off");
    return false;
}

// False when the logging configuration could not be written.
bool SetDebugLogging(bool on) {
    std::map<std::string, bool> sections;
    if (on) sections.emplace("*", true);
    auto* logger = lib::logger::default_logger();
    const boost::system::error_code ec = logger ? logger->SetEnabledLoggingSections(sections)
                                                : boost::system::errc::make_error_code(boost::system::errc::io_error);
    if (ec) {
        std::printf("\nCould not update logging configuration : %s\n\n", ec.message().c_str());
        return false;
    }
    // Where it went, so that nobody wonders: the service reads the file whenever it changes.
    const std::string file = lib::logger::Logger::GetLoggingConfigFilename().string();
    if (on)
        std::printf("\nDebug logging switched on for every section in %s\n", file.c_str());
    else
        std::printf("\nDebug logging switched off: no section listed in %s\n", file.c_str());
    return true;
}

void PrintHelp(const po::options_description& options) {
    std::ostringstream text;
    text << '\n' << options << '\n';
    std::fputs(text.str().c_str(), stdout);
}

// The program's OpenAPI documents, and their example values. Discovery, the firmware
// store and the USB tree supply the examples as they become part of the service; until
// then the documents show the fixed ones.
void InstallSwaggerHooks() {
    swagger::SwaggerFile::m_fetcher = swagger::GetSwaggerFileAPI;
    auto examples = std::make_shared<SwaggerExamples>(SwaggerExamples::Sources{});
    swagger::SwaggerFile::m_replacer = [examples](std::string& text) { examples->Replace(text); };
}

}  // namespace

int mainStartup(int argc, char** argv) {
    boost::system::error_code ec;
    service::ServiceInstaller installer(QdrmApiService::kProgramName, ec);
    installer.m_displayName = kDisplayName;
    installer.m_description = std::string(kDisplayName) + ". " + common::kMakerWebAddress;
    installer.m_label = "com.quendarium.api";

    common::PrintBanner(QdrmApiService::kProgramName);

    const po::options_description options = MakeOptions();
    po::options_description known;
    known.add(options).add(MakeHiddenOptions());
    po::variables_map values;
    if (!common::ParseServiceCommandLine(argc, argv, known, values, QdrmApiService::kProgramName))
        return common::kUsageStatus;
    bool debugOn = false;
    if (values.count("debug-log") && !ReadDebugLogValue(values, debugOn)) return common::kUsageStatus;

    using service::Service;
    Service::m_apiService = std::make_unique<service::Service_Linux>(installer, true, true, false);
    auto implementation = std::make_unique<QdrmApiService>();
    QdrmApiService* apiService = implementation.get();
    Service::m_implementation = std::move(implementation);
    // Both hold on to the installer, which goes with this function.
    struct Release {
        ~Release() {
            Service::m_implementation.reset();
            Service::m_apiService.reset();
        }
    } release;

    if (values.count("debug-log")) return SetDebugLogging(debugOn) ? 0 : 1;
    if (values.count("zip-logs")) return ZipLogs(values["zip-logs"].as<std::string>()) ? 0 : 1;

    service::InstallOptions install;
    install.m_install = values.count("install") != 0;
    install.m_remove = values.count("remove") != 0;
    install.m_port = install.m_defaultPort = kDefaultPort;
    install.m_telnetPort = install.m_defaultTelnetPort = kDefaultTelnetPort;
    if (values.count("port")) {
        install.m_port = values["port"].as<PortNumber>().m_value;
        // Past the last port the console stays off rather than wrapping to a low port; so it
        // does after a port the system picks (0), which has no known port three above it.
        const unsigned telnet = install.m_port + kTelnetPortOffset;
        install.m_telnetPort = install.m_port != 0 && telnet <= 0xFFFF ? static_cast<std::uint16_t>(telnet) : 0;
    }
    if (values.count("telnet-port") &&
        !ParseTelnetPort(values["telnet-port"].as<std::string>(), install.m_telnetPort))
        return common::RefuseCommandLine(QdrmApiService::kProgramName,
                                         "--telnet-port should be a number (1-65535) or 'off'");
    if (values.count("bundled")) Service::m_isBundled = true;

    if (values.count("version")) {
        common::PrintVersion();
        return 0;
    }
    if (values.count("help") || (install.m_install && install.m_remove)) {
        PrintHelp(options);
        return 0;
    }

    installer.SetOptions(install);
    std::printf("\n");
    std::fflush(stdout);
    if (install.m_install || install.m_remove) {
        if (!installer.ConfigureService(install, ec) && !ec) return 1;
        return common::ExitStatus(ec);
    }
    InstallSwaggerHooks();
    Service::m_apiService->RunOrDoConsole(argc, argv, false, ec);
    const int status = apiService->StartRefused() ? 1 : common::ExitStatus(ec);
    // The last line of a run: a log that ends without it ended in a crash.
    QDRM_LOG_INFO("%s stopped (exit status %d)", QdrmApiService::kProgramName, status);
    return status;
}

}  // namespace qdrm
