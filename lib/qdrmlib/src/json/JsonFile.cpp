#include "qdrmlib/json/JsonFile.h"

#include <cerrno>
#include <string>

#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::json {

bool LoadJSONFile(rapidjson::Document& doc, const std::filesystem::path& path, boost::system::error_code& ec) {
    std::string text;
    if (!lib::ReadFile(text, path, ec)) {
        // An empty file is read fine; its text just holds no document.
        if (ec != boost::system::error_code(ENODATA, boost::system::generic_category())) return false;
        ec.clear();
    }
    return ParseJSONFileText(doc, text);
}

bool ParseJSONFileText(rapidjson::Document& doc, std::string_view text) {
    rapidjson::Document fresh;
    doc.Swap(fresh);

    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no JSON.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    doc.Parse<kParseFlags>(text.data(), text.size());
    return !doc.HasParseError();
}

bool SaveJSONFile(const rapidjson::Value& doc, const std::filesystem::path& path, boost::system::error_code& ec) {
    return lib::WriteFile(ToString(doc, true), path, ec);
}

}  // namespace qdrm::json
