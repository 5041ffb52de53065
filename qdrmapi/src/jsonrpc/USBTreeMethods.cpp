// The computer's USB tree over JSON-RPC: the whole tree, devices found by name or id,
// endpoint figures and the raw descriptors of one node.
#include <cctype>
#include <cstdio>
#include <gsl/narrow>
#include <string>

#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

constexpr const char* kFindUsage = "Usage: qdrm_find('search string') // This may be a regex or a normal string";
constexpr const char* kGetUSBUsage =
    "Usage: qdrm_get_usb('tree'), qdrm_get_usb('endpoints') or qdrm_get_usb('descriptors', locationID | serialNumber)";
constexpr const char* kDescriptorsUsage =
    "Usage: qdrm_get_usb('tree') or qdrm_get_usb('descriptors', locationID | serialNumber)";

// Needs a string value; the callers test for that first. The stated length is used, so a zero byte
// inside the text does not cut it short.
std::string Lowered(json::ConstValueReference text) {
    std::string out(text->GetString(), text->GetStringLength());
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 become where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A location names its hops from bits 23..20 down and ends at the first empty hop;
// nothing may follow that. Returns the depth at which a stray hop follows, or -1.
int TrailingHopsAfter(LocationID location) {
    const int depth = GetLocationIDDepth(location);
    // Each hop takes four bits, so the bits below the last used hop are those under this shift.
    // For 0x14230010 the depth is 2 and the shift 16; the low half, 0x0010, is not empty, so 2 is
    // returned. For 0x14230000 it is empty and the answer is -1.
    const unsigned shift = 24u - 4u * static_cast<unsigned>(depth);
    const LocationID rest = depth == 6 ? 0 : location & ((1u << shift) - 1u);
    return rest == 0 ? -1 : depth;
}

}  // namespace

// Also serves the 'tree' form of qdrm_get_usb. The result becomes an array before the tree is
// tested, so a missing tree answers an empty list and not an error.
void JsonRpcApi::qdrm_get_usbtree(json::ValueReference reply, json::ConstValueReference) {
    if (!WaitForUSBDiscovery(reply)) return;
    const auto tree = IUSBTreeLookup::Current();
    json::ValueReference result = reply["result"];
    // An empty tree answers an empty list.
    result.GetValue().SetArray();
    if (!tree) return;
    // A null parent asks for the roots; the helper then descends from each by itself.
    for (const auto& root : tree->GetUSBNodeChildEntries(nullptr))
        AddPortInfoChildNodesHelper(result.push_back(), root, true, true, true);
}

// Text searches by name; an integer searches by vendor id, narrowed by a product id if a second
// integer follows. The searches only collect locations, and PrepareUSBNodeFindResults turns those
// into the answer.
void JsonRpcApi::qdrm_find(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Empty())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kFindUsage);
    const json::ConstValueReference first = params[0];
    // An empty text would match every device; it is refused like any other bad argument.
    if (!(first->IsString() && first->GetStringLength() > 0) && !first->IsInt64())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kFindUsage);
    // The arguments are checked before this wait, so a malformed request is refused at once.
    if (!WaitForUSBDiscovery(reply)) return;
    USBTree* tree = USBTree::Instance();
    if (!tree) return JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady, "USBTree information not ready - try again");

    LocationIDList found;
    if (first->IsString()) {
        std::string error;
        tree->GetNodesByName(found, std::string_view(first->GetString(), first->GetStringLength()), error);
        // Tells a pattern that cannot be used from one that matches nothing: the latter leaves the
        // error empty and goes on with no locations.
        if (!error.empty())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "qdrm_find: invalid regex: %s", error.c_str());
    } else {
        const std::int64_t vendor = first->GetInt64();
        // -1 stands for no product given, and a second argument that is not an integer counts the
        // same. So [4660] searches the vendor alone, and [4660, 22136] the exact pair.
        const std::int64_t product = params->Size() > 1 && params[1]->IsInt64() ? params[1]->GetInt64() : -1;
        if (product != -1) {
            // Ids out of range end the request through the narrowing error.
            USBVidPid ids;
            ids.m_vendorID = gsl::narrow<std::uint16_t>(vendor);
            ids.m_productID = gsl::narrow<std::uint16_t>(product);
            tree->GetNodesByVIDPID(found, ids);
        } else {
            tree->GetNodesByVID(found, static_cast<std::uint32_t>(vendor));
        }
    }
    PrepareUSBNodeFindResults(reply, found);
}

// The first argument, in any letter case, picks the form. The descriptors form finds its node by
// serial number or location first, then writes the stored descriptors or explains why there are
// none.
void JsonRpcApi::qdrm_get_usb(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Empty() || !params[0]->IsString())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kGetUSBUsage);
    const std::string what = Lowered(params[0]);
    if (what == "tree") return qdrm_get_usbtree(reply, request);
    if (what == "endpoints") {
        const USBTree* tree = USBTree::Instance();
        json::ValueReference result = reply["result"];
        result.GetValue().SetArray();
        // Without a tree the empty array set above is the answer.
        if (tree) JsonHelpers::GetUSBEndpointsStatistics(result, tree->GetUSBHostControllerInformation());
        return;
    }
    if (what != "descriptors") return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kGetUSBUsage);

    // The size is tested first because the second element may be read only if it exists.
    if (params->Size() < 2 || params[1]->IsNull())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kDescriptorsUsage);
    const json::ConstValueReference which = params[1];
    std::shared_ptr<USBNode> node;
    // The JSON type decides the lookup, so a location sent as text is searched for as a serial
    // number.
    if (which->IsString()) {
        if (!WaitForUSBDiscovery(reply)) return;
        const USBTree* tree = USBTree::Instance();
        const std::string serial(which->GetString(), which->GetStringLength());
        if (tree) node = tree->FindNodeBySerialNumber(serial, true, false);
        if (!node)
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "No USB node found matching serial number %s",
                                serial.c_str());
    } else if (which->IsUint()) {
        // Negative numbers and those above 4294967295 are not unsigned 32-bit values and end in
        // the last branch.
        const LocationID location = which->GetUint();
        // Zero is a real finding here: 0x14000010 has an empty first hop with a stray one after
        // it, giving depth 0. Only -1 means the location is well formed.
        if (const int depth = TrailingHopsAfter(location); depth >= 0)
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                                "Invalid LocationID %08x. There are trailing digits after depth %d", location, depth);
        if (!WaitForUSBDiscovery(reply)) return;
        const auto tree = IUSBTreeLookup::Current();
        if (tree) node = tree->FindNodeByLocationID(location);
        if (!node)
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "No USB node found matching location ID %08x",
                                location);
    } else {
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                            "qdrm_get_usb('descriptors') expects either a serial number or a location ID");
    }

    // A missing or unknown format is not an error; it leaves the raw bytes out.
    auto mode = USBDescriptorStorage::RawBytesMode::None;
    if (params->Size() > 2 && params[2]->IsString()) {
        const std::string format = Lowered(params[2]);
        if (format == "base64") mode = USBDescriptorStorage::RawBytesMode::Base64;
        if (format == "hex") mode = USBDescriptorStorage::RawBytesMode::Hex;
    }
    const auto storage = node->m_descriptors;
    if (storage) {
        json::ValueReference result = reply["result"];
        if (storage->ToJson(result, mode)) return;
        // The result member was made before ToJson could fail. It has to go, since a JSON-RPC
        // reply carries either a result or an error, not both.
        reply->RemoveMember("result");
    }
    const char* why = "";
    // Thunderbolt is tested first because it would also pass the wider test below and be given the
    // wrong reason.
    if (node->m_hostControllerType == HostControllerType::Thunderbolt)
        why = " because the node is a Thunderbolt Bridge Controller";
    else if (node->m_hostControllerType != HostControllerType::Unknown)
        why = " because the node is a USB Host Controller";
    // The location comes from the node found, so a search by serial number also tells the client
    // where the device sits.
    JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "No USB information for the USB node at %08x%s",
                 node->m_locationID, why);
}

}  // namespace qdrm::api
