// Every request/reply command the library sends, one line each: the one place
// where a command's name, request code, sub-command and argument kinds are
// written. The settings enum (Setting), the access enum (TagCommand), the
// rows of both command tables, the trace's names and password layouts, and
// the checks of tavoro.h's declarations are all expanded from these lists;
// tests/consistency/command_tables_test.cpp holds the virtual reader, the
// tool, the tests, the fuzz targets, the C++ API and tavoro.def against them.
//
// A reply always carries its request's code plus one (replyCode below); the
// transaction refuses any other. Codes 0x06 and 0xA1 are families whose
// commands are told apart by the first payload byte, the sub-command; the
// other commands have none (kNoSubCommand).
//
// The continuous inventory's start and stop and the single inventory belong
// to the inventory engine (reader/inventory/) and are not in these lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tavoro::commands {

constexpr int16_t kNoSubCommand = -1;

constexpr uint8_t replyCode(uint8_t requestCode) { return static_cast<uint8_t>(requestCode + 1); }

// A getter hands reply values to the caller; a setter (an action too) only
// answers whether the reader took it.
enum class Kind : uint8_t { Getter, Setter };

}  // namespace tavoro::commands

// The settings: X(Name, code, subCommand, kind, result, (argument types)).
// The export is UHF<Name>, with exactly that result and those argument types
// (a static_assert beside the exports holds tavoro.h to them); the Setting
// enumerator is <Name>. The order is the command table's.
// UHFSetTempVal and UHFGetTempVal run the TemperatureProtect rows.
#define TAVORO_SETTING_COMMANDS(X)                                                                         \
    /* Identity and status */                                                                              \
    X(GetHardwareVersion, 0x00, -1, Getter, int32_t, (uint8_t*))                                           \
    X(GetSoftwareVersion, 0x02, -1, Getter, int32_t, (uint8_t*))                                           \
    X(GetDeviceID, 0x04, -1, Getter, int32_t, (uint32_t*))                                                 \
    X(GetTemperature, 0x34, -1, Getter, int32_t, (int32_t*))                                               \
    /* RF and air interface */                                                                             \
    X(SetPower, 0x10, -1, Setter, int32_t, (int32_t, int32_t))                                             \
    X(GetPower, 0x12, -1, Getter, int32_t, (uint8_t*))                                                     \
    X(SetJumpFrequency, 0x14, -1, Setter, int32_t, (int32_t, const int32_t*))                              \
    X(GetJumpFrequency, 0x16, -1, Getter, int32_t, (int32_t*))                                             \
    X(SetGen2, 0x20, -1, Setter, int32_t,                                                                  \
      (int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,  \
       int32_t, int32_t, int32_t))                                                                         \
    X(GetGen2, 0x22, -1, Getter, int32_t,                                                                  \
      (uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*, \
       uint8_t*, uint8_t*, uint8_t*, uint8_t*))                                                            \
    X(SetCW, 0x24, -1, Setter, int32_t, (int32_t))                                                         \
    X(GetCW, 0x26, -1, Getter, int32_t, (uint8_t*))                                                        \
    X(SetANT, 0x28, -1, Setter, int32_t, (int32_t, const uint8_t*))                                        \
    X(GetANT, 0x2A, -1, Getter, int32_t, (uint8_t*))                                                       \
    X(SetRegion, 0x2C, -1, Setter, int32_t, (int32_t, int32_t))                                            \
    X(GetRegion, 0x2E, -1, Getter, int32_t, (uint8_t*))                                                    \
    X(SetANTWorkTime, 0x4A, -1, Setter, int32_t, (int32_t, int32_t, int32_t))                              \
    X(GetANTWorkTime, 0x4C, -1, Getter, int32_t, (int32_t, int32_t*))                                      \
    X(SetRFLink, 0x52, -1, Setter, int32_t, (int32_t, int32_t))                                            \
    X(GetRFLink, 0x54, -1, Getter, int32_t, (uint8_t*))                                                    \
    X(Dwell, 0xB2, -1, Setter, int32_t, (int32_t, int32_t))                                                \
    /* Inventory behaviour modes */                                                                        \
    X(SetFastID, 0x5C, -1, Setter, int32_t, (int32_t))                                                     \
    X(GetFastID, 0x5E, -1, Getter, int32_t, (uint8_t*))                                                    \
    X(SetTagfocus, 0x60, -1, Setter, int32_t, (int32_t))                                                   \
    X(GetTagfocus, 0x62, -1, Getter, int32_t, (uint8_t*))                                                  \
    X(SetSoftReset, 0x68, -1, Setter, int32_t, (void))                                                     \
    X(SetDualSingelMode, 0x6A, -1, Setter, int32_t, (int32_t, int32_t))                                    \
    X(GetDualSingelMode, 0x6C, -1, Getter, int32_t, (uint8_t*))                                            \
    X(SetFilter, 0x6E, -1, Setter, int32_t, (int32_t, int32_t, int32_t, uint32_t, const uint8_t*))         \
    X(SetEPCTIDMode, 0x70, -1, Setter, int32_t, (int32_t, int32_t))                                        \
    X(GetEPCTIDMode, 0x72, -1, Getter, int32_t, (uint8_t*))                                                \
    X(SetDefaultMode, 0x74, -1, Setter, int32_t, (void))                                                   \
    X(SetTemperatureProtect, 0x38, -1, Setter, int32_t, (int32_t))                                         \
    X(GetTemperatureProtect, 0x3A, -1, Getter, int32_t, (uint8_t*))                                        \
    X(SetProtocolType, 0x06, 0x00, Setter, int32_t, (int32_t))                                             \
    X(GetProtocolType, 0x06, 0x01, Getter, int32_t, (uint8_t*))                                            \
    /* Network, work mode and I/O: the device-parameter family */                                          \
    X(SetIp, 0xA1, 0x01, Setter, int32_t, (const uint8_t*, const uint8_t*))                                \
    X(GetIp, 0xA1, 0x02, Getter, int32_t, (uint8_t*, uint8_t*))                                            \
    X(SetDestIp, 0xA1, 0x03, Setter, int32_t, (const uint8_t*, const uint8_t*))                            \
    X(GetDestIp, 0xA1, 0x04, Getter, int32_t, (uint8_t*, uint8_t*))                                        \
    X(SetWorkMode, 0xA1, 0x05, Setter, int32_t, (int32_t))                                                 \
    X(GetWorkMode, 0xA1, 0x06, Getter, int32_t, (uint8_t*))                                                \
    X(SetBeep, 0xA1, 0x07, Setter, int32_t, (int32_t))                                                     \
    X(GetBeep, 0xA1, 0x08, Getter, int32_t, (uint8_t*))                                                    \
    X(SetIOControl, 0xA1, 0x09, Setter, int32_t, (int32_t, int32_t, int32_t))                              \
    X(GetIOControl, 0xA1, 0x0A, Getter, int32_t, (uint8_t*))

// The tag-access commands: X(Name, code, subCommand, passwordAt, writeBankAt,
// result, (argument types)). The export is UHF<Name>, the TagCommand
// enumerator <Name>. passwordAt: the payload offset of the four password
// bytes, which the trace masks (traces are taken beside real tags);
// writeBankAt: for the writes, the offset of the bank byte after the
// selector (a write to the reserved bank carries passwords as data, masked
// too), -1 for the others.
#define TAVORO_ACCESS_SELECTOR_TYPES const uint8_t*, uint8_t, uint32_t, uint32_t, const uint8_t*
#define TAVORO_TAG_COMMANDS(X)                                                                             \
    X(ReadData, 0x84, -1, 0, -1, int32_t,                                                                  \
      (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint32_t, uint32_t, uint8_t*, uint32_t*))                    \
    X(WriteData, 0x86, -1, 0, 0, int32_t,                                                                  \
      (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint32_t, uint8_t, const uint8_t*))                          \
    X(LockTag, 0x88, -1, 0, -1, uint8_t, (TAVORO_ACCESS_SELECTOR_TYPES, const uint8_t*))                   \
    X(KillTag, 0x8A, -1, 0, -1, int32_t, (TAVORO_ACCESS_SELECTOR_TYPES))                                   \
    X(BlockWriteData, 0x93, -1, 0, 0, int32_t,                                                             \
      (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint32_t, uint32_t, const uint8_t*))                         \
    X(BlockEraseData, 0x95, -1, 0, -1, int32_t, (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint32_t, uint8_t)) \
    X(BlockPermalock, 0x9F, -1, 0, -1, int32_t,                                                            \
      (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint8_t, uint32_t, uint8_t, uint8_t*))                       \
    X(SetQT, 0x97, -1, 0, -1, int32_t, (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t))                            \
    X(GetQT, 0x99, -1, 0, -1, int32_t, (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t*))                           \
    X(ReadQT, 0x9B, -1, 0, -1, int32_t,                                                                    \
      (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint8_t, uint32_t, uint8_t, uint8_t*, uint8_t*))             \
    X(WriteQT, 0x9D, -1, 0, 1, int32_t,                                                                    \
      (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint8_t, uint32_t, uint8_t, const uint8_t*))                 \
    /* the deactivate code comes before the selector */                                                    \
    X(Deactivate, 0xB0, -1, 2, -1, int32_t, (uint32_t, TAVORO_ACCESS_SELECTOR_TYPES))                      \
    /* the selector after the sub-command */                                                               \
    X(GBTagLock, 0x06, 0x02, 1, -1, int32_t, (TAVORO_ACCESS_SELECTOR_TYPES, uint8_t, uint8_t, uint8_t))

namespace tavoro::commands {

struct Identity {
    const char* exportName;
    uint8_t code;
    int16_t subCommand;
    Kind kind;
};

// Where a request carries secrets, for the trace.
struct SecretLayout {
    uint8_t code;
    int16_t subCommand;
    uint8_t passwordAt;
    int8_t writeBankAt;
};

#define TAVORO_SETTING_IDENTITY(name, code, sub, kind, result, arguments) {"UHF" #name, code, sub, Kind::kind},
constexpr Identity kSettingIdentities[] = {TAVORO_SETTING_COMMANDS(TAVORO_SETTING_IDENTITY)};
#undef TAVORO_SETTING_IDENTITY

#define TAVORO_TAG_IDENTITY(name, code, sub, passwordAt, writeBankAt, result, arguments) \
    {"UHF" #name, code, sub, Kind::Setter},
constexpr Identity kTagIdentities[] = {TAVORO_TAG_COMMANDS(TAVORO_TAG_IDENTITY)};
#undef TAVORO_TAG_IDENTITY

#define TAVORO_TAG_SECRETS(name, code, sub, passwordAt, writeBankAt, result, arguments) \
    {code, sub, passwordAt, writeBankAt},
constexpr SecretLayout kSecretLayouts[] = {TAVORO_TAG_COMMANDS(TAVORO_TAG_SECRETS)};
#undef TAVORO_TAG_SECRETS

// No two commands share a request code and sub-command, and a family's
// members all have one.
constexpr bool sameRequest(const Identity& a, const Identity& b) {
    return a.code == b.code && (a.subCommand == b.subCommand || a.subCommand < 0 || b.subCommand < 0);
}
template <size_t N, size_t M>
constexpr bool requestsDistinct(const Identity (&first)[N], const Identity (&second)[M]) {
    for (size_t i = 0; i < N + M; ++i)
        for (size_t j = i + 1; j < N + M; ++j)
            if (sameRequest(i < N ? first[i] : second[i - N], j < N ? first[j] : second[j - N])) return false;
    return true;
}
static_assert(requestsDistinct(kSettingIdentities, kTagIdentities),
              "two commands of command_list.h send the same request code and sub-command");

}  // namespace tavoro::commands

namespace tavoro::settings {

#define TAVORO_SETTING_ENUMERATOR(name, code, sub, kind, result, arguments) name,
enum class Setting : uint8_t { TAVORO_SETTING_COMMANDS(TAVORO_SETTING_ENUMERATOR) Count };
#undef TAVORO_SETTING_ENUMERATOR

constexpr const commands::Identity& identityOf(Setting setting) {
    return commands::kSettingIdentities[static_cast<size_t>(setting)];
}

}  // namespace tavoro::settings

namespace tavoro::access {

#define TAVORO_TAG_ENUMERATOR(name, code, sub, passwordAt, writeBankAt, result, arguments) name,
enum class TagCommand : uint8_t { TAVORO_TAG_COMMANDS(TAVORO_TAG_ENUMERATOR) Count };
#undef TAVORO_TAG_ENUMERATOR

constexpr const commands::Identity& identityOf(TagCommand command) {
    return commands::kTagIdentities[static_cast<size_t>(command)];
}

}  // namespace tavoro::access

// For the file that defines the exports, after tavoro.h: holds each export's
// declaration to its line above. `result arguments` is a function type.
#define TAVORO_CHECK_SETTING_DECLARATION(name, code, sub, kind, result, arguments) \
    static_assert(std::is_same_v<decltype(UHF##name), result arguments>,            \
                  "UHF" #name " in tavoro.h: other argument or result types than command_list.h gives");
#define TAVORO_CHECK_TAG_DECLARATION(name, code, sub, passwordAt, writeBankAt, result, arguments) \
    static_assert(std::is_same_v<decltype(UHF##name), result arguments>,                            \
                  "UHF" #name " in tavoro.h: other argument or result types than command_list.h gives");
