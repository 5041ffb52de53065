#pragma once
// The outside OpenAPI validator (npm's @apidevtools/swagger-parser run by node, installed
// under the build folder by the test set-up) over a running service's description.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {

struct OpenApiReport {
    bool valid = false;
    int status = -1;
    std::string output;
    // The documents the validator read, as request paths.
    std::set<std::string> files;
};

// False when the validator is not installed (no npm registry at test set-up).
inline bool HaveOpenApiValidator(const std::filesystem::path& validator) {
    return std::filesystem::exists(validator / "node_modules/@apidevtools/swagger-parser/package.json");
}

// Validates "<base>/openapi.json" and every document it refers to.
inline OpenApiReport ValidateOpenApi(const std::filesystem::path& validator, const std::string& base) {
    ChildProcess node({"/usr/bin/node", (validator / "validate.js").string(), validator.string(), base + "/openapi.json"});
    OpenApiReport report;
    report.status = node.Wait(std::chrono::seconds(60));
    report.output = node.Output();
    rapidjson::Document parsed;
    if (!json::ParseJSONText(parsed, report.output) || !parsed.IsObject()) return report;
    report.valid = parsed.HasMember("valid") && parsed["valid"].IsBool() && parsed["valid"].GetBool();
    if (parsed.HasMember("files") && parsed["files"].IsArray())
        for (const auto& file : parsed["files"].GetArray())
            if (file.IsString()) report.files.insert(std::string(file.GetString()).substr(base.size()));
    return report;
}

}  // namespace qdrm::test
