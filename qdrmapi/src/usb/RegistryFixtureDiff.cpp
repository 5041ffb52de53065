/*
 * Compares two registry fixtures and writes the JSON steps that lead from the first to the second:
 * "terminate" with the path of an entry to remove, and "publish" with a parent path and an entry
 * to add. Siblings are matched by name and compared from the top down. A change inside a USB
 * device that involves no whole device of its own is not shown alone; it travels up as a return
 * value until the enclosing device is replaced as a whole. Steps gathered below a replaced entry
 * are discarded.
 */
#include "qdrmapi/usb/RegistryFixtureDiff.h"

#include <vector>

#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

namespace {

using Value = rapidjson::Value;
using Allocator = rapidjson::Document::AllocatorType;

// The result points into the document and is valid only while that document stays unchanged. Null
// covers both a missing member and an entry that is not an object.
const Value* Member(const Value& entry, const char* name) {
    if (!entry.IsObject()) return nullptr;
    const auto found = entry.FindMember(name);
    return found == entry.MemberEnd() ? nullptr : &found->value;
}

std::string NameOf(const Value& entry) {
    const Value* name = Member(entry, "name");
    return name && name->IsString() ? std::string(name->GetString(), name->GetStringLength()) : std::string();
}

// What the device notifications match: an entry with a location and USB identity.
bool IsUSBDevice(const Value& entry) {
    // Only the presence of the four properties counts, not their values.
    const Value* properties = Member(entry, "properties");
    return properties && properties->IsObject() && properties->HasMember("locationID") &&
           properties->HasMember("bDeviceClass") && properties->HasMember("idVendor") &&
           properties->HasMember("idProduct");
}

// True for the entry itself or for a device at any depth below it, such as one attached to a hub.
bool ContainsUSBDevice(const Value& entry) {
    if (IsUSBDevice(entry)) return true;
    if (const Value* children = Member(entry, "children"); children && children->IsArray())
        for (const Value& child : children->GetArray())
            if (ContainsUSBDevice(child)) return true;
    return false;
}

// Everything but the children.
bool SameOwnMembers(const Value& a, const Value& b) {
    if (!a.IsObject() || !b.IsObject()) return a == b;
    rapidjson::SizeType counted = 0;
    for (const auto& member : a.GetObject()) {
        if (member.name == "children") continue;
        ++counted;
        const auto other = b.FindMember(member.name);
        if (other == b.MemberEnd() || !(other->value == member.value)) return false;
    }
    // Counts the members of b back down, which reveals any that a lacks. With three in a and four
    // in b the unsigned counter wraps past zero, which is still not 0, so the entries differ.
    for (const auto& member : b.GetObject())
        if (member.name != "children") --counted;
    return counted == 0;
}

// A missing list is treated as an empty one. The empty array is static because callers keep the
// returned reference.
const Value& ChildrenOf(const Value& entry) {
    static const Value empty(rapidjson::kArrayType);
    const Value* children = Member(entry, "children");
    return children && children->IsArray() ? *children : empty;
}

const Value* FindChild(const Value& children, const std::string& name) {
    for (const Value& child : children.GetArray())
        if (NameOf(child) == name) return &child;
    return nullptr;
}

// The root path already ends in '/': "IOService:/" and "A" give "IOService:/A", and adding "B"
// gives "IOService:/A/B". The parent must not be empty, because back() needs a character.
std::string ChildPath(const std::string& parent, const std::string& name) {
    return parent.back() == '/' ? parent + name : parent + "/" + name;
}

// Everything placed in the steps uses the allocator of the steps document, so that document must
// outlive the Differ.
class Differ {
public:
    explicit Differ(rapidjson::Document& steps) : m_steps(steps), m_allocator(steps.GetAllocator()) {}

    // Appends the steps that turn `before`'s children into `after`'s. True when a change
    // below has to be shown by replacing the USB device that encloses them.
    bool Children(const Value& before, const Value& after, const std::string& path, bool insideDevice, Value& out) {
        bool replaceEnclosing = false;
        const Value& old = ChildrenOf(before);
        const Value& fresh = ChildrenOf(after);
        // Removals come before additions. A vanished entry inside a device gets its own step only
        // if it is or contains a USB device; otherwise the enclosing device has to be replaced.
        for (const Value& child : old.GetArray()) {
            if (FindChild(fresh, NameOf(child))) continue;
            if (insideDevice && !ContainsUSBDevice(child))
                replaceEnclosing = true;
            else
                Terminate(ChildPath(path, NameOf(child)), out);
        }
        for (const Value& child : fresh.GetArray()) {
            const Value* previous = FindChild(old, NameOf(child));
            if (previous) {
                if (Entry(*previous, child, path, insideDevice, out)) replaceEnclosing = true;
            } else if (insideDevice && !ContainsUSBDevice(child)) {
                replaceEnclosing = true;
            } else {
                Publish(path, child, out);
            }
        }
        return replaceEnclosing;
    }

private:
    // Returns true when the change must be shown by an enclosing device. If an interface below a
    // device changes a property, its own call returns true, and the call for the device then
    // terminates and publishes the device.
    bool Entry(const Value& before, const Value& after, const std::string& parent, bool insideDevice, Value& out) {
        const std::string path = ChildPath(parent, NameOf(after));
        const bool device = IsUSBDevice(before) && IsUSBDevice(after);
        // The steps below stay apart until it is clear that this entry is not replaced whole.
        Value below(rapidjson::kArrayType);
        bool replace = !SameOwnMembers(before, after);
        // The children are compared only if the entry's own members agree, since a replacement
        // brings the new children along anyway.
        if (!replace) replace = Children(before, after, path, insideDevice || device, below);
        if (!replace) {
            // PushBack moves each step out of the temporary array, which is possible because both
            // arrays use the same allocator.
            for (Value& step : below.GetArray()) out.PushBack(step, m_allocator);
            return false;
        }
        // An entry that is a USB device both before and after is replaced here, even inside
        // another device such as a hub. Outside any device, an ordinary entry is replaced here
        // too.
        if (insideDevice && !device) return true;
        Terminate(path, out);
        // Published below the parent, not at its own path, because the entry carries its name
        // itself.
        Publish(parent, after, out);
        return false;
    }

    void Terminate(const std::string& path, Value& out) {
        Value step(rapidjson::kObjectType);
        // The path is copied into the allocator, as the caller's string may be a temporary.
        step.AddMember("terminate", Value(path.c_str(), m_allocator), m_allocator);
        out.PushBack(step, m_allocator);
    }
    void Publish(const std::string& parent, const Value& entry, Value& out) {
        Value body(rapidjson::kObjectType);
        body.AddMember("parent", Value(parent.c_str(), m_allocator), m_allocator);
        // A deep copy, because the entry belongs to the "after" document and must remain intact
        // there.
        body.AddMember("entry", Value(entry, m_allocator), m_allocator);
        Value step(rapidjson::kObjectType);
        step.AddMember("publish", body, m_allocator);
        out.PushBack(step, m_allocator);
    }

    rapidjson::Document& m_steps;
    Allocator& m_allocator;
};

bool Parse(rapidjson::Document& document, std::string_view text, const char* which, std::string& error) {
    if (const rapidjson::ParseResult parsed = json::ParseJSONText(document, text); !parsed) {
        error = std::string(which) + ": offset " + std::to_string(parsed.Offset()) + ": " +
                json::GetRapidJsonParseErrorString(parsed.Code());
        return false;
    }
    // The object test comes first because HasMember may only be asked of an object. A fixture
    // without "children" is accepted and counts as empty.
    if (!document.IsObject() || (document.HasMember("children") && !document["children"].IsArray())) {
        error = std::string(which) + ": a fixture is an object whose \"children\" is an array";
        return false;
    }
    return true;
}

}  // namespace

// The steps text is written only on success; if either fixture is rejected, only the error text
// changes.
bool DiffRegistryFixtures(std::string_view before, std::string_view after, std::string& steps, std::string& error) {
    rapidjson::Document old, fresh;
    if (!Parse(old, before, "before", error) || !Parse(fresh, after, "after", error)) return false;
    rapidjson::Document out(rapidjson::kArrayType);
    Differ differ(out);
    // The result needs no check: outside any device nothing asks for an enclosing one to be
    // replaced, so it is false at this level.
    differ.Children(old, fresh, "IOService:/", false, out);
    steps = json::ToString(out, false);
    return true;
}

}  // namespace qdrm::api
