/*
 * Parses JSON text into JsonValue trees through nlohmann's SAX interface, looks up members without
 * regard to ASCII case, and writes values back as compact or readable JSON text. parse() trims
 * blank bytes and feeds the parser's events to Builder, which puts each value into the innermost
 * open container and tracks open containers on a pointer stack. Objects keep names and items in
 * parallel vectors, in the order they were inserted. write() recurses through the same items, with
 * writeString and numberText producing the text of leaves.
 */
#include "platform/json/JsonValue.h"

#include "platform/text/Utf8.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace plat {

namespace {

// Blank means bytes 1..32, matching the promise of isValidJsonStrict; NUL is not blank, and
// parse() has already rejected it. For example, " \t{}\n" becomes "{}".
std::string_view stripBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    auto blank = [](char c) { return c >= 1 && c <= 32; };
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The shared null is returned by reference for absent members, and it is static so the reference
// outlives the call.
const JsonValue& nullValue() {
    static const JsonValue v;
    return v;
}

// Builds a JsonValue straight from the parser's events: one pass, no intermediate document.
class Builder final : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    JsonValue root;

    bool null() override { return add(JsonValue::null()); }
    bool boolean(bool v) override { return add(JsonValue::boolean(v)); }
    bool number_integer(number_integer_t v) override { return add(JsonValue::integer(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        // Values up to INT64_MAX stay exact integers. Larger values become doubles and may lose
        // precision; for example, 18446744073709551615 is rounded.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return add(JsonValue::integer(static_cast<std::int64_t>(v)));
        return add(JsonValue::number(static_cast<double>(v)));
    }
    bool number_float(number_float_t v, const string_t&) override { return add(JsonValue::number(v)); }
    bool string(string_t& v) override { return add(JsonValue::string(std::move(v))); }
    // Binary values cannot come from JSON text; returning false stops the parse, and parse()
    // reports that as nullopt.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(JsonValue::object()); }
    bool key(string_t& k) override {
        // The name is held until the next value event, when place() consumes it for the enclosing
        // object.
        m_key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue::array()); }
    bool end_array() override { return close(); }
    // Returning false stops the parse instead of continuing; parse() turns that into nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Places a value in the open container (or as the root) and returns where it now lives.
    JsonValue* place(JsonValue v) {
        // With no container open, the value becomes the root; for a text like "5" this is the only
        // placement.
        if (m_stack.empty()) {
            root = std::move(v);
            return &root;
        }
        JsonValue& parent = *m_stack.back();
        // set() replaces a member whose name differs only in case. So {"a":1,"A":2} yields one
        // member, named "a", with the value 2.
        return parent.isObject() ? &parent.set(std::move(m_key), std::move(v)) : &parent.push(std::move(v));
    }
    bool add(JsonValue v) {
        place(std::move(v));
        return true;
    }
    bool open(JsonValue v) {
        // Deeper text is refused here, before a value is built that would be freed once per level.
        if (m_stack.size() >= kJsonMaxDepth) return false;
        m_stack.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        m_stack.pop_back();
        return true;
    }
    // Pointers stay valid: a container only grows while it is the innermost open one.
    std::vector<JsonValue*> m_stack;
    std::string m_key;
};

void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

std::string numberText(double v) {
    // JSON has no NaN or infinity, so these are written as null.
    if (!std::isfinite(v)) return "null";
    // Integral values below 1e15 are written without an exponent. For example, 1e14 gives
    // "100000000000000", where the shortest form from to_chars would be "1e+14".
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

void newline(std::string& out, int depth) {
    out += "\r\n";
    out.append(static_cast<std::size_t>(depth), '\t');
}

} // namespace

bool isValidJsonStrict(std::string_view utf8) {
    // The same reading as parse(), so that the test and the parse never disagree (the nesting limit included).
    return JsonValue::parse(utf8).has_value();
}

// The value starts default-constructed; only the kind and the matching field are set, and every
// other field keeps its default.
JsonValue JsonValue::boolean(bool v) {
    JsonValue j;
    j.m_kind = Kind::Bool;
    j.m_bool = v;
    return j;
}
JsonValue JsonValue::integer(std::int64_t v) {
    JsonValue j;
    j.m_kind = Kind::Integer;
    j.m_int = v;
    return j;
}
JsonValue JsonValue::number(double v) {
    JsonValue j;
    j.m_kind = Kind::Float;
    j.m_float = v;
    return j;
}
JsonValue JsonValue::string(std::string v) {
    JsonValue j;
    j.m_kind = Kind::String;
    j.m_string = std::move(v);
    return j;
}
JsonValue JsonValue::array() {
    JsonValue j;
    j.m_kind = Kind::Array;
    return j;
}
JsonValue JsonValue::object() {
    JsonValue j;
    j.m_kind = Kind::Object;
    return j;
}

std::optional<JsonValue> JsonValue::parse(std::string_view utf8) {
    // NUL is checked on the untrimmed text, so a NUL anywhere fails. Text that is only blank bytes
    // is empty after trimming and fails too.
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string_view core = stripBlanks(utf8);
    if (core.empty()) return std::nullopt;
    Builder builder;
    try {
        // sax_parse in its default strict mode also rejects any text after the value. A partly
        // built root is discarded on every failure path.
        if (!nlohmann::ordered_json::sax_parse(core.begin(), core.end(), &builder)) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return std::move(builder.root);
}

const JsonValue* JsonValue::find(std::string_view name) const {
    // This is a linear scan. Because set() removes duplicates, at most one name can match.
    for (std::size_t i = 0; i < m_names.size(); ++i)
        if (equalsIgnoreCaseAscii(m_names[i], name)) return &m_items[i];
    return nullptr;
}

bool JsonValue::has(std::string_view name) const {
    // Arrays answer false and null answers false nowhere: has() on null, a string or a number
    // throws.
    if (m_kind == Kind::Object) return find(name) != nullptr;
    if (m_kind == Kind::Array) return false;
    throw EVariantInvalidOpError("Invalid variant operation");
}

// Absent members and arrays give the shared null. Chaining member() on that null then throws, so
// member("a").member("b") raises when "a" is missing.
const JsonValue& JsonValue::member(std::string_view name) const {
    if (m_kind == Kind::Object) {
        const JsonValue* v = find(name);
        return v ? *v : nullValue();
    }
    if (m_kind == Kind::Array) return nullValue();
    throw EVariantInvalidOpError("Invalid variant operation");
}

std::size_t JsonValue::count() const {
    if (m_kind == Kind::Object || m_kind == Kind::Array) return m_items.size();
    throw EVariantInvalidOpError("Invalid variant operation");
}

const JsonValue& JsonValue::at(std::size_t index) const {
    // Unlike member(), an index past the end throws instead of giving null.
    if ((m_kind == Kind::Object || m_kind == Kind::Array) && index < m_items.size()) return m_items[index];
    throw EVariantInvalidOpError("Invalid variant operation");
}

const std::string& JsonValue::nameAt(std::size_t index) const {
    if (m_kind == Kind::Object && index < m_names.size()) return m_names[index];
    throw EVariantInvalidOpError("Invalid variant operation");
}

std::string JsonValue::text() const {
    switch (m_kind) {
    case Kind::Null: return {};
    case Kind::String: return m_string;
    // Every other kind gives its JSON text; for example, integer 42 gives "42" and true gives
    // "true".
    default: return toJson();
    }
}

std::string JsonValue::strictText() const {
    if (m_kind == Kind::Null) throw EVariantTypeCastError("Could not convert variant of type (Null) into type (String)");
    return text();
}

JsonValue& JsonValue::set(std::string name, JsonValue value) {
    if (m_kind != Kind::Object) throw EVariantInvalidOpError("Invalid variant operation");
    // A replaced member keeps its original name spelling and its position; set("Id", v) after "id"
    // leaves the name "id".
    for (std::size_t i = 0; i < m_names.size(); ++i)
        if (equalsIgnoreCaseAscii(m_names[i], name)) {
            m_items[i] = std::move(value);
            return m_items[i];
        }
    m_names.push_back(std::move(name));
    m_items.push_back(std::move(value));
    return m_items.back();
}

JsonValue& JsonValue::push(JsonValue value) {
    if (m_kind != Kind::Array) throw EVariantInvalidOpError("Invalid variant operation");
    m_items.push_back(std::move(value));
    return m_items.back();
}

void JsonValue::write(std::string& out, bool readable, int depth) const {
    switch (m_kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += m_bool ? "true" : "false"; break;
    case Kind::Integer: out += std::to_string(m_int); break;
    case Kind::Float: out += numberText(m_float); break;
    case Kind::String: writeString(out, m_string); break;
    case Kind::Array:
    case Kind::Object: {
        const bool obj = m_kind == Kind::Object;
        out.push_back(obj ? '{' : '[');
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (i) out.push_back(',');
            // In readable mode each element goes on its own line at depth + 1 and the closing
            // bracket at depth. For example, {"a":1} becomes "{", CR LF, tab, "\"a\": 1", CR LF,
            // "}".
            if (readable) newline(out, depth + 1);
            if (obj) {
                writeString(out, m_names[i]);
                out += readable ? ": " : ":";
            }
            m_items[i].write(out, readable, depth + 1);
        }
        // Empty containers stay "[]" or "{}" even in readable mode.
        if (readable && !m_items.empty()) newline(out, depth);
        out.push_back(obj ? '}' : ']');
        break;
    }
    }
}

std::string JsonValue::toJson() const {
    std::string out;
    write(out, false, 0);
    return out;
}

std::string JsonValue::toReadableJson() const {
    std::string out;
    write(out, true, 0);
    return out;
}

} // namespace plat
