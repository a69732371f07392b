#pragma once
// The console's rate charts: line series of the last 30 per-second samples over a rate axis with
// three labels. Every window draws its charts through this class alone, so the charting library
// behind it (Qt Charts, which later Qt releases retire) is replaced here and nowhere else.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <span>

#include "common/Rule.h"
#include "console/UIHelpers.h"

namespace GUI {

class TRateChart : public QWidget {
  Q_OBJECT
public:
  explicit TRateChart(QWidget* parent = nullptr);
  ~TRateChart() override;

  // A new line series, shown, without points; returns its index.
  int AddSeries(const QString& title, const QColor& colour, Qt::PenStyle style = Qt::SolidLine);
  int SeriesCount() const;
  void SetSeriesTitle(int series, const QString& title);
  QString SeriesTitle(int series) const;
  void SetSeriesColour(int series, const QColor& colour);
  // The line's width in pixels (1.5 unless set).
  void SetSeriesWidth(int series, qreal width);
  qreal SeriesWidth(int series) const;
  void SetSeriesVisible(int series, bool visible);
  bool IsSeriesVisible(int series) const;

  // The series' points become the samples (kept oldest first), point 0 the most recent; the time
  // axis runs from 29 seconds ago on the left to now on the right.
  void LoadSamples(int series, std::span<const uint64_t> samples);
  void LoadSamples(int series, const Common::TCommonRealTimeSamples::TSamples& samples);
  QList<QPointF> SeriesPoints(int series) const;

  // The rate axis as ScaleRateAxis computed it.
  void SetRateAxis(const TRateAxis& axis);
  const TRateAxis& RateAxis() const;
  // The labels the chart draws on the rate axis, lowest first, and the axis range.
  QStringList RateAxisLabels() const;
  double RateAxisMinimum() const;
  double RateAxisMaximum() const;
  // ScaleRateAxis over the two sample arrays, then SetRateAxis.
  void ScaleRateAxis(const Common::TCommonSettings& settings, std::span<const uint64_t> recv,
                     std::span<const uint64_t> send);

  void SetTimeAxisTitle(const QString& title);
  QString TimeAxisTitle() const;
  void SetLegendVisible(bool visible);

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace GUI
