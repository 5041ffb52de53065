#include "EntityOutput.h"

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::intents::program {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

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

template <typename Entity>
std::string EntitiesText(const std::vector<Entity>& entities, bool json) {
    if (!json) {
        std::string out;
        for (const Entity& entity : entities) {
            const DisplayRepresentation shown = entity.displayRepresentation();
            out += entity.id + '\t' + shown.title + '\t' + shown.subtitle + '\n';
        }
        return out;
    }
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    for (const Entity& entity : entities) Write(writer, entity);
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize()) + '\n';
}

template std::string EntitiesText(const std::vector<USBHubEntity>&, bool);
template std::string EntitiesText(const std::vector<USBDeviceEntity>&, bool);

}  // namespace qdrm::intents::program
