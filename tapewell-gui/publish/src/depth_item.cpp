#include "publish/depth_item.hpp"

#include <variant>

namespace tapewell::gui {

void apply_depth_row(Publisher& publisher, const DepthUpdate& row, bool& clear_before_rows) {
    if (clear_before_rows) {
        clear_before_rows = false;
        publisher.clear_book(HistoryMark::Resubscribe);
    }
    publisher.apply(row);
}

DepthItemKind apply_depth_item(Publisher& publisher, const ibkr::DepthStreamItem& item,
                               bool& clear_before_rows) {
    if (const auto* row = std::get_if<DepthUpdate>(&item)) {
        apply_depth_row(publisher, *row, clear_before_rows);
        return DepthItemKind::Row;
    }
    if (std::holds_alternative<ibkr::DepthReset>(item)) {
        publisher.clear_book();
        return DepthItemKind::Reset;
    }
    return DepthItemKind::Refused;
}

}  // namespace tapewell::gui
