/*
 * Builds a tag's report bytes and picks the extra data that streaming puts in them.
 */
#include "simulator/tag_report.h"

namespace tavoro::sim {

Bytes tagReportPayload(const Tag& tag, const Bytes& extra, int16_t rssi, uint8_t antenna) {
    Bytes report = tag.pcAndEpc();
    report.insert(report.end(), extra.begin(), extra.end());
    // An RSSI of -480 is 0xFE20 as unsigned, sent as FE 20.
    report.push_back(static_cast<uint8_t>(uint16_t(rssi) >> 8));
    report.push_back(static_cast<uint8_t>(uint16_t(rssi) & 0xFF));
    report.push_back(antenna);
    return report;
}

Bytes streamExtraData(const Tag& tag, const StreamSettings& stream) {
    return stream.extra ? *stream.extra : tag.bank(Bank::Tid);
}

}  // namespace tavoro::sim
