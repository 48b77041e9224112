/*
 * Builds the values a fresh reader starts with; the settings are built separately because the
 * default-mode command restores just that part.
 */
#include "simulator/reader_state.h"

namespace tavoro::sim {

ReaderSettings defaultSettings() {
    ReaderSettings s;
    // The channels step by 500, but the last one gets 250 more: 924125 is followed by 924875.
    for (uint32_t i = 0; i < 10; ++i) s.hopping.push_back(920125 + 500 * i + (i == 9 ? 250 : 0));
    s.gen2 = {0x20, 0x44, 0x48, 0x02};
    s.antennas = {0x01, 0x00};
    s.region = 1;
    s.antennaWorkTime.fill(200);
    s.beep = 1;
    s.ownAddress = {0xC0, 0xA8, 0x01, 0xC8, 0x17, 0x70};
    s.destAddress = {0xC0, 0xA8, 0x01, 0x64, 0x17, 0x70};
    return s;
}

ReaderState defaultReaderState() {
    ReaderState state;
    state.hardwareVersion = {1, 2, 3};
    state.softwareVersion = {2, 10, 5};
    state.deviceId = 0x12345678;
    state.temperatureReading = 2600;
    state.settings = defaultSettings();
    state.population = defaultPopulation();
    return state;
}

}  // namespace tavoro::sim
