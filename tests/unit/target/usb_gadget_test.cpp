// The board's gadget scheme: the HID reports the command channel relies on
// (64 bytes, the report ID first) and the audio rate the whole path is built
// for, read from the script as the board runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/board_root.h"

namespace {

const std::string script = kt800test::read_file(KT800_SOURCE_DIR "/target/usb-gadget.sh");

// The value the script writes to a gadget attribute, "" when it writes none.
std::string attribute(const std::string &name)
{
    std::smatch m;
    std::regex re("echo ([^ ]+) > functions/" + name + "\\n");
    return std::regex_search(script, m, re) ? m[1].str() : "";
}

// The report descriptor: the printf format with its octal escapes.
std::vector<uint8_t> report_descriptor()
{
    std::smatch m;
    if (!std::regex_search(script, m, std::regex("printf '([^']*)'[^>]*> functions/hid.usb0/report_desc")))
        return {};
    std::vector<uint8_t> out;
    const std::string s = m[1].str();
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\\' && i + 4 <= s.size()) {
            out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
            i += 4;
        } else {
            out.push_back(static_cast<uint8_t>(s[i++]));
        }
    }
    return out;
}

struct Report {
    bool input;
    int id;
    int bits;
};

// Input and output reports of a HID report descriptor (short items only).
std::vector<Report> reports(const std::vector<uint8_t> &d)
{
    std::vector<Report> out;
    int id = -1, size = 0, count = 0;
    for (size_t i = 0; i < d.size();) {
        uint8_t prefix = d[i];
        size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        uint32_t v = 0;
        for (size_t k = 0; k < n && i + 1 + k < d.size(); ++k)
            v |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        switch (prefix & 0xFC) {
        case 0x84: id = static_cast<int>(v); break;
        case 0x74: size = static_cast<int>(v); break;
        case 0x94: count = static_cast<int>(v); break;
        case 0x80: out.push_back({true, id, size * count}); break;
        case 0x90: out.push_back({false, id, size * count}); break;
        }
        i += 1 + n;
    }
    return out;
}

TEST(UsbGadgetScheme, HidReportsAreSixtyFourBytesWithTheReportIdFirst)
{
    auto rs = reports(report_descriptor());
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_TRUE(rs[0].input != rs[1].input);
    for (auto &r : rs) {
        SCOPED_TRACE(r.input ? "input" : "output");
        EXPECT_EQ(r.id, 0x15);
        EXPECT_EQ(r.bits, 63 * 8);
    }
    EXPECT_EQ(attribute("hid.usb0/report_length"), "64");
}

TEST(UsbGadgetScheme, AudioIsStereoSixteenBitAtFortyEightKilohertzBothWays)
{
    for (const char *dir : {"c_", "p_"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(attribute(std::string("uac1.usb0/") + dir + "srate"), "48000");
        EXPECT_EQ(attribute(std::string("uac1.usb0/") + dir + "ssize"), "2");
        EXPECT_EQ(attribute(std::string("uac1.usb0/") + dir + "chmask"), "3");
    }
}

}  // namespace
