// Observers and the subjects that publish messages to them in the order they were added.
#pragma once

#include <vector>

class message;
class subject;

class observer {
  public:
    virtual ~observer() = default;
    virtual void notify(const message* msg) = 0;
    virtual void attach(subject* s);
    virtual void detach(subject* s);
};

class subject {
  public:
    void add(observer* o) { observers_.push_back(o); }
    void remove(observer* o);
    void publish(const message* msg);

  private:
    std::vector<observer*> observers_;
};
