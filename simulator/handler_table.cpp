/*
 * Finds a request's handler with one map lookup, under a number built from the command code and,
 * for codes registered through addSub, the first payload byte.
 */
#include "simulator/handler_table.h"

#include <cstdio>

namespace tavoro::sim {

void HandlerTable::add(uint8_t code, const char* name, Handler handler) {
    m_entries[key(code, -1)] = Entry{name, std::move(handler)};
}

void HandlerTable::addSub(uint8_t code, uint8_t subCommand, const char* name, Handler handler) {
    m_entries[key(code, subCommand)] = Entry{name, std::move(handler)};
    // From here on find looks this code up only by its first payload byte, so an entry made for it
    // with add is no longer reached.
    m_keyedBySub[code] = true;
}

const Handler* HandlerTable::find(uint8_t code, const Bytes& payload) const {
    // -1 leaves the key's low nine bits zero, and sub-commands take 1..256: 0x06 with 0x02 gives 6
    // * 512 + 3 = 3075.
    int sub = -1;
    if (m_keyedBySub.count(code)) {
        if (payload.empty()) return nullptr;
        sub = payload[0];
    }
    auto it = m_entries.find(key(code, sub));
    return it == m_entries.end() ? nullptr : &it->second.handler;
}

std::string HandlerTable::name(uint8_t code, const Bytes& payload) const {
    int sub = -1;
    if (m_keyedBySub.count(code) && !payload.empty()) sub = payload[0];
    auto it = m_entries.find(key(code, sub));
    if (it != m_entries.end()) return it->second.name;
    char text[32];
    if (sub >= 0) std::snprintf(text, sizeof text, "command 0x%02X/%02X", code, sub);
    else std::snprintf(text, sizeof text, "command 0x%02X", code);
    return text;
}

HandlerTable standardHandlers() {
    HandlerTable table;
    registerIdentityCommands(table);
    registerSettingsCommands(table);
    registerInventoryCommands(table);
    registerAccessCommands(table);
    return table;
}

}  // namespace tavoro::sim
