// The weekly grid's value without painting: geometry, hit tests at the cells' edges and the drag
// that selects or clears a run of cells.

#include "console/ScheduleGrid.h"

#include <gtest/gtest.h>

#include "common/Schedule.h"

namespace {

using GUI::TScheduleCell;
using GUI::TScheduleGrid;

// 7 columns of 50 and 24 rows of 10 pixels after a header of 20 and a label column of 80.
TScheduleGrid Laid() {
  TScheduleGrid grid;
  grid.SetLayout(QSizeF(80 + 350 + 1, 20 + 240 + 1), 20, 80);
  return grid;
}

QPointF Centre(const TScheduleGrid& grid, TScheduleCell cell) { return QRectF(grid.CellRect(cell)).center(); }

TEST(ScheduleGrid, CellsFollowTheRoundedRealSizes) {
  TScheduleGrid grid;
  // 7 columns sharing 100 pixels: 14.29 each, so the cells start at rounded multiples.
  grid.SetLayout(QSizeF(10 + 100 + 1, 5 + 48 + 1), 5, 10);
  EXPECT_DOUBLE_EQ(grid.ColumnWidth(), 100.0 / 7);
  EXPECT_DOUBLE_EQ(grid.RowHeight(), 2.0);
  EXPECT_EQ(grid.CellRect({1, 0}), QRect(10, 5, 14, 2));
  EXPECT_EQ(grid.CellRect({2, 0}).left(), 10 + 14);
  EXPECT_EQ(grid.CellRect({4, 0}).left(), 10 + 43);  // round(3 x 14.29)
  EXPECT_EQ(grid.CellRect({7, 23}), QRect(10 + 86, 5 + 46, 14, 2));
  EXPECT_EQ(grid.DayHeaderRect(6), QRect(10 + 86, 0, 14, 5));
}

TEST(ScheduleGrid, HitTestFindsOneCellForEveryPointOfTheGrid) {
  const TScheduleGrid grid = Laid();
  struct Case {
    QPointF Point;
    std::optional<TScheduleCell> Cell;
  };
  const Case cases[] = {
      {{80, 20}, TScheduleCell{1, 0}},     // the first pixel
      {{129.9, 29.9}, TScheduleCell{1, 0}},  // the last of the first cell
      {{130, 20}, TScheduleCell{2, 0}},    // the line between two days belongs to the later one
      {{80, 30}, TScheduleCell{1, 1}},
      {{429, 259}, TScheduleCell{7, 23}},  // the last cell's last pixel
      {{79, 25}, std::nullopt},            // the hour labels
      {{100, 10}, std::nullopt},           // the day headers
      {{430, 25}, std::nullopt},           // right of the grid
      {{100, 260}, std::nullopt},          // below it
  };
  for (const Case& c : cases) {
    const auto hit = grid.HitTest(c.Point);
    EXPECT_EQ(hit.has_value(), c.Cell.has_value()) << c.Point.x() << "," << c.Point.y();
    if (hit && c.Cell) {
      EXPECT_EQ(*hit, *c.Cell) << c.Point.x() << "," << c.Point.y();
    }
  }
}

TEST(ScheduleGrid, DragPaintsTheOppositeOfTheFirstCell) {
  TScheduleGrid grid = Laid();
  for (int hour = 3; hour <= 9; ++hour) grid.SetSelected({2, hour}, true);
  // Pressing a selected cell and dragging over six more clears all seven.
  ASSERT_EQ(grid.Press(Centre(grid, {2, 3})), (TScheduleCell{2, 3}));
  for (int hour = 4; hour <= 9; ++hour) EXPECT_EQ(grid.Move(Centre(grid, {2, hour})), (TScheduleCell{2, hour}));
  grid.Release();
  EXPECT_FALSE(grid.Any());

  // Pressing an empty cell selects the run; moving within the same cell changes nothing more.
  grid.Press(Centre(grid, {5, 0}));
  EXPECT_EQ(grid.Move(Centre(grid, {5, 0}) + QPointF(1, 1)), std::nullopt);
  grid.Move(Centre(grid, {6, 0}));
  grid.Release();
  EXPECT_TRUE(grid.IsSelected({5, 0}));
  EXPECT_TRUE(grid.IsSelected({6, 0}));
  // After release a move paints nothing.
  EXPECT_EQ(grid.Move(Centre(grid, {7, 0})), std::nullopt);
  EXPECT_FALSE(grid.IsSelected({7, 0}));
  // A press outside the cells starts no drag.
  EXPECT_EQ(grid.Press({10, 10}), std::nullopt);
  EXPECT_FALSE(grid.Dragging());
}

TEST(ScheduleGrid, LoadsAndSavesTheWholeWeek) {
  Common::TCommonScheduleItem schedule;
  schedule.SetHourActive(1, 0, true);
  schedule.SetHourActive(7, 23, true);
  TScheduleGrid grid;
  grid.LoadFrom(schedule);
  EXPECT_TRUE(grid.IsSelected({1, 0}));
  EXPECT_TRUE(grid.IsSelected({7, 23}));
  EXPECT_FALSE(grid.IsSelected({1, 1}));
  grid.SetSelected({1, 0}, false);
  grid.SetSelected({3, 12}, true);
  Common::TCommonScheduleItem saved;
  saved.SetHourActive(2, 2, true);  // overwritten: the grid is written whole
  grid.SaveTo(saved);
  EXPECT_EQ(saved.GetDay(1), std::string(24, '0'));
  EXPECT_EQ(saved.GetDay(2), std::string(24, '0'));
  EXPECT_EQ(saved.GetDay(3), std::string(12, '0') + "1" + std::string(11, '0'));
  EXPECT_EQ(saved.GetDay(7), std::string(23, '0') + "1");
}

}  // namespace
