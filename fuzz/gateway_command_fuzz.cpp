// The gateway's command dispatcher on any MQTT command payload: the text is
// parsed, checked and, when good, run on a reader supervisor whose reader
// accepts everything (so every refusal seen is the dispatcher's own).
//
// Input: byte 0 picks the reader the topic names (door-1, none, an unknown
// one, a non-ASCII one); the rest is the payload.
//
// Invariants asserted:
//  1. Nothing throws; every payload gets exactly one reply, at once when
//     refused, within a few seconds when run.
//  2. The reply is an object with "ok" true and a "result", or "ok" false
//     and a non-empty "error" of at most 600 bytes; "id" is the payload's
//     own id when it has a string or number one.
//  3. The reply as sent (replyText) is valid JSON text, in the same order of
//     keys every time: id, reader, command, ok, result or error.
//  4. A refused command never reaches the reader (no request to it, no
//     pause of inventory).
//  5. A write to the reserved or EPC bank, a lock and a kill reach the reader
//     with an empty EPC filter only when the payload said "any_tag": true.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands.h"
#include "fuzz_support.h"
#include "json_input.h"
#include "read_pipeline.h"
#include "reader_supervisor.h"

namespace {

using namespace tavoro::gateway;
using nlohmann::json;

// A reader that answers every request at once and counts what reaches it.
class AcceptingLink : public ReaderLink {
public:
    std::mutex mutex;
    int requests = 0;
    int pauses = 0;
    bool blindChange = false;  // a tag-changing request with no EPC filter

    Outcome open(std::chrono::milliseconds, LossHandler) override { return Outcome::success(); }
    void close() override {}
    Outcome startInventory(ReportHandler) override { return Outcome::success(); }
    Outcome stopInventory() override {
        note(false);
        ++pauses;
        return Outcome::success();
    }
    uint64_t overruns() const override { return 0; }
    Result<ReaderInfo> info() override { return note(false), ReaderInfo{"V1", "V2", 0x12345678, 25}; }
    Result<int> power() override { return note(false), 27; }
    Outcome setPower(int) override { return note(false), Outcome::success(); }
    Result<int> region() override { return note(false), 1; }
    Outcome setRegion(int) override { return note(false), Outcome::success(); }
    Result<std::vector<uint32_t>> hopping() override { return note(false), std::vector<uint32_t>{920125}; }
    Outcome setHopping(const std::vector<uint32_t>&) override { return note(false), Outcome::success(); }
    Result<int> antennaWorkTime(int) override { return note(false), 200; }
    Outcome setAntennaWorkTime(int, int) override { return note(false), Outcome::success(); }
    Result<int> inventoryMode(InventoryMode) override { return note(false), 0; }
    Outcome setInventoryMode(InventoryMode, int) override { return note(false), Outcome::success(); }
    Result<Bytes> readMemory(const MemoryRequest& request) override {
        return note(false), Bytes(2 * request.count, 0xAB);
    }
    Outcome writeMemory(const MemoryRequest& request) override {
        const bool changesTag = request.bank == MemoryBank::Reserved || request.bank == MemoryBank::Epc;
        return note(changesTag && request.epcFilter.empty()), Outcome::success();
    }
    Outcome lockTag(const MemoryRequest& request, const std::array<uint8_t, 3>&) override {
        return note(request.epcFilter.empty()), Outcome::success();
    }
    Outcome killTag(const MemoryRequest& request) override { return note(request.epcFilter.empty()), Outcome::success(); }

private:
    void note(bool blind) {
        std::lock_guard<std::mutex> lock(mutex);
        if (blind) blindChange = true;
        ++requests;
    }
};

class NullSink : public RecordSink {
public:
    void append(QueueRecord) override {}
};

struct Rig {
    AcceptingLink* link = nullptr;
    NullSink sink;
    std::unique_ptr<ReadPipeline> pipeline;
    std::unique_ptr<ReaderSupervisor> supervisor;
    std::unique_ptr<CommandDispatcher> dispatcher;

    Rig() {
        ReaderConfig config;
        config.name = "door-1";
        config.silentMs = 3600000;
        auto owned = std::make_unique<AcceptingLink>();
        link = owned.get();
        pipeline = std::make_unique<ReadPipeline>(PipelineOptions{"dock", "door-1", "t/reads"}, 0, sink, nullptr);
        supervisor = std::make_unique<ReaderSupervisor>(
            ReaderSupervisor::Options{config, std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                      std::chrono::milliseconds(0)},
            std::move(owned), *pipeline, nullptr);
        supervisor->start();
        // Commands wait for the connect attempt; this one succeeds at once.
        while (supervisor->status().state != ReaderState::Online) std::this_thread::yield();
        dispatcher = std::make_unique<CommandDispatcher>(std::vector<ReaderSupervisor*>{supervisor.get()});
    }
};

Rig& rig() {
    static Rig* made = new Rig();  // lives for the whole run: the supervisor's thread keeps going
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::string readers[] = {"door-1", "", "door-9", "d\xC3\xA9\xC3\xA9r"};
    const std::string& topicReader = readers[data[0] % 4];
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    Rig& r = rig();

    int requestsBefore, pausesBefore;
    {
        std::lock_guard<std::mutex> lock(r.link->mutex);
        requestsBefore = r.link->requests;
        pausesBefore = r.link->pauses;
        r.link->blindChange = false;
    }

    struct Waiter {
        std::mutex mutex;
        std::condition_variable ready;
        int replies = 0;
        json reply;
    };
    auto waiter = std::make_shared<Waiter>();
    r.dispatcher->dispatchText(payload, topicReader, [waiter](const json& reply) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        ++waiter->replies;
        waiter->reply = reply;
        waiter->ready.notify_all();
    });
    json reply;
    {
        std::unique_lock<std::mutex> lock(waiter->mutex);
        FUZZ_CHECK(waiter->ready.wait_for(lock, std::chrono::seconds(5), [&] { return waiter->replies > 0; }));
        reply = waiter->reply;
    }

    FUZZ_CHECK(reply.is_object());
    FUZZ_CHECK(reply.contains("ok") && reply["ok"].is_boolean());
    const bool ok = reply["ok"].get<bool>();
    if (ok) {
        FUZZ_CHECK(reply.contains("result") && !reply.contains("error"));
    } else {
        FUZZ_CHECK(reply.contains("error") && reply["error"].is_string() && !reply.contains("result"));
        const std::string& error = reply["error"].get_ref<const std::string&>();
        FUZZ_CHECK(!error.empty() && error.size() <= 600);
    }

    const json sent = parseJsonInput(payload);
    if (sent.is_object() && sent.contains("id") && (sent["id"].is_string() || sent["id"].is_number()))
        FUZZ_CHECK(reply["id"] == sent["id"]);

    const std::string text = CommandDispatcher::replyText(reply);
    const json back = json::parse(text, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
    static const char* const order[] = {"id", "reader", "command", "ok", "result", "error"};
    size_t next = 0;
    for (const auto& item : ordered.items()) {
        while (next < 6 && item.key() != order[next]) ++next;
        FUZZ_CHECK(next < 6);
    }

    bool blind;
    int requests, pauses;
    {
        std::lock_guard<std::mutex> lock(r.link->mutex);
        blind = r.link->blindChange;
        requests = r.link->requests - requestsBefore;
        pauses = r.link->pauses - pausesBefore;
    }
    if (!ok) FUZZ_CHECK(requests == 0 && pauses == 0);
    if (blind) FUZZ_CHECK(sent.is_object() && sent.value("any_tag", json()) == json(true));
    return 0;
}
