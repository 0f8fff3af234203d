// The odometer that the host feeds; the rules' distance limits are measured against it.
#pragma once

#include <cstdint>

#include "trackfilter/trackfilter_export.h"

class hbq_odo {
  public:
    HBQ_EXPORT static hbq_odo* instance();

    // On the single instance.
    HBQ_EXPORT static void set(uint32_t distance, uint32_t total);
    HBQ_EXPORT static uint32_t get_distance();
    HBQ_EXPORT static uint32_t get_total();

    HBQ_EXPORT void set_2(uint32_t distance, uint32_t total);
    HBQ_EXPORT uint32_t get_distance_2() const;
    HBQ_EXPORT uint32_t get_total_2() const;

    HBQ_EXPORT static hbq_odo* inst_;

  private:
    uint32_t distance_ = 0;
    uint32_t total_ = 0;
};

HBQ_EXPORT hbq_odo* odo();
