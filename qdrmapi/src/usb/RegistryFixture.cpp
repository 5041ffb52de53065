/*
 * Turns a JSON description of a device registry into in-memory registry entries with properties,
 * children and simulated USB devices. A recursive reader walks the parsed document: an entry reads
 * its own members, and its child entries go through the same code again. The first problem ends
 * the walk; its place and reason go into the caller's error text, and each level passes the
 * failure up as null or false. A whole fixture is built under a separate root and moved into the
 * registry only after it has been read completely. A single entry can also be made and handed back
 * unattached.
 */
#include "qdrmapi/usb/RegistryFixture.h"

#include <limits>
#include <vector>

#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmplatform/usb/InMemoryUSBDevice.h"

namespace qdrm::api {

namespace {

using platform::InMemoryRegistryEntry;
using platform::PropertyNumber;
using platform::PropertyValue;
using EntryPtr = std::shared_ptr<InMemoryRegistryEntry>;

// Converts parsed JSON values recursively. The base folder is a copy, but the error text is a
// reference to the caller's string, which must outlive the reader. It is written only on failure,
// so a successful read leaves whatever the string held before.
class FixtureReader {
public:
    FixtureReader(std::filesystem::path baseFolder, std::string& error)
        : m_baseFolder(std::move(baseFolder)), m_error(error) {}

    // Returns null after a failure, with the reason already recorded. The new entry is not yet
    // attached to a parent, so giving up halfway simply drops it together with what it has
    // gathered. "where" is the path of this value in the document and grows with each level, for
    // example children[0].properties.locationID.
    EntryPtr Entry(const rapidjson::Value& value, const std::string& where) {
        if (!value.IsObject()) return Fail(where, "an entry must be an object");
        const auto name = value.FindMember("name");
        if (name == value.MemberEnd() || !name->value.IsString() || name->value.GetStringLength() == 0)
            return Fail(where, "an entry needs a non-empty \"name\" text");
        const std::string entryName(name->value.GetString(), name->value.GetStringLength());
        // Registry paths put '/' between names, so an entry called "a/b" would look like an entry
        // "b" below an entry "a".
        if (entryName.find('/') != std::string::npos) return Fail(where, "a name must not contain '/'");
        EntryPtr entry = InMemoryRegistryEntry::Create(entryName);
        for (const auto& member : value.GetObject()) {
            const std::string key(member.name.GetString(), member.name.GetStringLength());
            const std::string at = where + "." + key;
            if (key == "name") continue;
            if (key == "class") {
                if (!member.value.IsString()) return Fail(at, "must be a text");
                // A short form: "class" sets the same property as an "IOClass" text inside
                // "properties" would.
                entry->SetProperty("IOClass", std::string(member.value.GetString(), member.value.GetStringLength()));
            } else if (key == "properties") {
                if (!member.value.IsObject()) return Fail(at, "must be an object");
                for (const auto& property : member.value.GetObject()) {
                    const std::string propertyName(property.name.GetString(), property.name.GetStringLength());
                    PropertyValue converted;
                    if (!Value(property.value, at + "." + propertyName, converted)) return nullptr;
                    entry->SetProperty(propertyName, std::move(converted));
                }
            } else if (key == "children") {
                if (!member.value.IsArray()) return Fail(at, "must be an array");
                if (!Children(*entry, member.value, at)) return nullptr;
            } else if (key == "descriptors") {
                auto device = Descriptors(member.value, at);
                if (!device) return nullptr;
                entry->SetUSBDevice(std::move(device));
            } else {
                // An unknown member is refused rather than skipped, so a misspelt "childen" is
                // reported instead of quietly losing a subtree.
                return Fail(at, "unknown member");
            }
        }
        return entry;
    }

    // Reads the complete list before attaching anything, so a bad element leaves the parent
    // without any child from this list. The children are then added in the order of the array.
    bool Children(InMemoryRegistryEntry& parent, const rapidjson::Value& list, const std::string& where) {
        std::vector<EntryPtr> children;
        for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
            EntryPtr child = Entry(list[i], where + "[" + std::to_string(i) + "]");
            if (!child) return false;
            children.push_back(std::move(child));
        }
        for (const EntryPtr& child : children) parent.AddChild(platform::kServicePlane, child);
        return true;
    }

private:
    // Records the fault and returns a null that converts to whichever shared pointer the calling
    // method returns. Methods returning bool write "Fail(...), false" instead, because nullptr
    // does not convert implicitly to bool in a return statement.
    std::nullptr_t Fail(const std::string& where, const std::string& what) {
        m_error = where + ": " + what;
        return nullptr;
    }

    // The tests run from the narrowest number type to the widest, and that order matters: a small
    // integer also satisfies IsInt64, and every number satisfies IsNumber. So 3 becomes a 32-bit
    // number, 3000000000 a 64-bit one and 2.5 a double.
    bool Value(const rapidjson::Value& value, const std::string& where, PropertyValue& out) {
        if (value.IsBool()) {
            out = PropertyValue(value.GetBool());
        } else if (value.IsInt()) {
            out = PropertyNumber::SInt32(value.GetInt());
        } else if (value.IsInt64()) {
            out = PropertyNumber::SInt64(value.GetInt64());
        } else if (value.IsUint64()) {
            // Above the largest signed 64-bit number: a registry number cannot hold it.
            return Fail(where, "number too large"), false;
        } else if (value.IsNumber()) {
            out = PropertyNumber::Double(value.GetDouble());
        } else if (value.IsString()) {
            out = PropertyValue(std::string(value.GetString(), value.GetStringLength()));
        } else if (value.IsArray()) {
            PropertyValue::Array items;
            for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
                // Each element is filled in place through the reference to its new slot. A nested
                // array collects into its own list, so this one does not grow, and the reference
                // stays valid, while the element is being read.
                if (!Value(value[i], where + "[" + std::to_string(i) + "]", items.emplace_back())) return false;
            }
            out = std::move(items);
        } else if (value.IsObject()) {
            return Object(value, where, out);
        } else {
            return Fail(where, "null is no property value"), false;
        }
        return true;
    }

    // A dictionary, or one of the written forms {"$data": hex} and {"$hex": number}.
    bool Object(const rapidjson::Value& value, const std::string& where, PropertyValue& out) {
        // Only an object whose single member starts with '$' counts as a written form. With two or
        // more members, or none, it is an ordinary dictionary, even if one key happens to be
        // "$data". A lone '$' key of another name is an error, not a dictionary.
        if (value.MemberCount() == 1 && value.MemberBegin()->name.GetStringLength() > 0 &&
            value.MemberBegin()->name.GetString()[0] == '$') {
            const std::string form = value.MemberBegin()->name.GetString();
            const rapidjson::Value& text = value.MemberBegin()->value;
            if (!text.IsString()) return Fail(where + "." + form, "must be a text"), false;
            const std::string_view digits(text.GetString(), text.GetStringLength());
            if (form == "$data") {
                PropertyValue::Bytes bytes;
                if (!platform::AppendHexBytes(digits, bytes)) return Fail(where, "bad hexadecimal bytes"), false;
                out = std::move(bytes);
                return true;
            }
            if (form == "$hex") {
                // The "0x" prefix is optional and must be lower case, since 'X' is not among the
                // permitted digits. At most 16 digits may follow, which is just what 64 bits hold,
                // so the loop below cannot overflow.
                std::string_view number = digits.starts_with("0x") ? digits.substr(2) : digits;
                std::uint64_t parsed = 0;
                if (number.empty() || number.size() > 16 ||
                    number.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
                    return Fail(where, "bad hexadecimal number"), false;
                // Each digit shifts the earlier ones up by one place: "0x1f" gives 1, then 1 * 16
                // + 15 = 31.
                for (const char c : number) parsed = parsed * 16 + static_cast<std::uint64_t>(HexDigit(c));
                if (parsed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return Fail(where, "number too large"), false;
                const auto signedValue = static_cast<std::int64_t>(parsed);
                // Uses the same widths as plain JSON integers: 0x7fffffff still fits 32 bits,
                // while 0x80000000 becomes the 64-bit number 2147483648. It does not wrap to a
                // negative value.
                out = signedValue <= std::numeric_limits<std::int32_t>::max()
                          ? PropertyNumber::SInt32(static_cast<std::int32_t>(signedValue))
                          : PropertyNumber::SInt64(signedValue);
                return true;
            }
            return Fail(where + "." + form, "unknown written form"), false;
        }
        PropertyValue::Dictionary dictionary;
        for (const auto& member : value.GetObject()) {
            const std::string key(member.name.GetString(), member.name.GetStringLength());
            PropertyValue item;
            if (!Value(member.value, where + "." + key, item)) return false;
            // If a key is repeated, the last value replaces the earlier one.
            dictionary.insert_or_assign(key, std::move(item));
        }
        out = std::move(dictionary);
        return true;
    }

    // Expects a character already checked to be a hexadecimal digit; whatever is neither 0-9 nor
    // a-f is taken as A-F. For example, 'B' gives 1 + 10 = 11.
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    }

    // Accepts either the name of a descriptor file or an object that spells the descriptors out.
    // Returns null on failure, so the entry receives a device only when all of its description was
    // accepted.
    std::shared_ptr<platform::InMemoryUSBDevice> Descriptors(const rapidjson::Value& value, const std::string& where) {
        auto device = std::make_shared<platform::InMemoryUSBDevice>();
        if (value.IsString()) {
            // A descriptor file in the line format of the in-memory USB device.
            const std::filesystem::path file = m_baseFolder / std::string(value.GetString(), value.GetStringLength());
            std::string text;
            boost::system::error_code ec;
            if (!lib::ReadFile(text, file, ec)) return Fail(where, "cannot read " + file.string() + ": " + ec.message());
            // A separate text takes the device's own message, so that Fail can put the place and
            // the file name in front of it.
            std::string error;
            if (!device->LoadFixture(text, error)) return Fail(where, file.string() + ": " + error);
            return device;
        }
        if (!value.IsObject()) return Fail(where, "must be a file name or an object");
        for (const auto& member : value.GetObject()) {
            const std::string key(member.name.GetString(), member.name.GetStringLength());
            const std::string at = where + "." + key;
            std::vector<std::uint8_t> bytes;
            // AppendHexBytes adds to what the buffer holds, and the buffer is shared by all
            // members. Without clearing it, a second configuration would begin with the bytes of
            // the first.
            const auto hex = [&](const rapidjson::Value& text) {
                bytes.clear();
                return text.IsString() &&
                       platform::AppendHexBytes(std::string_view(text.GetString(), text.GetStringLength()), bytes);
            };
            // IsUint rejects negative numbers, fractions and texts before GetUint is called, so
            // the later cast to one byte loses nothing.
            const auto byteNumber = [](const rapidjson::Value& number) { return number.IsUint() && number.GetUint() <= 255; };
            if (key == "device") {
                if (!hex(member.value)) return Fail(at, "must be hexadecimal bytes");
                device->SetDeviceDescriptor(bytes);
            } else if (key == "bos") {
                if (!hex(member.value)) return Fail(at, "must be hexadecimal bytes");
                device->SetBOS(bytes);
            } else if (key == "configurations") {
                if (!member.value.IsArray()) return Fail(at, "must be an array");
                for (const auto& item : member.value.GetArray()) {
                    if (!hex(item)) return Fail(at, "must hold hexadecimal bytes");
                    device->AddConfiguration(bytes);
                }
            } else if (key == "strings") {
                if (!member.value.IsObject()) return Fail(at, "must be an object");
                for (const auto& text : member.value.GetObject()) {
                    const std::string index(text.name.GetString(), text.name.GetStringLength());
                    // JSON keys are texts, so the string index has to be parsed. Limiting it to
                    // one to three digits keeps std::stoul from throwing on a bad or huge key.
                    const bool digits = !index.empty() && index.size() <= 3 &&
                                        index.find_first_not_of("0123456789") == std::string::npos;
                    // The order of the conditions matters: the number is parsed only when the key
                    // is all digits, and SetString is reached only with an index of 1 to 255 and a
                    // text value. "7" and "007" both mean index 7, while "0" and "256" are
                    // refused.
                    if (!digits || std::stoul(index) == 0 || std::stoul(index) > 255 || !text.value.IsString() ||
                        !device->SetString(static_cast<std::uint8_t>(std::stoul(index)),
                                           std::string_view(text.value.GetString(), text.value.GetStringLength())))
                        return Fail(at + "." + index, "needs an index 1..255 and a UTF-8 text");
                }
            } else if (key == "currentConfiguration") {
                if (!byteNumber(member.value)) return Fail(at, "must be a number 0..255");
                device->SetCurrentConfiguration(static_cast<std::uint8_t>(member.value.GetUint()));
            } else if (key == "numberOfConfigurations") {
                if (!byteNumber(member.value)) return Fail(at, "must be a number 0..255");
                device->SetNumberOfConfigurations(static_cast<std::uint8_t>(member.value.GetUint()));
            } else {
                return Fail(at, "unknown member");
            }
        }
        return device;
    }

    const std::filesystem::path m_baseFolder;
    std::string& m_error;
};

// On failure the message starts with the offset where parsing stopped, since there is no member
// path to name yet.
bool Parse(rapidjson::Document& document, std::string_view text, std::string& error) {
    const rapidjson::ParseResult parsed = json::ParseJSONFileText(document, text);
    if (parsed) return true;
    error = std::string("offset ") + std::to_string(parsed.Offset()) + ": " +
            json::GetRapidJsonParseErrorString(parsed.Code());
    return false;
}

}  // namespace

// Adds the fixture's top-level entries below the registry's root; entries already there are not
// removed. On failure it returns false with the reason in the error text.
bool LoadRegistryFixture(platform::InMemoryRegistry& registry, std::string_view text,
                         const std::filesystem::path& baseFolder, std::string& error) {
    rapidjson::Document document;
    if (!Parse(document, text, error)) return false;
    if (!document.IsObject()) {
        error = "the fixture must be an object";
        return false;
    }
    FixtureReader reader(baseFolder, error);
    // Built apart first, so that a fault leaves the registry as it was.
    const EntryPtr staging = InMemoryRegistryEntry::Create("Root");
    // At the top level only "children" and "comment" are accepted. A comment may be any JSON value
    // and is ignored.
    for (const auto& member : document.GetObject()) {
        const std::string key(member.name.GetString(), member.name.GetStringLength());
        if (key == "children") {
            if (!member.value.IsArray()) {
                error = "children: must be an array";
                return false;
            }
            if (!reader.Children(*staging, member.value, "children")) return false;
        } else if (key != "comment") {
            error = key + ": unknown member";
            return false;
        }
    }
    for (const auto& child : staging->Children(platform::kServicePlane)) {
        const auto entry = std::static_pointer_cast<InMemoryRegistryEntry>(child);
        // The local shared pointer keeps the entry and its subtree alive between leaving the
        // staging root and joining the registry's root.
        staging->RemoveChild(platform::kServicePlane, entry);
        registry.GetRoot()->AddChild(platform::kServicePlane, entry);
    }
    return true;
}

// Descriptor file names inside the fixture are resolved against the fixture's own folder, not the
// working directory: "dev.txt" named in "data/tree.json" means "data/dev.txt".
bool LoadRegistryFixtureFile(platform::InMemoryRegistry& registry, const std::filesystem::path& file,
                             std::string& error) {
    std::string text;
    boost::system::error_code ec;
    if (!lib::ReadFile(text, file, ec)) {
        error = file.string() + ": " + ec.message();
        return false;
    }
    if (!LoadRegistryFixture(registry, text, file.parent_path(), error)) {
        // The inner message already says where in the document the fault lies; the file name goes
        // in front of it.
        error = file.string() + ": " + error;
        return false;
    }
    return true;
}

// The text describes one entry directly, without the surrounding object with "children" that a
// whole fixture has. The caller receives an entry with no parent, or null with the reason, whose
// path starts at "entry".
std::shared_ptr<platform::InMemoryRegistryEntry> MakeRegistryEntry(std::string_view text,
                                                                   const std::filesystem::path& baseFolder,
                                                                   std::string& error) {
    rapidjson::Document document;
    if (!Parse(document, text, error)) return nullptr;
    FixtureReader reader(baseFolder, error);
    return reader.Entry(document, "entry");
}

}  // namespace qdrm::api
