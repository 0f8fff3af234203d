// eepromtool end to end on simulated pages: writing, signing, verifying, reading back, limits
// and failures of the bus.
#include "eeprom_fixture.h"

namespace {

// Both constants keep their newline because the tests compare exact output. The verdict comes out
// ahead of the data on standard output, so it is matched as the start of the text.
constexpr const char* kSucceeded = "++ Verification succeeded ++\n";
constexpr const char* kFailed = "-- Verification failed --\n";

class EepromToolTest : public EepromFixture {};

// Signs once with the private key, then checks the same EEPROM content against three file forms of
// the matching public key.
TEST_F(EepromToolTest, SignedFieldsVerifyWithEveryPublicKeyForm) {
    const ToolResult written =
        eepromtool({"-w", "--type", "TX-1", "--hw", "rev3", "-s", key("private.pem")});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, "Written: 1024 bytes\n");
    const std::string content = eepromContent();
    // The records take 18 bytes, 10 for "TYPE:TX-1\n" and 8 for "HW:rev3\n", so the 19th byte must
    // already be fill.
    EXPECT_EQ(content.substr(0, 19), "TYPE:TX-1\nHW:rev3\n\xFF");
    // The fill runs up to byte 768. The signature occupies the remaining 256 of the 1024 bytes.
    EXPECT_EQ(content.substr(18, 768 - 18), std::string(768 - 18, '\xFF'));
    for (const char* form : {"cert.pem", "spki.pem", "pkcs1.pem"}) {
        const ToolResult read = eepromtool({"-r", "-v", key(form)});
        EXPECT_EQ(read.exitCode, 0) << form << ": " << read.err;
        // Printing to standard output adds one newline after the data, hence the two at the end.
        EXPECT_EQ(read.out, std::string(kSucceeded) + "TYPE:TX-1\nHW:rev3\n\n") << form;
    }
}

TEST_F(EepromToolTest, FlippedByteOrWrongKeyFailsVerification) {
    ASSERT_EQ(eepromtool({"-w", "--type", "TX-1", "-s", key("private.pem")}).exitCode, 0);
    EXPECT_EQ(eepromtool({"-r", "-v", key("other.pem")}).exitCode, 1);
    const ToolResult missingKey = eepromtool({"-r", "-v", dir_.file("none.pem")});
    EXPECT_EQ(missingKey.exitCode, 1);
    EXPECT_NE(missingKey.err.find("Failed to open public key"), std::string::npos);
    // The file exists but holds no key, so the message must be the one for reading and not the one
    // for opening.
    const ToolResult notAKey = eepromtool({"-r", "-v", file("junk.pem", "junk\n")});
    EXPECT_EQ(notAKey.exitCode, 1);
    EXPECT_NE(notAKey.err.find("Failed to read public key"), std::string::npos);

    std::string content = eepromContent();
    // Turns the P of "TYPE" (0x50) into Q (0x51). The length and the fill stay as they were, so
    // the signature check is what has to notice the change.
    content[2] ^= 0x01;
    setEepromContent(content);
    const ToolResult flipped = eepromtool({"-r", "-v", key("cert.pem")});
    EXPECT_EQ(flipped.exitCode, 1);
    EXPECT_EQ(flipped.out.substr(0, strlen(kFailed)), kFailed);
    // With -q the verdict line disappears but the exit code still reports the failure. "-o -"
    // sends the data to standard output without the extra newline, so the 10 bytes of the altered
    // record can be compared exactly.
    const ToolResult quiet = eepromtool({"-r", "-v", key("cert.pem"), "-q", "-o", "-"});
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(quiet.out, content.substr(0, 10));  // the data alone, no verdict
}

TEST_F(EepromToolTest, SigningRefusesBeforeWriting) {
    // 768 bytes is the largest block that still leaves room for the signature. The key cases reuse
    // this file so that its length cannot be the cause of a refusal.
    const std::string justFits = file("768", std::string(768, 'a'));
    // The first two pairs join a good key with data that cannot be signed: one byte too many, or a
    // 0xFF inside the text, which is also the fill value that marks where data ends. The last
    // three join acceptable data with an unsuitable or absent key.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {file("769", std::string(769, 'a')), key("private.pem")},
        {file("ff", "TYPE:a\n\xFFHW:b\n"), key("private.pem")},
        {justFits, key("small.pem")},
        {justFits, key("ec.pem")},
        {justFits, dir_.file("none.pem")},
    };
    for (const auto& [data, signingKey] : refused) {
        const ToolResult result = eepromtool({"-f", data, "-s", signingKey});
        EXPECT_EQ(result.exitCode, 251) << data << " " << signingKey;
        EXPECT_EQ(result.out.find("Written"), std::string::npos);
        // The cases share one EEPROM, so a write by an earlier one would show up here as well.
        EXPECT_EQ(eepromContent(), std::string(1024, '\xFF'));
    }
    // The same 768 bytes succeed with the proper key, which shows that the refusals above came
    // from the keys.
    EXPECT_EQ(eepromtool({"-f", justFits, "-s", key("private.pem")}).exitCode, 0);
    EXPECT_EQ(eepromtool({"-r", "-q", "-v", key("spki.pem")}).exitCode, 0);
}

TEST_F(EepromToolTest, SignedBlockIsPaddedToThePageOfItsSignature) {
    const std::string data(700, 'd');
    ASSERT_EQ(eepromtool({"-f", file("700", data), "-s", key("private.pem")}).exitCode, 0);
    // 700 bytes of data and 68 of fill make 768, the offset where the signature starts.
    EXPECT_EQ(eepromContent().substr(700, 68), std::string(68, '\xFF'));
    const ToolResult read = eepromtool({"-r", "-v", key("cert.pem"), "-o", dir_.file("out")});
    EXPECT_EQ(read.exitCode, 0);
    // The fill is dropped again on reading, so the file holds the 700 original bytes.
    EXPECT_EQ(read_file(dir_.file("out")), data);
}

// Without a signature the data may take up the whole EEPROM, including the 256 bytes a signature
// would need.
TEST_F(EepromToolTest, UnsignedDataUpTo1024BytesAndNoMore) {
    const std::string full(1024, 'u');
    const ToolResult fits = eepromtool({"-f", file("full", full)});
    EXPECT_EQ(fits.exitCode, 0);
    EXPECT_EQ(fits.out, "Written: 1024 bytes\n");
    EXPECT_EQ(eepromContent(), full);

    // Clearing happens before the length is refused. The 'u' bytes from the first write are
    // therefore gone afterwards, although none of the 1025 new bytes was stored.
    const ToolResult over = eepromtool({"-c", "-f", file("over", std::string(1025, 'o'))});
    EXPECT_EQ(over.exitCode, 255);
    EXPECT_NE(over.err.find("1025 bytes"), std::string::npos) << over.err;
    EXPECT_EQ(eepromContent(), std::string(1024, '\xFF'));  // cleared, not written
}

// Without -c a write touches just the bytes it covers, and the read cannot tell new bytes from old
// ones because no 0xFF separates them.
TEST_F(EepromToolTest, UnclearedWriteLeavesOldBytesThatTheReadJoins) {
    setEepromContent(std::string(1024, 'o'));
    ASSERT_EQ(eepromtool({"-f", file("new", std::string(300, 'n'))}).exitCode, 0);
    const ToolResult read = eepromtool({"-r", "-o", dir_.file("out")});
    // 300 new and 468 old bytes make 768. The read stops there although the old content goes on to
    // byte 1024.
    EXPECT_EQ(read_file(dir_.file("out")), std::string(300, 'n') + std::string(468, 'o'));
}

TEST_F(EepromToolTest, BusFailuresEndWith254) {
    // A ".fail" file beside a page's file makes the simulated bus fail. Page 1 is the device at
    // address 85, and 400 bytes are enough to run on into it.
    write_file(pagePath(1) + ".fail", "write 10");
    const ToolResult write = eepromtool({"-f", file("data", std::string(400, 'w'))});
    EXPECT_EQ(write.exitCode, 254);
    // The count line is printed even when the write fails, with -1 in place of a length.
    EXPECT_EQ(write.out, "Written: -1 bytes\n");
    EXPECT_EQ(write.err, "Sending page 85 addr 10 failed\n");

    // The ".fail" file is still there, so clearing stops at the same address. Its message names
    // the address without the page.
    const ToolResult clear = eepromtool({"-c"});
    EXPECT_EQ(clear.exitCode, 254);
    EXPECT_EQ(clear.err, "Sending address 10 failed\n");

    // Overwriting the file replaces the write failure with a read failure. That also keeps the
    // last case below from ending at page 1.
    write_file(pagePath(1) + ".fail", "read");
    const ToolResult read = eepromtool({"-r"});
    EXPECT_EQ(read.exitCode, 254);
    EXPECT_EQ(read.err, "readblob failed\n");

    // With its file gone, page 2 cannot be selected at all, so the error comes from the ioctl and
    // not from a transfer.
    std::filesystem::remove(pagePath(2));
    const ToolResult missing = eepromtool({"-a", "84", "-c"});
    EXPECT_EQ(missing.exitCode, 254);
    EXPECT_NE(missing.err.find("ioctl i2c"), std::string::npos);
}

TEST_F(EepromToolTest, ReadRecordsSelectAndServeAsBase) {
    ASSERT_EQ(eepromtool({"-f", file("records", "TYPE:old\nHW:h1\nMAC:001122334455\n")}).exitCode,
              0);
    const ToolResult selected = eepromtool({"-r", "-S", "MAC"});
    // -S prints the bare value and a newline, without the key.
    EXPECT_EQ(selected.out, "001122334455\n");

    // -R takes the stored records as the starting point, --hw replaces one of them and --dsl adds
    // another. The result has 41 bytes against the 32 stored before, so no old bytes can remain
    // behind it.
    const ToolResult merged = eepromtool({"-R", "-w", "--hw", "h2", "--dsl", "none"});
    EXPECT_EQ(merged.exitCode, 0) << merged.err;
    const ToolResult read = eepromtool({"-r", "-o", dir_.file("out")});
    EXPECT_EQ(read_file(dir_.file("out")), "TYPE:old\nHW:h2\nMAC:001122334455\nDSL:none\n");
}

TEST_F(EepromToolTest, ComposesRecordsInKeyOrderAndCutsLongOnes) {
    // The options are given out of order on purpose, since the output must follow the order of the
    // keys. --CPU has no value and is filled in automatically, while --SD gets an identifier added
    // to the given size.
    const ToolResult result = eepromtool({"-W", "-o", dir_.file("out"), "--tst", "x", "--hw",
                                          std::string(200, 'h'), "--type", "T", "-t", "bench",
                                          "--CPU", "--SD", "32GB", "--MOD", "EM12,EM12,EM12,EM12"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The tool puts the current local date in the TST record, so the test has to work out the same
    // text. "YYYY-MM-DD" needs 11 bytes with its terminator.
    char date[16];
    const time_t now = time(nullptr);
    strftime(date, sizeof(date), "%Y-%m-%d", localtime(&now));
    // The 200 characters for HW are cut to 122. Of the four modems asked for, three appear in the
    // record, and the text of -t follows the date where the x of --tst might be expected.
    EXPECT_EQ(read_file(dir_.file("out")),
              "TYPE:T\nHW:" + std::string(122, 'h') +
                  "\nCPU:2\nMOD:EM12-356938034567891,EM12-356938034567892,EM12-356938034567893\n"
                  "SD:32GB,0353445345313647\nTST:" +
                  date + ",bench\n");
    // One query per modem in the record; the fourth EM12 causes none.
    EXPECT_EQ(standInLog(), "show id 1\nshow id 2\nshow id 3\n");
    // With -W the records go to the file and the EEPROM stays erased.
    EXPECT_EQ(eepromContent(), std::string(1024, '\xFF'));
}

TEST_F(EepromToolTest, HexDumpAndDebugSteps) {
    ASSERT_EQ(eepromtool({"-f", file("d", "TYPE:abc\nHW:0123456789\n")}).exitCode, 0);
    const ToolResult dump = eepromtool({"-r", "-x", "-d"});
    // -d adds the "##" lines. The 23 bytes fill one row of 16 and one of 7; the short row is
    // padded so that its text column lines up, and newlines show as dots.
    EXPECT_EQ(dump.out,
              "## Compute automatic fields\n## Read EEPROM\n## Write data file\n"
              "Data (23 bytes):\n"
              "54 59 50 45  3a 61 62 63   0a 48 57 3a  30 31 32 33     TYPE:abc.HW:0123\n"
              "34 35 36 37  38 39 0a                                   456789.\n");
}

TEST_F(EepromToolTest, UsageAndOptionCodeErrors) {
    // No arguments, a request for help, an unknown option and an address that is not a number all
    // end in the usage text with 200.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"-h"}, {"--nonsense"}, {"-a", "x"}}) {
        const ToolResult usage = eepromtool(arguments);
        EXPECT_EQ(usage.exitCode, 200);
        EXPECT_EQ(usage.out.rfind("Usage: eepromtool_sim [-cdFhqrRw] [-a addr]", 0), 0u);
    }
    // Four codes fail in different ways: too short, no dash, one dash, and a well-formed serial
    // number whose middle part, 1234, is too short as an option code.
    const ToolResult codes = eepromtool({"-W", "-o", dir_.file("out"), "-T", "1234", "-T",
                                         "SN123456789", "-T", "SN-123456789", "-T", "SN-1234-5"});
    EXPECT_EQ(codes.exitCode, 0);
    EXPECT_EQ(codes.out,
              "Option code too short: 1234\nCannot parse serial number: SN123456789\n"
              "Cannot parse serial number (2): SN-123456789\nOption code too short: 1234\n");
    // A rejected code is reported but does not end the run; it sets no field, so the file is
    // created empty.
    EXPECT_EQ(read_file(dir_.file("out")), "");
}

}  // namespace
