// TLS and addresses against a real Mosquitto with TLS listeners and a
// throwaway CA made once for this program (support/test_certificates.h):
// mqtts:// by name, by IPv4 and IPv6 address, with a client certificate and
// with a pinned certificate delivers; a wrong CA, an expired or wrong-name
// certificate, a missing client certificate and a wrong pin are refused
// with their cause and retried with backoff; nothing is lost across a
// restart of the TLS broker; every address of a host is tried in turn; the
// console over HTTPS; the program's --check-config and log.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "broker.h"
#include "disk_queue.h"
#include "fake_reader.h"
#include "gateway.h"
#include "gateway_process.h"
#include "mqtt_client.h"
#include "mqtt_forwarder.h"
#include "read_tally.h"
#include "test_certificates.h"
#include "test_directory.h"

namespace tavoro::gateway {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using test::CertificateFiles;
using test::FakeReader;
using test::GatewayProcess;
using test::MosquittoBroker;
using test::MqttTestClient;
using test::ReadTally;
using test::TestCertificates;

// Binding to ::1 shows whether the address exists, with port 0 so that no port has to be free.
// Without IPv6 in the kernel socket() fails already; with the loopback address missing, bind()
// does.
bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The TLS listener a case asks of the broker.
struct Listener {
    // The defaults describe the ordinary case, so a table row writes {} for it. Braces fill the
    // members in this order: {Good, false, true} asks for a client certificate on IPv4.
    enum Certificate { Good, Expired, Elsewhere } certificate = Good;
    bool ipv6 = false;
    bool requireClientCertificate = false;
};

// What the gateway is given.
struct Client {
    std::string host = "localhost";  // as written in the URL
    enum Trust { Ca, OtherCa, Pin, WrongPin } trust = Ca;
    bool clientCertificate = false;
};

// What the cases share: a set of certificates for the suite, and for each case a broker, a fake
// reader and a gateway with its own queue directory. startBroker() has to come before config(),
// which copies tlsPort into the URL; until then it is 0.
class TlsTest : public ::testing::Test {
protected:
    // gtest calls this once for each suite built on the fixture, so TlsTest, TlsDelivers and
    // TlsRefuses each make a set and remove it again through the same pointer. The outcome is kept
    // in s_made and s_error for SetUp() to report.
    static void SetUpTestSuite() {
        s_certificates = new TestCertificates;
        std::string error;
        s_made = s_certificates->make(&error);
        s_error = error;
    }
    static void TearDownTestSuite() {
        delete s_certificates;
        s_certificates = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp() keeps the body of the case from running, so no case goes on
        // with certificates that were not made.
        ASSERT_TRUE(s_made) << s_error;
        queueDir = test::emptyTestDirectory("gateway-tls-queue");
    }
    void TearDown() override {
        // The gateway goes first, so that whatever it does to the fake reader while it stops is
        // among the calls checked next.
        gateway.reset();
        EXPECT_THAT(fake.violations(), ::testing::IsEmpty());
        std::filesystem::remove_all(queueDir);
    }
    const TestCertificates& certificates() const { return *s_certificates; }

    // A broker with a plain listener for the test's consumer and one TLS listener.
    void startBroker(const Listener& listener, const std::string& extraConfig = "") {
        tlsPort = test::freePort();
        const CertificateFiles& server = listener.certificate == Listener::Expired     ? certificates().expiredServer()
                                         : listener.certificate == Listener::Elsewhere ? certificates().elsewhereServer()
                                                                                       : certificates().server();
        // The text is kept so that a case can start the same broker again on the same port.
        // Mosquitto drops messages for a client beyond max_queued_messages, so the limit is far
        // above what a case sends. The certificate options follow the listener line because they
        // apply to the listener named last before them.
        brokerConfig = "max_queued_messages 1000000\nlistener " + std::to_string(tlsPort) +
                       (listener.ipv6 ? " ::1" : " 127.0.0.1") + "\ncafile " + certificates().caFile() +
                       "\ncertfile " + server.certificate + "\nkeyfile " + server.key + "\n" +
                       (listener.requireClientCertificate ? "require_certificate true\n" : "") + extraConfig;
        std::string error;
        ASSERT_TRUE(broker.start(&error, brokerConfig)) << error;
    }
    // Connections the broker took on its TLS listener so far.
    int tlsConnections() const {
        const std::string log = broker.log();
        // The full stop belongs to the mark: without it port 1884 would also be found in 18840.
        const std::string mark = " on port " + std::to_string(tlsPort) + ".";
        int count = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
        return count;
    }

    GatewayConfig config(const Client& client) {
        GatewayConfig c;
        c.id = "dock";
        // Waits between attempts grow from 100 ms to 400 ms at most, so a refused broker is tried
        // several times within the few seconds a case watches.
        c.reconnectMinMs = 100;
        c.reconnectMaxMs = 400;
        c.stopTimeoutMs = 2000;
        const bool ipv6 = client.host.find(':') != std::string::npos;
        c.mqtt.host = client.host;
        c.mqtt.port = tlsPort;
        c.mqtt.url = "mqtts://" + (ipv6 ? "[" + client.host + "]" : client.host) + ":" + std::to_string(tlsPort);
        c.mqtt.tls.enabled = true;
        std::string error;
        // Either the CA file or the pin is set, not both. OtherCa names a valid file, so it loads
        // and only the check of the broker's certificate can fail. WrongPin is likewise the
        // well-formed fingerprint of a real certificate, but one that no listener here presents.
        switch (client.trust) {
            case Client::Ca: c.mqtt.tls.caFile = certificates().caFile(); break;
            case Client::OtherCa: c.mqtt.tls.caFile = certificates().otherCaFile(); break;
            case Client::Pin: c.mqtt.tls.pinSha256 = pinOf(certificates().server().certificate); break;
            case Client::WrongPin: c.mqtt.tls.pinSha256 = pinOf(certificates().client().certificate); break;
        }
        if (client.clientCertificate) {
            c.mqtt.tls.certFile = certificates().client().certificate;
            c.mqtt.tls.keyFile = certificates().client().key;
        }
        c.mqtt.clientId = "gateway-under-test";
        c.queue.dir = queueDir;
        // No console unless a case sets listen itself, as the HTTPS cases do.
        c.http.listen.clear();
        ReaderConfig reader;
        reader.name = "door-1";
        reader.address.host = "127.0.0.1";
        reader.address.port = 1001;
        reader.silentMs = 60000;
        c.readers.push_back(reader);
        return c;
    }
    // As the config takes it: lower-case hex without the colons.
    std::string pinOf(const std::string& certificate) const {
        std::string error;
        // AB:CD:... becomes abcd...: the 32 bytes are 95 characters with their 31 colons and 64
        // without.
        std::string text = certificates().fingerprint(certificate, &error);
        EXPECT_FALSE(text.empty()) << error;
        std::string hex;
        for (char c : text)
            if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An empty string comes back when openssl failed; the expectation above has then already
        // marked the case as failed.
        return hex;
    }
    Outcome startGateway(const GatewayConfig& c) {
        // The factory ignores the address it is asked for, so the reader address in config() is
        // never dialled: each link is the fake's. The lambda holds this, so the gateway must not
        // outlive the fixture.
        gateway = std::make_unique<Gateway>(c, [this](const ReaderAddress&) { return fake.link(); });
        return gateway->start();
    }
    // The consumer uses the broker's plain port, so a TLS failure can only come from the gateway's
    // side.
    void subscribe(MqttTestClient& consumer) {
        std::string error;
        ASSERT_TRUE(consumer.connect(broker.port(), {"tavoro/#"}, &error)) << error;
    }
    // Waits on the tally's unique reads and not on the number of messages, so that one read
    // delivered twice does not stand in for another.
    bool waitForReads(const MqttTestClient& consumer, uint64_t count, int timeoutMs = 10000) {
        return consumer.waitUntil([&](const auto& m) { return ReadTally::of(m).unique("dock", "door-1") >= count; },
                                  timeoutMs);
    }
    // Waits until the gateway's broker error holds `pattern` (a regular expression).
    std::string waitForBrokerError(const std::string& pattern, milliseconds timeout = seconds(5)) {
        const std::regex wanted(pattern);
        std::string error;
        // The last error seen is returned whether it matched or not, so that after a timeout the
        // caller's check prints what was there instead. The pattern is searched for, so it may
        // describe just a part of the error.
        for (const auto until = steady_clock::now() + timeout; steady_clock::now() < until;) {
            error = gateway->snapshot().brokerError;
            if (std::regex_search(error, wanted)) break;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return error;
    }

    static TestCertificates* s_certificates;
    static bool s_made;
    static std::string s_error;
    MosquittoBroker broker;
    uint16_t tlsPort = 0;
    std::string brokerConfig;
    std::string queueDir;
    FakeReader fake;
    // Declared last and so destroyed first, while the fake reader its links come from still
    // exists.
    std::unique_ptr<Gateway> gateway;
};

TestCertificates* TlsTest::s_certificates = nullptr;
bool TlsTest::s_made = false;
std::string TlsTest::s_error;

// One row of the table. The text in what becomes part of the test's name, where gtest takes only
// letters, digits and underscores.
struct Delivers {
    const char* what;
    Listener listener;
    Client client;
};

// Without this gtest would print a row as raw bytes. It is found through the type of the row, so
// it has to stay in the same namespace.
void PrintTo(const Delivers& row, std::ostream* out) { *out << row.what; }

class TlsDelivers : public TlsTest, public ::testing::WithParamInterface<Delivers> {};

TEST_P(TlsDelivers, ReadsAndStatusesOverTls) {
    // Asked before the broker starts, which could not open a listener on ::1 on such a machine.
    if (GetParam().listener.ipv6 && !hasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    startBroker(GetParam().listener);
    MqttTestClient consumer;
    // Subscribed before the gateway starts, so that the online status and the first reads cannot
    // go by unseen.
    subscribe(consumer);
    const Outcome started = startGateway(config(GetParam().client));
    ASSERT_TRUE(started) << started.error();
    // The reads are emitted only once the gateway has started the link and the online status has
    // come through the broker, so a failure further down concerns the reads and not the
    // connection.
    ASSERT_TRUE(fake.waitForCall("start", 1, 5000));
    ASSERT_TRUE(consumer.waitFor("tavoro/dock/status", "online", 5000)) << gateway->snapshot().brokerError;
    fake.emit(5);
    ASSERT_TRUE(waitForReads(consumer, 5)) << gateway->snapshot().brokerError;
    EXPECT_TRUE(gateway->snapshot().mqtt.connected);
    // No error may be left standing from the way to the connection.
    EXPECT_EQ(gateway->snapshot().brokerError, "");
    EXPECT_TRUE(gateway->stop(seconds(2)));
    EXPECT_TRUE(consumer.waitFor("tavoro/dock/status", "offline", 3000));
}

// Members left out keep their defaults: {"::1"} sets the host alone and still trusts the CA file.
// The IPv6 row has to move the listener to ::1 as well, since the broker listens on one address
// only. The pinned row sets no CA file, so the pin alone decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsDelivers,
    ::testing::Values(Delivers{"ByNameCheckedAgainstTheCaFile", {}, {}},
                      Delivers{"ByIPv4Address", {}, {"127.0.0.1"}},
                      Delivers{"ByIPv6Address", {Listener::Good, true}, {"::1"}},
                      Delivers{"WithAClientCertificate", {Listener::Good, false, true}, {"localhost", Client::Ca, true}},
                      Delivers{"ToThePinnedCertificate", {}, {"localhost", Client::Pin}}),
    [](const auto& info) { return std::string(info.param.what); });

struct Refused {
    const char* what;
    Listener listener;
    Client client;
    const char* error;  // a regular expression the broker error must match
};

void PrintTo(const Refused& row, std::ostream* out) { *out << row.what; }

class TlsRefuses : public TlsTest, public ::testing::WithParamInterface<Refused> {};

// Each refusal is told with its cause, and tried again with backoff: more
// than once, and far less often than a loop without delays would.
TEST_P(TlsRefuses, WithTheCauseAndRetriesWithBackoff) {
    startBroker(GetParam().listener);
    const Outcome started = startGateway(config(GetParam().client));
    // A broker that is refused does not fail the start: start() succeeds, and the cause appears in
    // the snapshot while the attempts go on.
    ASSERT_TRUE(started) << started.error();
    const std::string error = waitForBrokerError(GetParam().error);
    EXPECT_THAT(error, ::testing::ContainsRegex(GetParam().error));
    EXPECT_THAT(error, ::testing::StartsWith("mqtts://localhost:" + std::to_string(tlsPort) + ": 127.0.0.1: "));
    const auto watched = steady_clock::now();
    while (tlsConnections() < 3 && steady_clock::now() - watched < seconds(3))
        std::this_thread::sleep_for(milliseconds(20));
    // Read once, so that both limits judge the same number. Even with every wait cut to half, 50
    // ms, 100 ms and then 200 ms each, three seconds hold fewer than 20 attempts, which leaves
    // room below the upper limit of 30.
    const int attempts = tlsConnections();
    const auto took = steady_clock::now() - watched;
    EXPECT_GE(attempts, 3) << broker.log();
    // Delays of 100 ms doubling to 400 ms: three attempts take 150 ms at least.
    EXPECT_LE(attempts, 30) << "in " << duration_cast<milliseconds>(took).count() << " ms";
    const GatewaySnapshot now = gateway->snapshot();
    EXPECT_FALSE(now.mqtt.connected);
    // A connection that TLS or the broker turned down must not count as a connect, however often
    // it was tried.
    EXPECT_EQ(now.mqtt.connects, 0u);
}

// Each row has one thing wrong: the expired certificate is signed by the right CA and names
// localhost, and the one for another name is signed and in date. A missing client certificate has
// two accepted texts, because in TLS 1.3 the client can finish its side of the handshake before
// the server's alert reaches it. The doubled backslashes make the parentheses literal in the
// regular expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefuses,
    ::testing::Values(
        Refused{"AServerCertificateOfAnotherCa", {}, {"localhost", Client::OtherCa},
                "TLS: .*was refused: .*\\(checked against .*other-ca\\.pem\\)"},
        Refused{"AnExpiredServerCertificate", {Listener::Expired}, {},
                "TLS: the broker's certificate \\(/CN=expired\\) was refused: certificate has expired"},
        Refused{"AServerCertificateForAnotherName", {Listener::Elsewhere}, {},
                "TLS: the broker's certificate is not for localhost \\(hostname mismatch\\)"},
        Refused{"NoClientCertificateWhereOneIsRequired", {Listener::Good, false, true}, {},
                "certificate required|requires a client certificate, and mqtt.cert_file is not set"},
        Refused{"ACertificateOtherThanThePinnedOne", {}, {"localhost", Client::WrongPin},
                "TLS: the broker's certificate is not the pinned one \\(its SHA-256 is [0-9a-f]{64}\\)"}),
    [](const auto& info) { return std::string(info.param.what); });

// Reads taken while the TLS broker is away wait in the queue and arrive
// once each when it is back.
TEST_F(TlsTest, NothingIsLostAcrossARestartOfTheTlsBroker) {
    startBroker({});
    MqttTestClient consumer;
    subscribe(consumer);
    GatewayConfig c = config({});
    c.reconnectMinMs = 500;  // the consumer subscribes again (within 100 ms) before the gateway is back
    c.reconnectMaxMs = 500;
    ASSERT_TRUE(startGateway(c));
    ASSERT_TRUE(fake.waitForCall("start", 1, 5000));
    fake.emit(20);
    ASSERT_TRUE(waitForReads(consumer, 20)) << gateway->snapshot().brokerError;
    // The consumer can have the reads before their records are off the queue. This waits up to 5 s
    // for that (250 times 20 ms), since a record still queued would upset the count of 200 below
    // and could be sent a second time after the restart.
    for (int i = 0; i < 250 && gateway->snapshot().queue.records > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(gateway->snapshot().queue.records, 0u);

    broker.stop(true);
    // With the broker down these reads can only gather in the queue. As it was empty before, it
    // must hold exactly these 200.
    fake.emit(200);
    for (int i = 0; i < 100 && gateway->snapshot().queue.records < 200; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(gateway->snapshot().mqtt.connected);
    EXPECT_EQ(gateway->snapshot().queue.records, 200u);

    std::string error;
    // The same configuration text brings the TLS listener back on the port that the gateway's URL
    // names.
    ASSERT_TRUE(broker.start(&error, brokerConfig)) << error;
    // 20 reads from before the stop and 200 from during it. The longer limit leaves time for both
    // clients to reconnect.
    ASSERT_TRUE(waitForReads(consumer, 220, 15000)) << gateway->snapshot().brokerError;
    // The tally is taken after the queue has drained, so that a read sent twice would be in it.
    for (int i = 0; i < 100 && gateway->snapshot().queue.records > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    const ReadTally tally = ReadTally::of(consumer.messages());
    EXPECT_TRUE(tally.missing("dock", "door-1").empty());
    EXPECT_EQ(tally.unique("dock", "door-1"), 220u);
    EXPECT_EQ(tally.copies, 220u);  // once each
    // One connection before the restart and one after it: the gateway did not lose the second
    // while it sent the backlog.
    EXPECT_EQ(gateway->snapshot().mqtt.connects, 2u);
}

// Files that cannot work are found by start() and not left to the retries. The error has to point
// to the setting at fault, so that the operator knows which file to replace.
TEST_F(TlsTest, AStartWithCertificatesThatCannotBeUsedFailsNamingTheFile) {
    startBroker({});
    struct Row {
        const char* what;
        std::function<void(GatewayConfig&)> change;
        const char* error;
    };
    // Each row takes a configuration that works and spoils one thing in it.
    const Row rows[] = {
        {"a certificate as the client key",
         [&](GatewayConfig& c) {
             // The file is well-formed PEM, but there is no private key in it.
             c.mqtt.tls.certFile = certificates().client().certificate;
             c.mqtt.tls.keyFile = certificates().client().certificate;
         },
         "mqtt.key_file: "},
        {"another certificate's key",
         [&](GatewayConfig& c) {
             // Both files load on their own; only comparing the two shows that they do not belong
             // together.
             c.mqtt.tls.certFile = certificates().client().certificate;
             c.mqtt.tls.keyFile = certificates().server().key;
         },
         "is not the key of"},
        {"a key as the CA file", [&](GatewayConfig& c) { c.mqtt.tls.caFile = certificates().server().key; },
         "mqtt.ca_file: "},
        {"the HTTPS key of another certificate",
         [&](GatewayConfig& c) {
             c.http.listen = "127.0.0.1:" + std::to_string(test::freePort());
             c.http.port = static_cast<uint16_t>(std::stoi(c.http.listen.substr(10)));
             c.http.certFile = certificates().server().certificate;
             c.http.keyFile = certificates().client().key;
         },
         "http.key_file: "},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so that one row's change does not carry over to the next.
        GatewayConfig c = config({});
        row.change(c);
        std::filesystem::remove_all(queueDir);
        const Outcome started = startGateway(c);
        ASSERT_FALSE(started) << row.what;
        EXPECT_THAT(started.error(), HasSubstr(row.error)) << row.what;
        // Dropped here because startGateway() builds the new gateway before it lets go of the old
        // one, and both would have the same queue directory.
        gateway.reset();
    }
}

// The forwarder alone, with the host's addresses given: a refused address
// is passed over for the next at once, and when none takes the connection
// the error names each with its cause.
TEST_F(TlsTest, EveryAddressOfTheHostIsTriedInTurn) {
    startBroker({});
    MqttTestClient consumer;
    subscribe(consumer);
    struct Row {
        std::vector<std::string> addresses;
        bool delivers;
        std::string error;  // a regular expression
    };
    // The part [^;]* cannot cross the semicolon between two addresses, so each must have a refusal
    // of its own. The anchors ^ and $ rule out a third address or other text around them.
    const Row rows[] = {
        {{"127.0.0.2", "127.0.0.1"}, true, ""},
        // The socket's own error, or what is left of it once the handshake took it.
        {{"127.0.0.2", "127.0.0.3"}, false,
         "^mqtts://localhost:" + std::to_string(tlsPort) + ": 127\\.0\\.0\\.2: [^;]*refused[^;]*; mqtts://localhost:" +
             std::to_string(tlsPort) + ": 127\\.0\\.0\\.3: [^;]*refused[^;]*$"},
    };
    for (const Row& row : rows) {
        // Both rows use sequence number 1 for the same reader, so each needs an empty queue.
        std::filesystem::remove_all(queueDir);
        auto queue = DiskQueue::open(queueDir, 1 << 20);
        ASSERT_TRUE(queue) << queue.error();
        ASSERT_TRUE(queue.value()->beginSeqs({"door-1"}));
        const GatewayConfig c = config({});
        MqttForwarder::Options options;
        options.mqtt = c.mqtt;
        options.topics = Topics{"tavoro", "dock"};
        options.reconnectMin = milliseconds(100);
        options.reconnectMax = milliseconds(400);
        // Made for the host name and not for an address: the certificate is checked against
        // localhost whichever address takes the connection.
        auto tls = BrokerTls::make(c.mqtt.tls, c.mqtt.host);
        ASSERT_TRUE(tls) << tls.error();
        options.tls = tls.value();
        // Stands in for the system's resolver, so the addresses and their order are the row's own.
        // The lambda keeps a copy of the list.
        options.resolve = [addresses = row.addresses](const std::string& host, uint16_t) {
            EXPECT_EQ(host, "localhost");
            return Result<std::vector<std::string>>(addresses);
        };
        // Declared after the queue it works on, and so destroyed before it.
        MqttForwarder forwarder(options, *queue.value(), nullptr, nullptr);
        QueueRecord record{"door-1", 1, 1, "tavoro/dock/door-1/reads",
                           R"({"gateway":"dock","reader":"door-1","seq":1})"};
        ASSERT_TRUE(queue.value()->reserveSeq("door-1", 1));
        queue.value()->append(record);
        forwarder.start();
        forwarder.wake();
        if (row.delivers) {
            EXPECT_TRUE(consumer.waitFor("tavoro/dock/door-1/reads", "\"seq\":1", 5000))
                << forwarder.lastError() << " connected " << forwarder.connected() << " records "
                << queue.value()->counts().records << " pending " << queue.value()->hasPendingAppends();
        } else {
            const std::regex wanted(row.error);
            for (int i = 0; i < 250 && !std::regex_search(forwarder.lastError(), wanted); ++i)
                std::this_thread::sleep_for(milliseconds(20));
            EXPECT_THAT(forwarder.lastError(), ::testing::ContainsRegex(row.error));
            EXPECT_FALSE(forwarder.connected());
        }
        // Reached by both rows, so the forwarder has been told to stop before its queue goes and
        // the next row clears the directory. The deadline is half a second from now.
        forwarder.shutdown(steady_clock::now() + milliseconds(500));
    }
}

// The console over HTTPS: a client that trusts the test CA is answered, one
// that does not is refused in the handshake, plain HTTP gets nothing, and
// the Host check holds inside TLS as it does without.
TEST_F(TlsTest, TheConsoleOverHttpsAnswersAndItsHostCheckHolds) {
    startBroker({});
    GatewayConfig c = config({});
    // The port is needed twice, as a number and in the address text, and the two have to agree.
    c.http.port = test::freePort();
    c.http.listen = "127.0.0.1:" + std::to_string(c.http.port);
    c.http.certFile = certificates().server().certificate;
    c.http.keyFile = certificates().server().key;
    const Outcome started = startGateway(c);
    ASSERT_TRUE(started) << started.error();

    for (const std::string host : {"localhost", "127.0.0.1"}) {
        httplib::SSLClient https(host, c.http.port);
        https.set_ca_cert_path(certificates().caFile().c_str());
        https.enable_server_certificate_verification(true);
        auto health = https.Get("/healthz");
        ASSERT_TRUE(health) << host << ": " << httplib::to_string(health.error());
        EXPECT_THAT(health->body, HasSubstr("\"gateway\": \"dock\"")) << host;
        // The connection is still made to a name the certificate covers, so the handshake succeeds
        // and only the Host header can be the reason for the 421.
        auto rebound = https.Get("/healthz", {{"Host", "rebinding.example"}});
        ASSERT_TRUE(rebound) << host;
        EXPECT_EQ(rebound->status, 421) << host;
        EXPECT_THAT(rebound->body, HasSubstr("DNS rebinding is refused")) << host;
    }

    httplib::SSLClient untrusting("localhost", c.http.port);
    untrusting.set_ca_cert_path(certificates().otherCaFile().c_str());
    untrusting.enable_server_certificate_verification(true);
    // The result is false because no response came at all; an error status from the server would
    // have made it true.
    EXPECT_FALSE(untrusting.Get("/healthz"));

    httplib::Client plain("127.0.0.1", c.http.port);
    // Limits the wait to 2 s in case the server just stays silent.
    plain.set_read_timeout(2, 0);
    EXPECT_FALSE(plain.Get("/healthz"));

    // A client that opens a connection and never starts its handshake holds
    // no one else up: its handshake waits on its own connection's thread.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(c.http.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The TCP connection is complete but not a byte of TLS follows. The socket is closed only
    // after the request below, so it is open and idle all through it.
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    httplib::SSLClient meanwhile("localhost", c.http.port);
    meanwhile.set_ca_cert_path(certificates().caFile().c_str());
    meanwhile.enable_server_certificate_verification(true);
    EXPECT_TRUE(meanwhile.Get("/healthz"));
    ::close(idle);
}

// A broker that refuses the client in its CONNACK and then closes the
// connection: the log tells the refusal's reason (not the closed
// connection's protocol error), once however often it is tried.
TEST_F(TlsTest, ARefusalInTheConnackIsLoggedOnceWithItsReason) {
    // The gateway's configuration has no user name, so the TLS handshake succeeds and the refusal
    // comes from MQTT itself. The test's own consumer would be anonymous too, and this case does
    // without one.
    startBroker({}, "allow_anonymous false\n");
    // The file lies beside the queue directory and not in it, so TearDown() does not remove it;
    // the case does so at its end.
    const std::string file = queueDir + ".toml";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the program reads it.
    std::ofstream(file) << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 100\nreconnect_max_ms = 200\n"
                        << "[mqtt]\nurl = \"mqtts://localhost:" << tlsPort << "\"\nca_file = \"" << certificates().caFile()
                        << "\"\n[queue]\ndir = \"" << queueDir << "\"\n[http]\nlisten = \"\"\n"
                        << "[[reader]]\nname = \"door-1\"\ntcp = \"localhost:1\"\n";
    GatewayProcess program;
    std::string error;
    ASSERT_TRUE(program.start({"--config", file}, &error)) << error;
    // Several attempts have to happen first, or finding the line only once would prove nothing.
    for (int i = 0; i < 250 && tlsConnections() < 4; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_GE(tlsConnections(), 4) << broker.log();
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    // Taken after the program has ended, so that nothing it still wrote on the way out is missed.
    const std::string output = program.output();
    const std::string told = "warning: cannot connect to the broker: mqtts://localhost:" + std::to_string(tlsPort) +
                             ": 127.0.0.1: broker refused the connection: Not authorized\n";
    EXPECT_THAT(output, HasSubstr(told));
    // The first and the last place are the same only when the line occurs once. That it occurs at
    // all is checked just above.
    EXPECT_EQ(output.find(told), output.rfind(told)) << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("cannot connect to the broker: mqtts://localhost:" +
                                                 std::to_string(tlsPort) + ": 127.0.0.1: connection closed")));
    std::filesystem::remove(file);
}

// The program: --check-config shows the TLS settings it would use, and a
// running gateway's log says why the broker was refused.
TEST_F(TlsTest, TheProgramShowsItsTlsSettingsAndLogsTheRefusal) {
    // The other CA makes a configuration that is valid in itself: --check-config accepts it, and
    // the trouble shows only in the handshake with the broker.
    startBroker({});
    const std::string file = queueDir + ".toml";
    std::ofstream(file) << "[gateway]\nid = \"dock\"\nreconnect_min_ms = 100\nreconnect_max_ms = 200\n"
                        << "[mqtt]\nurl = \"mqtts://localhost:" << tlsPort << "\"\nca_file = \""
                        << certificates().otherCaFile() << "\"\ncert_file = \"" << certificates().client().certificate
                        << "\"\nkey_file = \"" << certificates().client().key << "\"\n"
                        << "[queue]\ndir = \"" << queueDir << "\"\n"
                        << "[http]\nlisten = \"127.0.0.1:" << test::freePort() << "\"\ncert_file = \""
                        << certificates().server().certificate << "\"\nkey_file = \"" << certificates().server().key
                        << "\"\n[[reader]]\nname = \"door-1\"\ntcp = \"localhost:1\"\n";
    // Both runs read the same file, so the settings shown here are the ones the gateway below
    // works with.
    const test::Ran checked = test::runGateway({"--check-config", file});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_THAT(checked.output, HasSubstr("broker TLS: TLS 1.2 or later; server certificate checked against " +
                                          certificates().otherCaFile() + " and the host name; client certificate " +
                                          certificates().client().certificate + ", key " +
                                          certificates().client().key + "\n"));
    EXPECT_THAT(checked.output, HasSubstr("http TLS: certificate " + certificates().server().certificate));

    GatewayProcess program;
    std::string error;
    ASSERT_TRUE(program.start({"--config", file}, &error)) << error;
    // Searched for as plain text in the loop and then used as the start of a regular expression,
    // where its dots match themselves as well.
    const std::string expected = "warning: cannot connect to the broker: mqtts://localhost:" +
                                 std::to_string(tlsPort) + ": 127.0.0.1: TLS: ";
    for (int i = 0; i < 250 && program.output().find(expected) == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_THAT(program.output(), ::testing::ContainsRegex(expected + ".* was refused: .*other-ca\\.pem"));
    // SIGTERM has to end the program with status 0 even though it never got a connection to the
    // broker.
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.output();
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace tavoro::gateway
