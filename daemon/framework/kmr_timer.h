// Timers of the device daemons, counted in ticks of the event loop's 250 ms alarm.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "framework/kmr_export.h"

class kmr_timer {
  public:
    static constexpr unsigned kTicksPerSecond = 4;

    class KMR_EXPORT timer {
      public:
        timer(unsigned id, unsigned repeat, void (*callback)(void*), void* arg);
        timer(unsigned id, unsigned repeat, void (*callback)(void*, void*), void* arg,
              void* object);
        bool match(void (*callback)(void*), const void* arg) const;
        bool match(void (*callback)(void*, void*), const void* arg, const void* object) const;
        void del(unsigned id);
        void stop(unsigned id);

        unsigned id;
        bool active = true;
        bool deleted = false;
        unsigned repeat;  // seconds between firings, 0 for a one-shot timer
        void (*callback1)(void*) = nullptr;
        void (*callback2)(void*, void*) = nullptr;
        void* arg;
        void* object = nullptr;
    };

    // Delay and repeat are whole seconds; a delay of 0 fires at the next walk. Return the id.
    KMR_EXPORT int create_timer(int delay, int repeat, void (*callback)(void*, void*), void* arg,
                                void* object);
    KMR_EXPORT int create_timer(int delay, int repeat, void (*callback)(void*), void* arg);
    KMR_EXPORT int create_timer(int delay, timer& prepared);

    // Deleting only marks; the entry is erased by the next walk that reaches it.
    KMR_EXPORT void delete_timer(unsigned id);
    KMR_EXPORT void delete_timer(void (*callback)(void*), void* arg);
    KMR_EXPORT void delete_timer(void (*callback)(void*, void*), void* arg, void* object);
    KMR_EXPORT int find_timer(void (*callback)(void*), void* arg);
    KMR_EXPORT int find_timer(void (*callback)(void*, void*), void* arg, void* object);
    KMR_EXPORT void stop_timer(unsigned id);
    KMR_EXPORT void clear_timer();
    KMR_EXPORT int get_numtimer();

    // Called from the SIGALRM handler.
    KMR_EXPORT void tick();
    // Fires every timer due by the current count, in deadline order.
    KMR_EXPORT void timer_tick_handler(int fd);

  private:
    template <class F>
    void for_each_entry(F f);
    uint32_t due_tick(int delay) const;
    void fire(std::multimap<uint32_t, timer>::node_type node);

    // Key: the tick count from which the timer is due.
    std::multimap<uint32_t, timer> table_;
    // Entries taken out of the table while their callback runs; still visible to the operations.
    std::vector<timer*> firing_;
    std::atomic<uint32_t> count_{0};
    unsigned next_id_ = 1;
};
