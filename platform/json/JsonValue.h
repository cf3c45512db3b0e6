#pragma once
// A JSON document with late-bound access: member names match without regard to ASCII letter case, an
// absent member reads as null, and operations on a value that is neither object nor array raise
// EVariantInvalidOpError, as the window's readers of service answers expect.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class EVariantInvalidOpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EVariantTypeCastError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects that a JSON text may have. No answer of the services comes near
// it; deeper text is taken as text that is not JSON, so that no reader recurses once per level.
inline constexpr std::size_t kJsonMaxDepth = 512;

// True when the whole text is exactly one JSON value with only bytes 1..32 around it and no NUL byte.
// Empty text fails, and so does text nested deeper than kJsonMaxDepth.
bool isValidJsonStrict(std::string_view utf8);

class JsonValue {
public:
    enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

    JsonValue() = default;
    static JsonValue null() { return {}; }
    static JsonValue boolean(bool v);
    static JsonValue integer(std::int64_t v);
    static JsonValue number(double v);
    static JsonValue string(std::string v);
    static JsonValue array();
    static JsonValue object();

    // Parses text that passes isValidJsonStrict; nullopt otherwise.
    static std::optional<JsonValue> parse(std::string_view utf8);

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    bool isObject() const { return m_kind == Kind::Object; }
    bool isArray() const { return m_kind == Kind::Array; }
    bool isString() const { return m_kind == Kind::String; }

    // Late-bound operations: object and array as the document type has them, errors on anything else.
    bool has(std::string_view name) const;                 // array: false
    const JsonValue& member(std::string_view name) const;  // absent or array: null
    std::size_t count() const;                             // members or elements
    const JsonValue& at(std::size_t index) const;          // member value or element; EVariantInvalidOpError past the end
    const std::string& nameAt(std::size_t index) const;    // object only

    // Text of a value: null gives "", a string itself, anything else its JSON text.
    std::string text() const;
    // As text(), but null raises EVariantTypeCastError.
    std::string strictText() const;

    bool asBool() const { return m_bool; }
    std::int64_t asInteger() const { return m_int; }
    double asDouble() const { return m_kind == Kind::Integer ? static_cast<double>(m_int) : m_float; }
    const std::string& asString() const { return m_string; }

    // Building.
    JsonValue& set(std::string name, JsonValue value); // replaces a member of the same name (case ignored)
    JsonValue& push(JsonValue value);

    std::string toJson() const;
    // CR LF line breaks and one tab per nesting level.
    std::string toReadableJson() const;

private:
    void write(std::string& out, bool readable, int depth) const;
    const JsonValue* find(std::string_view name) const;

    Kind m_kind = Kind::Null;
    bool m_bool = false;
    std::int64_t m_int = 0;
    double m_float = 0;
    std::string m_string;
    std::vector<std::string> m_names; // objects: one per item
    std::vector<JsonValue> m_items;
};

} // namespace plat
