/*
 * Drives setParameter, which takes a name and a text value and returns an error on refusal, so
 * EXPECT_FALSE around it means that the value was accepted. One test sets accepted values on a
 * single DriverParameters, another checks that a refused value leaves the compared fields as they
 * were, and the last parses the settings form made for each language.
 */
#include "driver/core/parameters.h"

#include <gtest/gtest.h>

#include "driver/core/xml.h"

namespace {

using orvalis::driver::DriverParameters;
using orvalis::driver::ErrorCode;
using orvalis::driver::setParameter;
using orvalis::driver::Transport;

TEST(Parameters, TakesEveryNameWithItsValues) {
    DriverParameters p;
    EXPECT_FALSE(setParameter(p, "Transport", "com"));
    EXPECT_EQ(p.transport, Transport::Com);
    // Transport values are trimmed and compared without regard to case; the name is not, as the
    // refused "transport" in the next test shows.
    EXPECT_FALSE(setParameter(p, "Transport", " TCP "));
    EXPECT_EQ(p.transport, Transport::Tcp);
    EXPECT_FALSE(setParameter(p, "Host", "reader-1.local"));
    EXPECT_EQ(p.host, "reader-1.local");
    EXPECT_FALSE(setParameter(p, "TcpPort", "6001"));
    EXPECT_EQ(p.tcpPort, 6001);
    EXPECT_FALSE(setParameter(p, "ComPort", "255"));
    EXPECT_EQ(p.comPort, 255);
    EXPECT_FALSE(setParameter(p, "Power", "30"));
    EXPECT_EQ(p.powerDbm, 30);
    // An empty Power is accepted and removes the setting: powerDbm then holds no value instead of
    // keeping 30.
    EXPECT_FALSE(setParameter(p, "Power", ""));
    EXPECT_FALSE(p.powerDbm);
    EXPECT_FALSE(setParameter(p, "ReadTimeMs", "10"));
    EXPECT_EQ(p.readTimeMs, 10);
    EXPECT_FALSE(setParameter(p, "Events", "TRUE"));
    EXPECT_TRUE(p.events);
    EXPECT_FALSE(setParameter(p, "Events", "0"));
    EXPECT_FALSE(p.events);
    EXPECT_FALSE(setParameter(p, "CompanyPrefixLength", "12"));
    EXPECT_EQ(p.companyPrefixLength, 12);
    EXPECT_EQ(orvalis::driver::endpointText(p), "reader-1.local:6001");
}

TEST(Parameters, RefusesBadValuesAndLeavesTheOldOne) {
    struct Case {
        const char* name;
        const char* value;
    };
    // One character over the 253 a DNS name may have. The cases keep only its c_str() pointer, so
    // the string must live as long as the array.
    const std::string longName(254, 'a');
    // Several numbers sit right at a limit: ComPort takes 255 but not 256, and ReadTimeMs takes 10
    // but not 9.
    const Case cases[] = {
        {"Transport", "USB"}, {"Host", ""}, {"Host", "a..b"}, {"Host", "-a.b"}, {"Host", "a_b"},
        {"Host", longName.c_str()}, {"TcpPort", "0"}, {"TcpPort", "65536"}, {"TcpPort", "60x"},
        {"ComPort", "256"}, {"Power", "34"}, {"Power", "-1"}, {"ReadTimeMs", "9"}, {"ReadTimeMs", "60001"},
        {"Events", "yes"}, {"CompanyPrefixLength", "5"}, {"transport", "TCP"}, {"", ""},
    };
    for (const Case& c : cases) {
        DriverParameters p;
        const DriverParameters before = p;
        const auto error = setParameter(p, c.name, c.value);
        ASSERT_TRUE(error) << c.name << "=" << c.value;
        EXPECT_EQ(error->code, ErrorCode::BadParameter);
        EXPECT_FALSE(error->english.empty());
        EXPECT_FALSE(error->russian.empty());
        EXPECT_EQ(p.transport, before.transport);
        EXPECT_EQ(p.host, before.host);
        EXPECT_EQ(p.tcpPort, before.tcpPort);
        EXPECT_EQ(p.readTimeMs, before.readTimeMs);
    }
}

TEST(Parameters, FormIsXmlInBothLanguages) {
    for (bool russian : {false, true}) {
        const auto document = orvalis::driver::parseXml(orvalis::driver::parametersXml(russian));
        ASSERT_TRUE(document.root) << document.error;
        EXPECT_EQ(document.root->name, "Settings");
        EXPECT_EQ(document.root->children.at(0).name, "Page");
    }
}

}  // namespace
