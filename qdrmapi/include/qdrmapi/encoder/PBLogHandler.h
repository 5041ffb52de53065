#pragma once
// Routes the protocol-buffer runtime's complaints (invalid UTF-8 in a text field,
// for one) into the service log.
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "qdrmlib/LogType.h"

namespace qdrm::api {

// INFO, WARNING, ERROR and FATAL of the runtime as our levels; anything else DEBUG.
lib::logger::LogType PBLogToQdrmLogLevel(int level);
// Logs "protobuf log> <message>" at the mapped level, in no section, with the
// runtime's source file and line.
void PBLogHandler(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message);
// Installs PBLogHandler as the runtime's process-wide handler; once per process.
void InstallPBLogHandler();

}  // namespace qdrm::api
