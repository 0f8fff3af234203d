// The alarm receiver's replies on arbitrary bytes: the group parser directly, and the framing
// and confirmation through the protocol object with an alarm pending.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "tesmor/message.h"
#include "tesmor/tcp_connection.h"
#include "tesmor/tesmor_config.h"
#include "tesmor/vask.h"

namespace {

struct Harness {
    Harness() {
        tesmor_config::instance()->retry = 1 << 30;
        tesmor_config::instance()->alarmnet = "N4711";
        tesmor_config::instance()->separate_alarm = 1;
    }
    tcp_connection connection{"127.0.0.1", 1, "", 0};
    vask protocol{&connection};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> map;
    vask::parse_group(text, "", map);
    if (map.size() > size)
        abort();
    alarmmsg alarm;
    alarm.set_text("msg=alarm,crit=2");
    harness.protocol.notify(&alarm);
    tesmormsg reply;
    reply.set_text(text);
    harness.protocol.notify(&reply);
    return 0;
}
