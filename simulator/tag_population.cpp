/*
 * Models tags as raw memory banks and answers selections over them. The PC word in the EPC bank
 * decides how much of that bank counts as EPC, and pcAndEpc applies this rule for epc, for the
 * stored CRC and for reports. writeWords changes bytes only: it neither looks at the lock state
 * nor renews the CRC, so its callers must do both.
 */
#include "simulator/tag_population.h"

#include <algorithm>

namespace tavoro::sim {

std::array<uint8_t, 4> Tag::killPassword() const {
    std::array<uint8_t, 4> password{};
    const Bytes& reserved = bank(Bank::Reserved);
    // A reserved bank that is too short leaves the remaining password bytes at 0.
    for (size_t i = 0; i < 4 && i < reserved.size(); ++i) password[i] = reserved[i];
    return password;
}

std::array<uint8_t, 4> Tag::accessPassword() const {
    std::array<uint8_t, 4> password{};
    const Bytes& reserved = bank(Bank::Reserved);
    for (size_t i = 0; i < 4 && 4 + i < reserved.size(); ++i) password[i] = reserved[4 + i];
    return password;
}

Bytes Tag::pcAndEpc() const {
    const Bytes& epcBank = bank(Bank::Epc);
    if (epcBank.size() < 4) return {};
    // The top five bits of the PC give the EPC length in words. A first PC byte of 0x30 gives 6
    // words, so 2 + 12 = 14 bytes are announced, the PC included.
    const size_t announced = 2 + 2 * size_t(epcBank[2] >> 3);
    const size_t available = epcBank.size() - 2;
    const size_t length = std::min(announced, available);
    return Bytes(epcBank.begin() + 2, epcBank.begin() + 2 + long(length));
}

Bytes Tag::epc() const {
    Bytes pcEpc = pcAndEpc();
    return pcEpc.size() <= 2 ? Bytes{} : Bytes(pcEpc.begin() + 2, pcEpc.end());
}

void Tag::refreshEpcCrc() {
    Bytes& epcBank = bank(Bank::Epc);
    if (epcBank.size() < 4) return;
    const Bytes pcEpc = pcAndEpc();
    const uint16_t crc = gen2Crc16(pcEpc.data(), pcEpc.size());
    epcBank[0] = static_cast<uint8_t>(crc >> 8);
    epcBank[1] = static_cast<uint8_t>(crc & 0xFF);
}

bool Tag::readWords(Bank b, size_t start, size_t wordCount, Bytes& out) const {
    const Bytes& memory = bank(b);
    if ((start + wordCount) * 2 > memory.size()) return false;
    out.assign(memory.begin() + long(start * 2), memory.begin() + long((start + wordCount) * 2));
    return true;
}

bool Tag::writeWords(Bank b, size_t start, const Bytes& data) {
    Bytes& memory = bank(b);
    if (data.size() % 2 != 0 || start * 2 + data.size() > memory.size()) return false;
    std::copy(data.begin(), data.end(), memory.begin() + long(start * 2));
    return true;
}

Tag makeTag(const Bytes& epc, int16_t rssi, uint8_t antenna, size_t userWords) {
    Tag tag;
    tag.rssi = rssi;
    tag.antenna = antenna;
    tag.bank(Bank::Reserved) = Bytes(8, 0);
    Bytes& epcBank = tag.bank(Bank::Epc);
    // Twelve EPC bytes are 6 words, and 6 << 3 is 0x30. At 62 bytes the count is 31, the most that
    // five bits can hold.
    epcBank = {0, 0, static_cast<uint8_t>((epc.size() / 2) << 3), 0};
    epcBank.insert(epcBank.end(), epc.begin(), epc.end());
    tag.refreshEpcCrc();
    // Class E2, a fixed model, then a serial: the EPC's last six bytes.
    Bytes tid = {0xE2, 0x80, 0x11, 0x05, 0x20, 0x00};
    // An EPC shorter than six bytes is padded with zeros in front: four bytes give 0, 0 and then
    // those four.
    for (size_t i = 0; i < 6; ++i) tid.push_back(epc.size() + i >= 6 ? epc[epc.size() + i - 6] : 0);
    tag.bank(Bank::Tid) = tid;
    tag.bank(Bank::User) = Bytes(std::min(userWords, kMaxUserWords) * 2, 0);
    return tag;
}

int TagPopulation::findMatching(uint8_t bank, uint32_t startBit, uint32_t bitCount,
                                const Bytes& mask) const {
    for (size_t t = 0; t < tags.size(); ++t) {
        const Tag& tag = tags[t];
        if (tag.killed) continue;
        // Comes before the bank check, so an empty filter matches whatever bank number it carries.
        if (bitCount == 0) return int(t);
        if (bank > 3) continue;
        const Bytes& memory = tag.banks[bank];
        // Sizes are rounded up to whole bytes: 12 bits from bit 32 need 6 bytes of memory and 2 of
        // mask. A tag whose bank is too short is skipped.
        if ((size_t(startBit) + bitCount + 7) / 8 > memory.size() || (bitCount + 7) / 8 > mask.size())
            continue;
        bool match = true;
        for (uint32_t i = 0; i < bitCount && match; ++i) {
            const size_t at = startBit + i;
            // Bit 0 is the most significant bit of byte 0.
            const int memoryBit = (memory[at / 8] >> (7 - at % 8)) & 1;
            const int maskBit = (mask[i / 8] >> (7 - i % 8)) & 1;
            match = memoryBit == maskBit;
        }
        if (match) return int(t);
    }
    return -1;
}

size_t TagPopulation::liveCount() const {
    return size_t(std::count_if(tags.begin(), tags.end(), [](const Tag& t) { return !t.killed; }));
}

TagPopulation defaultPopulation() {
    TagPopulation population;
    const int16_t rssi[] = {-480, -530, -575, -620};
    for (uint8_t i = 0; i < 4; ++i) {
        Bytes epc = {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x23, 0x45, 0x67, 0x89,
                     static_cast<uint8_t>(i + 1)};
        population.tags.push_back(makeTag(epc, rssi[i], static_cast<uint8_t>(i + 1)));
    }
    return population;
}

uint16_t gen2Crc16(const uint8_t* bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= uint16_t(bytes[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    // With no input the preset 0xFFFF is only complemented, giving 0.
    return static_cast<uint16_t>(~crc);
}

}  // namespace tavoro::sim
