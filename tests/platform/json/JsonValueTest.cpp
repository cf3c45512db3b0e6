/*
 * Tests the JSON reader: isValidJsonStrict and parse must agree on which texts are JSON; member
 * lookup ignores key case and reads absent keys as null; scalars refuse container operations;
 * text() and the two writers produce fixed forms; and nesting past kJsonMaxDepth is refused. Every
 * value is built through JsonValue::parse or JsonValue::object, then checked by equality or by the
 * exception type it raises.
 */
#include "platform/json/JsonValue.h"

#include <gtest/gtest.h>

using plat::JsonValue;

TEST(Json, StrictValidity) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"{}", true},           {" \t\r\n{\"a\":1}\x01\x1F ", true}, {"", false},     {"   ", false},
        {"{} {}", false},       {"{\"a\":1", false},                  {"null", true},  {"\"x\"", true},
        {"12", true},           {std::string("{}\0", 3), false},     {"<html>", false}, {"[1,2,]", false},
    };
    // Each case goes to both readers, so a text one accepts and the other rejects fails here. The
    // NUL case is built with an explicit length of 3, because the literal alone would end at the
    // NUL.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plat::isValidJsonStrict(c.text), c.valid);
        EXPECT_EQ(JsonValue::parse(c.text).has_value(), c.valid);
    }
}

TEST(Json, MembersIgnoreCaseAndAbsentReadsNull) {
    auto doc = *JsonValue::parse(R"({"Result":{"PATIENT":{"first_name":"A"}},"n":null})");
    EXPECT_TRUE(doc.has("result"));
    EXPECT_TRUE(doc.member("RESULT").has("patient"));
    EXPECT_EQ(doc.member("result").member("patient").member("FIRST_NAME").text(), "A");
    // An absent key reads as null with empty text(), but strictText() on it raises
    // EVariantTypeCastError.
    EXPECT_TRUE(doc.member("missing").isNull());
    EXPECT_EQ(doc.member("missing").text(), "");
    EXPECT_THROW(doc.member("missing").strictText(), plat::EVariantTypeCastError);
    // A member present with the value null is a scalar, so has() on it raises, unlike reading an
    // absent key.
    EXPECT_THROW(doc.member("n").has("x"), plat::EVariantInvalidOpError);
}

TEST(Json, OperationsOnScalarsRaise) {
    for (const char* text : {"1", "\"s\"", "true", "null"}) {
        SCOPED_TRACE(text);
        auto v = *JsonValue::parse(text);
        EXPECT_THROW(v.has("a"), plat::EVariantInvalidOpError);
        EXPECT_THROW(v.member("a"), plat::EVariantInvalidOpError);
        EXPECT_THROW(v.count(), plat::EVariantInvalidOpError);
        EXPECT_THROW(v.at(0), plat::EVariantInvalidOpError);
    }
    // An array answers has() and member() with false and null instead of raising, while count()
    // and at() work.
    auto arr = *JsonValue::parse("[1,2]");
    EXPECT_FALSE(arr.has("a"));
    EXPECT_TRUE(arr.member("a").isNull());
    EXPECT_EQ(arr.count(), 2u);
    EXPECT_EQ(arr.at(1).text(), "2");
}

TEST(Json, TextForms) {
    auto doc = *JsonValue::parse(R"({"s":"ไทย","i":12,"f":1.5,"b":true,"o":{"a":[1]}})");
    EXPECT_EQ(doc.member("s").text(), "ไทย");
    EXPECT_EQ(doc.member("i").text(), "12");
    EXPECT_EQ(doc.member("f").text(), "1.5");
    EXPECT_EQ(doc.member("b").text(), "true");
    // On an object, text() gives its compact JSON, not its members.
    EXPECT_EQ(doc.member("o").text(), R"({"a":[1]})");
}

TEST(Json, ReadableLayoutUsesCrLfAndTabs) {
    auto doc = *JsonValue::parse(R"({"a":1,"b":{"c":"x\"y"},"d":[],"e":{}})");
    // The readable form breaks lines with CRLF, indents one tab per level, puts ": " after keys
    // and keeps empty containers on one line.
    EXPECT_EQ(doc.toReadableJson(),
              "{\r\n\t\"a\": 1,\r\n\t\"b\": {\r\n\t\t\"c\": \"x\\\"y\"\r\n\t},\r\n\t\"d\": [],\r\n\t\"e\": {}\r\n}");
    EXPECT_EQ(JsonValue::object().toReadableJson(), "{}");
    EXPECT_EQ(doc.toJson(), R"({"a":1,"b":{"c":"x\"y"},"d":[],"e":{}})");
}

namespace {
// Builds depth copies of open, then inner, then depth copies of close; nested(2, "[", "1", "]")
// gives "[[1]]". The reserve call sizes the buffer exactly.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}
} // namespace

// Text nested deeper than the limit is not JSON to either reader; a hostile answer of hundreds of thousands
// of levels neither parses nor overflows the stack when it is dropped.
TEST(Json, NestingDeeperThanTheLimitIsNotJson) {
    // The mixed case repeats two levels limit/2 times, which reaches the limit when it is even.
    // The "one deeper" cases hold limit+1 levels.
    const std::size_t limit = plat::kJsonMaxDepth;
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    } cases[] = {
        {"arrays at the limit", nested(limit, "[", "1", "]"), true},
        {"objects at the limit", nested(limit, "{\"a\":", "1", "}"), true},
        {"mixed at the limit", nested(limit / 2, "{\"a\":[", "1", "]}"), true},
        {"arrays one deeper", nested(limit + 1, "[", "", "]"), false},
        {"objects one deeper", nested(limit + 1, "{\"a\":", "{}", "}"), false},
        {"400000 arrays", nested(400000, "[", "", "]"), false},
        {"400000 objects", nested(400000, "{\"a\":", "1", "}"), false},
        {"400000 unclosed", std::string(400000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::isValidJsonStrict(c.text), c.valid);
        const std::optional<JsonValue> v = JsonValue::parse(c.text);
        // ASSERT ends the case on a disagreement before v is dereferenced.
        ASSERT_EQ(v.has_value(), c.valid);
        if (v) {
            // The valid texts hold no whitespace, so toJson must give back exactly the input.
            EXPECT_EQ(v->toJson(), c.text);
        }
    }
}
