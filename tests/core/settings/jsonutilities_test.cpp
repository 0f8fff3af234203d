/*
 * Checks the JSON helpers against tables of inputs and expected results: the kind test for
 * members, the error reply, the ranged integer lookup, the masking of secrets and the nesting
 * bound on parsing. The tests share no state. Replies and masked values are compared as whole
 * compact texts, so key order and escaping are part of what is checked.
 */
#include "settings/jsonutilities.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using nlohmann::json;

namespace {

TEST(JsonHasMember, Kinds) {
    // The parser keeps number forms apart: "u" is 2^64 - 1 and fits only an unsigned 64-bit
    // integer, "n" is signed, and 1.0 is a floating number although its value is whole, so "f"
    // fails the integer kind.
    const json object = json::parse(R"({"i":1,"u":18446744073709551615,"n":-1,"f":1.0,"s":"x",
                                        "b":true,"z":null})");
    const struct {
        const char* key;
        int kind;
        bool expected;
    } cases[] = {
        {"i", kJsonAny, true},        {"i", kJsonInteger, true}, {"i", kJsonFloat, false},
        {"u", kJsonInteger, true},    {"n", kJsonInteger, true}, {"f", kJsonFloat, true},
        {"f", kJsonInteger, false},   {"s", kJsonString, true},  {"s", kJsonAny, true},
        {"b", kJsonInteger, false},   {"z", kJsonAny, true},     {"z", kJsonString, false},
        {"missing", kJsonAny, false}, {"i", 4, false},           {"i", -1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_has_member(object, c.key, c.kind), c.expected) << c.key << " " << c.kind;
    // Neither value is an object: the key "0" must not index the array, and the string "i" must
    // not match the key "i", whichever kind is asked for.
    for (int kind = 0; kind <= 3; ++kind) {
        EXPECT_FALSE(json_has_member(json::array({1}), "0", kind));
        EXPECT_FALSE(json_has_member(json("i"), "i", kind));
    }
}

TEST(MakeErrorReply, CompactInKeyOrder) {
    // nlohmann::json sorts object keys by default, so "message" comes first whatever order they
    // are set in.
    EXPECT_EQ(make_error_reply("unknown_action", "No such action"),
              R"({"message":"No such action","result":"error","type":"unknown_action"})");
    EXPECT_EQ(make_error_reply("t", "say \"hi\"\n"),
              R"({"message":"say \"hi\"\n","result":"error","type":"t"})");
    // Bytes that are not UTF-8 do not make the reply throw.
    EXPECT_NO_THROW(make_error_reply("t", "\xff"));
}

TEST(IntegerMember, TakesIntegersInRangeAndRefusesEverythingElse) {
    const std::string refused =
        R"({"message":"'n' property with an integer from -9 to 9 expected.","result":"error",)"
        R"("type":"invalid_arg"})";
    const struct {
        const char* request;
        // The fallback stands in for a missing member alone: {} with fallback 3 gives 3, while
        // null with fallback 3 is refused, and so is a request that is not an object.
        std::optional<int64_t> fallback;
        std::optional<int64_t> value;  // none: refused
    } cases[] = {
        {R"({"n":7})", {}, 7},
        {R"({"n":-9})", {}, -9},
        {R"({"n":9})", {}, 9},
        {R"({"n":10})", {}, {}},
        {R"({"n":-10})", {}, {}},
        {R"({"n":7.0})", {}, {}},
        {R"({"n":7.5})", {}, {}},
        {R"({"n":1e300})", {}, {}},
        {R"({"n":18446744073709551615})", {}, {}},
        {R"({"n":-9223372036854775808})", {}, {}},
        {R"({"n":99999999999999999999999})", {}, {}},
        {R"({"n":true})", {}, {}},
        {R"({"n":"7"})", {}, {}},
        {R"({"n":null})", 3, {}},
        {R"({"n":[7]})", {}, {}},
        {R"({"n":{"v":7}})", {}, {}},
        {R"({})", {}, {}},
        {R"({})", 3, 3},
        {R"([7])", 3, {}},
        {R"(7)", 3, {}},
    };
    for (const auto& c : cases) {
        const IntegerMember got = integer_member(json::parse(c.request), "n", -9, 9, c.fallback);
        if (c.value) {
            EXPECT_EQ(got.errorReply, "") << c.request;
            EXPECT_EQ(got.value, *c.value) << c.request;
        } else {
            EXPECT_EQ(got.errorReply, refused) << c.request;
        }
    }
    // Unsigned numbers beyond the signed range do not wrap into it.
    const json huge = json::parse(R"({"n":18446744073709551615})");
    // Converted to int64_t first, 2^64 - 1 would become -1 and pass even this widest range.
    EXPECT_FALSE(integer_member(huge, "n", INT64_MIN, INT64_MAX).errorReply.empty());
    EXPECT_EQ(integer_member(json::parse(R"({"n":9223372036854775807})"), "n", 0, INT64_MAX).value,
              INT64_MAX);
}

TEST(RedactSecrets, MasksSecretMembersAtAnyDepth) {
    const json in = json::parse(R"({"name":"t","password":"p","sub":[{"monitorApiKey":"k",
        "configApiKey":{"x":1},"keep":2}],"key":"pem","code":"q","secretThing":3,"certificate":"c"})");
    EXPECT_EQ(
        redact_secrets(in).dump(),
        R"({"certificate":"***","code":"***","key":"***","name":"t","password":"***","secretThing":"***",)"
        R"("sub":[{"configApiKey":"***","keep":2,"monitorApiKey":"***"}]})");
    EXPECT_EQ(redact_secrets(json(5)), json(5));
    // A quicksetup request's code; "data" of other requests is kept.
    EXPECT_EQ(redact_secrets(json::parse(R"([{"action":"quicksetup","data":"eyJ0Ijoi"},
        {"action":"set","data":1}])"))
                  .dump(),
              R"([{"action":"quicksetup","data":"***"},{"action":"set","data":1}])");
}

TEST(JsonTextDeeperThan, CountsBracketsOutsideStringsOnly) {
    // What counts is the depth open at one point, not the number of brackets: "[[[]]][[]]" opens
    // five but has at most three open at once. An escaped quote does not end a string, and an
    // escaped backslash does not escape the quote after it.
    const struct {
        const char* text;
        int levels;
        bool deeper;
    } cases[] = {
        {"5", 0, false},
        {"[]", 0, true},
        {"[]", 1, false},
        {R"({"a":[{"b":1}]})", 3, false},
        {R"({"a":[{"b":1}]})", 2, true},
        {R"(["[[[[", "{{{{"])", 1, false},
        {R"(["\"[[", "\\", [1]])", 1, true},
        {R"(["\"[[", "\\", [1]])", 2, false},
        {"[[[]]][[]]", 3, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_text_deeper_than(c.text, c.levels), c.deeper) << c.text << " " << c.levels;
}

TEST(ParseJsonBounded, NestingBeyondTheBoundIsRefused) {
    const auto nested = [](int levels) {
        return std::string(size_t(levels), '[') + std::string(size_t(levels), ']');
    };
    // The outermost array holds one nested array, hence size 1. One level more is refused with
    // std::length_error, which callers can tell from the json::exception of malformed text.
    EXPECT_EQ(parse_json_bounded(nested(kMaxPeerJsonDepth)).size(), 1u);
    EXPECT_THROW(parse_json_bounded(nested(kMaxPeerJsonDepth + 1)), std::length_error);
    EXPECT_THROW(parse_json_bounded(nested(100000)), std::length_error);
    EXPECT_THROW(parse_json_bounded(R"({"a":)"), json::exception);
    // Object, array, object: three levels, exactly the bound given.
    EXPECT_EQ(parse_json_bounded(R"({"a":[1,{"b":2}]})", 3)["a"][1]["b"], 2);
}

}  // namespace
