/*
 * Checks how a list of settings sets is written as a JSON array and how an array is applied to it,
 * alone and as an entry of an enclosing set. An Item owns a number and a set that points at it,
 * and the list holds pointers to such sets, so the tests write through the list and read the plain
 * numbers back. GrowingList covers arrays longer than the list, where new items are made on
 * demand.
 */
#include "settings/configurationobjectlist.h"

#include <gtest/gtest.h>

#include <deque>

#include "log_capture.h"

using nlohmann::json;

namespace {

struct Item {
    int32_t n = 0;
    ConfigurationValues values;
    // The entry keeps the address of n, so an Item must stay where it was built; a copied or moved
    // one would still point at the old member.
    Item() { values.addEntry({&n, ConfigurationValue::kInt32, "n", "Number.", kMaskAll}); }
};

// Grows from JSON unless the element asks to be refused; names items after their number.
class GrowingList : public ConfigurationObjectList {
  public:
    bool createItem(const json& value, AccessLevel level) override {
        if (value.contains("refuse"))
            return false;
        // The item is built in its final place because its set points at its own n. A value that
        // fails removes it again before add(), so the list holds no pointer to a dropped item.
        Item& item = storage.emplace_back();
        if (!item.values.setValues(value, level)) {
            storage.pop_back();
            return false;
        }
        add(&item.values);
        return true;
    }
    std::string itemName(size_t index) const override { return "item" + std::to_string(index); }

    // Growing a deque at the end leaves existing elements where they are, which the pointers held
    // by the list rely on; a vector would move them when it reallocates.
    std::deque<Item> storage;
};

TEST(ConfigurationObjectList, Forms) {
    Item a, b;
    a.n = 1;
    b.n = 2;
    ConfigurationObjectList list;
    list.add(&a.values);
    list.add(&b.values);
    EXPECT_EQ(list.toJson(kAccessLocal, false).dump(), R"([{"n":1},{"n":2}])");
    EXPECT_EQ(list.toJson(kAccessLocal, true)[1].dump(),
              R"({"name":"1","type":"object","value":)"
              R"({"n":{"description":"Number.","readOnly":false,"type":"int32","value":2}}})");
    EXPECT_EQ(ConfigurationObjectList().toJson(kAccessLocal, true), json::array());
}

TEST(ConfigurationObjectList, ElementsGoToItemsByIndexAndTheRestIsIgnored) {
    Item a, b;
    ConfigurationObjectList list;
    list.add(&a.values);
    list.add(&b.values);
    // The third element has no item and the plain list makes none, yet the call still succeeds.
    EXPECT_TRUE(list.setValues(json::parse(R"([{"n":1},{"n":"2"},{"n":3}])"), kAccessLocal));
    EXPECT_EQ(a.n, 1);
    EXPECT_EQ(b.n, 2);
    EXPECT_EQ(list.items().size(), 2u);
    EXPECT_TRUE(list.setValues(json::parse(R"([{}])"), kAccessLocal));
}

TEST(ConfigurationObjectList, FailingItemStopsWithEarlierItemsChanged) {
    Item a, b, c;
    ConfigurationObjectList list;
    for (Item* item : {&a, &b, &c})
        list.add(&item->values);
    LogCapture log;
    // There is no rollback: a has already been written when "x" fails for b, and c is not reached.
    EXPECT_FALSE(list.setValues(json::parse(R"([{"n":1},{"n":"x"},{"n":3}])"), kAccessLocal));
    EXPECT_EQ(a.n, 1);
    EXPECT_EQ(c.n, 0);
    for (const char* text : {"{}", "5", "null"})
        EXPECT_FALSE(list.setValues(json::parse(text), kAccessLocal)) << text;
}

TEST(ConfigurationObjectList, CreatesItemsUntilOneIsRefused) {
    GrowingList list;
    // The list starts empty, so the elements go through createItem(). The refusal ends the growth
    // without failing the call, and the valid {"n":4} after it is not added.
    EXPECT_TRUE(
        list.setValues(json::parse(R"([{"n":1},{"n":2},{"refuse":1},{"n":4}])"), kAccessLocal));
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_EQ(list.storage[1].n, 2);
    EXPECT_EQ(list.toJson(kAccessLocal, true)[1]["name"], "item1");
    // Two items exist now, so 5 goes to the first, {} leaves the second alone and only "bad"
    // reaches createItem(). A failure there just ends the growth, while one in an existing item
    // fails the call.
    EXPECT_TRUE(list.setValues(json::parse(R"([{"n":5},{},{"n":"bad"}])"), kAccessLocal));
    EXPECT_EQ(list.storage[0].n, 5);
    EXPECT_EQ(list.items().size(), 2u);
}

TEST(ConfigurationObjectList, AsAnEntryOfASet) {
    Item a;
    ConfigurationObjectList list;
    list.add(&a.values);
    ConfigurationValues values;
    values.addEntry({&list, ConfigurationValue::kList, "interfaces", "Interfaces.", kMaskLocalWeb});
    EXPECT_EQ(values.toJson(kAccessLocal, true)["interfaces"]["type"], "array");
    EXPECT_EQ(values.toJson(kAccessRemoteRead, true), json::object());
    EXPECT_TRUE(values.setValues(json::parse(R"({"interfaces":[{"n":7}]})"), kAccessWeb));
    EXPECT_EQ(a.n, 7);
    // The mask hides the entry from this level, so the value is skipped and the call still
    // succeeds.
    EXPECT_TRUE(values.setValues(json::parse(R"({"interfaces":[{"n":8}]})"), kAccessRemoteWrite));
    EXPECT_EQ(a.n, 7);

    LogCapture log;
    EXPECT_FALSE(values.setValues(json::parse(R"({"interfaces":{"n":9}})"), kAccessLocal));
    EXPECT_TRUE(log.contains(R"(Exception when trying to set interfaces to {"n":9}: )"));
    // The successful calls above left the flag set; it is cleared to show that a failing call does
    // not set it.
    values.changed = false;
    EXPECT_FALSE(values.setValues(json::parse(R"({"interfaces":[{"n":"x"}]})"), kAccessLocal));
    EXPECT_FALSE(values.changed);
}

}  // namespace
