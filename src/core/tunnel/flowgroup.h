// The flows of one scheduling group that have something to send: the group serves this active
// list in turns. Room for every flow index is reserved up front, so joining never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Flow;

class FlowGroup {
  public:
    static constexpr size_t kMaxFlows = 65536;

    FlowGroup() { active_.reserve(kMaxFlows); }
    virtual ~FlowGroup() = default;
    FlowGroup(const FlowGroup&) = delete;
    FlowGroup& operator=(const FlowGroup&) = delete;

    // The caller marks the flow as in the group first, so a flow is never listed twice.
    void add(Flow* flow) { active_.push_back(flow); }
    // The last flow takes the removed one's place; a flow not listed changes nothing.
    void remove(Flow* flow);

    // A flow's state mismatch; `restart` asks for a tunnel restart. Logged unless the group
    // knows better.
    virtual void reportError(const std::string& message, bool restart);

    size_t activeCount() const { return active_.size(); }
    Flow* activeAt(size_t position) const { return active_[position]; }

  private:
    std::vector<Flow*> active_;
};
