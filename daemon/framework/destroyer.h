// Deletes a framework singleton when the process's static destructors run.
#pragma once

template <class T>
class destroyer {
  public:
    constexpr destroyer() = default;
    destroyer(const destroyer&) = delete;
    destroyer& operator=(const destroyer&) = delete;
    ~destroyer() { delete held_; }

    void set(T* object) { held_ = object; }

  private:
    T* held_ = nullptr;
};
