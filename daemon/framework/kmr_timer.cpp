/*
 * Runs callbacks at tick counts, with the counting kept apart from the firing. tick only raises an
 * atomic counter, so it can run in a signal handler, while timer_tick_handler later walks table_
 * in key order and hands due entries to fire. During its callback an entry sits in firing_ instead
 * of table_, and for_each_entry covers both, so a callback can find, stop or delete its own timer.
 * Deleting and stopping by id set flags that the walk acts on.
 */
#include "framework/kmr_timer.h"

#include <algorithm>

kmr_timer::timer::timer(unsigned id, unsigned repeat, void (*callback)(void*), void* arg)
    : id(id), repeat(repeat), callback1(callback), arg(arg) {}

kmr_timer::timer::timer(unsigned id, unsigned repeat, void (*callback)(void*, void*), void* arg,
                        void* object)
    : id(id), repeat(repeat), callback2(callback), arg(arg), object(object) {}

bool kmr_timer::timer::match(void (*callback)(void*), const void* arg) const {
    return callback1 == callback && this->arg == arg;
}

bool kmr_timer::timer::match(void (*callback)(void*, void*), const void* arg,
                             const void* object) const {
    return callback2 == callback && this->arg == arg && this->object == object;
}

void kmr_timer::timer::del(unsigned id) {
    if (this->id == id)
        deleted = true;
}

void kmr_timer::timer::stop(unsigned id) {
    if (this->id == id)
        active = false;
}

// Seconds become ticks on top of the current count: at count 10 a delay of 3 gives 10 + 4 * 3 =
// 22. A negative delay counts as 0 and is due at once.
uint32_t kmr_timer::due_tick(int delay) const {
    return count_ + kTicksPerSecond * static_cast<uint32_t>(std::max(delay, 0));
}

int kmr_timer::create_timer(int delay, int repeat, void (*callback)(void*, void*), void* arg,
                            void* object) {
    timer t(next_id_++, static_cast<unsigned>(std::max(repeat, 0)), callback, arg, object);
    return create_timer(delay, t);
}

int kmr_timer::create_timer(int delay, int repeat, void (*callback)(void*), void* arg) {
    timer t(next_id_++, static_cast<unsigned>(std::max(repeat, 0)), callback, arg);
    return create_timer(delay, t);
}

// The table receives a copy, so later changes to prepared do not reach the running timer.
int kmr_timer::create_timer(int delay, timer& prepared) {
    table_.emplace(due_tick(delay), prepared);
    return static_cast<int>(prepared.id);
}

template <class F>
void kmr_timer::for_each_entry(F f) {
    for (auto& [due, t] : table_)
        f(t);
    for (timer* t : firing_)
        f(*t);
}

// Id 0 is what find_timer returns for no match, and ids start at 1, so deleting by an unknown
// callback does nothing.
void kmr_timer::delete_timer(unsigned id) {
    if (id != 0)
        for_each_entry([id](timer& t) { t.del(id); });
}

void kmr_timer::delete_timer(void (*callback)(void*), void* arg) {
    delete_timer(static_cast<unsigned>(find_timer(callback, arg)));
}

void kmr_timer::delete_timer(void (*callback)(void*, void*), void* arg, void* object) {
    delete_timer(static_cast<unsigned>(find_timer(callback, arg, object)));
}

// Table entries are searched in deadline order before the firing ones, and the first match wins;
// deleting by callback therefore marks one timer even if several were created alike.
int kmr_timer::find_timer(void (*callback)(void*), void* arg) {
    unsigned found = 0;
    for_each_entry([&](timer& t) {
        if (found == 0 && t.match(callback, arg))
            found = t.id;
    });
    return static_cast<int>(found);
}

int kmr_timer::find_timer(void (*callback)(void*, void*), void* arg, void* object) {
    unsigned found = 0;
    for_each_entry([&](timer& t) {
        if (found == 0 && t.match(callback, arg, object))
            found = t.id;
    });
    return static_cast<int>(found);
}

void kmr_timer::stop_timer(unsigned id) {
    for_each_entry([id](timer& t) { t.stop(id); });
}

// Safe from inside a callback too: the walk keeps no position across callbacks, and a timer whose
// callback runs is marked so that it is not re-armed into the emptied table.
void kmr_timer::clear_timer() {
    table_.clear();
    for (timer* t : firing_)
        t->deleted = true;
}

int kmr_timer::get_numtimer() {
    return static_cast<int>(table_.size() + firing_.size());
}

void kmr_timer::tick() {
    count_.fetch_add(1, std::memory_order_relaxed);
}

// The walk starts over after every callback, so callbacks may create, delete, clear and even run
// a nested event loop with its own walk. Due-ness is judged against the count at the start of the
// walk and re-armed timers lie beyond it: each timer fires at most once per walk.
void kmr_timer::timer_tick_handler(int) {
    const uint32_t now = count_;
    auto it = table_.begin();
    while (it != table_.end()) {
        timer& t = it->second;
        if (t.deleted) {
            it = table_.erase(it);
        } else if (!t.active) {
            // A stopped timer keeps its place in the table and is stepped over, even when its
            // deadline has passed.
            ++it;
        } else if (it->first > now) {
            // Keys ascend, so nothing behind this entry is due either.
            return;
        } else {
            fire(table_.extract(it));
            it = table_.begin();
        }
    }
}

// The node handle owns the entry while the callback runs, and extraction does not move it, so the
// pointer in firing_ stays valid. A one-shot timer is freed with the handle on return.
void kmr_timer::fire(std::multimap<uint32_t, timer>::node_type node) {
    timer& t = node.mapped();
    const unsigned repeat = t.repeat;
    if (repeat == 0)
        t.active = false;
    firing_.push_back(&t);
    if (t.callback1)
        t.callback1(t.arg);
    if (t.callback2)
        t.callback2(t.arg, t.object);
    firing_.erase(std::find(firing_.begin(), firing_.end(), &t));
    if (repeat != 0) {
        // The period counts from the end of the callback: repeat 5 with the count then at 42 gives
        // key 62. A timer deleted meanwhile goes back too, and a walk that reaches it erases it
        // unfired.
        node.key() = due_tick(static_cast<int>(repeat));
        table_.insert(std::move(node));
    }
}
