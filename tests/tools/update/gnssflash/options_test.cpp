/*
 * Feeds command lines to the option parser and inspects the FlasherOptions it fills in: defaults,
 * baud rate lists, switches and refused lines. Each table row pairs the words after the program
 * name with a lambda holding its expectations. The helper parsed() runs the parser for both tests
 * and also checks whether the line was accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "flasheroptions.h"

namespace {

struct OptionCase {
    std::vector<const char*> words;
    std::function<void(const FlasherOptions&)> check;
};

FlasherOptions parsed(std::vector<const char*> words, bool expectOk = true) {
    // Takes the place of argv[0], so the words of a row start at index 1 as they do in main.
    words.insert(words.begin(), "gnssflash");
    FlasherOptions options;
    // Whatever the parser prints is captured and dropped, which keeps it out of the test report.
    testing::internal::CaptureStdout();
    // EXPECT is required here: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(parseFlasherOptions(static_cast<int>(words.size()), words.data(), options), expectOk);
    testing::internal::GetCapturedStdout();
    return options;
}

}  // namespace

TEST(GnssFlashOptions, Table) {
    const OptionCase cases[] = {
        {{"fw.bin"},
         [](const FlasherOptions& o) {
             EXPECT_EQ(o.imageFile, "fw.bin");
             EXPECT_EQ(o.flashDefinitionFile, "flash.txt");
             EXPECT_EQ(o.portName, "\\\\.\\COM1");
             EXPECT_EQ(o.baudRate, 9600u);
             EXPECT_EQ(o.safebootBaudRate, 9600u);
             EXPECT_EQ(o.updateBaudRate, 230400u);
             EXPECT_TRUE(o.enterSafeboot && o.resetAfterUpdate && o.eraseAll);
             EXPECT_FALSE(o.autoBaud || o.checkUpdate);
         }},
        {{"-b", "115200"},
         [](const FlasherOptions& o) {
             // A single rate applies to all three phases, replacing even the higher update default
             // of 230400.
             EXPECT_EQ(o.baudRate, 115200u);
             EXPECT_EQ(o.safebootBaudRate, 115200u);
             EXPECT_EQ(o.updateBaudRate, 115200u);
         }},
        {{"-b", "9600:115200"},
         [](const FlasherOptions& o) {
             EXPECT_EQ(o.baudRate, 9600u);
             // With two rates the second serves both safeboot and update.
             EXPECT_EQ(o.safebootBaudRate, 115200u);
             EXPECT_EQ(o.updateBaudRate, 115200u);
         }},
        {{"-b", "57600:115200:460800"},
         [](const FlasherOptions& o) {
             EXPECT_EQ(o.baudRate, 57600u);
             EXPECT_EQ(o.safebootBaudRate, 115200u);
             EXPECT_EQ(o.updateBaudRate, 460800u);
         }},
        {{"a.bin", "b.bin", "c.bin"},
         [](const FlasherOptions& o) {
             // The first bare word stays the image, while a third one replaces the second, so
             // b.bin is gone.
             EXPECT_EQ(o.imageFile, "a.bin");
             EXPECT_EQ(o.secondImageFile, "c.bin");
         }},
        {{"-v"}, [](const FlasherOptions& o) { EXPECT_EQ(o.verbosity, 0); }},
        {{"-v", "-a", "1"},
         [](const FlasherOptions& o) {
             // The word after -v starts with a dash, so it is read as the next option and not as
             // the verbosity.
             EXPECT_TRUE(o.autoBaud);
             EXPECT_EQ(o.verbosity, 0);
         }},
        {{"-s", "0", "-R", "0", "-U", "1", "-e", "0", "-v", "2"},
         [](const FlasherOptions& o) {
             EXPECT_FALSE(o.enterSafeboot || o.resetAfterUpdate || o.eraseAll);
             EXPECT_TRUE(o.checkUpdate);
             EXPECT_EQ(o.verbosity, 2);
         }},
        {{"-s", "x1", "-v", " 7z"},
         [](const FlasherOptions& o) {
             EXPECT_FALSE(o.enterSafeboot) << "no digit reads as 0";
             // The leading blank is skipped and reading stops at the letter, so " 7z" gives 7.
             EXPECT_EQ(o.verbosity, 7);
         }},
        {{"-p", "/dev/ttymxc2", "-f", "/etc/flash.txt"},
         [](const FlasherOptions& o) {
             EXPECT_EQ(o.portName, "/dev/ttymxc2");
             EXPECT_EQ(o.flashDefinitionFile, "/etc/flash.txt");
             // A line without an image name is still accepted by the parser.
             EXPECT_TRUE(o.imageFile.empty());
         }},
    };
    for (const OptionCase& c : cases) {
        // Names just the first word, so the three -b rows share one trace text.
        SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
        c.check(parsed(c.words));
    }
}

TEST(GnssFlashOptions, RefusedCommandLines) {
    // An empty command line is refused, and so is a request for help, even after a valid image
    // name.
    parsed({}, false);
    parsed({"-x"}, false);
    parsed({"fw.bin", "--help"}, false);
    parsed({"-h"}, false);
    EXPECT_EQ(lookupFlasherOption("--help"), kOptionHelp);
    // Options match as whole words: -bb is not taken as -b with something attached.
    EXPECT_EQ(lookupFlasherOption("-bb"), kOptionNone);
}
