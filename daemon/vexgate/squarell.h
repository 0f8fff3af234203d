// The FMS source: polls the CAN reader, cuts its output into records and delivers each record
// raw and then each of its fields as a (name, value) pair.
#pragma once

#include <string>

#include "faultepisode.h"
#include "serial.h"

namespace vxg {

class squarell : public serial {
  public:
    // Garbage without a record start is trimmed to its tail once it grows past this.
    static constexpr size_t kMaxGarbageBytes = 400;
    static constexpr size_t kKeptGarbageBytes = 80;
    // Longer records, ended or not, are dropped; real ones are far shorter.
    static constexpr size_t kMaxRecordBytes = 400;
    static constexpr int kPollSeconds = 5;

    ~squarell() override;

    void on_data() override;
    void start() override;
    void request() override { poll("FMS2"); }
    void update(message* msg) override;

    // Sends NAME,1 and CR LF.
    void poll(const std::string& name);

  private:
    void timed_poll(void*) { poll("FMS2"); }
    // Drops an overlong record start and keeps a later one that may still end in time.
    void drop_overlong();

    int timer_ = -1;
    fault_episode garbage_;
    fault_episode overlong_;
    fault_episode unknown_tag_;
};

}  // namespace vxg
