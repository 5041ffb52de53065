/*
 * Renders hubs or devices either as tab-separated lines or as one JSON array on a single line.
 * Both forms keep control characters in names out of the output: the plain form escapes each field
 * before joining them, while the JSON form is written whole and then passed through a second
 * escaping step for the characters that RapidJSON leaves alone.
 */
#include "EntityOutput.h"

#include <cstdio>

#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::intents::program {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passing the length keeps text after an embedded NUL, which a plain C string would cut off.
void Text(JsonWriter& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// {"id": ..., "title": ..., "subtitle": ..., "properties": {name: value or null, ...}}
template <typename Entity>
void Write(JsonWriter& writer, const Entity& entity) {
    const DisplayRepresentation shown = entity.displayRepresentation();
    writer.StartObject();
    writer.Key("id");
    Text(writer, entity.id);
    writer.Key("title");
    Text(writer, shown.title);
    writer.Key("subtitle");
    Text(writer, shown.subtitle);
    writer.Key("properties");
    writer.StartObject();
    for (const PropertyView& property : entity.Properties()) {
        writer.Key(property.name);
        // The value is a variant, and each get_if yields null unless that type is held. A property
        // holding none of the three is written as null, so its key is still present.
        if (const auto* text = std::get_if<std::string>(&property.value))
            Text(writer, *text);
        else if (const auto* number = std::get_if<std::int64_t>(&property.value))
            writer.Int64(*number);
        else if (const auto* real = std::get_if<double>(&property.value))
            writer.Double(*real);
        else
            writer.Null();
    }
    writer.EndObject();
    writer.EndObject();
}

}  // namespace

std::string PrintableJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        unsigned control = 0;
        if (byte == 0x7F) {
            control = byte;
        } else if (byte == 0xC2 && i + 1 < json.size()) {
            // U+0080 to U+009F as UTF-8.
            const auto next = static_cast<unsigned char>(json[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                control = next;
                ++i;
            }
        }
        if (control == 0) {
            out += json[i];
            continue;
        }
        // The escape takes six characters and the terminating NUL, which fits in eight.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", control);
        out += escape;
    }
    return out;
}

// No entities give an empty string in the plain form, but "[]" and a line break as JSON.
template <typename Entity>
std::string EntitiesText(const std::vector<Entity>& entities, bool json) {
    if (!json) {
        // A device names itself: its control bytes, tabs and line breaks are escaped, so that
        // it can neither reach the terminal nor add a field or a line.
        std::string out;
        for (const Entity& entity : entities) {
            const DisplayRepresentation shown = entity.displayRepresentation();
            out += PrintableText(entity.id) + '\t' + PrintableText(shown.title) + '\t' + PrintableText(shown.subtitle) +
                   '\n';
        }
        return out;
    }
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    for (const Entity& entity : entities) Write(writer, entity);
    writer.EndArray();
    // The size is passed along with the pointer, and the buffer outlives the view because
    // PrintableJson returns its own copy.
    return PrintableJson(std::string_view(buffer.GetString(), buffer.GetSize())) + '\n';
}

// The template's body is in this source file, so these instantiations provide the two versions
// other sources can link to; another entity type needs its own line here.
template std::string EntitiesText(const std::vector<USBHubEntity>&, bool);
template std::string EntitiesText(const std::vector<USBDeviceEntity>&, bool);

}  // namespace qdrm::intents::program
