// The usage report and the live usage monitor, with a week of usage stored in the engine's database
// and a live reply in the engine's form (the gallery's engine has no adapters and counts nothing).

#include <QApplication>
#include <QHeaderView>

#include <cmath>
#include <map>
#include <string>

#include "common/Streaming.h"
#include "gallery/Gallery.h"
#include "gui/ReportUsage.h"
#include "support/StoredUsage.h"

namespace {

using Gallery::Save;
using Gallery::Settle;

struct TSeedStream {
  uint32_t ID;
  const char* Rule;
  const char* Address;
  uint64_t Daily;  // bytes received on a usual day
};

const TSeedStream SeedStreams[] = {
    {2001, "Web browsing", "192.168.1.11", 1'450'000'000}, {2002, "Web browsing", "192.168.1.24", 380'000'000},
    {2003, "Web browsing", "192.168.1.77", 9'500'000},     {2004, "Guests", "192.168.50.14", 1'100'000'000},
    {2005, "Guests", "192.168.50.31", 210'000'000},        {2006, "Guests", "192.168.50.102", 2'050'000'000},
    {2007, "Mail out", "0.0.0.0", 52'000'000},
};

std::map<std::string, uint32_t> RuleIDs(GUI::TCtrl& ctrl) {
  std::map<std::string, uint32_t> ids;
  for (const auto& rule : ctrl.Rules()) ids[rule->Name()] = rule->ID();
  return ids;
}

// A week of usage, today's so far included, each day and stream a little different.
void StoreWeek(Gallery::TContext& context) {
  const auto ids = RuleIDs(context.Ctrl);
  {
    TestSupport::StoredUsage usage(context.Engine);
    for (const TSeedStream& stream : SeedStreams) {
      usage.Stream(stream.ID, ids.at(stream.Rule), stream.Address);
      for (int day = 0; day < 7; ++day) {
        const double weight = 0.35 + 0.65 * std::fabs(std::sin(stream.ID * 0.7 + day * 1.3));
        const uint64_t recv = static_cast<uint64_t>(stream.Daily * weight * (day == 0 ? 0.4 : 1.0));
        usage.Day(stream.ID, TestSupport::StoredUsage::DaysAgo(day), recv, recv / 14);
      }
    }
    // A day's row whose date no one can read: the report says it left it out.
    usage.Day(2003, "unreadable", 5, 5);
  }
  // The engine reads stored streams when it starts.
  context.Engine.Restart();
  context.Ctrl.FetchRules();
}

std::string LiveReply(int phase) {
  std::string reply;
  Common::TCMDWriter writer(reply);
  writer.SetCommand(Common::TXMLCommand::XmlGetRealTimeUsage);
  writer.SetStatus(true);
  GUI::TGUILiveUsageList list;
  int64_t in = 0, out = 0;
  const uint32_t order[] = {2006, 2001, 2004, 2002, 2007, 2005};
  for (size_t row = 0; row < std::size(order); ++row) {
    const uint32_t id = order[row];
    auto item = std::make_unique<GUI::TGUILiveUsageItem>();
    item->SetID(id);
    item->SetConnCount(static_cast<uint32_t>(3 + (id * 7) % 40));
    const double level = 900'000.0 / static_cast<double>(row + 1);
    for (size_t i = 0; i < 30; ++i) {
      const double wave = 0.55 + 0.45 * std::sin(static_cast<double>(i + phase) * 0.45 + id);
      item->RecvSamples().Samples()[i] = static_cast<int64_t>(level * wave);
      item->SendSamples().Samples()[i] = static_cast<int64_t>(level * wave / 9 + 2000 * ((i + id) % 4));
    }
    in += item->RecvSamples().GetAverage();
    out += item->SendSamples().GetAverage();
    list.Add(std::move(item));
  }
  list.SaveToXML(writer, "items");
  writer.WriteInt64("in", in);
  writer.WriteInt64("out", out);
  writer.SelectRoot();
  writer.Save();
  return reply;
}

template <class Window>
Window* OpenWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = dynamic_cast<Window*>(widget); window != nullptr && !widget->isHidden()) return window;
  return nullptr;
}

void Shots(Gallery::TContext& context) {
  StoreWeek(context);

  GUI::ShowUsageReport(context.Ctrl);
  if (auto* report = OpenWindow<GUI::TfmReportUsageGlobal>()) {
    Save(*report, "60-usage-report");
    QTreeView& tree = *report->stUsage;
    const QModelIndex yesterday = tree.model()->index(1, 0);
    tree.expand(yesterday);
    for (int row = 0; row < tree.model()->rowCount(yesterday); ++row)
      tree.expand(tree.model()->index(row, 0, yesterday));
    Save(*report, "61-usage-report-day-expanded");
    // As a first click on the column sorts it.
    tree.sortByColumn(GUI::TUsageReportModel::ucTotal, Qt::DescendingOrder);
    Save(*report, "62-usage-report-by-total");
    report->close();
  }

  GUI::ShowLiveUsageMonitor(context.Ctrl);
  if (auto* live = OpenWindow<GUI::TfmReportUsageRealTime>()) {
    Save(*live, "65-live-monitor-idle");
    const std::string first = LiveReply(0);
    Common::TCMDReader reader(first);
    reader.Load();
    live->Model().Load(reader, live->lvInfo->selectionModel());
    live->UpdateView();
    Save(*live, "65b-live-monitor");
    live->lvInfo->setCurrentIndex(live->Model().index(2, 0));
    const std::string second = LiveReply(4);
    Common::TCMDReader again(second);
    again.Load();
    live->Model().Load(again, live->lvInfo->selectionModel());
    live->UpdateView();
    Save(*live, "66-live-monitor-selected");
    // The engine stops answering: one message, and the window says why its refresh stopped.
    live->SetFrequency(5);
    const std::string host = context.Ctrl.Client().Host();
    context.Ctrl.Client().SetHost("127.0.0.1:1");
    context.Sink.NextName = "67-live-monitor-refresh-failed-message";
    for (int tick = 0; tick < 5; ++tick) live->AutoRefresh().Tick();
    Save(*live, "67b-live-monitor-refresh-stopped");
    context.Ctrl.Client().SetHost(host);
    live->close();
  }
  Settle();
}

const Gallery::TRegister Register("60-reports", Shots);

}  // namespace
