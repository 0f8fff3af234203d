/*
 * Checks a pool that hands out items from one block of storage: the order of hand-out, the
 * counters, and what a resize keeps, clears or refuses. A pool starts empty, so the tests size it
 * first, then move items out with take and back with giveBack. A resize needs all items back,
 * which is why a test returns what it took before it resizes again.
 */
#include "tunnel/itempool.h"

#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"

// The pool must see a failed allocation as the system reports it, not as a sanitizer abort.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

struct Item {
    uint32_t value;
    uint8_t bytes[12];
};

TEST(ItemPool, HandsOutItemsInStorageOrderUntilEmpty) {
    ItemPool<Item> pool;
    EXPECT_EQ(pool.take(), nullptr);  // created empty
    ASSERT_TRUE(pool.resize(3));
    std::vector<Item*> taken;
    for (int i = 0; i < 3; ++i)
        taken.push_back(pool.take());
    // Pointer arithmetic holds here because the items lie side by side in one array.
    EXPECT_EQ(taken[1], taken[0] + 1);
    EXPECT_EQ(taken[2], taken[0] + 2);
    for (Item* item : taken)
        EXPECT_EQ(item->value, 0u);  // zero-filled
    EXPECT_EQ(pool.take(), nullptr);
    EXPECT_EQ(pool.inUse(), 3u);
    EXPECT_EQ(pool.available(), 0u);

    // The item given back last is the next one handed out.
    pool.giveBack(taken[0]);
    // Item 0 goes back first and item 2 second, so the pool, working as a stack, hands out 2 and
    // then 0.
    pool.giveBack(taken[2]);
    EXPECT_EQ(pool.take(), taken[2]);
    EXPECT_EQ(pool.take(), taken[0]);
}

TEST(ItemPool, GivingBackWithNothingInUseIsRefusedAndLogged) {
    ItemPool<Item> pool;
    ASSERT_TRUE(pool.resize(2));
    Item stranger{};
    LogCapture log;
    pool.giveBack(&stranger);
    EXPECT_TRUE(log.contains("Returning items when list is full"));
    EXPECT_EQ(pool.inUse(), 0u);
    // Had the stranger joined the free items, one of these takes would return it; the null after
    // two takes shows the pool did not grow either.
    EXPECT_NE(pool.take(), &stranger);
    EXPECT_NE(pool.take(), &stranger);
    EXPECT_EQ(pool.take(), nullptr);
}

TEST(ItemPool, ResizeIsRefusedWhileAnItemIsHandedOut) {
    ItemPool<Item> pool;
    ASSERT_TRUE(pool.resize(4));
    Item* held = pool.take();
    EXPECT_FALSE(pool.resize(8));
    EXPECT_EQ(pool.size(), 4u);
    pool.giveBack(held);
    EXPECT_TRUE(pool.resize(8));
    EXPECT_EQ(pool.size(), 8u);
}

TEST(ItemPool, ResizeKeepsContentOfTheItemsThatStayAndZeroesNewOnes) {
    ItemPool<Item> pool;
    ASSERT_TRUE(pool.resize(4));
    std::vector<Item*> items;
    for (uint32_t i = 0; i < 4; ++i) {
        items.push_back(pool.take());
        items.back()->value = 100 + i;
    }
    for (Item* item : items)
        pool.giveBack(item);

    // Item 3 came back last and would be next, yet after the shrink the order starts again at the
    // front of the storage: 100, then 101.
    ASSERT_TRUE(pool.resize(2));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool.inUse(), 0u);
    EXPECT_EQ(pool.take()->value, 100u);
    EXPECT_EQ(pool.take()->value, 101u);
    EXPECT_EQ(pool.take(), nullptr);
}

TEST(ItemPool, GrowingKeepsOldItemsFirstAndFreesEverything) {
    ItemPool<Item> pool;
    ASSERT_TRUE(pool.resize(1));
    Item* first = pool.take();
    first->value = 7;
    pool.giveBack(first);
    ASSERT_TRUE(pool.resize(3));
    EXPECT_EQ(pool.available(), 3u);
    EXPECT_EQ(pool.take()->value, 7u);
    EXPECT_EQ(pool.take()->value, 0u);
    EXPECT_EQ(pool.take()->value, 0u);
}

TEST(ItemPool, ResizeToZeroLeavesNothingToTake) {
    ItemPool<Item> pool;
    ASSERT_TRUE(pool.resize(2));
    ASSERT_TRUE(pool.resize(0));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.take(), nullptr);
}

TEST(ItemPool, ResizeWithoutMemoryLeavesOneItem) {
    struct Huge {
        uint8_t bytes[1 << 20];
    };
    ItemPool<Huge> pool;
    ASSERT_TRUE(pool.resize(2));
    // UINT32_MAX items of 1 MiB come to about 2^52 bytes, or 4 PiB, more than the allocator can
    // supply.
    EXPECT_FALSE(pool.resize(UINT32_MAX));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_NE(pool.take(), nullptr);
    EXPECT_EQ(pool.take(), nullptr);
}

}  // namespace
