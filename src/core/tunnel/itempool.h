// A fixed set of preallocated items handed out and taken back through a stack of free items, so
// that packet memory is allocated only when the pool is resized, never per packet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "base/log.h"

template <typename Item>
class ItemPool {
    static_assert(std::is_trivially_copyable_v<Item>, "pool items are moved as raw bytes");

  public:
    ItemPool() = default;
    ~ItemPool() { std::free(items_); }
    // The free stack points into the storage.
    ItemPool(const ItemPool&) = delete;
    ItemPool& operator=(const ItemPool&) = delete;

    // nullptr when every item is handed out.
    Item* take() {
        if (inUse_ >= size_)
            return nullptr;
        return free_[inUse_++];
    }

    void giveBack(Item* item) {
        if (inUse_ == 0) {
            LOG(logging::kError, "Returning items when list is full");
            return;
        }
        free_[--inUse_] = item;
    }

    // Refused while an item is handed out, so no taken item ever moves. Items keep their place
    // and content, new ones are zeroed. When memory for n items is not there, the pool is left
    // with one item and false is returned.
    bool resize(uint32_t n) {
        if (inUse_ != 0)
            return false;
        if (reallocate(n))
            return true;
        if (n > 1)
            reallocate(1);
        return false;
    }

    uint32_t size() const { return size_; }
    uint32_t inUse() const { return inUse_; }
    uint32_t available() const { return size_ - inUse_; }

  private:
    bool reallocate(uint32_t n) {
        const size_t count = n == 0 ? 1 : n;
        // Where size_t has 32 bits, the byte size of the pointer stack can pass its range, and
        // an array new of that length throws even in its nothrow form.
        if (count > std::numeric_limits<size_t>::max() / sizeof(Item*))
            return false;
        auto* items = static_cast<Item*>(std::calloc(count, sizeof(Item)));
        std::unique_ptr<Item*[]> stack(new (std::nothrow) Item*[count]);
        if (items == nullptr || !stack) {
            std::free(items);
            return false;
        }
        if (items_ != nullptr)
            std::memcpy(static_cast<void*>(items), items_, sizeof(Item) * std::min(n, size_));
        std::free(items_);
        items_ = items;
        free_ = std::move(stack);
        size_ = n;
        for (uint32_t i = 0; i < n; ++i)
            free_[i] = items_ + i;
        return true;
    }

    Item* items_ = nullptr;
    std::unique_ptr<Item*[]> free_;
    uint32_t size_ = 0;
    uint32_t inUse_ = 0;
};
