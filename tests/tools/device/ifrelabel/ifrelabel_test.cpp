// ifrelabel on a veth pair inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// Runs `script` with sh in a fresh network namespace holding veth0 (down) and its peer veth1.
ToolResult in_namespace(const std::string& script) {
    // Exit code 99 marks a failed setup, distinct from the codes expected of the tool. names()
    // prints the interfaces sorted on one line with a space after each, which explains the
    // trailing space in the expected texts.
    const std::string setup =
        "ip link add veth0 type veth peer name veth1 || exit 99\n"
        "names() { ip -o link show | cut -d: -f2 | cut -d@ -f1 | tr -d ' ' | sort | tr '\\n' ' '; "
        "}\n";
    // The namespace disappears with its last process, so the interfaces need no removal. The
    // tool's path travels in the environment, where the script can quote it.
    return run_tool({"unshare", "--net", "sh", "-c", setup + script},
                    {.environment = {{"IFRELABEL", IFRELABEL_PATH}}});
}

TEST(IfrelabelTest, RenamesAnInterfaceThatIsDown) {
    const ToolResult result =
        in_namespace("\"$IFRELABEL\" veth0 uplink0; echo \"status $?\"; names");
    EXPECT_EQ(result.out, "status 0\nlo uplink0 veth1 ") << result.err;
}

TEST(IfrelabelTest, CutsLongNamesTo15Characters) {
    // Linux interface names hold 15 characters and a terminator. The long old name is cut to
    // "veth0abcdefghij", which does not exist, so the first call fails; the second cuts the new
    // name and succeeds.
    const ToolResult result = in_namespace(
        "\"$IFRELABEL\" veth0abcdefghijklmnopq abcdefghijklmnopqrst; echo \"status $?\";"
        "\"$IFRELABEL\" veth0 abcdefghijklmnopqrst; echo \"status $?\";"
        "names");
    EXPECT_EQ(result.out, "status 255\nstatus 0\nabcdefghijklmno lo veth1 ") << result.err;
}

// Kernels from 6.4 on rename interfaces that are up; older ones refuse with EBUSY.
TEST(IfrelabelTest, RefusesAnInterfaceThatIsUpWhereTheKernelDoes) {
    // The probe runs in a namespace of its own, so the rename it may carry out leaves nothing
    // behind for the real test.
    const ToolResult probe = in_namespace(
        "ip link set veth1 up; ip link set veth1 name probe1 2>/dev/null && echo live");
    if (probe.out == "live\n")
        GTEST_SKIP() << "this kernel renames interfaces that are up";
    const ToolResult result = in_namespace(
        "ip link set veth0 up; \"$IFRELABEL\" veth0 uplink0; echo \"status $?\"; names");
    EXPECT_EQ(result.out, "status 255\nlo veth0 veth1 ");
    EXPECT_EQ(result.err, "ioctl: Device or resource busy\n");
}

TEST(IfrelabelTest, KernelRefusalsEndWith255) {
    const ToolResult result = in_namespace(
        "\"$IFRELABEL\" veth0 veth1; echo \"status $?\"; \"$IFRELABEL\" nosuch x; "
        "echo \"status $?\"; names");
    // The unchanged list shows that neither refusal, for a name in use or for an unknown
    // interface, renamed anything.
    EXPECT_EQ(result.out, "status 255\nstatus 255\nlo veth0 veth1 ");
    EXPECT_EQ(result.err, "ioctl: File exists\nioctl: No such device\n");
}

TEST(IfrelabelTest, UsageUnlessTwoArguments) {
    // Needs no namespace, because a wrong number of arguments ends the program before it touches
    // an interface. Its code 1 differs from the 255 of a kernel refusal.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {IFRELABEL_PATH}, {IFRELABEL_PATH, "a"}, {IFRELABEL_PATH, "a", "b", "c"}}) {
        const ToolResult result = run_tool(words);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, std::string("Usage: ") + IFRELABEL_PATH + " old new\n");
    }
}

}  // namespace
