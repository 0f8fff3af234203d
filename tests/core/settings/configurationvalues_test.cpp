/*
 * Exercises a set of named settings that is read and written as JSON: text and number conversion,
 * access levels, nested sections and trees that describe remote settings. A set works on members
 * through their addresses, so a test calls setValues() and then looks at the members, at toJson()
 * or at the changed and remoteChanged flags. Scalars, Nested and Remote each build a set over
 * their own members, and a fresh object per case keeps one case from affecting the next. A
 * LogCapture has to exist before the call whose log lines are checked.
 */
#include "settings/configurationvalues.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "settings/configurationobjectlist.h"

using nlohmann::json;

namespace {

// One member of every scalar type, all registered under one mask.
struct Scalars {
    int32_t i32 = -5;
    uint32_t u32 = 5;
    int64_t i64 = -5;
    uint64_t u64 = 5;
    float f = 0.5f;
    double d = 0.5;
    // Starting with true makes a text that converts to false, such as "yes", show up as a change.
    bool b = true;
    std::string s = "init";
    ConfigurationValues values;

    // The entries point at the members above, so a Scalars object must not be copied or moved.
    explicit Scalars(uint32_t mask = kMaskAll) {
        values.addEntry({&i32, ConfigurationValue::kInt32, "i32", "Signed 32.", mask});
        values.addUint32(&u32, "u32", "Unsigned 32.", mask);
        values.addEntry({&i64, ConfigurationValue::kInt64, "i64", "Signed 64.", mask});
        values.addEntry({&u64, ConfigurationValue::kUint64, "u64", "Unsigned 64.", mask});
        values.addEntry({&f, ConfigurationValue::kFloat, "f", "Single.", mask});
        values.addEntry({&d, ConfigurationValue::kDouble, "d", "Double.", mask});
        values.addBool(&b, "b", "Switch.", mask);
        values.addString(&s, "s", "Text.", mask);
    }
};

struct ConversionCase {
    const char* name;
    const char* value;  // JSON text
    // Expected result of setValues() and also of the changed flag after it.
    bool ok;
    const char* expected;  // JSON text of the stored value, or a part of the error text
};

// Numbers are checked against the range of the type, while texts follow the std::sto... functions
// named in the error texts: leading blanks and trailing characters pass, so " 7x" gives 7. A value
// of an unsuitable kind, such as 7.5 for i32 or -1 for u32, is then read as text and fails with
// "type must be string". Text for u32 is held to the signed 32-bit range, so "-1" wraps to
// 4294967295 and "2147483648" fails, though the number 4294967295 is accepted. For b, only the
// exact text "true" gives true.
const ConversionCase kConversions[] = {
    {"i32", "7", true, "7"},
    {"i32", "\"7\"", true, "7"},
    {"i32", "\" 7x\"", true, "7"},
    {"i32", "\"+12\"", true, "12"},
    {"i32", "\"2147483647\"", true, "2147483647"},
    {"i32", "\"-2147483648\"", true, "-2147483648"},
    {"i32", "-2147483648", true, "-2147483648"},
    {"i32", "\"abc\"", false, ": stoi"},
    {"i32", "\"\"", false, ": stoi"},
    {"i32", "\"2147483648\"", false, ": stoi"},
    {"i32", "\"-2147483649\"", false, ": stoi"},
    {"i32", "2147483648", false, "out of int32 range"},
    {"i32", "-2147483649", false, "out of int32 range"},
    {"i32", "7.5", false, "type must be string, but is number"},
    {"i32", "true", false, "type must be string, but is boolean"},

    {"u32", "7", true, "7"},
    {"u32", "4294967295", true, "4294967295"},
    {"u32", "\"-1\"", true, "4294967295"},
    {"u32", "\"2147483647\"", true, "2147483647"},
    {"u32", "\"-2147483648\"", true, "2147483648"},
    {"u32", "4294967296", false, "out of uint32 range"},
    {"u32", "\"4294967296\"", false, ": stol"},
    {"u32", "\"2147483648\"", false, ": stol"},
    {"u32", "\"-2147483649\"", false, ": stol"},
    {"u32", "\"x\"", false, ": stol"},
    {"u32", "-1", false, "type must be string, but is number"},
    {"u32", "1.5", false, "type must be string, but is number"},

    {"i64", "4294967296", true, "4294967296"},
    {"i64", "-9223372036854775808", true, "-9223372036854775808"},
    {"i64", "\"-2147483648\"", true, "-2147483648"},
    {"i64", "9223372036854775808", false, "out of int64 range"},
    {"i64", "\"4294967296\"", false, ": stoi"},
    {"i64", "\"q\"", false, ": stoi"},

    {"u64", "18446744073709551615", true, "18446744073709551615"},
    {"u64", "\"18446744073709551615\"", true, "18446744073709551615"},
    {"u64", "\"18446744073709551616\"", false, ": stoull"},
    {"u64", "\"z\"", false, ": stoull"},
    {"u64", "-1", false, "type must be string, but is number"},

    {"f", "1.5", true, "1.5"},
    {"f", "2", true, "2.0"},
    {"f", "\"2.5x\"", true, "2.5"},
    {"f", "\"1e50\"", false, ": stof"},
    {"f", "\"f\"", false, ": stof"},
    {"f", "1e300", false, "out of float range"},

    {"d", "0.1", true, "0.1"},
    {"d", "\"1e300\"", true, "1e300"},
    {"d", "\"1e400\"", false, ": stod"},
    {"d", "\"d\"", false, ": stod"},

    {"b", "false", true, "false"},
    {"b", "\"true\"", true, "true"},
    {"b", "\"yes\"", true, "false"},
    {"b", "\"TRUE\"", true, "false"},
    {"b", "1", false, "type must be string, but is number"},

    {"s", "\"abc\"", true, "\"abc\""},
    {"s", "5", false, "type must be string, but is number"},
    {"s", "null", false, "type must be string, but is null"},
};

TEST(ConfigurationValues, ConversionTable) {
    for (const ConversionCase& c : kConversions) {
        SCOPED_TRACE(std::string(c.name) + " <- " + c.value);
        Scalars settings;
        const json before = settings.values.toJson(kAccessLocal, false);
        LogCapture log;
        // The nested braces form a JSON object with one member, the setting named by the row.
        const bool ok = settings.values.setValues({{c.name, json::parse(c.value)}}, kAccessLocal);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(settings.values.changed, c.ok);
        const json after = settings.values.toJson(kAccessLocal, false);
        if (c.ok) {
            EXPECT_EQ(after[c.name], json::parse(c.expected));
            continue;
        }
        // The whole set is compared, so a failed conversion may not disturb any other member
        // either.
        EXPECT_EQ(after, before);
        // The log holds the value as the library writes it, not as the table spells it: 1e300
        // becomes 1e+300. Hence the parse and dump.
        EXPECT_TRUE(log.contains(std::string("Exception when trying to set ") + c.name + " to " +
                                 json::parse(c.value).dump() + ": "));
        EXPECT_TRUE(log.contains(c.expected)) << log.lines().back();
    }
}

TEST(ConfigurationValues, PlainAndDescribedForms) {
    Scalars settings;
    // 0.1 has no exact float form, and JSON holds floating-point numbers as double, so the widened
    // value appears below as 0.10000000149011612.
    settings.f = 0.1f;
    // JSON objects keep their keys sorted, so the output is alphabetical and not in the order of
    // registration.
    EXPECT_EQ(settings.values.toJson(kAccessLocal, false).dump(),
              R"({"b":true,"d":0.5,"f":0.10000000149011612,"i32":-5,"i64":-5,"s":"init",)"
              R"("u32":5,"u64":5})");
    const json described = settings.values.toJson(kAccessLocal, true);
    EXPECT_EQ(described["u32"].dump(),
              R"({"description":"Unsigned 32.","readOnly":false,"type":"uint32","value":5})");
    const char* const types[][2] = {{"i32", "int32"},  {"u32", "uint32"}, {"i64", "int64"},
                                    {"u64", "uint64"}, {"f", "float"},    {"d", "double"},
                                    {"b", "bool"},     {"s", "string"}};
    for (const auto& [name, type] : types)
        EXPECT_EQ(described[name]["type"], type) << name;
}

TEST(ConfigurationValues, InvalidTypeCodeIsWrittenEmptyAndNeverSet) {
    int32_t member = 3;
    ConfigurationValues values;
    // The type code decides how the address is used. With an unknown code nothing goes through the
    // pointer: the value is listed as empty and the 9 below is not stored, although the call
    // returns true.
    values.addEntry({&member, 42, "odd", "Unknown.", kMaskAll});
    EXPECT_EQ(values.toJson(kAccessLocal, false).dump(), R"({"odd":""})");
    EXPECT_EQ(values.toJson(kAccessLocal, true).dump(),
              R"({"odd":{"description":"Unknown.","readOnly":false,"type":"invalid","value":""}})");
    EXPECT_TRUE(values.setValues({{"odd", 9}}, kAccessLocal));
    EXPECT_EQ(member, 3);
}

// 'n' not visible, 'd' denied but writable, 'w' readable and writable.
TEST(ConfigurationValues, AccessMatrix) {
    const AccessLevel levels[] = {kAccessLocal, kAccessWeb, kAccessRemoteRead, kAccessRemoteWrite};
    // The letter is picked by the index of the level: "wwnn" means that the local and web levels
    // can read and write, and that both remote levels see nothing.
    const struct {
        uint32_t mask;
        const char* expected;  // per level, in the order above
    } rows[] = {{kMaskAll, "wwwd"}, {kMaskLocalWeb, "wwnn"}, {kMaskLocal, "wnnn"}};
    for (const auto& row : rows) {
        for (size_t i = 0; i < std::size(levels); ++i) {
            SCOPED_TRACE("mask " + std::to_string(row.mask) + " level " +
                         std::to_string(levels[i]));
            Scalars settings(row.mask);
            // Both forms are taken before the write, so the 'w' case expects 5 in them and 9 in
            // the member.
            const json described = settings.values.toJson(levels[i], true);
            const json plain = settings.values.toJson(levels[i], false);
            // An entry hidden from the level is skipped and not treated as an error, so the result
            // is true in all the cases.
            EXPECT_TRUE(settings.values.setValues({{"u32", 9}}, levels[i]));
            switch (row.expected[i]) {
                case 'n':
                    EXPECT_EQ(described, json::object());
                    EXPECT_EQ(plain, json::object());
                    EXPECT_EQ(settings.u32, 5u);
                    break;
                // The entry is listed with a placeholder in place of its value, in the plain form
                // too, so a reader of plain output must expect an object here instead of a number.
                // The write itself still goes through.
                case 'd':
                    EXPECT_EQ(described["u32"].dump(),
                              R"({"canWrite":true,"type":"denied","value":""})");
                    EXPECT_EQ(plain["u32"], described["u32"]);
                    EXPECT_EQ(settings.u32, 9u);
                    break;
                case 'w':
                    EXPECT_EQ(described["u32"]["readOnly"], false);
                    EXPECT_EQ(plain["u32"], 5);
                    EXPECT_EQ(settings.u32, 9u);
                    break;
            }
        }
    }
}

TEST(ConfigurationValues, ReadOnlyEntryIsDescribedSoAndSkippedInSilence) {
    Scalars settings(1 | 4);  // local and web interface may read
    EXPECT_EQ(settings.values.toJson(kAccessWeb, true)["s"]["readOnly"], true);
    LogCapture log;
    // "not a number" would fail if it were converted to u32, so the true result shows that the
    // missing write right is noticed first. The changed flag is set even though nothing was
    // stored.
    EXPECT_TRUE(settings.values.setValues({{"s", "new"}, {"u32", "not a number"}}, kAccessWeb));
    EXPECT_EQ(settings.s, "init");
    EXPECT_TRUE(settings.values.changed);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ConfigurationValues, FailureStopsAtTheFailingMemberInKeyOrder) {
    int32_t a = 0, b = 0, c = 0;
    ConfigurationValues values;
    // Entries and request both name c first, yet members are applied in sorted key order: a is
    // stored, b fails and c is not reached. The earlier write to a stays, while changed remains
    // false because the call did not complete.
    values.addEntry({&c, ConfigurationValue::kInt32, "c", "", kMaskAll});
    values.addEntry({&b, ConfigurationValue::kInt32, "b", "", kMaskAll});
    values.addEntry({&a, ConfigurationValue::kInt32, "a", "", kMaskAll});
    LogCapture log;
    EXPECT_FALSE(values.setValues(json::parse(R"({"c":3,"b":"zz","a":1})"), kAccessLocal));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
    EXPECT_FALSE(values.changed);
    EXPECT_TRUE(log.contains(R"(Exception when trying to set b to "zz": stoi)"));
}

TEST(ConfigurationValues, NonObjectIsRefused) {
    Scalars settings;
    for (const char* text : {"[]", "5", "null", "\"x\""}) {
        // A new capture per text makes each refusal produce its own log line; a shared one would
        // let the first line satisfy the later checks.
        LogCapture log;
        EXPECT_FALSE(settings.values.setValues(json::parse(text), kAccessLocal)) << text;
        EXPECT_TRUE(log.contains("Cannot change settings, Invalid JSON structure")) << text;
    }
    EXPECT_FALSE(settings.values.changed);
}

TEST(ConfigurationValues, UnknownKeysAreSkippedAndEmptyObjectSetsChanged) {
    Scalars settings;
    // The changed flag means that a call was accepted, not that a value differs: an empty object
    // is enough to set it.
    EXPECT_TRUE(settings.values.setValues(json::object(), kAccessLocal));
    EXPECT_TRUE(settings.values.changed);
    EXPECT_TRUE(settings.values.setValues({{"nothing", 1}, {"u32", 6}}, kAccessLocal));
    EXPECT_EQ(settings.u32, 6u);
}

TEST(ConfigurationValues, SameNameTakesTheFirstVisibleEntry) {
    std::string local = "l", web = "w", later = "x";
    ConfigurationValues values;
    // The search takes the first entry that the level can see. The local level stops at the first
    // one; the web level cannot see that one and takes the second. Neither gets as far as the
    // third, though its mask would admit both.
    values.addString(&local, "name", "", kMaskLocal);
    values.addString(&web, "name", "", kMaskLocalWeb);
    values.addString(&later, "name", "", kMaskAll);
    EXPECT_TRUE(values.setValues({{"name", "L"}}, kAccessLocal));
    EXPECT_TRUE(values.setValues({{"name", "W"}}, kAccessWeb));
    EXPECT_EQ(local, "L");
    EXPECT_EQ(web, "W");
    EXPECT_EQ(later, "x");
    // What is listed is what a set changes.
    EXPECT_EQ(values.toJson(kAccessLocal, false)["name"], "L");
    EXPECT_EQ(values.toJson(kAccessWeb, false)["name"], "W");
}

TEST(ConfigurationValues, SecretsAreNotEchoedInTheFailureLine) {
    std::string password = "old";
    int32_t n = 0;
    ConfigurationValues inner;
    inner.addString(&password, "password", "", kMaskAll);
    inner.addEntry({&n, ConfigurationValue::kInt32, "n", "", kMaskAll});
    ConfigurationValues outer;
    outer.addString(&password, "password", "", kMaskAll);
    outer.addEntry({&inner, ConfigurationValue::kSection, "inner", "", kMaskAll});
    LogCapture log;
    // A number is the wrong type for a string entry, so this fails on the password itself, and the
    // log line must hide the value it would otherwise quote.
    EXPECT_FALSE(outer.setValues({{"password", 1234567}}, kAccessLocal));
    EXPECT_TRUE(log.contains(R"(set password to "***": )"));
    // In key order n fails before password is reached, but the line about inner quotes the whole
    // section. The mask therefore has to cover members inside the quoted value, not just the entry
    // that failed.
    EXPECT_FALSE(
        outer.setValues(json::parse(R"({"inner":{"n":"x","password":"s3cret"}})"), kAccessLocal));
    EXPECT_TRUE(log.contains(R"(set inner to {"n":"x","password":"***"}: )"));
    // Going through all captured lines also covers those logged while the inner set was being
    // applied.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("1234567"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

// A section holding one int32, inside an outer set.
struct Nested {
    int32_t n = 0;
    std::string label = "x";
    ConfigurationValues inner;
    ConfigurationValues outer;
    // The outer set points at the inner one, and both point at members of this object, so a Nested
    // must not be copied or moved either.
    Nested() {
        inner.addEntry({&n, ConfigurationValue::kInt32, "n", "Count.", kMaskAll});
        outer.addEntry({&inner, ConfigurationValue::kSection, "inner", "Inner.", kMaskAll});
        outer.addString(&label, "label", "Label.", kMaskAll);
    }
};

TEST(ConfigurationValues, SectionForms) {
    Nested s;
    EXPECT_EQ(s.outer.toJson(kAccessLocal, false).dump(), R"({"inner":{"n":0},"label":"x"})");
    EXPECT_EQ(s.outer.toJson(kAccessLocal, true)["inner"].dump(),
              R"({"description":"Inner.","readOnly":false,"type":"object","value":)"
              R"({"n":{"description":"Count.","readOnly":false,"type":"int32","value":0}}})");
}

TEST(ConfigurationValues, SectionAppliesAndMarksBothSets) {
    Nested s;
    EXPECT_TRUE(s.outer.setValues(json::parse(R"({"inner":{"n":"4"}})"), kAccessLocal));
    EXPECT_EQ(s.n, 4);
    // The inner set is marked by its own successful call and the outer one by the call as a whole;
    // remoteChanged stays false, as the section is local.
    EXPECT_TRUE(s.inner.changed);
    EXPECT_TRUE(s.outer.changed);
    EXPECT_FALSE(s.outer.remoteChanged);
}

TEST(ConfigurationValues, NestedFailureFailsTheWholeCall) {
    // The section fails in two ways: through a bad member, and by being an array where an object
    // is needed. Since "inner" sorts before "label", the label is not reached and keeps "x".
    for (const char* text :
         {R"({"inner":{"n":"x"},"label":"y"})", R"({"inner":[1],"label":"y"})"}) {
        SCOPED_TRACE(text);
        Nested s;
        LogCapture log;
        EXPECT_FALSE(s.outer.setValues(json::parse(text), kAccessLocal));
        EXPECT_FALSE(s.outer.changed);
        EXPECT_FALSE(s.inner.changed);
        EXPECT_EQ(s.label, "x");
        EXPECT_TRUE(log.contains("Exception when trying to set inner to "));
    }
}

// A remote section as the server describes its settings.
struct Remote {
    // Each described node carries a type and a value, and objects and arrays hold further nodes in
    // their value. The description and readOnly members may be absent, as in most nodes here.
    json tree = json::parse(R"({
        "flag": {"description": "A flag.", "readOnly": false, "type": "bool", "value": false},
        "limits": {"type": "object", "value": {"max": {"type": "uint32", "value": 5},
                                               "rate": {"type": "double", "value": 0.5}}},
        "name": {"type": "string", "value": "a"},
        "odd": {"type": "enum", "value": 1},
        "list": {"type": "array", "value": [{"type": "int32", "value": 1},
                                            {"type": "int32", "value": 2}]}
    })");
    // Members are initialised in the order of declaration, so tree has to stand before plain,
    // which is computed from it.
    json plain = ConfigurationValues::convertValue(tree);
    ConfigurationValues values;
    explicit Remote(uint32_t mask = kMaskAll) {
        // The entry takes the addresses of both the described tree and its plain copy, so that a
        // change can be made in the two together.
        values.addEntry(
            {&tree, ConfigurationValue::kRemoteSection, "remoteSettings", "Server.", mask, &plain});
    }
};

TEST(ConfigurationValues, RemoteSectionForms) {
    Remote r;
    EXPECT_EQ(r.plain.dump(),
              R"({"flag":false,"limits":{"max":5,"rate":0.5},"list":[1,2],"name":"a","odd":1})");
    // The plain form hands out the plain copy, while the described form below wraps the tree
    // itself as the value.
    EXPECT_EQ(r.values.toJson(kAccessRemoteRead, false)["remoteSettings"], r.plain);
    const json described = r.values.toJson(kAccessLocal, true)["remoteSettings"];
    EXPECT_EQ(described["type"], "object");
    EXPECT_EQ(described["value"], r.tree);
}

TEST(ConfigurationValues, RemoteSectionMerges) {
    Remote r;
    EXPECT_TRUE(r.values.setValues(
        json::parse(R"({"remoteSettings":{"flag":true,"limits":{"max":9,"rate":2},"list":[7],)"
                    R"("name":"b"}})"),
        kAccessRemoteWrite));
    EXPECT_TRUE(r.values.changed);
    EXPECT_TRUE(r.values.remoteChanged);
    // Arrays merge by index, so [7] replaces the first element and leaves the 2. The integer 2 is
    // accepted for a double and kept as sent, which is why the text shows 2 and not 2.0.
    EXPECT_EQ(r.plain.dump(),
              R"({"flag":true,"limits":{"max":9,"rate":2},"list":[7,2],"name":"b","odd":1})");
    EXPECT_EQ(r.tree["limits"]["value"]["max"]["value"], 9);
    EXPECT_EQ(r.tree["list"]["value"][0]["value"], 7);
    EXPECT_EQ(r.tree["flag"]["description"], "A flag.");
    // The tree and the plain copy must stay in step: converting the changed tree again has to give
    // the changed copy.
    EXPECT_EQ(ConfigurationValues::convertValue(r.tree), r.plain);
}

TEST(ConfigurationValues, RemoteMergeStopsInSilenceAtAnInvalidMember) {
    // A merge visits members in key order and ends at the first one it cannot take. In the first
    // case flag is stored, the text "9" is refused for max, and name keeps "a" because it comes
    // later; unlike local entries, remote ones do not convert text to numbers. A null second
    // column means that the plain values stay as they were, as with [1,2,3], whose third element
    // has no counterpart.
    const char* const cases[][2] = {
        // change, plain values afterwards
        {R"({"flag":true,"limits":{"max":"9"},"name":"c"})",
         R"({"flag":true,"limits":{"max":5,"rate":0.5},"list":[1,2],"name":"a","odd":1})"},
        {R"({"limits":{"max":-1,"rate":"x"},"name":"c"})",
         R"({"flag":false,"limits":{"max":-1,"rate":0.5},"list":[1,2],"name":"a","odd":1})"},
        {R"({"flag":1,"name":"c"})",
         R"({"flag":false,"limits":{"max":5,"rate":0.5},"list":[1,2],"name":"a","odd":1})"},
        {R"({"odd":2})", nullptr},
        {R"({"unknown":2})", nullptr},
        {R"({"list":[1,2,3]})", nullptr},
        {R"({"limits":[]})", nullptr},
        {R"({})", nullptr},
    };
    for (const auto& [change, after] : cases) {
        SCOPED_TRACE(change);
        Remote r;
        const json before = r.plain;
        LogCapture log;
        // The caller is not told about the early stop: the result is true and both flags are set,
        // even for the empty change. They say that a merge was asked for, not that it stored
        // something.
        EXPECT_TRUE(r.values.setValues({{"remoteSettings", json::parse(change)}}, kAccessLocal));
        EXPECT_TRUE(r.values.changed);
        EXPECT_TRUE(r.values.remoteChanged);
        EXPECT_EQ(r.plain, after ? json::parse(after) : before);
        EXPECT_FALSE(r.tree.contains("unknown"));
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(ConfigurationValues, RemoteSectionThatIsNotAnObjectFails) {
    Remote r;
    LogCapture log;
    // The value of the section itself must be an object, or the whole call fails. The same
    // mismatch deeper down, as with "limits":[] above, only ends the merge.
    EXPECT_FALSE(r.values.setValues({{"remoteSettings", json::array()}}, kAccessLocal));
    EXPECT_FALSE(r.values.changed);
    EXPECT_TRUE(log.contains("type must be object, but is array"));
}

TEST(ConfigurationValues, RemoteSectionOutOfReachIsLeftAlone) {
    Remote r(kMaskLocalWeb);
    // This level may not see the entry, so the request is skipped with a true result and no remote
    // change is flagged.
    EXPECT_TRUE(r.values.setValues({{"remoteSettings", {{"name", "z"}}}}, kAccessRemoteWrite));
    EXPECT_FALSE(r.values.remoteChanged);
    EXPECT_EQ(r.plain["name"], "a");
}

// {"a":{"a":...{"a":leaf}}} with `levels` objects, built without recursion.
json nested_objects(int levels, const std::string& leaf) {
    std::string text;
    // Two levels with the leaf 1 give {"a":{"a":1}}.
    for (int i = 0; i < levels; ++i)
        text += R"({"a":)";
    text += leaf + std::string(static_cast<size_t>(levels), '}');
    return json::parse(text);
}

// A described tree with object nodes down to `levels` change levels and a string at the bottom.
json nested_tree(int levels) {
    json node = {{"type", "string"}, {"value", "old"}};
    // The loop wraps one time fewer than the level count because the returned object is the last
    // level. For 2 the result is
    // {"a":{"type":"object","value":{"a":{"type":"string","value":"old"}}}}, which
    // nested_objects(2, ...) matches key by key.
    for (int i = 0; i < levels - 1; ++i)
        node = {{"type", "object"}, {"value", {{"a", std::move(node)}}}};
    return {{"a", std::move(node)}};
}

TEST(ConfigurationValues, RemoteMergesNestMoreThan64LevelsAreRefused) {
    // The two depths sit on either side of the limit: 64 is the deepest change still merged, 65
    // the first one refused.
    for (const int levels : {64, 65}) {
        SCOPED_TRACE(levels);
        json tree = nested_tree(levels);
        json plain = ConfigurationValues::convertValue(tree);
        ConfigurationValues values;
        values.addEntry(
            {&tree, ConfigurationValue::kRemoteSection, "remoteSettings", "", kMaskAll, &plain});
        LogCapture log;
        EXPECT_TRUE(values.setValues({{"remoteSettings", nested_objects(levels, R"("new")")}},
                                     kAccessLocal));
        // The leaf lies as many "a" steps down as there are levels. Its value shows whether the
        // merge took place, since the call returns true for both depths.
        const json* leaf = &plain;
        for (int i = 0; i < levels; ++i)
            leaf = &(*leaf)["a"];
        EXPECT_EQ(*leaf, levels == 64 ? "new" : "old");
        EXPECT_EQ(log.contains("nested deeper than 64 levels"), levels == 65);
    }
    // Far deeper than any stack: refused before anything walks it recursively.
    json tree = nested_tree(2);
    json plain = ConfigurationValues::convertValue(tree);
    ConfigurationValues values;
    values.addEntry(
        {&tree, ConfigurationValue::kRemoteSection, "remoteSettings", "", kMaskAll, &plain});
    json request = json::object();
    // Assigning the temporary moves it into the request. Copying a json value recurses once per
    // level, which the stack may not survive at this depth.
    request["remoteSettings"] = nested_objects(100000, "1");
    LogCapture log;
    // The refusal is not a failure of the call; the log line and the unchanged leaf are its only
    // signs here.
    EXPECT_TRUE(values.setValues(request, kAccessLocal));
    EXPECT_TRUE(log.contains("nested deeper than 64 levels"));
    EXPECT_EQ(plain["a"]["a"], "old");
}

TEST(ConfigurationValues, ConvertValue) {
    // Null is passed through. Objects without a type, such as "a" and the outermost one below, are
    // walked as containers, and a node with a type is replaced by its value.
    EXPECT_EQ(ConfigurationValues::convertValue(nullptr), nullptr);
    EXPECT_EQ(ConfigurationValues::convertValue(
                  json::parse(R"({"a":{"b":{"type":"bool","value":true}}})")),
              json::parse(R"({"a":{"b":true}})"));
    // Numbers, texts and arrays are accepted only as the value of a described node. Standing alone
    // they throw, also one level down as in {"a":[1]}.
    for (const char* text : {"5", "\"s\"", "[1]", R"({"a":[1]})"}) {
        // The exception is caught by hand so that its message can be checked; ADD_FAILURE() is
        // reached only when nothing was thrown.
        try {
            ConfigurationValues::convertValue(json::parse(text));
            ADD_FAILURE() << text;
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find("type must be object, but is "),
                      std::string::npos);
        }
    }
    EXPECT_THROW(ConfigurationValues::convertValue(json::parse(R"({"type":1,"value":1})")),
                 json::type_error);
}

}  // namespace
