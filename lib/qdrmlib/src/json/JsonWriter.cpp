#include "qdrmlib/json/JsonWriter.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "json/Limits.h"
#include "json/ValidOutput.h"

namespace qdrm::json {

// Not file-local: JsonWriter::Output, a class that the header names, holds these.
namespace detail {

// The writer's output: the text that is handed out at the end, so that it is never
// copied (an answer of half a megabyte would be, once or twice). Characters go into room
// made ahead, one comparison each; the text is cut to what was written when taken.
class TextOutput {
public:
    using Ch = char;

    void Put(char c) {
        if (m_used == m_text.size()) [[unlikely]]
            Grow();
        m_text[m_used++] = c;
    }
    void Flush() noexcept {}

    void MakeRoom(std::size_t bytes) {
        if (bytes > m_text.size()) m_text.resize(bytes);
    }
    std::string Take() {
        m_text.resize(m_used);
        m_used = 0;
        return std::move(m_text);
    }

private:
    static constexpr std::size_t kFirstRoom = 256;

    // Apart, so that Put stays small enough to be inlined into the writer.
    [[gnu::noinline]] void Grow() { MakeRoom(std::max(kFirstRoom, 2 * m_text.size())); }

    std::string m_text;
    std::size_t m_used = 0;
};

using PrettyTextWriter = rapidjson::PrettyWriter<TextOutput>;
using CompactTextWriter = rapidjson::Writer<TextOutput>;

// The writer behind the two filters every written text passes.
template <typename Writer>
class Chain {
public:
    explicit Chain(TextOutput& output) : m_writer(output), m_valid(m_writer), m_limits(m_valid) {}

    Writer& GetWriter() { return m_writer; }
    detail::Limits<detail::ValidOutput<Writer>>& Events() { return m_limits; }
    void ThrowIfTooDeep() const { m_limits.ThrowIfTooDeep(); }

private:
    Writer m_writer;
    detail::ValidOutput<Writer> m_valid;
    detail::Limits<detail::ValidOutput<Writer>> m_limits;
};

}  // namespace detail

class JsonWriter::Output {
public:
    explicit Output(bool pretty) {
        if (pretty) {
            m_pretty = std::make_unique<detail::Chain<detail::PrettyTextWriter>>(m_output);
            m_pretty->GetWriter().SetIndent(' ', 2);
        } else {
            m_compact = std::make_unique<detail::Chain<detail::CompactTextWriter>>(m_output);
        }
    }

    void Reserve(std::size_t bytes) { m_output.MakeRoom(bytes); }

    enum class Kind { Key, Value, Start, End };

    // Hands one event to the writer; a refused one ends the text.
    template <typename Event>
    void Emit(Kind kind, Event&& event) {
        Emit(kind, false, std::forward<Event>(event));
    }
    template <typename Event>
    void Emit(Kind kind, bool array, Event&& event) {
        Check(kind, array);
        const bool written = m_pretty ? Run(*m_pretty, event) : Run(*m_compact, event);
        if (!written) throw std::runtime_error("The value could not be written as JSON");
    }

    std::string Take() {
        const bool complete = m_pretty ? m_pretty->GetWriter().IsComplete() : m_compact->GetWriter().IsComplete();
        if (!complete) throw std::runtime_error("The JSON text is not complete");
        return m_output.Take();
    }

private:
    // The library's writer takes a key where a value belongs (and the other way round),
    // and a key without its value: the order of keys and values is checked here.
    void Check(Kind kind, bool array) {
        const bool inObject = !m_open.empty() && !m_open.back();
        switch (kind) {
            case Kind::Key:
                if (!inObject || m_keyPending) throw std::runtime_error("A key belongs only before a member's value");
                m_keyPending = true;
                return;
            case Kind::Value:
            case Kind::Start:
                if (inObject && !m_keyPending) throw std::runtime_error("A member's value needs its key first");
                m_keyPending = false;
                if (kind == Kind::Start) m_open.push_back(array);
                return;
            case Kind::End:
                if (m_open.empty() || m_open.back() != array || m_keyPending)
                    throw std::runtime_error("The end does not match what is open");
                m_open.pop_back();
                return;
        }
    }

    template <typename Writer, typename Event>
    static bool Run(detail::Chain<Writer>& chain, Event& event) {
        const bool written = event(chain.Events());
        chain.ThrowIfTooDeep();
        return written;
    }

    detail::TextOutput m_output;
    // True for an open array, false for an open object.
    std::vector<bool> m_open;
    bool m_keyPending = false;
    std::unique_ptr<detail::Chain<detail::PrettyTextWriter>> m_pretty;
    std::unique_ptr<detail::Chain<detail::CompactTextWriter>> m_compact;
};

JsonWriter::JsonWriter(bool pretty) : m_output(std::make_unique<Output>(pretty)) {}

JsonWriter::~JsonWriter() = default;

JsonWriter& JsonWriter::StartObject() {
    m_output->Emit(Output::Kind::Start, false, [](auto& events) { return events.StartObject(); });
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    m_output->Emit(Output::Kind::End, false, [](auto& events) { return events.EndObject(0); });
    return *this;
}

JsonWriter& JsonWriter::StartArray() {
    m_output->Emit(Output::Kind::Start, true, [](auto& events) { return events.StartArray(); });
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    m_output->Emit(Output::Kind::End, true, [](auto& events) { return events.EndArray(0); });
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    m_output->Emit(Output::Kind::Key, [key](auto& events) {
        return events.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()), true);
    });
    return *this;
}

JsonWriter& JsonWriter::Null() {
    m_output->Emit(Output::Kind::Value, [](auto& events) { return events.Null(); });
    return *this;
}

JsonWriter& JsonWriter::Value(std::string_view text) {
    m_output->Emit(Output::Kind::Value, [text](auto& events) {
        return events.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
    });
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    m_output->Emit(Output::Kind::Value, [value](auto& events) { return events.Bool(value); });
    return *this;
}

JsonWriter& JsonWriter::Int64(std::int64_t value) {
    m_output->Emit(Output::Kind::Value, [value](auto& events) { return events.Int64(value); });
    return *this;
}

JsonWriter& JsonWriter::Uint64(std::uint64_t value) {
    m_output->Emit(Output::Kind::Value, [value](auto& events) { return events.Uint64(value); });
    return *this;
}

JsonWriter& JsonWriter::Double(double value) {
    m_output->Emit(Output::Kind::Value, [value](auto& events) { return events.Double(value); });
    return *this;
}

void JsonWriter::Reserve(std::size_t bytes) { m_output->Reserve(bytes); }

std::string JsonWriter::Take() { return m_output->Take(); }

}  // namespace qdrm::json
