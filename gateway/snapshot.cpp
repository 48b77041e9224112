/*
 * Turns one GatewaySnapshot into JSON and Prometheus text. statusObject gives the fields of a
 * single reader, which healthObject extends with the inventory flag and files under the reader's
 * name, beside the broker and the queue. metricsText walks the same snapshot through an Exposition
 * that collects the lines. Nothing here changes the snapshot or remembers anything between calls,
 * so the figures in one answer agree as far as the snapshot passed in does.
 */
#include "snapshot.h"

#include <sstream>

#include "gateway_build_info.h"
#include "read_format.h"
#include "tavoro_version.h"

namespace tavoro::gateway {

nlohmann::ordered_json statusObject(const ReaderStatus& status) {
    nlohmann::ordered_json object;
    object["state"] = stateName(status.state);
    object["since"] = utcTime(status.since);
    // An empty error becomes null and not "", as a default-constructed ordered_json is null. The
    // key is there either way.
    object["error"] = status.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(status.error);
    return object;
}

// Looks at the connection flag and not at brokerError, so an error text beside a live connection
// does not count. With no readers the loop finds nothing wrong, and the answer rests on the broker
// and the queue.
bool healthy(const GatewaySnapshot& snapshot) {
    if (!snapshot.mqtt.connected || !snapshot.queueError.empty()) return false;
    for (const auto& reader : snapshot.readers)
        if (reader.status.state != ReaderState::Online) return false;
    return true;
}

nlohmann::ordered_json healthObject(const GatewaySnapshot& snapshot) {
    // ordered_json keeps the keys in the order they are set, so the order of the statements below
    // is the layout of the answer.
    nlohmann::ordered_json health;
    health["healthy"] = healthy(snapshot);
    health["gateway"] = snapshot.gateway;
    nlohmann::ordered_json broker;
    broker["url"] = snapshot.brokerUrl;
    broker["connected"] = snapshot.mqtt.connected;
    broker["error"] = snapshot.brokerError.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(snapshot.brokerError);
    health["broker"] = broker;
    // Made an object up front, so that a gateway without readers shows {} and not null.
    nlohmann::ordered_json readers = nlohmann::ordered_json::object();
    for (const auto& reader : snapshot.readers) {
        auto status = statusObject(reader.status);
        status["inventory"] = reader.status.inventory;
        // Reader names have to be unique, since the name is the key: a second entry would replace
        // the first.
        readers[reader.name] = status;
    }
    health["readers"] = readers;
    nlohmann::ordered_json queue;
    queue["records"] = snapshot.queue.records;
    queue["reads"] = snapshot.queue.reads;
    queue["bytes"] = snapshot.queue.bytes;
    queue["error"] = snapshot.queueError.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(snapshot.queueError);
    health["queue"] = queue;
    return health;
}

namespace {

// Escapes a label value for the text format: a raw quote would end the value early and a raw line
// feed would split the sample. The value a"b comes out as a\"b, and a line feed as a backslash and
// an n.
std::string label(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Collects the exposition text. Call family() once for a metric name and then sample() for its
// values, because the format wants the lines of a family together under its HELP and TYPE. The
// gateway's name is escaped once, at construction.
class Exposition {
public:
    explicit Exposition(const std::string& gateway) : m_gateway(label(gateway)) {}
    void family(const char* name, const char* type, const char* help) {
        m_text << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    // `labels` follows the gateway label directly, so it is either empty or starts with a comma,
    // and its values must already be escaped. With gateway g, the labels ,reader="dock" and the
    // value 7 the line ends in {gateway="g",reader="dock"} 7.
    void sample(const char* name, const std::string& labels, uint64_t value) {
        m_text << name << "{gateway=\"" << m_gateway << "\"" << labels << "} " << value << "\n";
    }
    std::string text() const { return m_text.str(); }

private:
    std::string m_gateway;
    std::ostringstream m_text;
};

}  // namespace

std::string metricsText(const GatewaySnapshot& s) {
    Exposition out(s.gateway);
    out.family("tavoro_gateway_build_info", "gauge", "Always 1; the version and the commit the gateway was built from.");
    out.sample("tavoro_gateway_build_info",
               std::string(",version=\"") + label(TAVORO_VERSION_TEXT) + "\",commit=\"" + label(TAVORO_GATEWAY_COMMIT) + "\"",
               1);
    // A metric that has one value for each reader. The lambdas in the table capture nothing, which
    // lets them convert to this plain function pointer and lets the table be static.
    struct PerReader {
        const char* name;
        const char* type;
        const char* help;
        uint64_t (*value)(const ReaderSnapshot&);
    };
    static const PerReader perReader[] = {
        {"tavoro_gateway_reads_total", "counter", "Tag reports taken from the reader.",
         [](const ReaderSnapshot& r) { return r.reportsTaken; }},
        {"tavoro_gateway_reader_seq", "gauge", "The last seq given to a read of the reader.",
         [](const ReaderSnapshot& r) { return r.lastSeq; }},
        {"tavoro_gateway_reader_up", "gauge", "1 while the reader is online.",
         [](const ReaderSnapshot& r) -> uint64_t { return r.status.state == ReaderState::Online ? 1 : 0; }},
        {"tavoro_gateway_reader_reconnects_total", "counter", "Times the reader came back after a loss.",
         [](const ReaderSnapshot& r) { return r.status.reconnects; }},
        {"tavoro_gateway_reader_overruns_total", "counter",
         "Times the reader's report buffer overflowed: its reports were lost, not taken in time.",
         [](const ReaderSnapshot& r) { return r.overruns; }},
        {"tavoro_gateway_reader_skipped_seqs_total", "counter",
         "Seqs this start skipped: given or reserved by the previous run and in no record (reads it lost, at most).",
         [](const ReaderSnapshot& r) { return r.skippedSeqs; }},
    };
    // Metrics outside, readers inside: the other way round would scatter the samples of a family.
    // With no readers the HELP and TYPE lines stand alone.
    for (const auto& metric : perReader) {
        out.family(metric.name, metric.type, metric.help);
        for (const auto& r : s.readers) out.sample(metric.name, ",reader=\"" + label(r.name) + "\"", metric.value(r));
    }

    // Holds values of this snapshot, so unlike the table above it is built on each call and must
    // not become static.
    const struct {
        const char* name;
        const char* type;
        const char* help;
        uint64_t value;
    } gatewayWide[] = {
        {"tavoro_gateway_mqtt_connected", "gauge", "1 while the broker connection is up.", s.mqtt.connected ? 1u : 0u},
        {"tavoro_gateway_mqtt_connects_total", "counter", "Broker connections made.", s.mqtt.connects},
        {"tavoro_gateway_queue_records", "gauge", "Messages in the queue not yet acknowledged by the broker.",
         s.queue.records},
        {"tavoro_gateway_queue_reads", "gauge", "Reads in those messages.", s.queue.reads},
        {"tavoro_gateway_queue_bytes", "gauge", "Bytes of those messages.", s.queue.bytes},
        {"tavoro_gateway_mqtt_inflight", "gauge", "Messages handed to the broker and not yet acknowledged.",
         s.mqtt.inflight},
        {"tavoro_gateway_published_messages_total", "counter", "Messages the broker acknowledged.",
         s.mqtt.publishedMessages},
        {"tavoro_gateway_published_reads_total", "counter", "Reads in those messages.", s.mqtt.publishedReads},
        {"tavoro_gateway_queue_damaged_bytes_total", "counter",
         "Bytes of the queue found damaged when it was opened (skipped or cut off).", s.queue.droppedDamaged},
        {"tavoro_gateway_queue_disk_bytes", "gauge", "Bytes of the queue's segments on disk.", s.queue.diskBytes},
        {"tavoro_gateway_queue_writable", "gauge", "1 while the queue can be written.", s.queueError.empty() ? 1u : 0u},
    };
    for (const auto& metric : gatewayWide) {
        out.family(metric.name, metric.type, metric.help);
        out.sample(metric.name, "", metric.value);
    }

    out.family("tavoro_gateway_dropped_reads_total", "counter", "Reads given up, by reason.");
    // Losses from two places under one name: the queue counts the first four reasons, the
    // forwarder the last. These are reads; the damaged bytes have their own metric above.
    const std::pair<const char*, uint64_t> dropped[] = {{"queue_full", s.queue.droppedFull},
                                                        {"oversize", s.queue.droppedOversize},
                                                        {"write_error", s.queue.droppedWriteError},
                                                        {"damaged", s.queue.damagedReads},
                                                        {"rejected", s.mqtt.rejectedReads}};
    for (const auto& [reason, count] : dropped)
        out.sample("tavoro_gateway_dropped_reads_total", std::string(",reason=\"") + reason + "\"", count);
    out.family("tavoro_gateway_commands_total", "counter", "Commands answered, by command and result.");
    // The key is the command and whether it succeeded, so a command with both outcomes gives two
    // samples, the error first, as false sorts before true. A pair that is not in the map gets no
    // sample, not a zero.
    for (const auto& [key, count] : s.commands)
        out.sample("tavoro_gateway_commands_total",
                   ",command=\"" + label(key.first) + "\",result=\"" + (key.second ? "ok" : "error") + "\"", count);
    return out.text();
}

}  // namespace tavoro::gateway
