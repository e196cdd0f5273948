// Items that each may have a deadline, the earliest first. An item knows its
// place in the heap, so its deadline moves or goes in O(log n) and the heap
// never holds more than one entry an item: memory follows the items that
// have a deadline, not how often deadlines changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace hashsift_server {

// What an item carries for the heap.
struct DeadlineSlot {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::chrono::steady_clock::time_point deadline;
    std::size_t heap_index = none;
    bool scheduled() const noexcept { return heap_index != none; }
};

// Item holds a DeadlineSlot, the member `slot` names.
template <typename Item, DeadlineSlot Item::*slot>
class DeadlineHeap {
public:
    using Clock = std::chrono::steady_clock;

    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    Item& top() const noexcept { return *items_.front(); }
    Clock::time_point next() const noexcept { return (items_.front()->*slot).deadline; }

    // Gives item this deadline, whether it had one or not.
    void set(Item& item, Clock::time_point when) {
        DeadlineSlot& s = item.*slot;
        if (!s.scheduled()) {
            s.deadline = when;
            s.heap_index = items_.size();
            items_.push_back(&item);
            up(s.heap_index);
            return;
        }
        if (when == s.deadline) return;
        const bool earlier = when < s.deadline;
        s.deadline = when;
        if (earlier) {
            up(s.heap_index);
        } else {
            down(s.heap_index);
        }
    }

    // Takes item's deadline away, if it has one.
    void remove(Item& item) noexcept {
        DeadlineSlot& s = item.*slot;
        if (!s.scheduled()) return;
        const std::size_t at = s.heap_index;
        s.heap_index = DeadlineSlot::none;
        Item* last = items_.back();
        items_.pop_back();
        if (at == items_.size()) return;
        place(at, last);
        up(at);
        down((last->*slot).heap_index);
    }

private:
    Clock::time_point when_at(std::size_t i) const noexcept { return (items_[i]->*slot).deadline; }
    void place(std::size_t i, Item* item) noexcept {
        items_[i] = item;
        (item->*slot).heap_index = i;
    }
    void up(std::size_t i) noexcept {
        Item* item = items_[i];
        const Clock::time_point when = (item->*slot).deadline;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(when < when_at(parent))) break;
            place(i, items_[parent]);
            i = parent;
        }
        place(i, item);
    }
    void down(std::size_t i) noexcept {
        Item* item = items_[i];
        const Clock::time_point when = (item->*slot).deadline;
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= items_.size()) break;
            if (child + 1 < items_.size() && when_at(child + 1) < when_at(child)) ++child;
            if (!(when_at(child) < when)) break;
            place(i, items_[child]);
            i = child;
        }
        place(i, item);
    }

    std::vector<Item*> items_;
};

}  // namespace hashsift_server
