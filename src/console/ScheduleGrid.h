#pragma once
// The weekly schedule as the editor's grid shows it: a value of 7 days x 24 hours (Monday first)
// with the grid's geometry, the hit test of a point and the press-and-drag that selects or clears
// a run of cells. Nothing here paints: the widget asks where cells are and what a drag changed.

#include <QPointF>
#include <QRect>
#include <QSizeF>

#include <array>
#include <cstdint>
#include <optional>

#include "common/Schedule.h"

namespace GUI {

struct TScheduleCell {
  int Day = 1;  // 1 = Monday .. 7 = Sunday
  int Hour = 0;
  bool operator==(const TScheduleCell&) const = default;
};

class TScheduleGrid {
public:
  static constexpr int Days = Common::TCommonScheduleItem::DaysPerWeek;
  static constexpr int Hours = Common::TCommonScheduleItem::HoursPerDay;

  bool IsSelected(TScheduleCell cell) const;
  void SetSelected(TScheduleCell cell, bool value);
  bool Any() const;
  void Clear();

  // The whole grid from and into a schedule.
  void LoadFrom(const Common::TCommonScheduleItem& schedule);
  void SaveTo(Common::TCommonScheduleItem& schedule) const;

  // Geometry for a client area, a header row of headerHeight and a label column of leftWidth:
  // the 7 columns and 24 rows share what is left (less one pixel for the frame) as real numbers.
  void SetLayout(QSizeF client, int headerHeight, int leftWidth);
  double ColumnWidth() const { return FColumnWidth; }
  double RowHeight() const { return FRowHeight; }
  int HeaderHeight() const { return FHeaderHeight; }
  int LeftWidth() const { return FLeftWidth; }
  QRect CellRect(TScheduleCell cell) const;
  // The rectangle of day header d (0..6) and of the label of hour h.
  QRect DayHeaderRect(int day) const;
  QRect HourLabelRect(int hour, int labelWidth) const;
  // The first cell, by day then hour, whose rectangle holds the point.
  std::optional<TScheduleCell> HitTest(QPointF point) const;

  // Press on a cell starts a drag that paints the opposite of that cell's value; moving onto other
  // cells paints them; release ends it. Each returns the cell it changed, if any.
  std::optional<TScheduleCell> Press(QPointF point);
  std::optional<TScheduleCell> Move(QPointF point);
  void Release() { FDragging = false; }
  bool Dragging() const { return FDragging; }

private:
  std::array<std::array<bool, Hours>, Days> FCells{};
  double FColumnWidth = 0;
  double FRowHeight = 0;
  int FHeaderHeight = 0;
  int FLeftWidth = 0;
  bool FDragging = false;
  bool FPaintValue = false;
  std::optional<TScheduleCell> FLast;
};

}  // namespace GUI
