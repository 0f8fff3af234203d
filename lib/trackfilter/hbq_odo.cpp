/*
 * Holds the one odometer of the library: the host stores readings through set(), and hbq_rule
 * reads the distance back. Both readings are 0 until the first set().
 */
#include "trackfilter/hbq_odo.h"

#include <memory>

namespace {

// Frees the odometer when the library is unloaded.
std::unique_ptr<hbq_odo> owner;

}  // namespace

hbq_odo* hbq_odo::inst_ = nullptr;

hbq_odo* hbq_odo::instance() {
    // Takes no lock, so it relies on calls coming from one thread at a time.
    if (inst_ == nullptr) {
        owner = std::make_unique<hbq_odo>();
        inst_ = owner.get();
    }
    return inst_;
}

hbq_odo* odo() {
    return hbq_odo::instance();
}

void hbq_odo::set(uint32_t distance, uint32_t total) {
    instance()->set_2(distance, total);
}

uint32_t hbq_odo::get_distance() {
    return instance()->get_distance_2();
}

uint32_t hbq_odo::get_total() {
    return instance()->get_total_2();
}

void hbq_odo::set_2(uint32_t distance, uint32_t total) {
    distance_ = distance;
    total_ = total;
}

uint32_t hbq_odo::get_distance_2() const {
    return distance_;
}

uint32_t hbq_odo::get_total_2() const {
    return total_;
}
