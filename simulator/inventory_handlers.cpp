// Single inventory and the start/stop of continuous inventory. The stream of
// 0x83 reports itself is produced by the engine while inventoryRunning holds.
#include "simulator/handler_table.h"
#include "simulator/tag_report.h"

namespace tavoro::sim {

void registerInventoryCommands(HandlerTable& table) {
    table.add(0x80, "UHFInventorySingle", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        std::vector<Tag>& tags = s.population.tags;
        for (size_t step = 0; step < tags.size(); ++step) {
            const size_t index = (s.singleInventoryCursor + step) % tags.size();
            if (tags[index].killed) continue;
            s.singleInventoryCursor = index + 1;
            const Tag& tag = tags[index];
            return tagReportPayload(tag, streamExtraData(tag, s.stream), tag.rssi, tag.antenna);
        }
        return Bytes{0x00};  // no tag in the field
    });
    table.add(0x82, "UHFInventory start", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        s.inventoryRunning = true;
        ++s.inventoryStarts;
        return std::nullopt;  // the tag reports are the answer
    });
    table.add(0x8C, "UHFStopGet", [](ReaderState& s, const Bytes&) -> std::optional<Bytes> {
        s.inventoryRunning = false;
        return Bytes{0x01};
    });
}

}  // namespace tavoro::sim
