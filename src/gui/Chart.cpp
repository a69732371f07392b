/*
 * Draws line series over a shared time axis and rate axis and keeps the Qt Charts types inside the
 * implementation struct. AddSeries hands out the index that the other series methods take, and
 * each of them resolves it through one range-checked lookup. Loading samples replaces a series'
 * points whole but leaves the rate axis alone. A caller that wants the scale to follow the data
 * also calls ScaleRateAxis, which stores the computed axis for RateAxis to return.
 */
#include "gui/Chart.h"

#include <QGraphicsLayout>
#include <QVBoxLayout>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <stdexcept>

namespace GUI {

// The raw pointers own nothing: the view takes the chart, the chart takes its axes and series, and
// the view is a child of the widget. Axis keeps what SetRateAxis was last given.
struct TRateChart::TImpl {
  QChart* Chart = nullptr;
  QChartView* View = nullptr;
  QValueAxis* TimeAxis = nullptr;
  QCategoryAxis* RateAxis = nullptr;
  QList<QLineSeries*> Series;
  TRateAxis Axis;

  QLineSeries* At(int series) const {
    // With two series, 0 and 1 pass, while -1 and 2 throw before the list is touched.
    if (series < 0 || series >= Series.size()) throw std::out_of_range("no such chart series");
    return Series[series];
  }
};

TRateChart::TRateChart(QWidget* parent) : QWidget(parent), FImpl(std::make_unique<TImpl>()) {
  auto* chart = new QChart;
  chart->setAnimationOptions(QChart::NoAnimation);
  chart->setBackgroundRoundness(0);
  chart->setMargins(QMargins(2, 2, 2, 2));
  chart->legend()->setAlignment(Qt::AlignBottom);
  chart->layout()->setContentsMargins(0, 0, 0, 0);

  auto* time = new QValueAxis;
  // Thirty samples sit at 0 to 29, so the range ends one below the count.
  time->setRange(0, Common::TCommonRealTimeSamples::SampleCount - 1);
  // Now is on the right, the oldest sample on the left.
  time->setReverse(true);
  // Ticks count from the anchor in steps of 5, giving 0, 5, 10 up to 25. Splitting the range of 29
  // evenly would put them on fractions.
  time->setTickType(QValueAxis::TicksDynamic);
  time->setTickAnchor(0);
  time->setTickInterval(5);
  time->setLabelFormat(QStringLiteral("%d"));
  chart->addAxis(time, Qt::AlignBottom);

  auto* rate = new QCategoryAxis;
  // Each label stands at its own value; by default a category axis centres it between two limits.
  rate->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  rate->setStartValue(0);
  chart->addAxis(rate, Qt::AlignLeft);

  FImpl->Chart = chart;
  FImpl->TimeAxis = time;
  FImpl->RateAxis = rate;
  FImpl->View = new QChartView(chart, this);
  FImpl->View->setRenderHint(QPainter::Antialiasing);
  FImpl->View->setFrameShape(QFrame::NoFrame);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FImpl->View);

  const Common::TCommonSettings defaults;
  // An axis computed without samples gives the empty chart a scale. The GUI:: prefix picks the
  // free function, since the member of the same name would hide it.
  SetRateAxis(GUI::ScaleRateAxis(defaults, {}, {}));
}

TRateChart::~TRateChart() = default;

int TRateChart::AddSeries(const QString& title, const QColor& colour, Qt::PenStyle style) {
  auto* series = new QLineSeries;
  series->setName(title);
  QPen pen(colour);
  pen.setWidthF(1.5);
  pen.setStyle(style);
  series->setPen(pen);
  FImpl->Chart->addSeries(series);
  // An axis can be attached only once both it and the series belong to the chart, so this follows
  // addSeries.
  series->attachAxis(FImpl->TimeAxis);
  series->attachAxis(FImpl->RateAxis);
  FImpl->Series.append(series);
  // The index is the position in the list. Series are only ever appended here, so an index stays
  // valid as long as the chart.
  return static_cast<int>(FImpl->Series.size() - 1);
}

int TRateChart::SeriesCount() const { return static_cast<int>(FImpl->Series.size()); }

void TRateChart::SetSeriesTitle(int series, const QString& title) { FImpl->At(series)->setName(title); }

QString TRateChart::SeriesTitle(int series) const { return FImpl->At(series)->name(); }

void TRateChart::SetSeriesColour(int series, const QColor& colour) {
  QLineSeries* line = FImpl->At(series);
  // Changing a copy of the current pen keeps the line's width and style.
  QPen pen = line->pen();
  pen.setColor(colour);
  line->setPen(pen);
}

void TRateChart::SetSeriesWidth(int series, qreal width) {
  QLineSeries* line = FImpl->At(series);
  QPen pen = line->pen();
  pen.setWidthF(width);
  line->setPen(pen);
}

qreal TRateChart::SeriesWidth(int series) const { return FImpl->At(series)->pen().widthF(); }

void TRateChart::SetSeriesVisible(int series, bool visible) { FImpl->At(series)->setVisible(visible); }

bool TRateChart::IsSeriesVisible(int series) const { return FImpl->At(series)->isVisible(); }

void TRateChart::LoadSamples(int series, std::span<const uint64_t> samples) {
  const std::vector<double> values = SamplePoints(samples);
  QList<QPointF> points;
  points.reserve(static_cast<qsizetype>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) points.append(QPointF(static_cast<double>(i), values[i]));
  // One replacement, one repaint.
  FImpl->At(series)->replace(points);
}

void TRateChart::LoadSamples(int series, const Common::TCommonRealTimeSamples::TSamples& samples) {
  std::array<uint64_t, Common::TCommonRealTimeSamples::SampleCount> values;
  // The other overload takes 64-bit unsigned values, so the elements are converted into a local
  // array first.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint64_t>(samples[i]);
  LoadSamples(series, values);
}

QList<QPointF> TRateChart::SeriesPoints(int series) const { return FImpl->At(series)->points(); }

void TRateChart::SetRateAxis(const TRateAxis& axis) {
  QCategoryAxis* rate = FImpl->RateAxis;
  // Old labels go first, because append ignores a label text already present and a value not above
  // the last one. For the same reason the new labels must be distinct and ascending.
  for (const QString& label : rate->categoriesLabels()) rate->remove(label);
  rate->setStartValue(0);
  for (const TRateAxisLabel& label : axis.Labels) rate->append(QString::fromStdString(label.Text), label.Value);
  rate->setRange(0, axis.Maximum);
  FImpl->Axis = axis;
}

const TRateAxis& TRateChart::RateAxis() const { return FImpl->Axis; }

QStringList TRateChart::RateAxisLabels() const { return FImpl->RateAxis->categoriesLabels(); }

double TRateChart::RateAxisMinimum() const { return FImpl->RateAxis->min(); }

double TRateChart::RateAxisMaximum() const { return FImpl->RateAxis->max(); }

void TRateChart::ScaleRateAxis(const Common::TCommonSettings& settings, std::span<const uint64_t> recv,
                               std::span<const uint64_t> send) {
  SetRateAxis(GUI::ScaleRateAxis(settings, recv, send));
}

void TRateChart::SetTimeAxisTitle(const QString& title) { FImpl->TimeAxis->setTitleText(title); }

QString TRateChart::TimeAxisTitle() const { return FImpl->TimeAxis->titleText(); }

void TRateChart::SetLegendVisible(bool visible) { FImpl->Chart->legend()->setVisible(visible); }

}  // namespace GUI
