/*
 * Tests the Intel HEX reader, which turns text into an image of a fixed size filled with 0xFF,
 * together with one past the highest address set and the number of pages to send. Each accepted
 * and rejected case runs through two paths: parseHex on the whole text, and a HexReader fed one
 * byte at a time. The two must agree on bytes, counts and error messages. Further tests compare
 * the sample files with reference binaries, check how loadHex refuses unopenable, irregular or
 * oversized files, check the printable form of file names, and check the low-byte-first version
 * word that firmwareVersionOf reads.
 */
#include "download/HexImage.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace qx {
namespace {

// QX_FIXTURES and QX_SAMPLES are string macros supplied by the build: the fixtures hold reference
// binaries and extra HEX files, and the samples hold QX.hex and QX.eep.
const std::string kFixtures = QX_FIXTURES;
const std::string kSamples = QX_SAMPLES;

// The text fed one byte at a time, as the smallest pieces a file can come in: every line end,
// a CR LF among them, is split from what it ends.
HexImage readByteByByte(std::string_view text, const std::string& name, int imageSize,
                        int pageSize) {
    // feed returns true once the end-of-file record has been taken, so the loop stops there and
    // later bytes are never fed. A bad line throws from feed, and finish is what reports a file
    // that ended without an end record.
    HexReader reader(name, imageSize, pageSize);
    for (std::size_t i = 0; i < text.size() && !reader.feed(text.substr(i, 1)); ++i) {
    }
    return reader.finish();
}

using Reader = HexImage (*)(std::string_view, const std::string&, int, int);
// Each case loops over both readers, with the label in SCOPED_TRACE so a failure shows which path
// broke.
const std::pair<const char*, Reader> kReaders[] = {{"whole", parseHex},
                                                   {"byte by byte", readByteByByte}};

// A failed open is recorded as a test failure and yields an empty vector, which then also fails
// the comparison with the image.
std::vector<std::uint8_t> readBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------- accepted files

struct GoodCase {
    const char* name;
    std::string text;
    // The result must hold exactly this many bytes, set or not.
    int imageSize;
    int pageSize;
    std::map<int, std::uint8_t> set;  // every byte the file sets; all others must stay 0xFF
    // One past the highest address set, e.g. 100 when the top byte written is at 99.
    int used;
    // used over pageSize, rounded up: 100 bytes over 64-byte pages gives 2.
    int pages;
};

class HexAccepts : public testing::TestWithParam<GoodCase> {};

TEST_P(HexAccepts, LoadsExactlyTheRecordedBytes) {
    const GoodCase& c = GetParam();
    for (const auto& [how, read] : kReaders) {
        SCOPED_TRACE(how);
        const HexImage image = read(c.text, "t.hex", c.imageSize, c.pageSize);
        // ASSERT stops at the first wrong size or byte, so a broken reader reports one address,
        // not thousands.
        ASSERT_EQ(image.bytes.size(), static_cast<std::size_t>(c.imageSize));
        for (int a = 0; a < c.imageSize; ++a) {
            const auto it = c.set.find(a);
            const std::uint8_t want = it == c.set.end() ? 0xFF : it->second;
            ASSERT_EQ(image.bytes[a], want) << "address " << a;
        }
        EXPECT_EQ(image.used, c.used);
        EXPECT_EQ(image.pages, c.pages);
    }
}

// The bytes set by the two data records most accepted cases share: three at 0 and three at 0x10.
// used is therefore 0x13, and all of it fits in one 64-byte page.
const std::map<int, std::uint8_t> kOneTwoThree{{0, 1},       {1, 2},       {2, 3},
                                               {0x10, 0xAB}, {0x11, 0xCD}, {0x12, 0xEF}};

// Each case varies one rule: line ends, digit case, blanks and BOM, text after the end record,
// ignored record types, base-address records, equal bytes given twice, and the bounds of both
// memories. SegmentBase sets byte 0x105, so used is 0x106 = 262, and 262 bytes over 64-byte pages
// round up to 5. LastFlashByte makes used 7168, which is 112 pages of 64.
INSTANTIATE_TEST_SUITE_P(
    Rules, HexAccepts,
    testing::Values(
        GoodCase{"CrLf", ":03000000010203F7\r\n:03001000ABCDEF86\r\n:00000001FF\r\n", 7168, 64,
                 kOneTwoThree, 0x13, 1},
        GoodCase{"LfAndLowerCase", ":03000000010203f7\n:03001000abcdef86\n:00000001ff\n", 7168, 64,
                 kOneTwoThree, 0x13, 1},
        GoodCase{"MixedCaseDigits", ":03001000aBcDeF86\n:03000000010203F7\n:00000001Ff", 7168, 64,
                 kOneTwoThree, 0x13, 1},
        GoodCase{"LoneCr", ":03000000010203F7\r:03001000ABCDEF86\r:00000001FF\r", 7168, 64,
                 kOneTwoThree, 0x13, 1},
        GoodCase{"BomBlankLinesTrailingBlanks",
                 "\xEF\xBB\xBF:03000000010203F7 \t\r\n\r\n  \n\t\n:03001000ABCDEF86\t\n\n"
                 ":00000001FF  \r\n\r\n",
                 7168, 64, kOneTwoThree, 0x13, 1},
        // Blanks past the longest line kept are dropped, not stored.
        GoodCase{"BlanksPastTheLineBound",
                 ":03000000010203F7" + std::string(5000, ' ') + "\t\r\n:03001000ABCDEF86\n" +
                     std::string(3000, '\t') + "\n:00000001FF\n",
                 7168, 64, kOneTwoThree, 0x13, 1},
        GoodCase{"NoFinalLineEnd", ":03000000010203F7\n:03001000ABCDEF86\n:00000001FF", 7168, 64,
                 kOneTwoThree, 0x13, 1},
        GoodCase{"AnythingAfterEndOfFileIgnored",
                 ":03000000010203F7\n:03001000ABCDEF86\n:00000001FF\nnot hex at all\n:zz\x01", 7168,
                 64, kOneTwoThree, 0x13, 1},
        GoodCase{"StartAddressRecordsIgnored",
                 ":0400000300000000F9\n:03000000010203F7\n:0400000500000000F7\n"
                 ":03001000ABCDEF86\n:00000001FF\n",
                 7168, 64, kOneTwoThree, 0x13, 1},
        GoodCase{"EmptyDataRecordIgnored",
                 ":0000000000\n:0100000055AA\n:00000001FF\n",
                 512,
                 32,
                 {{0, 0x55}},
                 1,
                 1},
        GoodCase{"SegmentBase",
                 ":020000020010EC\n:0100050055A5\n:00000001FF\n",
                 7168,
                 64,
                 {{0x105, 0x55}},
                 0x106,
                 5},
        GoodCase{"LinearBaseZeroThenSegment",
                 ":020000040000FA\n:0100000055AA\n:020000020010EC\n:0100050055A5\n:00000001FF\n",
                 7168,
                 64,
                 {{0, 0x55}, {0x105, 0x55}},
                 0x106,
                 5},
        GoodCase{"SameValueTwice",
                 ":0100010002FC\n:03000000010203F7\n:00000001FF\n",
                 7168,
                 64,
                 {{0, 1}, {1, 2}, {2, 3}},
                 3,
                 1},
        // Pages count from the highest address; the gap below it stays 0xFF and is sent.
        GoodCase{"GapBelowHighestAddress",
                 ":0100000055AA\n:01006300425A\n:00000001FF\n",
                 7168,
                 64,
                 {{0, 0x55}, {99, 0x42}},
                 100,
                 2},
        GoodCase{"OnlyHighAddress", ":01004000427D\n:00000001FF\n", 7168, 64, {{64, 0x42}}, 65, 2},
        GoodCase{
            "LastFlashByte", ":011BFF0011D4\n:00000001FF\n", 7168, 64, {{0x1BFF, 0x11}}, 7168, 112},
        GoodCase{
            "EepromExactlyTwoPages", ":01003F00427E\n:00000001FF\n", 512, 32, {{63, 0x42}}, 64, 2},
        GoodCase{
            "EepromExactlyOnePage", ":01001F00429E\n:00000001FF\n", 512, 32, {{31, 0x42}}, 32, 1},
        GoodCase{
            "LastEepromByte", ":0101FF0042BD\n:00000001FF\n", 512, 32, {{0x1FF, 0x42}}, 512, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- rejected files

struct BadCase {
    const char* name;
    std::string text;
    int imageSize;
    // The 1-based line the error names, counting CR, LF and CR LF once each; for a missing end
    // record it is the line after the last line end.
    int line;
    // Compared exactly, since the reason text is shown to the user.
    std::string reason;
};

class HexRejects : public testing::TestWithParam<BadCase> {};

TEST_P(HexRejects, NamesFileLineAndReason) {
    const BadCase& c = GetParam();
    for (const auto& [how, read] : kReaders) {
        SCOPED_TRACE(how);
        try {
            // Page size follows the image: 64 when the size equals kFlashSize, 32 otherwise.
            read(c.text, "QX.hex", c.imageSize, c.imageSize == kFlashSize ? 64 : 32);
            ADD_FAILURE() << "accepted";
        } catch (const HexError& e) {
            EXPECT_EQ(e.file(), "QX.hex");
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.reason(), c.reason);
            // what() joins file, line and reason in that form, so the whole message is checked as
            // well as each field.
            EXPECT_EQ(std::string(e.what()),
                      "QX.hex, line " + std::to_string(c.line) + ": " + c.reason);
        }
    }
}

// Columns are 1-based and count the colon, so in ':03000000 010203F7' the space is at column 10. A
// line past the 1024-character bound is still scanned for its first bad character before its
// length is reported.
INSTANTIATE_TEST_SUITE_P(
    Rules, HexRejects,
    testing::Values(
        BadCase{"NonHexLetter", ":03000000010g03F7\n:00000001FF\n", 7168, 1,
                "invalid character 'g' at column 13"},
        BadCase{"SpaceInsideRecord", ":03000000 010203F7\n:00000001FF\n", 7168, 1,
                "invalid space at column 10"},
        BadCase{"ControlByteInsideRecord",
                ":03000000010203F7\n:0300\x01"
                "00010203F7\n",
                7168, 2, "invalid byte 0x01 at column 6"},
        BadCase{"ChecksumMismatch", ":0100000055AA\n:03000000010203F8\n:00000001FF\n", 7168, 2,
                "checksum mismatch (expected 0xF7, found 0xF8)"},
        BadCase{"LineWithoutColon", ":0100000055AA\n; comment\n:00000001FF\n", 7168, 2,
                "line does not start with ':' (found character ';')"},
        BadCase{"LeadingBlank", " :0100000055AA\n:00000001FF\n", 7168, 1,
                "line does not start with ':' (found space)"},
        BadCase{"BomNotAtStart", ":0100000055AA\n\xEF\xBB\xBF:00000001FF\n", 7168, 2,
                "line does not start with ':' (found byte 0xEF)"},
        // A line past the bound: its first bad character as for any line, else its length.
        BadCase{"LongLineBadCharacterEarly",
                ":0100000055AA\n:01g" + std::string(100000, '0') + "\n:00000001FF\n", 7168, 2,
                "invalid character 'g' at column 4"},
        BadCase{"LongLineLeadingBlank", "\n " + std::string(2000, 'A') + "\n", 7168, 2,
                "line does not start with ':' (found space)"},
        BadCase{"LongLineBlankThenMore",
                ":0100000055AA" + std::string(1100, ' ') + "00\n:00000001FF\n", 7168, 1,
                "invalid space at column 14"},
        BadCase{"LongLineOfDigits", ":" + std::string(2000, 'F') + "\n:00000001FF\n", 7168, 1,
                "line longer than 1024 characters"},
        BadCase{"LongLineWithoutEnd", ":" + std::string(50000, '0'), 7168, 1,
                "line longer than 1024 characters"},
        BadCase{"OddDigitCount", ":0300000001020304F\n:00000001FF\n", 7168, 1,
                "odd number of hex digits in record"},
        BadCase{"TooShort", ":00000001\n", 7168, 1, "record too short"},
        BadCase{"LengthFieldTooLarge", ":04000000010203F6\n:00000001FF\n", 7168, 1,
                "record length field says 4 data bytes but the line holds 3"},
        BadCase{"LengthFieldTooSmall", ":0200000001020300\n:00000001FF\n", 7168, 1,
                "record length field says 2 data bytes but the line holds 3"},
        BadCase{"UnknownType", ":0100000055AA\n:00000006FA\n:00000001FF\n", 7168, 2,
                "unknown record type 0x06"},
        BadCase{"ShortAddressRecord", ":0100000400FB\n:00000001FF\n", 7168, 1,
                "address record (type 0x04) must hold 2 bytes, not 1"},
        // Truncated files: the end-of-file record was expected after the last line.
        BadCase{"MissingEndOfFile", ":03000000010203F7\n:03001000ABCDEF86\n", 7168, 3,
                "file ends without an end-of-file record"},
        BadCase{"MissingEndOfFileNoLineEnd", ":03000000010203F7", 7168, 1,
                "file ends without an end-of-file record"},
        BadCase{"EmptyFile", "", 7168, 1, "file ends without an end-of-file record"},
        BadCase{"OnlyBom", "\xEF\xBB\xBF", 512, 1, "file ends without an end-of-file record"},
        BadCase{"FirstByteOutsideFlash", ":011C0000AA39\n:00000001FF\n", 7168, 1,
                "data at address 0x1C00 lies outside the 7168-byte image"},
        BadCase{"RecordStraddlesFlashEnd", ":0100000055AA\r\n:021BFF001122B1\r\n:00000001FF\r\n",
                7168, 2, "data at address 0x1C00 lies outside the 7168-byte image"},
        BadCase{"LinearBaseOutside", ":020000040001F9\n:0100000055AA\n:00000001FF\n", 7168, 2,
                "data at address 0x10000 lies outside the 7168-byte image"},
        BadCase{"SegmentBaseOutsideFlash", ":0200000201C03B\n:010000009966\n:00000001FF\n", 7168, 2,
                "data at address 0x1C00 lies outside the 7168-byte image"},
        BadCase{"OutsideEeprom", ":1001F8007777777777777777777777777777777787\n:00000001FF\n", 512,
                1, "data at address 0x0200 lies outside the 512-byte image"},
        BadCase{"ConflictingValues", ":03000000010203F7\n:0100010022DC\n:00000001FF\n", 7168, 2,
                "address 0x0001 is given 0x22 here but 0x02 on line 1"},
        BadCase{"OnlyEndOfFile", ":00000001FF\r\n", 512, 1,
                "file holds no data, only an end-of-file record"},
        BadCase{"NoDataBytes", ":0000000000\n:0400000300000000F9\n:020000040000FA\n:00000001FF\n",
                512, 4, "file holds no data, only an end-of-file record"},
        // Line numbers count every kind of line end once.
        BadCase{"LineCountCr", ":0100000055AA\r\r:00000006FA\r", 7168, 3,
                "unknown record type 0x06"},
        BadCase{"LineCountMixed", ":0100000055AA\r\n\n\r:00000006FA\r\n", 7168, 4,
                "unknown record type 0x06"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the sample firmware

// The reference images are srec_cat's reading of the same files, filled with 0xFF.
TEST(HexSamples, MatchAnIndependentReaderByteForByte) {
    struct Sample {
        std::string file;
        std::string reference;
        int imageSize;
        int pageSize;
        int used;
        int pages;
    };
    // The third file is compared with the first file's reference, so differently written text for
    // the same data must give the same image.
    const Sample samples[] = {
        {kSamples + "/QX.hex", kFixtures + "/QX.hex.bin", kFlashSize, kFlashPageSize, 1218, 20},
        {kSamples + "/QX.eep", kFixtures + "/QX.eep.bin", kEepromSize, kEepromPageSize, 40, 2},
        // Lower-case digits, LF line ends, 32-byte records and a type 04 record.
        {kFixtures + "/QX-lower-lf-32.hex", kFixtures + "/QX.hex.bin", kFlashSize, kFlashPageSize,
         1218, 20},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const HexImage image = loadHex(s.file, s.imageSize, s.pageSize);
        // The whole image is compared, so bytes no record sets must be 0xFF in both.
        EXPECT_EQ(image.bytes, readBinary(s.reference));
        EXPECT_EQ(image.used, s.used);
        EXPECT_EQ(image.pages, s.pages);
    }
}

TEST(HexSamples, EepromCarriesVersion30) {
    // firmwareVersionOf reads the word at EEPROM bytes 0 and 1.
    const HexImage eeprom = loadHex(kSamples + "/QX.eep", kEepromSize, kEepromPageSize);
    EXPECT_EQ(firmwareVersionOf(eeprom), 30);
}

// ---------------------------------------------------------------- files and the version word

TEST(HexFiles, UnopenableFileNamesItAsGiven) {
    // A relative path that cannot exist, so the open fails before any content is read.
    const std::string missing = "no/such/dir/QX.hex";
    try {
        loadHex(missing, kFlashSize, kFlashPageSize);
        FAIL() << "opened";
    } catch (const OpenError& e) {
        // The message carries the name exactly as it was passed in.
        EXPECT_EQ(std::string(e.what()), "Cannot Open: no/such/dir/QX.hex");
        EXPECT_EQ(e.file(), missing);
    }
    // A directory counts as unopenable too, with OpenError rather than a content error.
    EXPECT_THROW(loadHex(kFixtures, kFlashSize, kFlashPageSize), OpenError);  // a directory
}

TEST(HexFiles, ContentErrorNamesThePathAndBytesAreReadUnconverted) {
    const auto dir = std::filesystem::path(testing::TempDir());
    const std::string good = (dir / "qx_binary.eep").string();
    const std::string bad = (dir / "qx_bad.eep").string();
    // A BOM, CR LF, a lone CR and trailing bytes after the end record, read as they are.
    std::ofstream(good, std::ios::binary) << "\xEF\xBB\xBF:020000003412B8\r\n\r:00000001FF\r\n\x1A";
    std::ofstream(bad, std::ios::binary) << ":020000003412B8\r\n";
    // The record puts 0x34 at byte 0 and 0x12 at byte 1, which read low byte first gives 0x1234;
    // the BOM, lone CR and trailing byte must not disturb it.
    EXPECT_EQ(firmwareVersionOf(loadHex(good, kEepromSize, kEepromPageSize)), 0x1234);
    try {
        loadHex(bad, kEepromSize, kEepromPageSize);
        FAIL() << "accepted";
    } catch (const HexError& e) {
        EXPECT_EQ(e.file(), bad);
        EXPECT_EQ(e.line(), 2);
    }
}

// What is not a plain file of a HEX image's size is refused before anything is read.
TEST(HexFiles, ReadsOnlyRegularFilesOfAHexImagesSize) {
    // Cleared first so that anything left by an earlier run cannot make mkfifo fail or skew the
    // size checks.
    const auto dir = std::filesystem::path(testing::TempDir()) / "qx_hex_kinds";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string image = ":0100000055AA\r\n:00000001FF\r\n";

    struct Case {
        std::string file;
        std::string message;
    };
    std::vector<Case> cases;
#ifndef _WIN32
    // A FIFO with a writer and a whole image in it: reading it would succeed, and without a
    // writer the open itself would wait.
    const std::string fifo = (dir / "fifo.hex").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // The whole image sits in the pipe's buffer, so only the check on the file's kind keeps the
    // loader from reading it.
    ASSERT_EQ(::write(writer, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    cases.push_back({fifo, fifo + ": not a regular file"});
    // /dev/null opens at once and reads as empty; it must be refused for its kind, not for its
    // content.
    cases.push_back({"/dev/null", "/dev/null: not a regular file"});
#endif

    const std::string oversized = (dir / "oversized.hex").string();
    std::ofstream(oversized, std::ios::binary) << image;
    std::filesystem::resize_file(oversized, kMaxHexFileBytes + 1);  // a hole, read as zeros
    // The 4194305 in the message is kMaxHexFileBytes plus one, the 4 MiB limit exceeded by a byte.
    cases.push_back(
        {oversized,
         oversized + ": too large to be a HEX image (4194305 bytes; the limit is 4 MiB)"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            loadHex(c.file, kFlashSize, kFlashPageSize);
            ADD_FAILURE() << "accepted";
        } catch (const HexError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.file(), c.file);
            EXPECT_EQ(e.line(), 0);
        }
    }
#ifndef _WIN32
    ::close(writer);
#endif

    // At the bound exactly, blank lines and all, it is still read.
    const std::string largest = (dir / "largest.hex").string();
    // Newlines pad the file to exactly kMaxHexFileBytes, so the limit is inclusive; each newline
    // is a blank line the reader must skip.
    std::ofstream(largest, std::ios::binary)
        << std::string(kMaxHexFileBytes - image.size(), '\n') << image;
    // The single data byte sits at address 0, so used is 1.
    EXPECT_EQ(loadHex(largest, kFlashSize, kFlashPageSize).used, 1);
    std::filesystem::remove_all(dir);
}

// The reader says when it is done, and a bad line stops it at once: the rest of a file is
// never read.
TEST(HexFiles, ReaderStopsAtTheEndRecordAndAtTheFirstBadLine) {
    HexReader done("QX.hex", kFlashSize, kFlashPageSize);
    // A line split across calls, here a CR whose LF comes next, is completed by the following
    // call; until the end record is taken the answer is false.
    EXPECT_FALSE(done.feed(":0100000055AA\r"));
    // Once the end record is taken the answer is true, and the ':zz' after it is never parsed.
    EXPECT_TRUE(done.feed("\n:00000001FF\r\n:zz"));
    EXPECT_TRUE(done.feed("anything"));
    EXPECT_EQ(done.finish().bytes[0], 0x55);

    HexReader bad("QX.hex", kFlashSize, kFlashPageSize);
    // ':01' is held as an unfinished second line; the error comes only when its rest arrives.
    EXPECT_FALSE(bad.feed(":0100000055AA\n:01"));
    try {
        bad.feed("0000zz\n");
        ADD_FAILURE() << "took a bad line";
    } catch (const HexError& e) {
        // Column 8 is the first 'z': the colon, '01' and '0000' fill columns 1 to 7.
        EXPECT_EQ(std::string(e.what()), "QX.hex, line 2: invalid character 'z' at column 8");
    }
}

TEST(HexFiles, NamesAreUsedAsGivenAndShownPrintable) {
    // Names that are valid UTF-8 with no control characters are kept. Otherwise each offending
    // byte becomes \xHH with upper-case digits, while the printable bytes around it stay, as with
    // '[2J' after the escaped ESC.
    const std::pair<std::string, std::string> shown[] = {
        {"QX.hex", "QX.hex"},
        {"C:\\fw\\Pr\xC3\xBC"
         "fung \xE2\x82\xAC\xF0\x9F\x98\x80.hex",
         "C:\\fw\\Pr\xC3\xBC"
         "fung \xE2\x82\xAC\xF0\x9F\x98\x80.hex"},  // valid UTF-8
        {"fw\xFF\xFE.hex", "fw\\xFF\\xFE.hex"},
        {"a\nb\x1B[2J\x7F", "a\\x0Ab\\x1B[2J\\x7F"},
        {"\xC2\x85", "\\xC2\\x85"},                    // a C1 control character
        {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong '/'
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"x\xE2\x82", "x\\xE2\\x82"},                  // cut short
    };
    for (const auto& [name, want] : shown) {
        EXPECT_EQ(shownFileName(name), want);
    }

#ifndef _WIN32  // names there are UTF-16; a name of any bytes is a POSIX one
    const auto dir = std::filesystem::path(testing::TempDir());
    // The name holds bytes that are not UTF-8, and loadHex must still open it by those bytes.
    const std::string name = (dir / "qx_fw\xFF\xFE.eep").string();
    std::ofstream(name, std::ios::binary) << ":020000001E00E0\n:00000001FF\n";
    EXPECT_EQ(firmwareVersionOf(loadHex(name, kEepromSize, kEepromPageSize)), 30);
    // After the removal the open fails: file() returns the raw name, while what() shows the
    // escaped one.
    std::filesystem::remove(name);
    try {
        loadHex(name, kEepromSize, kEepromPageSize);
        ADD_FAILURE() << "opened";
    } catch (const OpenError& e) {
        EXPECT_EQ(e.file(), name);
        EXPECT_EQ(std::string(e.what()),
                  "Cannot Open: " + (dir / "qx_fw").string() + "\\xFF\\xFE.eep");
    }
#endif
}

// Names are UTF-8 where the system's are UTF-16 (Windows): a folder named in Chinese is found
// by its UTF-8 name, not looked for in the ANSI code page, and messages show the name as given.
TEST(HexFiles, NonAsciiFolderIsFoundByItsUtf8Name) {
    // The u8 prefix makes the folder name UTF-8 whatever the execution character set is.
    const auto folder = std::filesystem::path(testing::TempDir()) / u8"固件";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "QX.eep", std::ios::binary) << ":020000001E00E0\n:00000001FF\n";
    // u8string yields char8_t text; copying it into std::string keeps the same UTF-8 bytes, which
    // is the form loadHex takes names in.
    const auto utf8 = [](const std::filesystem::path& path) {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    };
    const std::string name = utf8(folder / "QX.eep");
    // The folder's UTF-8 bytes must appear unchanged in the name, so no conversion to another
    // encoding took place.
    EXPECT_NE(name.find("\xE5\x9B\xBA\xE4\xBB\xB6"), std::string::npos);
    EXPECT_EQ(firmwareVersionOf(loadHex(name, kEepromSize, kEepromPageSize)), 30);
    const std::string missing = utf8(folder / "QX.hex");
    try {
        loadHex(missing, kFlashSize, kFlashPageSize);
        ADD_FAILURE() << "opened";
    } catch (const OpenError& e) {
        // A valid UTF-8 name needs no escapes, so the message shows it exactly as passed.
        EXPECT_EQ(std::string(e.what()), "Cannot Open: " + missing);
    }
    std::filesystem::remove_all(folder);
}

TEST(HexFiles, VersionWordIsLowByteFirstAndFollowsEachImage) {
    // Byte 0 is 0x1E and byte 1 is 0x00, so the word read low byte first is 30.
    const HexImage v30 = parseHex(":020000001E00E0\n:00000001FF\n", "e", 512, 32);
    // Only byte 2 is set, which leaves both version bytes at 0xFF.
    const HexImage other = parseHex(":0100020003FA\n:00000001FF\n", "e", 512, 32);
    EXPECT_EQ(firmwareVersionOf(v30), 30);
    EXPECT_EQ(firmwareVersionOf(other), 0xFFFF);  // bytes 0 and 1 unset: erased EEPROM
}

}  // namespace
}  // namespace qx
