// Base of every gateway object that owns a descriptor read by the event loop.
#pragma once

#include <string>

namespace vxg {

class socket {
  public:
    // Bytes taken from the descriptor per readable event.
    static constexpr unsigned kReadBytes = 1023;

    // Closes the descriptor when it is still open.
    virtual ~socket() = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    // Runs after new bytes were appended to input.
    virtual void on_data() = 0;

    // Reads what the descriptor has. At end of file or on an error the object closes itself
    // (leaving the event loop first) and on_lost decides what happens next.
    void read_input();
    // Registers the descriptor with the event loop; read_input runs when it is readable.
    void listen();

    int fd = -1;
    std::string input;

  protected:
    // The descriptor was closed by read_input; the default is to stay closed.
    virtual void on_lost() {}

  private:
    void readable(int, void*) { read_input(); }
};

}  // namespace vxg
