#include "link/PortMatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

PortInfo usbPort(std::string name, std::uint16_t vid, std::uint16_t pid, std::string serial) {
    PortInfo port;
    port.name = std::move(name);
    port.vendorId = vid;
    port.productId = pid;
    port.serialNumber = std::move(serial);
    return port;
}

// Two FTDI adapters, a CP210x, a built-in UART (nothing known) and a pseudo-terminal.
const std::vector<PortInfo> kSystem = {
    usbPort("/dev/ttyUSB0", 0x0403, 0x6001, "A6003XYZ"),
    usbPort("/dev/ttyUSB1", 0x10c4, 0xea60, "0001"),
    usbPort("/dev/ttyUSB2", 0x0403, 0x6001, "FT9B2QLM"),
    portNamed("/dev/ttyS0"),
    portNamed("/dev/pts/3"),
};

TEST(PortMatch, PatternsStandForThePortsWhoseAdapterHasTheirIds) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // vendor and product: both FTDI adapters, in the system's order
        {{"usb:0403:6001"}, {"/dev/ttyUSB0", "/dev/ttyUSB2"}},
        // hex digits in either case
        {{"usb:10C4:EA60"}, {"/dev/ttyUSB1"}},
        {{"USB:10c4:Ea60"}, {"/dev/ttyUSB1"}},
        // vendor only
        {{"usb:403"}, {"/dev/ttyUSB0", "/dev/ttyUSB2"}},
        // vendor, product and serial; the serial case aside (Windows gives it in capitals)
        {{"usb:0403:6001:a6003xyz"}, {"/dev/ttyUSB0"}},
        {{"usb:0403::FT9B2QLM"}, {"/dev/ttyUSB2"}},
        // the serial alone
        {{"usb::0001"}, {"/dev/ttyUSB1"}},
        // none: a product the vendor has not here, a serial on another vendor's adapter
        {{"usb:0403:6015"}, {}},
        {{"usb:10c4:ea60:A6003XYZ"}, {}},
        // mixed with names, in the order given; a port already given is not repeated
        {{"/dev/ttyS0", "usb:0403:6001", "/dev/ttyUSB0"},
         {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB2"}},
        {{"usb::FT9B2QLM", "usb:0403:6001"}, {"/dev/ttyUSB2", "/dev/ttyUSB0"}},
        // a name not listed stays a name: it may still open
        {{"pts/7"}, {"pts/7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.front());
        EXPECT_EQ(resolvePorts(c.given, kSystem), c.expected);
    }
}

TEST(PortMatch, AnAdapterWithoutIdsMatchesNoPattern) {
    const UsbPattern serialOnly = parseUsbPattern("usb::0");
    PortInfo noSerial = usbPort("/dev/ttyACM0", 0x2341, 0x0043, "");
    EXPECT_FALSE(serialOnly.matches(noSerial));
    EXPECT_FALSE(parseUsbPattern("usb:0:0").matches(portNamed("/dev/ttyS0")));
    EXPECT_TRUE(parseUsbPattern("usb:2341:0043").matches(noSerial));
}

TEST(PortMatch, AMalformedPatternSaysWhatIsWrong) {
    for (const char* text : {"usb:", "usb::", "usb:0403:6001:", "usb:04g3:6001", "usb:12345:6001",
                             "usb:0403:6001:A:B", "usb:::X", "usb:0403:60 1"}) {
        SCOPED_TRACE(text);
        try {
            parseUsbPattern(text);
            ADD_FAILURE() << "accepted";
        } catch (const PatternError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(isUsbPattern("/dev/usb:1"));
    EXPECT_FALSE(isUsbPattern("usb"));
    EXPECT_EQ(hexId(0x0403), "0403");
    EXPECT_EQ(hexId(0xEA60), "ea60");
}

}  // namespace
}  // namespace qx
