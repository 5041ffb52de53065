#pragma once
// A read hub on a simulated hub, with its dictionaries, for tests of hub keys.
#include <string>

#include "HubFixture.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {

class DictionaryFixture : public HubFixture {
protected:
    void OpenModel(const char* model) {
        m_sim.Modify([&](hubsim::HubModel& hub) { hub = hubsim::MakeHubModel(model, "SIM00001"); });
        OpenReadHub();
    }
    // Sets the key to the value given as JSON text.
    api::DictionaryResult Set(const std::string& key, const std::string& json) {
        rapidjson::Document value;
        value.Parse(json.c_str());
        EXPECT_FALSE(value.HasParseError()) << json;
        return m_hub->GetSetDictionary().Set(key, json::ConstValueReference(value));
    }
    // The key's value as compact JSON text, or the error as "<code> <detail>".
    std::string Get(const std::string& key) {
        json::DocumentCreator document;
        json::ValueReference root(document);
        const api::DictionaryResult result = m_hub->GetDictionary().Get(root["value"], key);
        if (!result.IsOk()) return std::to_string(static_cast<int>(result.m_code)) + " " + result.m_detail;
        return json::ToString(document.GetDocument()["value"], false);
    }
};

}  // namespace qdrm::test
