/*
 * Turns a JSON command into a job for one reader and the job's outcome into a JSON reply.
 * dispatchText parses a payload and passes it to dispatch, which settles the id, the reader and
 * the command name; the command's prepare function then takes its fields through Fields and
 * returns a job or a refusal. A job is submitted after problem() has found no error, so a refused
 * command does not reach the reader. The job may run when the command object is gone and therefore
 * carries copies. The reader map and the counters have a mutex each.
 */
#include "commands.h"

#include <condition_variable>
#include <memory>
#include <optional>
#include <set>

#include "json_input.h"
#include "names.h"
#include "read_format.h"
#include "reader_settings.h"

namespace tavoro::gateway {
namespace {

using nlohmann::json;
using Job = ReaderSupervisor::Job;

// What a refusal quotes of the sender's text at most.
constexpr size_t kShownBytes = 40;

// Takes the fields of one command, each checked, and refuses any it did not take.
class Fields {
public:
    // Keeps a reference, so the command must outlive this object; dispatch holds it for the length
    // of prepare. Jobs run later and must capture values, not Fields or a pointer from value().
    explicit Fields(const json& command) : m_command(command) {}

    // Marks the name as taken even when the field is absent, which is how problem() later tells
    // known fields from unknown ones. Null means absent, whether or not that is an error; a JSON
    // null in the command comes back as a non-null pointer.
    const json* value(const char* name, bool required) {
        m_taken.insert(name);
        auto it = m_command.find(name);
        if (it == m_command.end()) {
            if (required) fail(std::string("\"") + name + "\" is missing");
            return nullptr;
        }
        return &*it;
    }
    std::optional<long long> integer(const char* name, long long low, long long high, bool required) {
        const json* v = value(name, required);
        if (!v) return std::nullopt;
        // Unsigned numbers pass is_number_integer too: 18446744073709551615 read as long long
        // becomes -1, which the lower bounds used here (0 and 1) still refuse.
        if (!v->is_number_integer() || v->get<long long>() < low || v->get<long long>() > high) {
            fail(std::string("\"") + name + "\" must be an integer from " + std::to_string(low) + " to " +
                 std::to_string(high) + " (got " + shortJson(*v, kShownBytes) + ")");
            return std::nullopt;
        }
        return v->get<long long>();
    }
    std::optional<std::string> string(const char* name, bool required) {
        const json* v = value(name, required);
        if (!v) return std::nullopt;
        if (!v->is_string()) {
            fail(std::string("\"") + name + "\" must be a string (got " + shortJson(*v, kShownBytes) + ")");
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    // The limits count bytes, not digits: 4, 4, 1 takes exactly 8 digits, and a multiple of 2
    // refuses "CAFE00" (3 bytes) as one and a half words. `what` completes the sentence "must be
    // ...".
    std::optional<Bytes> hex(const char* name, bool required, size_t minBytes, size_t maxBytes, size_t multiple,
                             const char* what) {
        auto text = string(name, required);
        if (!text) return std::nullopt;
        auto bytes = parseHex(*text);
        if (!bytes || bytes->size() < minBytes || bytes->size() > maxBytes || bytes->size() % multiple != 0) {
            fail(std::string("\"") + name + "\" must be " + what + " (got \"" + shortText(*text, kShownBytes) + "\")");
            return std::nullopt;
        }
        return bytes;
    }
    // One of a few names, in the order the message lists them.
    template <typename T>
    std::optional<T> choice(const char* name, const std::vector<std::pair<const char*, T>>& options) {
        auto text = string(name, true);
        if (!text) return std::nullopt;
        std::string listed;
        // The list for the message is built while searching and dropped on a match. Four options
        // give "a", "b", "c" or "d": no separator before the first, " or " before the last, commas
        // between.
        for (size_t i = 0; i < options.size(); ++i) {
            if (*text == options[i].first) return options[i].second;
            listed += std::string(i == 0 ? "" : i + 1 == options.size() ? " or " : ", ") + "\"" + options[i].first + "\"";
        }
        fail(std::string("\"") + name + "\" must be " + listed + " (got \"" + shortText(*text, kShownBytes) + "\")");
        return std::nullopt;
    }
    std::optional<MemoryBank> bank() {
        return choice<MemoryBank>("bank", {{"reserved", MemoryBank::Reserved}, {"epc", MemoryBank::Epc},
                                           {"tid", MemoryBank::Tid}, {"user", MemoryBank::User}});
    }
    // Password and EPC filter, shared by read, write and lock.
    void selector(MemoryRequest& request, const char* changes = nullptr) {
        // An absent password leaves the request's default in place. A malformed one also does, but
        // its error is recorded, so the request is not used.
        if (auto password = hex("password", false, 4, 4, 1, "8 hex digits")) request.password = *password;
        tagFilter(request, changes);
    }
    // The EPC filter. A command that changes a tag in a way that cannot be
    // taken back (`changes` says how) never reaches whichever tag answers
    // first unless the sender says so: it needs the EPC, or "any_tag": true.
    void tagFilter(MemoryRequest& request, const char* changes) {
        if (auto epc = hex("epc", false, 1, 62, 1, "the tag's EPC in hex (2 to 124 digits)")) request.epcFilter = *epc;
        const json* anyTag = value("any_tag", false);
        if (anyTag && !anyTag->is_boolean()) return fail("\"any_tag\" must be true or false");
        // "any_tag": false counts the same as leaving it out, so it does not satisfy a command
        // that needs an EPC.
        const bool any = anyTag && anyTag->get<bool>();
        if (any && m_command.contains("epc")) return fail("give \"epc\" or \"any_tag\": true, not both");
        // Asks whether the field is present, not whether it parsed: a malformed EPC was already
        // recorded above and must not be called missing.
        if (changes && !any && !m_command.contains("epc"))
            fail(std::string("\"epc\" is missing: ") + changes +
                 "; name the tag's EPC, or send \"any_tag\": true to act on whichever tag answers first");
    }
    // What the reply says of the tag a command acted on.
    static void nameTag(json& result, const MemoryRequest& request) {
        // With an empty filter whichever tag answered was acted on and its EPC is not known here,
        // so the reply carries null and says so with any_tag.
        if (request.epcFilter.empty()) {
            result["epc"] = nullptr;
            result["any_tag"] = true;
        } else {
            result["epc"] = upperHex(request.epcFilter);
        }
    }

    // Keeps the first error and ignores later ones, so the order in which a prepare function takes
    // its fields decides which problem the sender sees.
    void fail(const std::string& error) {
        if (!m_error) m_error = error;
    }
    // The first problem, or an unknown field.
    std::optional<std::string> problem() {
        // Call this after the last field was taken, since a name not yet asked for would be
        // refused as unknown. It must also come before any of the optionals is dereferenced: a
        // required field that is missing or wrong leaves its optional empty and an error here.
        if (m_error) return m_error;
        for (const auto& [key, unused] : m_command.items())
            if (!m_taken.count(key)) return "unknown field \"" + key + "\"";
        return std::nullopt;
    }

private:
    const json& m_command;
    // dispatch reads these three itself, so they count as taken from the start; otherwise they
    // would be refused as unknown fields.
    std::set<std::string> m_taken{"id", "command", "reader"};
    std::optional<std::string> m_error;
};

// `result` is put together before the operation runs and is dropped when it failed.
Result<json> fromOutcome(const Outcome& done, json result) {
    if (!done) return Outcome::failure(done.error());
    return result;
}

// Takes no fields, so anything beside id, command and reader is refused. "inventory" in the reply
// is the wanted state, not what the reader is doing while this job runs.
Result<Job> prepareInfo(Fields& fields) {
    if (auto why = fields.problem()) return Outcome::failure(*why);
    return Job([](JobContext& context) -> Result<json> {
        auto info = context.link().info();
        if (!info) return Outcome::failure(info.error());
        char id[16];
        std::snprintf(id, sizeof id, "%08X", info.value().deviceId);
        return json{{"hardware_version", info.value().hardwareVersion},
                    {"software_version", info.value().softwareVersion},
                    {"device_id", id},
                    {"temperature_c", info.value().temperatureC},
                    {"inventory", context.inventoryWanted() ? "running" : "stopped"}};
    });
}

Result<Job> prepareGet(Fields& fields) {
    auto name = fields.string("setting", false);
    // Stays null when no setting was named, which makes the job read the whole table.
    const SettingRow* row = nullptr;
    if (name && !(row = findSetting(*name)))
        fields.fail("unknown setting \"" + shortText(*name, kShownBytes) + "\" (known: " + settingNames() + ")");
    if (auto why = fields.problem()) return Outcome::failure(*why);
    return Job([row](JobContext& context) -> Result<json> {
        json result = json::object();
        for (const auto& each : readerSettings()) {
            // Compares addresses, so findSetting has to return a pointer into the same table that
            // readerSettings() gives.
            if (row && row != &each) continue;
            // The remembered value goes along with the read, or JSON null when none is held. One
            // failed read fails the whole command; values read before it are not returned.
            auto desired = context.settings().find(each.name);
            auto value = each.read(context.link(), desired == context.settings().end() ? json() : *desired);
            if (!value) return Outcome::failure(std::string(each.name) + ": " + value.error());
            result[each.name] = value.value();
        }
        return result;
    });
}

Result<Job> prepareSet(Fields& fields) {
    auto name = fields.string("setting", true);
    const json* value = fields.value("value", true);
    const SettingRow* row = nullptr;
    if (name && !(row = findSetting(*name)))
        fields.fail("unknown setting \"" + shortText(*name, kShownBytes) + "\" (known: " + settingNames() + ")");
    // The value can be checked only against a known row. If the name or the value is missing, that
    // error is already recorded.
    if (row && value)
        if (auto why = row->check(*value)) fields.fail(std::string("\"value\" of ") + row->name + " " + *why);
    if (auto why = fields.problem()) return Outcome::failure(*why);
    // Copies the value, since the pointer leads into the command, which may be gone when the job
    // runs. Dereferencing it is fine here because problem() has ruled out a missing value.
    return Job([row, value = *value](JobContext& context) -> Result<json> {
        Outcome done = row->apply(context.link(), value);
        if (!done) return Outcome::failure(std::string(row->name) + ": " + done.error());
        // Remembered after the reader took it, so a failed apply leaves the earlier remembered
        // value in place.
        context.rememberSetting(row->name, value);
        return json{{row->name, value}};
    });
}

// A read takes at most this many words (a reply frame carries about 1000).
constexpr long long kMaxReadWords = 1000;
// In words; prepareWrite doubles it into 2000 bytes, which is 4000 hex digits.
constexpr size_t kMaxWriteWords = 1000;

Result<Job> prepareRead(Fields& fields) {
    MemoryRequest request;
    auto bank = fields.bank();
    auto start = fields.integer("start", 0, 65535, true);
    auto count = fields.integer("count", 1, kMaxReadWords, true);
    fields.selector(request);
    if (auto why = fields.problem()) return Outcome::failure(*why);
    // The optionals hold values from here on: bank, start and count are required, and problem()
    // has returned for a missing or wrong one.
    request.bank = *bank;
    request.start = static_cast<uint32_t>(*start);
    request.count = static_cast<uint32_t>(*count);
    return Job([request](JobContext& context) -> Result<json> {
        auto data = context.link().readMemory(request);
        if (!data) return Outcome::failure(data.error());
        // Counts what came back, two bytes to a word, rather than repeating the requested count:
        // "CAFE0001" is 4 bytes and gives 2.
        return json{{"data", upperHex(data.value())}, {"words", data.value().size() / 2}};
    });
}

Result<Job> prepareWrite(Fields& fields) {
    MemoryRequest request;
    auto bank = fields.bank();
    auto start = fields.integer("start", 0, 65535, true);
    auto data = fields.hex("data", true, 2, 2 * kMaxWriteWords, 2, "whole 16-bit words in hex (4 digits each, 1 to 1000 words)");
    // The text is non-null for the banks whose change needs a named tag or "any_tag": true; user
    // and TID writes go through without either. A missing bank gives null as well, its own error
    // being recorded already.
    const char* changes = !bank                           ? nullptr
                          : *bank == MemoryBank::Reserved ? "a write to the reserved bank changes a tag's passwords"
                          : *bank == MemoryBank::Epc      ? "a write to the EPC bank changes which tag this is"
                                                          : nullptr;
    fields.selector(request, changes);
    if (auto why = fields.problem()) return Outcome::failure(*why);
    request.bank = *bank;
    request.start = static_cast<uint32_t>(*start);
    request.data = *data;
    return Job([request](JobContext& context) -> Result<json> {
        json result = {{"words", request.data.size() / 2}};
        Fields::nameTag(result, request);
        return fromOutcome(context.link().writeMemory(request), result);
    });
}

Result<Job> prepareInventory(Fields& fields) {
    auto action = fields.string("action", true);
    // A missing action was recorded by string(), so the comparison is made for a present one, and
    // the dereference after problem() relies on that.
    if (action && *action != "start" && *action != "stop")
        fields.fail("\"action\" must be \"start\" or \"stop\" (got \"" + shortText(*action, kShownBytes) + "\")");
    if (auto why = fields.problem()) return Outcome::failure(*why);
    const bool start = *action == "start";
    return Job([start](JobContext& context) -> Result<json> {
        context.setInventoryWanted(start);
        return json{{"inventory", start ? "running" : "stopped"}};
    });
}

// Gen2 lock: two mask and two action bits per field (kill password, access
// password, EPC, TID, user); the action bits are the write lock and the perma bit.
Result<Job> prepareLock(Fields& fields) {
    MemoryRequest request;
    auto field = fields.choice<int>("target", {{"kill_password", 0}, {"access_password", 1}, {"epc", 2},
                                               {"tid", 3}, {"user", 4}});
    auto action = fields.choice<unsigned>("mode", {{"lock", 2}, {"unlock", 0}, {"permalock", 3}, {"permaunlock", 1}});
    fields.selector(request, "a lock may be for ever");
    if (auto why = fields.problem()) return Outcome::failure(*why);
    // The mask pair of field f starts at bit 18 - 2f and its action pair at bit 8 - 2f. Permalock
    // (3) on epc (2) gives 3 << 14 | 3 << 4 = 0xC030, sent as 00 C0 30. The other fields' mask
    // bits stay 0, so the tag leaves their locks as they are. The value fills 20 bits and the top
    // four of the three bytes are 0.
    const uint32_t value = (3u << (18 - 2 * *field)) | (*action << (8 - 2 * *field));
    const std::array<uint8_t, 3> code = {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                                         static_cast<uint8_t>(value)};
    return Job([request, code](JobContext& context) -> Result<json> {
        json result = {{"lock_code", upperHex(Bytes(code.begin(), code.end()))}};
        Fields::nameTag(result, request);
        return fromOutcome(context.link().lockTag(request, code), result);
    });
}

// Calls tagFilter directly instead of selector, because the password a kill needs is its own
// field, "kill_password"; a plain "password" is refused as unknown. The kill password travels in
// request.password.
Result<Job> prepareKill(Fields& fields) {
    MemoryRequest request;
    auto password = fields.hex("kill_password", true, 4, 4, 1, "8 hex digits");
    fields.tagFilter(request, "a killed tag never answers again");
    if (auto why = fields.problem()) return Outcome::failure(*why);
    request.password = *password;
    return Job([request](JobContext& context) -> Result<json> {
        json result = {{"killed", request.epcFilter.empty() ? json() : json(upperHex(request.epcFilter))}};
        Fields::nameTag(result, request);
        return fromOutcome(context.link().killTag(request), result);
    });
}

// One command: `prepare` runs inside dispatch and does the checks, and the job it returns does the
// work on the reader.
struct CommandRow {
    const char* name;
    Result<Job> (*prepare)(Fields& fields);
};

// Built at the first call and kept, so pointers to its rows stay valid. The order here is the
// order commandNames() lists.
const std::vector<CommandRow>& commandTable() {
    static const std::vector<CommandRow> rows = {
        {"info", prepareInfo},   {"get", prepareGet},     {"set", prepareSet},
        {"read", prepareRead},   {"write", prepareWrite}, {"inventory", prepareInventory},
        {"lock", prepareLock},   {"kill", prepareKill},
    };
    return rows;
}

// The id is always present, null when none could be read. Reader and command are left out when
// empty, and count() takes a missing command as "?".
json errorReply(const json& id, const std::string& reader, const std::string& command, const std::string& error) {
    json reply = {{"id", id}};
    if (!reader.empty()) reply["reader"] = reader;
    if (!command.empty()) reply["command"] = command;
    reply["ok"] = false;
    reply["error"] = error;
    return reply;
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::vector<ReaderSupervisor*> readers) {
    // Not owned: the caller keeps them for the dispatcher's life.
    for (ReaderSupervisor* reader : readers) m_readers[reader->name()] = std::shared_ptr<ReaderSupervisor>(reader, [](ReaderSupervisor*) {});
}

void CommandDispatcher::setReaders(const std::vector<std::shared_ptr<ReaderSupervisor>>& readers) {
    std::map<std::string, std::shared_ptr<ReaderSupervisor>> named;
    // A name that occurs twice keeps the later reader. The map is built before the lock is taken,
    // so lookups wait for the swap alone.
    for (const auto& reader : readers) named[reader->name()] = reader;
    std::lock_guard<std::mutex> lock(m_readersMutex);
    // `named` now holds the old readers. It was declared before the lock and so is destroyed after
    // it: a supervisor whose last owner was this map is torn down without the mutex held.
    m_readers.swap(named);
}

// Returns a shared pointer, so a reader found here stays alive for the caller even if setReaders
// drops it a moment later.
std::shared_ptr<ReaderSupervisor> CommandDispatcher::readerNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_readersMutex);
    auto it = m_readers.find(name);
    return it == m_readers.end() ? nullptr : it->second;
}

std::string CommandDispatcher::commandNames() {
    std::string names;
    for (const auto& row : commandTable()) {
        if (!names.empty()) names += ", ";
        names += row.name;
    }
    return names;
}

std::string CommandDispatcher::replyText(const json& reply) {
    // Plain json sorts its keys by name, so the reply is rebuilt in an ordered object. Fields are
    // converted through their text, and keys outside this list are not sent.
    nlohmann::ordered_json ordered;
    for (const char* key : {"id", "reader", "command", "ok", "result", "error"}) {
        auto it = reply.find(key);
        if (it != reply.end()) ordered[key] = nlohmann::ordered_json::parse(safeDump(*it));
    }
    return safeDump(ordered);
}

json CommandDispatcher::internalErrorReply(const std::string& reader) { return refusal(reader, kInternalError); }

json CommandDispatcher::refusal(const std::string& reader, const std::string& error) {
    // A reader name that is not valid as a topic level is left out of the reply instead of being
    // echoed.
    return errorReply(nullptr, topicLevelProblem(reader) ? std::string() : reader, "", error);
}

void CommandDispatcher::count(const json& reply) {
    // dispatch puts a command name in a reply once it has matched the table, so unknown names land
    // under "?" and senders cannot make the map grow.
    const std::string name = reply.contains("command") ? reply["command"].get<std::string>() : "?";
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[{name, reply.value("ok", false)}];
}

std::map<std::pair<std::string, bool>, uint64_t> CommandDispatcher::counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

void CommandDispatcher::dispatchText(std::string_view payload, const std::string& reader, Done done) {
    auto refuse = [&](const std::string& error) {
        json reply = errorReply(nullptr, reader, "", error);
        count(reply);
        done(reply);
    };
    // The size is checked before parsing, so an oversized payload costs no parse.
    if (payload.size() > kMaxCommandBytes)
        return refuse("the command is " + std::to_string(payload.size()) + " bytes; at most " +
                      std::to_string(kMaxCommandBytes) + " are taken");
    std::string why;
    json command = parseJsonInput(payload, &why);
    if (command.is_discarded()) return refuse("the command is " + why);
    dispatch(command, reader, std::move(done));
}

void CommandDispatcher::dispatch(const json& command, const std::string& topicReader, Done done) {
    std::string reader = topicReader;
    // Captures `reader` by reference: later changes to it, such as taking the name from the
    // command, show in the refusals that follow.
    auto refuse = [&](const json& id, const std::string& name, const std::string& error) {
        json reply = errorReply(id, reader, name, error);
        count(reply);
        done(reply);
    };
    if (!command.is_object()) return refuse(nullptr, "", "the command must be a JSON object");
    const json id = command.contains("id") ? command["id"] : json();
    if (!id.is_string() && !id.is_number())
        return refuse(id, "", id.is_null() ? "\"id\" is missing (a string or number the reply carries back)"
                                           : "\"id\" must be a string or a number");
    if (command.contains("reader")) {
        const json& named = command["reader"];
        if (!named.is_string()) return refuse(id, "", "\"reader\" must be a string");
        // A topic's reader is not overridden by the field; both may be given if they agree.
        if (!reader.empty() && named.get<std::string>() != reader)
            return refuse(id, "", "\"reader\" says " + shortText(named.get<std::string>(), kShownBytes) +
                                      " but the command came for " + reader);
        reader = named.get<std::string>();
    }
    if (reader.empty()) return refuse(id, "", "no reader named (\"reader\")");
    // Held as a shared pointer until submit() has returned, across a possible setReaders on
    // another thread.
    const std::shared_ptr<ReaderSupervisor> target = readerNamed(reader);
    if (!target) {
        const std::string shown = shortText(reader, kShownBytes);
        // The unknown name is shortened for the message and cleared, so the reply has no "reader"
        // field made up by the sender.
        reader.clear();
        return refuse(id, "", "unknown reader \"" + shown + "\"");
    }
    if (!command.contains("command") || !command["command"].is_string())
        return refuse(id, "", "\"command\" is missing (one of " + commandNames() + ")");
    const std::string name = command["command"].get<std::string>();
    const CommandRow* row = nullptr;
    for (const auto& each : commandTable())
        if (name == each.name) row = &each;
    if (!row) return refuse(id, "", "unknown command \"" + shortText(name, kShownBytes) + "\" (one of " + commandNames() + ")");

    Fields fields(command);
    Result<Job> job = row->prepare(fields);
    if (!job) return refuse(id, name, job.error());

    // `done` is moved into the callback, so refuse(), which refers to it, must not be called from
    // here on. The callback captures `this` for count(), so the dispatcher must outlive the jobs
    // it submitted.
    target->submit(std::move(job.value()),
                           [this, id, reader, name, done = std::move(done)](const Result<json>& result) {
                               json reply = result ? json{{"id", id},
                                                          {"reader", reader},
                                                          {"command", name},
                                                          {"ok", true},
                                                          {"result", result.value()}}
                                                   : errorReply(id, reader, name, result.error());
                               // Counted before the reply is handed on, so whoever has the reply
                               // finds it in counts().
                               count(reply);
                               done(reply);
                           });
}

json CommandDispatcher::run(const json& command, const std::string& reader, std::chrono::milliseconds timeout) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<json> reply;
    };
    // Shared with the callback: after a timeout this function has returned, and a late reply still
    // needs a place to be written.
    auto waiter = std::make_shared<Waiter>();
    dispatch(command, reader, [waiter](const json& reply) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->reply = reply;
        waiter->ready.notify_all();
    });
    // Locked after dispatch, not before: a refusal calls the callback on this same thread, which
    // would block on a mutex already held here.
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // The predicate is tested before waiting, so a reply that came during dispatch returns at
    // once. A timeout ends the wait but does not withdraw the job, which may still run and be
    // counted; the timeout reply itself is not counted.
    if (!waiter->ready.wait_for(lock, timeout, [&] { return waiter->reply.has_value(); }))
        return errorReply(command.is_object() && command.contains("id") ? command["id"] : json(), reader, "",
                          "no reply within " + std::to_string(timeout.count()) + " ms");
    return *waiter->reply;
}

}  // namespace tavoro::gateway
