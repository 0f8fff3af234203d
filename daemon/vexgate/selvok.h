// The vehicle-interface source: cuts the port's bytes into frames, decodes and delivers them,
// and requests the configured attributes periodically.
#pragma once

#include <list>
#include <string>

#include "faultepisode.h"
#include "serial.h"

namespace vxg {

class selvok : public serial {
  public:
    // Garbage without a frame start is trimmed to its tail once it grows past this.
    static constexpr size_t kMaxGarbageBytes = 200;
    static constexpr size_t kKeptGarbageBytes = 40;
    // A frame start without an end is dropped once this many bytes wait behind it; real frames
    // are far shorter.
    static constexpr size_t kMaxFrameBytes = 256;
    static constexpr unsigned kRequestPauseMicroseconds = 10000;

    ~selvok() override;

    void on_data() override;
    // One timer per configured attribute with an interval, 1 s apart.
    void start() override;
    void request() override { request_named("vin"); }
    // Asks for the attribute named by the message's value.
    void update(message* msg) override;

    void request_named(const std::string& name);

  private:
    void timed_request(void* name);

    std::list<std::string> requested_;
    std::list<int> timers_;
    fault_episode garbage_;
    fault_episode unended_;
    fault_episode bad_frames_;
};

// Option -P: feeds one built-in frame (the time 08:00:18) through the source.
void inject_test_frame(serial& source);

}  // namespace vxg
