// The PoE switch controller's serial port: one text line per request.
#pragma once

#include <string>

class serial {
  public:
    // Opens the device for writing (a terminal is put in raw mode). Throws std::runtime_error
    // naming the device when it cannot be opened.
    explicit serial(const std::string& device);
    ~serial();
    serial(const serial&) = delete;
    serial& operator=(const serial&) = delete;

    // Sends "set_poe PORT 0|1" (port 0 or 1); false when the line could not be written whole, for
    // example because the controller stopped reading.
    bool set_poe(int port, bool on);

  private:
    std::string device_;
    int fd_ = -1;
};
