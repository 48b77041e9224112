// The configuration: the example in the repository is complete and valid,
// and every kind of mistake is named with its key, its line and a reason,
// all of them in one pass.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include "config.h"

namespace tavoro::gateway {
namespace {

using ::testing::HasSubstr;

// Only the gateway id, the queue directory and one reader are given, so everything else a test
// reads from it is a default. It ends inside the [[reader]] table: text appended by a test has to
// open a table of its own, or its keys would belong to door-1.
const std::string kMinimal = R"(
[gateway]
id = "dock"
[queue]
dir = "/tmp/q"
[[reader]]
name = "door-1"
tcp = "192.168.1.200:6000"
)";

// One error per line, for the message of a failed assertion and for searching all errors at once.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(GatewayConfig, TheRepositoryExampleIsValidAndSetsEveryKey) {
    // The path is a macro that the build has to define as a string literal; the table of mistakes
    // below also joins it to neighbouring literals.
    auto result = loadConfig(TAVORO_GATEWAY_EXAMPLE);
    ASSERT_TRUE(result.config) << joined(result.errors);
    // A reference into result, valid while result lives.
    const GatewayConfig& c = *result.config;
    EXPECT_EQ(c.id, "dock");
    EXPECT_EQ(c.mqtt.host, "127.0.0.1");
    EXPECT_EQ(c.mqtt.port, 1883);
    EXPECT_EQ(c.mqtt.qos, 1);
    EXPECT_EQ(c.mqtt.prefix, "tavoro");
    // 256 MiB: 256 * 1024 * 1024 = 268435456.
    EXPECT_EQ(c.queue.maxBytes, 268435456u);
    EXPECT_EQ(c.http.port, 8080);
    ASSERT_EQ(c.readers.size(), 2u);
    const ReaderConfig& door = c.readers[0];
    EXPECT_EQ(door.address.kind, ReaderAddress::Kind::Tcp);
    EXPECT_EQ(door.address.text(), "192.168.1.200:6000");
    // Reader settings are kept as JSON under the key names of the file. The configuration is const
    // here, and a const JSON lookup does not create a missing key, so the key has to exist before
    // it is read this way.
    EXPECT_EQ(door.settings["power"], 27);
    // A braced list of plain numbers becomes a JSON array, in the order of the file.
    EXPECT_EQ(door.settings["hopping"], nlohmann::json({920125, 920625, 921125}));
    // Pairs that start with a string become a JSON object, so the antenna numbers are text keys:
    // "0" and not 0.
    EXPECT_EQ(door.settings["antenna_work_time"], nlohmann::json({{"0", 200}, {"1", 200}}));
    EXPECT_EQ(c.readers[1].address.kind, ReaderAddress::Kind::Serial);
    EXPECT_EQ(c.readers[1].address.device, "/dev/ttyUSB0");
    // Empty means that no setting reached this reader, neither from its own table nor from
    // [defaults].
    EXPECT_TRUE(c.readers[1].settings.empty());
    EXPECT_EQ(c.log.level, LogLevel::Info);
}

TEST(GatewayConfig, DefaultsOfTheContract) {
    // Without [mqtt], [http], [log] and [defaults] in the text, the values below come from the
    // parser alone. Changing a default in the code has to change this test too.
    auto result = parseConfig(kMinimal, "minimal.toml");
    ASSERT_TRUE(result.config) << joined(result.errors);
    const GatewayConfig& c = *result.config;
    EXPECT_EQ(c.mqtt.url, "mqtt://127.0.0.1:1883");
    EXPECT_EQ(c.mqtt.qos, 1);
    EXPECT_EQ(c.mqtt.prefix, "tavoro");
    // The default client id is not fixed: it ends in the gateway id, here "dock", which keeps
    // gateways with different ids apart at the broker.
    EXPECT_EQ(c.mqtt.clientId, "tavoro-gateway-dock");
    EXPECT_EQ(c.queue.maxBytes, 268435456u);
    EXPECT_EQ(c.http.listen, "127.0.0.1:8080");
    // With neither the reader nor [defaults] setting them, dedup and batching are 0, whereas the
    // silence time has a default other than zero.
    EXPECT_EQ(c.readers[0].dedupMs, 0);
    EXPECT_EQ(c.readers[0].batchMax, 0);
    EXPECT_EQ(c.readers[0].silentMs, 10000);
    EXPECT_TRUE(c.readers[0].inventory);
    EXPECT_EQ(c.log.level, LogLevel::Info);
}

TEST(GatewayConfig, LogLevelByName) {
    // A round trip: logLevelName gives the name, the parser reads it, and the same level must come
    // back. The list is written by hand, so a new level is covered only once it is added here.
    for (LogLevel level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug}) {
        auto result = parseConfig(kMinimal + "[log]\nlevel = \"" + logLevelName(level) + "\"\n", "log.toml");
        ASSERT_TRUE(result.config) << joined(result.errors);
        EXPECT_EQ(result.config->log.level, level);
    }
}

TEST(GatewayConfig, DefaultsTableAppliesToEveryReaderUnlessItSaysOtherwise) {
    // [defaults] stands after the first reader and before the second, and must apply to both, so
    // its place in the file does not matter.
    auto result = parseConfig(kMinimal + R"(
[defaults]
power = 20
dedup_ms = 250
[[reader]]
name = "door-2"
tcp = "192.168.1.201:6000"
power = 25
)",
                              "defaults.toml");
    ASSERT_TRUE(result.config) << joined(result.errors);
    // door-1 sets no power and takes the 20 of [defaults].
    EXPECT_EQ(result.config->readers[0].settings["power"], 20);
    EXPECT_EQ(result.config->readers[0].dedupMs, 250);
    // Overriding works key by key: door-2 keeps its own power of 25 and still takes dedup_ms = 250
    // from [defaults].
    EXPECT_EQ(result.config->readers[1].settings["power"], 25);
    EXPECT_EQ(result.config->readers[1].dedupMs, 250);
}

// One row of the table of mistakes. Its text must contain a single mistake, because the test
// accepts exactly one error.
struct BadConfig {
    // Also the source of the test's name, so it must stay unique once everything but letters and
    // digits has become an underscore.
    const char* what;
    std::string text;
    const char* error;  // expected in the one error message, with key and reason
};

// Needs no members: the parameter is all that a test gets.
class GatewayConfigRefuses : public ::testing::TestWithParam<BadConfig> {};

TEST_P(GatewayConfigRefuses, NamingKeyAndReason) {
    auto result = parseConfig(GetParam().text, "bad.toml");
    EXPECT_FALSE(result.config);
    // Exactly one error, so a mistake must not drag further messages along with it, such as a
    // complaint about a value that was already refused. ASSERT stops here, since the next lines
    // read errors[0].
    ASSERT_EQ(result.errors.size(), 1u) << joined(result.errors);
    EXPECT_THAT(result.errors[0], HasSubstr(GetParam().error));
    // The message starts with the name given to parseConfig. Rows that also expect a line number
    // include it in their own text, as in "bad.toml:4:".
    EXPECT_THAT(result.errors[0], ::testing::StartsWith("bad.toml"));
}

const std::string kReader = "[[reader]]\nname = \"door-1\"\ntcp = \"10.0.0.5:6000\"\n";
const std::string kGateway = "[gateway]\nid = \"dock\"\n";

// Messages count readers from 1, so reader[1] is readers[0] in the code, and the second of two
// readers with the same name is reported as reader[2]. Where a row needs a file that exists and
// can be read, it uses the example configuration; its content is not a certificate or a key, so
// these rows rely on the parser not looking inside. The rows also expect /nonexistent to be
// missing, /tmp to be a directory and TAVORO_UNSET_TOKEN to be unset.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, GatewayConfigRefuses,
    ::testing::Values(
        BadConfig{"syntax", kGateway + "[mqtt\n" + kReader, "bad.toml:3:"},
        BadConfig{"no gateway", kReader, "gateway: missing"},
        BadConfig{"no id", "[gateway]\n" + kReader, "gateway.id: missing"},
        BadConfig{"id with a slash", "[gateway]\nid = \"dock/1\"\n" + kReader, "gateway.id: \"dock/1\" may hold only"},
        BadConfig{"wildcard prefix", kGateway + "[mqtt]\nprefix = \"site/#\"\n" + kReader, "mqtt.prefix:"},
        BadConfig{"qos 2", kGateway + "[mqtt]\nqos = 2\n" + kReader, "mqtt.qos: must be an integer from 0 to 1 (got 2)"},
        BadConfig{"url scheme", kGateway + "[mqtt]\nurl = \"tcp://1.2.3.4\"\n" + kReader, "mqtt.url: must be \"mqtt://"},
        BadConfig{"url host with a space", kGateway + "[mqtt]\nurl = \"mqtt://bro ker:1883\"\n" + kReader,
                  "mqtt.url: \"bro ker\" is not an IPv4 address, a host name or an [IPv6] address"},
        BadConfig{"url without a host", kGateway + "[mqtt]\nurl = \"mqtts://\"\n" + kReader,
                  "mqtt.url: no host after mqtts://"},
        BadConfig{"url IPv6 without brackets", kGateway + "[mqtt]\nurl = \"mqtt://::1:1883\"\n" + kReader,
                  "mqtt.url: an IPv6 address is written in brackets: \"[::1]:PORT\""},
        BadConfig{"url bad IPv6", kGateway + "[mqtt]\nurl = \"mqtt://[::g]:1883\"\n" + kReader,
                  "mqtt.url: \"::g\" is not an IPv6 address"},
        BadConfig{"url unclosed bracket", kGateway + "[mqtt]\nurl = \"mqtt://[::1:1883\"\n" + kReader,
                  "mqtt.url: \"[::1:1883\" has no ] after the IPv6 address"},
        BadConfig{"url bad dotted", kGateway + "[mqtt]\nurl = \"mqtt://10.0.0.300\"\n" + kReader,
                  "mqtt.url: \"10.0.0.300\" is not an IPv4 address in dotted decimal"},
        // TLS keys beside a plain URL would read as a secured link that is not one.
        BadConfig{"ca_file without mqtts", kGateway + "[mqtt]\nca_file = \"" TAVORO_GATEWAY_EXAMPLE "\"\n" + kReader,
                  "mqtt.ca_file: needs an mqtts:// url (the url is mqtt://127.0.0.1:1883)"},
        BadConfig{"pin without mqtts", kGateway + "[mqtt]\npin_sha256 = \"" + std::string(64, 'a') + "\"\n" + kReader,
                  "mqtt.pin_sha256: needs an mqtts:// url"},
        BadConfig{"unreadable ca_file", kGateway + "[mqtt]\nurl = \"mqtts://broker\"\nca_file = \"/nonexistent/ca.pem\"\n" + kReader,
                  "bad.toml:5: mqtt.ca_file: /nonexistent/ca.pem cannot be read: No such file or directory"},
        BadConfig{"ca_file a directory", kGateway + "[mqtt]\nurl = \"mqtts://broker\"\nca_file = \"/tmp\"\n" + kReader,
                  "mqtt.ca_file: /tmp is a directory"},
        BadConfig{"cert without key", kGateway + "[mqtt]\nurl = \"mqtts://broker\"\ncert_file = \"" TAVORO_GATEWAY_EXAMPLE "\"\n" + kReader,
                  "mqtt.key_file: missing (a client certificate needs both cert_file and key_file)"},
        BadConfig{"key without cert", kGateway + "[mqtt]\nurl = \"mqtts://broker\"\nkey_file = \"" TAVORO_GATEWAY_EXAMPLE "\"\n" + kReader,
                  "mqtt.cert_file: missing (a client certificate needs both cert_file and key_file)"},
        BadConfig{"short pin", kGateway + "[mqtt]\nurl = \"mqtts://broker\"\npin_sha256 = \"AB:CD\"\n" + kReader,
                  "mqtt.pin_sha256: must be the certificate's SHA-256 fingerprint: 64 hex digits"},
        BadConfig{"pin and ca_file", kGateway + "[mqtt]\nurl = \"mqtts://broker\"\nca_file = \"" TAVORO_GATEWAY_EXAMPLE
                  "\"\npin_sha256 = \"" + std::string(64, 'a') + "\"\n" + kReader,
                  "mqtt.pin_sha256: give ca_file or pin_sha256, not both"},
        BadConfig{"https cert without key", kGateway + "[http]\ncert_file = \"" TAVORO_GATEWAY_EXAMPLE "\"\n" + kReader,
                  "http.key_file: missing (HTTPS needs both cert_file and key_file)"},
        BadConfig{"https key unreadable", kGateway + "[http]\ncert_file = \"" TAVORO_GATEWAY_EXAMPLE "\"\nkey_file = \"/nonexistent/key.pem\"\n" + kReader,
                  "http.key_file: /nonexistent/key.pem cannot be read"},
        BadConfig{"https without listen", kGateway + "[http]\nlisten = \"\"\ncert_file = \"" TAVORO_GATEWAY_EXAMPLE
                  "\"\nkey_file = \"" TAVORO_GATEWAY_EXAMPLE "\"\n" + kReader,
                  "http.cert_file: needs a listen address"},
        BadConfig{"listen host name", kGateway + "[http]\nlisten = \"gateway:8080\"\n" + kReader,
                  "http.listen: \"gateway\" is not an IPv4 address in dotted decimal"},
        BadConfig{"reader IPv6 without port", kGateway + "[[reader]]\nname = \"d\"\ntcp = \"[fd00::5]\"\n",
                  "reader[1].tcp: must be \"[IPv6]:PORT\""},
        BadConfig{"reader name without port", kGateway + "[[reader]]\nname = \"d\"\ntcp = \"reader-3\"\n",
                  "reader[1].tcp: must be \"HOST:PORT\""},
        BadConfig{"password without user", kGateway + "[mqtt]\npassword_env = \"P\"\n" + kReader,
                  "mqtt.username: missing"},
        BadConfig{"two passwords", kGateway + "[mqtt]\nusername = \"u\"\npassword_env = \"P\"\npassword_file = \"/f\"\n" + kReader,
                  "mqtt.password_env: give password_file or password_env, not both"},
        BadConfig{"protocol", kGateway + "[mqtt]\nprotocol = \"4\"\n" + kReader, "mqtt.protocol: must be \"5\" or \"3.1.1\""},
        BadConfig{"tiny queue", kGateway + "[queue]\nmax_bytes = 100\n" + kReader, "queue.max_bytes: must be an integer from 65536"},
        BadConfig{"listen", kGateway + "[http]\nlisten = \"8080\"\n" + kReader, "http.listen: must be \"A.B.C.D:PORT\""},
        BadConfig{"console token", kGateway + "[console]\ntoken_env = \"TAVORO_UNSET_TOKEN\"\n" + kReader,
                  "bad.toml:4: console.token_env: $TAVORO_UNSET_TOKEN is not set"},
        BadConfig{"console refresh", kGateway + "[console]\nrefresh_ms = 5\n" + kReader,
                  "console.refresh_ms: must be an integer from 100 to 10000 (got 5)"},
        BadConfig{"unknown key", kGateway + kReader + "colour = \"red\"\n", "bad.toml:6: reader[1].colour: unknown key"},
        BadConfig{"unknown table", kGateway + "[mqqt]\n" + kReader, "mqqt: unknown key"},
        BadConfig{"no reader", kGateway, "reader: missing"},
        BadConfig{"reader as a table", kGateway + "[reader]\nname = \"x\"\n", "reader: must be a list of tables"},
        BadConfig{"tcp and serial", kGateway + kReader + "serial = \"/dev/ttyUSB0\"\n", "give exactly one of tcp"},
        BadConfig{"neither", kGateway + "[[reader]]\nname = \"door-1\"\n", "reader[1].tcp: give exactly one of tcp"},
        BadConfig{"bad port", kGateway + "[[reader]]\nname = \"d\"\ntcp = \"10.0.0.5:70000\"\n",
                  "reader[1].tcp: port \"70000\" is not a number from 1 to 65535"},
        BadConfig{"relative device", kGateway + "[[reader]]\nname = \"d\"\nserial = \"ttyUSB0\"\n",
                  "reader[1].serial: must be an absolute device path"},
        BadConfig{"same name twice", kGateway + kReader + kReader, "reader[2].name: \"door-1\" is used by an earlier reader"},
        BadConfig{"power", kGateway + kReader + "power = 300\n", "reader[1].power: must be an integer from 0 to 255 (got 300)"},
        BadConfig{"power as text", kGateway + kReader + "power = \"27\"\n", "reader[1].power: must be an integer"},
        BadConfig{"hopping", kGateway + kReader + "hopping = [920125, 0]\n", "reader[1].hopping: every frequency"},
        BadConfig{"work time antenna", kGateway + kReader + "antenna_work_time = { 16 = 200 }\n",
                  "antenna \"16\" is not a number from 0 to 15"},
        // One antenna spelt two ways would be set twice.
        BadConfig{"antenna 00", kGateway + kReader + "antenna_work_time = { \"00\" = 200 }\n",
                  "antenna \"00\" is not a number from 0 to 15"},
        BadConfig{"antenna with a space", kGateway + kReader + "antenna_work_time = { \" 1\" = 200 }\n",
                  "antenna \" 1\" is not a number from 0 to 15"},
        BadConfig{"antenna with a sign", kGateway + kReader + "antenna_work_time = { \"+1\" = 200 }\n",
                  "antenna \"+1\" is not a number from 0 to 15"},
        BadConfig{"huge client id", kGateway + "[mqtt]\nclient_id = \"" + std::string(70000, 'c') + "\"\n" + kReader,
                  "mqtt.client_id: must be at most 65535 bytes (got 70000)"},
        BadConfig{"queue dir is a file", kGateway + "[queue]\ndir = \"" TAVORO_GATEWAY_EXAMPLE "\"\n" + kReader,
                  "queue.dir: " TAVORO_GATEWAY_EXAMPLE " exists and is not a directory"},
        BadConfig{"negative dedup", kGateway + kReader + "dedup_ms = -1\n", "reader[1].dedup_ms: must be an integer from 0"},
        BadConfig{"inventory", kGateway + kReader + "inventory = 1\n", "reader[1].inventory: must be true or false"},
        BadConfig{"log level", kGateway + "[log]\nlevel = \"verbose\"\n" + kReader,
                  "bad.toml:4: log.level: must be one of error, warning, info, debug (got \"verbose\")"},
        BadConfig{"log level in capitals", kGateway + "[log]\nlevel = \"DEBUG\"\n" + kReader,
                  "log.level: must be one of"},
        BadConfig{"log key", kGateway + "[log]\nfile = \"/var/log/g\"\n" + kReader, "log.file: unknown key"},
        BadConfig{"defaults key", kGateway + "[defaults]\nname = \"x\"\n" + kReader, "defaults.name: unknown key"},
        // A problem is one line of the log: control characters of the text are written as \xNN.
        BadConfig{"control byte where the parser stopped", kGateway + "[log]\nlevel = tr\x01\n" + kReader,
                  "saw 'tr\\x01'"},
        BadConfig{"newline in a quoted key", kGateway + kReader + "\"a\\nb\" = 1\n",
                  "bad.toml:6: reader[1].a\\x0ab: unknown key"},
        BadConfig{"control character in a quoted value", kGateway + "[log]\nlevel = \"de\\u001bbug\"\n" + kReader,
                  "(got \"de\\x1bbug\")"}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in the name of a parameterized test,
        // so "id with a slash" becomes "id_with_a_slash".
        std::string name = info.param.what;
        // The loop works on references to change the name in place. The cast to unsigned char is
        // needed because isalnum is undefined for negative values, which a plain char can hold.
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(GatewayConfig, AFileTooLargeForAConfigurationIsRefusedUnread) {
    // /dev/zero never ends and reports no useful size, so only a limit on the bytes actually read
    // can stop it; without one this test would not finish. /tmp stands for a path that exists but
    // is not a file.
    for (const char* path : {"/dev/zero", "/tmp"}) {
        const auto result = loadConfig(path);
        EXPECT_FALSE(result.config) << path;
        ASSERT_EQ(result.errors.size(), 1u) << path;
        // Comparing with a std::string compares the characters; two const char pointers would
        // compare addresses.
        EXPECT_THAT(result.errors[0], HasSubstr(path == std::string("/tmp") ? "/tmp: cannot be read: it is a directory"
                                                                              : "/dev/zero: is larger than 1024 KiB"));
    }
}

// Where the broker and the readers are: names, dotted and bracketed IPv6
// addresses, and the port each scheme takes when none is given.
TEST(GatewayConfig, AddressesTakeHostNamesAndIPv6AndMqttsDefaultsToPort8883) {
    // Each row joins a broker URL and a reader address that have nothing to do with each other, to
    // check both in one parse. The values are given in the order of these members.
    struct Row {
        std::string url, tcp;
        std::string host;
        // The port written in the URL, or else the default of the scheme: 1883 for mqtt and 8883
        // for mqtts.
        uint16_t port;
        bool tls;
        // The host is kept without brackets and the text puts them back: "[fd00::5]:6000" gives
        // the host "fd00::5" and the text "[fd00::5]:6000". Names and IPv4 addresses come back as
        // written.
        std::string readerHost, readerText;
    };
    // The second row also ends its URL in a slash, which must not become part of the host.
    const Row rows[] = {
        {"mqtt://broker.example", "reader-3.dock:6000", "broker.example", 1883, false, "reader-3.dock", "reader-3.dock:6000"},
        {"mqtts://broker.example/", "10.0.0.5:6000", "broker.example", 8883, true, "10.0.0.5", "10.0.0.5:6000"},
        {"mqtts://10.0.0.9:18883", "[fd00::5]:6000", "10.0.0.9", 18883, true, "fd00::5", "[fd00::5]:6000"},
        {"mqtts://[::1]", "[::1]:6000", "::1", 8883, true, "::1", "[::1]:6000"},
        {"mqtt://[fd00::1]:1884", "localhost:6000", "fd00::1", 1884, false, "localhost", "localhost:6000"},
    };
    for (const Row& row : rows) {
        // The reader is written out here instead of using kReader, because its address comes from
        // the row.
        const std::string text = kGateway + "[mqtt]\nurl = \"" + row.url + "\"\n[[reader]]\nname = \"d\"\ntcp = \"" +
                                 row.tcp + "\"\n";
        auto result = parseConfig(text, "addresses.toml");
        // The row's URL goes into the message, as the loop gives a failure no other name.
        ASSERT_TRUE(result.config) << row.url << ": " << joined(result.errors);
        const GatewayConfig& c = *result.config;
        EXPECT_EQ(c.mqtt.host, row.host) << row.url;
        EXPECT_EQ(c.mqtt.port, row.port) << row.url;
        EXPECT_EQ(c.mqtt.tls.enabled, row.tls) << row.url;
        EXPECT_EQ(c.readers[0].address.host, row.readerHost) << row.tcp;
        EXPECT_EQ(c.readers[0].address.text(), row.readerText) << row.tcp;
    }
}

TEST(GatewayConfig, TlsKeysAreTakenWithMqttsAndThePinInEitherSpelling) {
    const std::string file = TAVORO_GATEWAY_EXAMPLE;  // any readable file passes the check of the config
    // kReader comes last so that the certificate keys before it stay in [http]. The client
    // certificate and the pin are given together: a pin excludes ca_file but not cert_file and
    // key_file.
    auto result = parseConfig(kGateway + "[mqtt]\nurl = \"mqtts://broker\"\ncert_file = \"" + file +
                                  "\"\nkey_file = \"" + file + "\"\npin_sha256 = \"" +
                                  "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89" +
                                  "\"\n[http]\ncert_file = \"" + file + "\"\nkey_file = \"" + file + "\"\n" + kReader,
                              "tls.toml");
    ASSERT_TRUE(result.config) << joined(result.errors);
    const GatewayConfig& c = *result.config;
    EXPECT_TRUE(c.mqtt.tls.enabled);
    EXPECT_EQ(c.mqtt.tls.certFile, file);
    EXPECT_EQ(c.mqtt.tls.keyFile, file);
    // The pin is stored in one form, lower case without colons, whatever the file uses:
    // "AB:CD:EF:01" at the start becomes "abcdef01". The 32 pairs give 64 digits.
    EXPECT_EQ(c.mqtt.tls.pinSha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    // Stays empty because ca_file and pin_sha256 exclude each other.
    EXPECT_TRUE(c.mqtt.tls.caFile.empty());
    // The text sets no listen address, so HTTPS is combined here with the default one.
    EXPECT_TRUE(c.http.https());
}

TEST(GatewayConfig, EveryMistakeIsReportedInOnePass) {
    auto result = parseConfig("[gateway]\nid = \"a b\"\n[mqtt]\nqos = 5\n[[reader]]\nname = \"r\"\ntcp = \"x\"\npower = -1\n",
                              "many.toml");
    EXPECT_FALSE(result.config);
    // Searched as one text, so neither the order of the errors nor their number is fixed by this
    // test.
    const std::string all = joined(result.errors);
    EXPECT_THAT(all, HasSubstr("many.toml:2: gateway.id:"));
    EXPECT_THAT(all, HasSubstr("many.toml:4: mqtt.qos:"));
    EXPECT_THAT(all, HasSubstr("many.toml:7: reader[1].tcp:"));
    EXPECT_THAT(all, HasSubstr("many.toml:8: reader[1].power:"));
}

TEST(GatewayConfig, PasswordComesFromItsFileOrVariableAndAMissingOneIsNamed) {
    // Filled in by hand and not parsed, so that readPassword can also be given values the parser
    // might refuse.
    MqttConfig mqtt;
    mqtt.username = "gateway";
    // A user name with neither a file nor a variable is no error: the password is then empty.
    EXPECT_EQ(readPassword(mqtt).value(), "");

    const std::string file = ::testing::TempDir() + "/gateway-password";
    // The line end that editors and echo leave behind must not become part of the password.
    std::ofstream(file) << "s3cret\n";
    mqtt.passwordFile = file;
    EXPECT_EQ(readPassword(mqtt).value(), "s3cret");

    const std::string empty = ::testing::TempDir() + "/gateway-password-empty";
    // Only a line end, so nothing is left once it is removed. That must be an error: a password
    // file was named, and going on with an empty password would hide the mistake.
    std::ofstream(empty) << "\n";
    mqtt.passwordFile = empty;
    EXPECT_THAT(readPassword(mqtt).error(), HasSubstr("mqtt.password_file: " + empty + " is empty"));
    // An endless file again, with a much smaller limit than for a configuration: 4096 bytes.
    mqtt.passwordFile = "/dev/zero";
    EXPECT_THAT(readPassword(mqtt).error(), HasSubstr("/dev/zero is larger than 4096 bytes"));

    // The name of the file written above plus a suffix that the test creates nowhere.
    mqtt.passwordFile = file + ".missing";
    auto missing = readPassword(mqtt);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("mqtt.password_file"));

    // The file has to be cleared first so that the variable is the only source left. The variable
    // is then unset in case the environment already had it, and set for the opposite result.
    mqtt.passwordFile.clear();
    mqtt.passwordEnv = "TAVORO_GATEWAY_TEST_PASSWORD";
    ::unsetenv(mqtt.passwordEnv.c_str());
    EXPECT_THAT(readPassword(mqtt).error(), HasSubstr("$TAVORO_GATEWAY_TEST_PASSWORD is not set"));
    ::setenv(mqtt.passwordEnv.c_str(), "from-env", 1);
    EXPECT_EQ(readPassword(mqtt).value(), "from-env");

    // The names are the config file's; the message is one line of the log.
    mqtt.passwordEnv = "TAVORO\nUNSET";
    // The newline, byte 0x0a, must appear as the four characters \x0a. The doubled backslash in
    // the expected text stands for that visible backslash and not for the control character.
    EXPECT_THAT(readPassword(mqtt).error(), HasSubstr("$TAVORO\\x0aUNSET is not set"));
    // Cleared so that the missing file decides the result and not the unset variable.
    mqtt.passwordEnv.clear();
    // A hex escape in C++ takes every hex digit that follows; the dot ends this one after 1b, so
    // the name holds a single escape character.
    mqtt.passwordFile = file + "\x1b.missing";
    EXPECT_THAT(readPassword(mqtt).error(), HasSubstr(file + "\\x1b.missing cannot be read"));
}

}  // namespace
}  // namespace tavoro::gateway
