// Messages passed from the feed, the server connections and the route monitor to their
// observers. Observers copy what they keep; they never own a message.
#pragma once

#include <sys/time.h>

#include <map>
#include <memory>
#include <string>

class message {
  public:
    virtual ~message() = default;
    virtual std::string lookup(const std::string& key) const = 0;
    virtual void parse() = 0;
    virtual std::unique_ptr<message> clone() const = 0;

    // Stores the text, parses it and stamps the time.
    void set_text(const std::string& text);
    const std::string& text() const { return text_; }
    const timeval& stamp() const { return stamp_; }

  protected:
    std::string text_;
    timeval stamp_{};
};

// "key=value" pairs separated by ','; the first value of a key is kept.
class pair_message : public message {
  public:
    std::string lookup(const std::string& key) const override;
    void parse() override;
    const std::map<std::string, std::string>& pairs() const { return pairs_; }

  private:
    std::map<std::string, std::string> pairs_;
};

class alarmmsg : public pair_message {
  public:
    std::unique_ptr<message> clone() const override { return std::make_unique<alarmmsg>(*this); }
};

class nmea : public pair_message {
  public:
    std::unique_ptr<message> clone() const override { return std::make_unique<nmea>(*this); }
};

// Raw data from a server, one read readiness's worth.
class tesmormsg : public message {
  public:
    std::string lookup(const std::string&) const override { return {}; }
    void parse() override {}
    std::unique_ptr<message> clone() const override { return std::make_unique<tesmormsg>(*this); }
};

// "ROUTE ADDED" or "ROUTE REMOVED".
class routemsg : public message {
  public:
    std::string lookup(const std::string&) const override { return {}; }
    void parse() override {}
    std::unique_ptr<message> clone() const override { return std::make_unique<routemsg>(*this); }
};
