#pragma once
// The cloud's own list of an organisation's hubs or devices, read page by page, with
// the few fields the reconciles compare: the service each entry is attached to and its
// connection status. Stateless; calls for different organisations may overlap.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "qdrmlib/json/ConstValueReference.h"

namespace qdrm::api {

class OrganisationPass;

class CloudStatusQuery {
public:
    // One cloud entry; texts stay empty where the entry has no text.
    struct Data {
        std::string serviceId;
        std::string serialNumber;  // a hub's "serialNumber", a device's USB serial number
        std::string connectionStatus;
        std::string serialPortStatus;      // hubs only
        std::string serialPortConnection;  // hubs only
    };
    // By the entry's cloud id.
    using Result = std::map<std::string, Data>;
    using Fill = std::function<void(Data&, json::ConstValueReference)>;

    // One page of a list, its entries already added to the result.
    struct Page {
        enum class Outcome { Read, NotParsed, Error, NoResult };
        Outcome outcome = Outcome::Read;
        std::string continuationToken;  // empty on the last page
        std::int32_t total = -1;        // -1 when the page does not say
        std::int32_t entries = 0;       // entries with a text id
    };

    static constexpr int kPageLimit = 50;
    // A list longer than this many pages is not read (a cloud that never ends one).
    static constexpr int kMaxPages = 10000;

    // How a 404 on the first page, not from the address of a redirect, is read. A bare
    // 404 proves nothing (a proxy answers it too): while entries are stored it is a
    // failure, for taking it as an empty list would drop every one of them.
    enum class NotFoundList { Empty, Failure };

    // Reads the whole list of `kind` ("hubs" or "devices") with a token of `scope` that
    // the pass of the organisation asks for. True with every entry; false with the reason
    // in `error` when the token, a page or the paging failed (the result then holds what
    // was read, and must not be trusted as the whole list). A 404 from the address of a
    // redirect is always a failure (a list that moved away is no empty list).
    static bool GetCloudDefinitions(Result& result, std::string& error, const OrganisationPass& pass,
                                    std::string_view scope, std::string_view kind, const Fill& fill,
                                    NotFoundList notFound);
    static bool GetCloudHubDefinitions(Result& result, std::string& error, const OrganisationPass& pass,
                                       NotFoundList notFound);
    static bool GetCloudDeviceDefinitions(Result& result, std::string& error, const OrganisationPass& pass,
                                          NotFoundList notFound);

    // The target of one page: the kind, the limit and the percent-encoded token.
    static std::string PageTarget(std::string_view kind, std::string_view continuationToken);
    // Parses one page's body and adds its entries to `result`.
    static Page ReadPage(std::string_view body, const Fill& fill, Result& result);
    static void FillHub(Data& data, json::ConstValueReference entry);
    static void FillDevice(Data& data, json::ConstValueReference entry);
};

}  // namespace qdrm::api
