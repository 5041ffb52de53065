#include "qdrmapi/encoder/PBLogHandler.h"

#include <mutex>

#include "qdrmlib/Logger.h"

namespace qdrm::api {

lib::logger::LogType PBLogToQdrmLogLevel(int level) {
    namespace lvl = lib::logger::level;
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            return lvl::Info;
        case google::protobuf::LOGLEVEL_WARNING:
            return lvl::Warn;
        case google::protobuf::LOGLEVEL_ERROR:
        case google::protobuf::LOGLEVEL_FATAL:
            return lvl::Error;
        default:
            return lvl::Debug;
    }
}

void PBLogHandler(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    if (auto* logger = lib::logger::default_logger())
        logger->log(PBLogToQdrmLogLevel(level), filename, line, "protobuf log> %s", message.c_str());
}

void InstallPBLogHandler() {
    // The runtime keeps its handler in a plain pointer: installing it once keeps
    // encoders made on different threads from writing it while another logs.
    static std::once_flag installed;
    std::call_once(installed, [] { google::protobuf::SetLogHandler(&PBLogHandler); });
}

}  // namespace qdrm::api
