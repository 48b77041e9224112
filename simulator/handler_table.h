// The virtual reader's command dispatch: one handler per command code, or per
// (code, sub-command) for the families that select by their first payload
// byte (0x06 and 0xA1). A handler gets the reader state and the request
// payload and returns the reply payload, or nothing to stay silent; the reply
// goes out under code + 1.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "simulator/reader_state.h"

namespace tavoro::sim {

using Handler = std::function<std::optional<Bytes>(ReaderState&, const Bytes& payload)>;

class HandlerTable {
public:
    // `name` is shown in the trace for the request and its reply.
    void add(uint8_t code, const char* name, Handler handler);
    void addSub(uint8_t code, uint8_t subCommand, const char* name, Handler handler);

    // The handler for a request, or null when the reader ignores it.
    const Handler* find(uint8_t code, const Bytes& payload) const;
    // Name of a request, for the trace ("command 0xNN" when unknown).
    std::string name(uint8_t code, const Bytes& payload) const;

private:
    struct Entry {
        std::string name;
        Handler handler;
    };
    static uint32_t key(uint8_t code, int subCommand) { return (uint32_t{code} << 9) | uint32_t(subCommand + 1); }
    std::map<uint32_t, Entry> m_entries;
    std::map<uint8_t, bool> m_keyedBySub;
};

// Command groups; each registers its entries.
void registerIdentityCommands(HandlerTable& table);   // 0x00 0x02 0x04 0x34
void registerSettingsCommands(HandlerTable& table);   // RF, inventory-mode, network and I/O settings
void registerInventoryCommands(HandlerTable& table);  // 0x80 0x82 0x8C
// Tag memory commands (0x84 0x86 0x88 0x8A 0x93 0x95 0x97 0x99 0x9B 0x9D
// 0x9F 0xB0 and 0x06 sub-command 2), in simulator/access/.
void registerAccessCommands(HandlerTable& table);

HandlerTable standardHandlers();

}  // namespace tavoro::sim
