// One host loads the configuration reader, the position filter and the console-owner lookup,
// and defines tokenize, buffer and state of its own: each library keeps its own behaviour.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_holder.h"
#include "library_handle.h"
#include "private_mounts.h"

using Tokens = std::vector<std::string>;

// The host's own, exported to the libraries it loads (ENABLE_EXPORTS).
void tokenize(const std::string&, Tokens& out, const std::string&) {
    out.assign(1, "host");
}
char buffer[1024] = "host buffer";
char state[32] = "host state";

namespace {

constexpr char kTokenize[] =
    "_Z8tokenizeRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERSt6vectorIS4_SaIS4_EES6_";
using TokenizeFn = void (*)(const std::string&, Tokens&, const std::string&);
constexpr int kGlobal = RTLD_NOW | RTLD_GLOBAL;

Tokens split(TokenizeFn fn, const std::string& text, const std::string& delimiters) {
    Tokens out;
    fn(text, out, delimiters);
    return out;
}

TEST(TwoLibrariesHost, EachLibraryKeepsItsOwnNames) {
    PrivateMounts mounts;
    mounts.write("/dev/ttymxc3", "");
    LibraryHandle konf(KONF_PATH, kGlobal);
    LibraryHandle filter(TRACKFILTER_PATH, kGlobal);
    LibraryHandle console(LEDCONSOLE_PATH, kGlobal);

    const auto filter_split = filter.get<TokenizeFn>(kTokenize);
    const auto console_split = console.get<TokenizeFn>(kTokenize);
    EXPECT_EQ(split(filter_split, "x, ,y,", ","), (Tokens{"x", "y"}));
    EXPECT_EQ(split(console_split, "x, ,y,", ","), (Tokens{"x", "", "y", ""}));
    EXPECT_EQ(split(konf.get<TokenizeFn>(kTokenize), "x, ,y,", ","), (Tokens{"x", "y"}));

    // The filter's rule parser drops the blank limit only with its own tokenize.
    const auto config = filter.get<int (*)(const char*)>("hbq_config");
    EXPECT_EQ(config("c;$GPRMC=5, ,100"), 1);
    const auto getrules = filter.get<char* (*)(const char*, int)>("hbq_getrules");
    EXPECT_EQ(getrules("c", 0), filter.get<char*>("buffer"));
    EXPECT_STREQ(getrules("c", 0), "Chain: c, Profile: 0, Rules: 1\n$GPRMC=5,100\n");
    EXPECT_STREQ(buffer, "host buffer");

    const auto lcs_status = console.get<const char* (*)()>("lcs_status");
    DeviceHolder writer("/dev/ttymxc3", 1, "writer");
    DeviceHolder getty("/dev/ttymxc3", 0, "getty");
    ASSERT_TRUE(writer.ok() && getty.ok());
    const char* name = lcs_status();
    EXPECT_STREQ(name, "getty");
    EXPECT_EQ(name, console.get<const char*>("state"));
    EXPECT_STREQ(state, "host state");
}

}  // namespace
