/*
 * Keeps one week of hour flags, maps points to cells and lets a drag paint them. SetLayout has to
 * run before CellRect, HitTest, Press or Move are of use: until then cells have zero width and
 * height, so no point hits. Press and Move both find their cell through HitTest and share the drag
 * flag, the paint value and the last cell. LoadFrom and SaveTo carry the flags between the grid
 * and a schedule.
 */
#include "console/ScheduleGrid.h"

#include <cmath>

namespace GUI {
namespace {

int Round(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

bool TScheduleGrid::IsSelected(TScheduleCell cell) const {
  // Day counts from 1 and Hour from 0, so Sunday 23:00 is FCells[6][23]. A cell outside the week
  // throws std::out_of_range; day 0 turns into a huge index and is caught as well.
  return FCells.at(static_cast<size_t>(cell.Day - 1)).at(static_cast<size_t>(cell.Hour));
}

void TScheduleGrid::SetSelected(TScheduleCell cell, bool value) {
  FCells.at(static_cast<size_t>(cell.Day - 1)).at(static_cast<size_t>(cell.Hour)) = value;
}

bool TScheduleGrid::Any() const {
  for (const auto& day : FCells)
    for (bool hour : day)
      if (hour) return true;
  return false;
}

void TScheduleGrid::Clear() { FCells = {}; }

void TScheduleGrid::LoadFrom(const Common::TCommonScheduleItem& schedule) {
  for (int day = 1; day <= Days; ++day)
    for (int hour = 0; hour < Hours; ++hour) SetSelected({day, hour}, schedule.IsHourActive(day, hour));
}

void TScheduleGrid::SaveTo(Common::TCommonScheduleItem& schedule) const {
  for (int day = 1; day <= Days; ++day)
    for (int hour = 0; hour < Hours; ++hour) schedule.SetHourActive(day, hour, IsSelected({day, hour}));
}

void TScheduleGrid::SetLayout(QSizeF client, int headerHeight, int leftWidth) {
  FHeaderHeight = headerHeight;
  FLeftWidth = leftWidth;
  // A client 265 high under a header of 24 gives (265 - 24 - 1) / 24 = 10 per row. A client
  // smaller than its header gives 0, not a negative height.
  FRowHeight = std::max(0.0, (client.height() - headerHeight - 1) / Hours);
  FColumnWidth = std::max(0.0, (client.width() - leftWidth - 1) / Days);
}

QRect TScheduleGrid::CellRect(TScheduleCell cell) const {
  return QRect(FLeftWidth + Round((cell.Day - 1) * FColumnWidth), FHeaderHeight + Round(cell.Hour * FRowHeight),
               Round(FColumnWidth), Round(FRowHeight));
}

QRect TScheduleGrid::DayHeaderRect(int day) const {
  return QRect(FLeftWidth + Round(FColumnWidth * day), 0, Round(FColumnWidth), FHeaderHeight);
}

QRect TScheduleGrid::HourLabelRect(int hour, int labelWidth) const {
  return QRect(0, FHeaderHeight + Round(FRowHeight * hour), labelWidth, Round(FRowHeight));
}

std::optional<TScheduleCell> TScheduleGrid::HitTest(QPointF point) const {
  // Cells are half-open: a point on the line between two cells belongs to the later one, so every
  // pixel of the grid names exactly one cell.
  for (int day = 1; day <= Days; ++day)
    for (int hour = 0; hour < Hours; ++hour) {
      const QRect r = CellRect({day, hour});
      if (point.x() >= r.left() && point.x() < r.left() + r.width() && point.y() >= r.top() &&
          point.y() < r.top() + r.height())
        return TScheduleCell{day, hour};
    }
  return std::nullopt;
}

std::optional<TScheduleCell> TScheduleGrid::Press(QPointF point) {
  const auto cell = HitTest(point);
  if (!cell) return std::nullopt;
  FDragging = true;
  // The value is chosen once per drag, so a cell crossed later that already has it stays as it is
  // instead of being toggled.
  FPaintValue = !IsSelected(*cell);
  FLast = cell;
  SetSelected(*cell, FPaintValue);
  return cell;
}

std::optional<TScheduleCell> TScheduleGrid::Move(QPointF point) {
  const auto cell = HitTest(point);
  if (!cell || cell == FLast) return std::nullopt;
  FLast = cell;
  if (!FDragging) return std::nullopt;
  SetSelected(*cell, FPaintValue);
  return cell;
}

}  // namespace GUI
