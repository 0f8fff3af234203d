// Remote settings trees come from the bonding server: describing, converting and merging any tree
// and any change must neither crash nor trip the JSON library's assertions.
#include <cstddef>
#include <cstdint>

#include "base/log.h"
#include "settings/configurationvalues.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (logging::set_stderr_verbosity(logging::kError - 1), true);
    (void)quiet;
    const json doc = json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded())
        return 0;
    // [tree, change], or one document that is both.
    const bool pair = doc.is_array() && doc.size() == 2;
    json tree = pair ? doc[0] : doc;
    const json change = pair ? doc[1] : doc;
    json plain;
    try {
        plain = ConfigurationValues::convertValue(tree);
    } catch (const json::exception&) {
    }
    ConfigurationValues values;
    values.addEntry(
        {&tree, ConfigurationValue::kRemoteSection, "remoteSettings", "", kMaskAll, &plain});
    values.setValues({{"remoteSettings", change}}, kAccessRemoteWrite);
    for (const bool described : {false, true}) {
        try {
            values.toJson(kAccessLocal, described).dump();
        } catch (const json::exception&) {
        }
    }
    return 0;
}
