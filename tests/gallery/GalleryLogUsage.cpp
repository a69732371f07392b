// Pictures of the event log window and the rule usage window, with log entries, streams, days of
// usage and quota boosts written into the gallery engine's database.

#include <QTreeView>

#include <cmath>
#include <filesystem>
#include <string>

#include "general/SysUtils.h"
#include "gallery/Gallery.h"
#include "gui/Guard.h"
#include "gui/LogView.h"
#include "gui/RuleUsage.h"
#include "support/WrittenBehind.h"

namespace {

// The day as an SQL text literal. The quotes are part of the result, so it goes straight into a
// statement, and month and day are padded to two digits.
std::string DayText(General::TDate day) {
  int year = 0, month = 0, dayOfMonth = 0;
  General::DecodeDate(day, year, month, dayOfMonth);
  return General::Format("'%04d-%02d-%02d'", year, month, dayOfMonth);
}

// The first rule of that name in the controller's list, or 0 if there is none. The list must have
// been fetched before.
uint32_t RuleID(GUI::TCtrl& ctrl, const std::string& name) {
  for (const auto& rule : ctrl.Rules())
    if (rule->Name() == name) return rule->ID();
  return 0;
}

// Gives 0 for an unknown rule, just as it may for a rule without a quota.
uint32_t QuotaID(GUI::TCtrl& ctrl, uint32_t ruleID) {
  for (const auto& rule : ctrl.Rules())
    if (rule->ID() == ruleID) return rule->QuotaID();
  return 0;
}

void SeedLog(Gallery::TContext& context) {
  // Opens the database file directly while the engine is running on it, so the log entries don't
  // pass through the engine.
  TestSupport::RawDB raw((std::filesystem::path(context.Engine.DataDir()) / Platform::DatabaseName).string());
  // Waits up to ten seconds for a lock that the engine holds, rather than failing at once.
  raw.Exec("PRAGMA busy_timeout = 10000");
  // A log of a few days, in the order it was written.
  raw.Exec("DELETE FROM EVENT");
  // The times count back from now, so the log looks recent whenever the gallery runs. The rows go
  // from oldest to newest, so the order of insertion agrees with the order of time: "-1 day" with
  // "-3 hours" is 27 hours back and precedes the plain "-1 day".
  raw.Exec(
      "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES "
      "('Pacewell version 0.1.0 started', datetime('now', 'localtime', '-3 days'), 2), "
      "('Mail server mail.example.net refused the login: 535 authentication failed', "
      "datetime('now', 'localtime', '-2 days'), 0), "
      "('Rule \"Guests\": stream 192.168.50.23 reached its quota, rate reduced to 32 KB/s', "
      "datetime('now', 'localtime', '-1 day', '-3 hours'), 1), "
      "('Database maintenance removed 1,204 usage rows older than three months', "
      "datetime('now', 'localtime', '-1 day'), 2), "
      "('Adapter eth1 went down; its packet thread waits for it', datetime('now', 'localtime', '-50 minutes'), 0), "
      "('Adapter eth1 is up again', datetime('now', 'localtime', '-48 minutes'), 2), "
      "('Web-info error: port 80 cannot be bound (address in use)', datetime('now', 'localtime', '-20 minutes'), 1), "
      "('Quota boost of 500 MB added to rule \"Guests\"', datetime('now', 'localtime', '-5 minutes'), 2)");
}

// Builds one transaction that holds the streams, their days of usage and a quota boost, so they
// appear in the database together or not at all. Streams come first because the usage rows refer
// to their IDs: 5001 to 5004 belong to the web rule, 5101 to 5103 to the guests.
void SeedUsage(Gallery::TContext& context, uint32_t web, uint32_t guests) {
  const General::TDate today = General::Today();
  const std::string w = std::to_string(web);
  const std::string g = std::to_string(guests);
  std::string sql =
      "BEGIN; INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES "
      "(5001, " +
      w + ", 0, '192.168.1.10'), (5002, " + w + ", 0, '192.168.1.23'), (5003, " + w + ", 0, '192.168.1.7'), (5004, " +
      w + ", 0, '192.168.1.112'), (5101, " + g + ", 0, '192.168.50.23'), (5102, " + g +
      ", 0, '192.168.50.41'), (5103, " + g +
      ", 0, '192.168.50.150'); INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES ";
  // Empty until the first row is written, so skipped rows never leave a stray comma. The guest
  // rows below start with a comma and so rely on this loop having written at least one.
  const char* separator = "";
  for (int back = 0; back < 6; ++back) {
    for (int stream = 0; stream < 4; ++stream) {
      // Leaves out four of the 24 pairs: stream 3 one day back, stream 2 two days back, stream 1
      // three days back and stream 0 four days back.
      if ((back + stream) % 5 == 4) continue;  // not every address is busy every day
      // For stream 2 one day back this is 540,000,000 + 37,000,000 + 2,469,134 = 579,469,134 bytes
      // received, and a ninth of it, 64,385,459, sent.
      const uint64_t recv = 180'000'000ull * (stream + 1) + 37'000'000ull * back + 1'234'567ull * stream;
      sql += separator + ("(" + std::to_string(5001 + stream) + ", " + DayText(today - back) + ", " +
                          std::to_string(recv) + ", " + std::to_string(recv / 9) + ")");
      separator = ", ";
    }
  }
  const uint64_t guestBytes[] = {2'400'000'000ull, 950'000'000ull, 210'000'000ull};
  for (int stream = 0; stream < 3; ++stream)
    sql += ", (" + std::to_string(5101 + stream) + ", " + DayText(today) + ", " + std::to_string(guestBytes[stream]) +
           ", " + std::to_string(guestBytes[stream] / 20) + ")";
  sql += "; INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, COMMENT) VALUES (" + g +
         ", " + std::to_string(QuotaID(context.Ctrl, guests)) +
         ", 1024, 1024, datetime('now', 'localtime', '-3 days'), 'Conference weekend'); COMMIT";
  // The UPDATE sets each address to itself, so it changes no value. The check loads the web rule's
  // usage afresh through the controller and is met only when exactly the four streams inserted
  // above come back.
  TestSupport::WriteBehind(context.Engine, sql, "UPDATE STREAM SET ADDR_VALUE = ADDR_VALUE", [&] {
    GUI::TRuleUsage usage(context.Ctrl, web);
    usage.LoadStreams();
    return usage.Streams().Count() == 4;
  });
}

// The engine of the gallery counts no traffic, so the chart gets samples of its own: a busy
// minute, one stream of it above the rest.
void FillSamples(GUI::TRuleUsage& usage) {
  int index = 0;
  for (const auto& stream : usage.Streams()) {
    for (int i = 0; i < 30; ++i) {
      // Swings between 0.4 and 1.6, and index * 7 shifts each stream's wave so that the curves
      // don't coincide. The first stream starts at sin(0) = 0, so its first samples are 40,000
      // received and 6,000 sent; the second stream's scale is twice as large for receiving.
      const double wave = 1.0 + 0.6 * std::sin((i + index * 7) / 4.0);
      stream->RecvSamples().Samples()[i] = static_cast<int64_t>(wave * 40'000 * (index + 1));
      stream->SendSamples().Samples()[i] = static_cast<int64_t>(wave * 6'000 * (index + 1) + 2'000 * (i % 3));
    }
    ++index;
  }
}

// The log pictures come first and need only the events. The usage pictures depend on an order:
// fetch the rules, look up their IDs, write the usage under those IDs, then add the boost and open
// the windows.
void Shots(Gallery::TContext& context) {
  SeedLog(context);
  {
    GUI::TfmLogView log(context.Ctrl, &context.Window);
    // Order and filter are set outright, so the picture doesn't depend on what the window starts
    // with.
    log.SetOldestFirst(false);
    log.SetShowErrorsOnly(false);
    log.LoadEvents();
    Gallery::Save(log, "50-log-all-events");
    log.acShowErrors->trigger();
    Gallery::Save(log, "51-log-warnings-and-errors");
    log.hide();
  }

  context.Ctrl.FetchAll();
  const uint32_t web = RuleID(context.Ctrl, "Web browsing");
  const uint32_t guests = RuleID(context.Ctrl, "Guests");
  SeedUsage(context, web, guests);
  // This boost goes through the controller, on top of the one SeedUsage wrote to the database, so
  // the list has two to show. Under the guard, a failure doesn't end the whole run.
  GUI::RunGuarded([&] {
    GUI::TRuleUsage boost(context.Ctrl, guests);
    boost.AddBoost(Common::TVolumeThreshold(500, 500), "Presentation uploads");
  });

  {
    GUI::TfmRuleUsage usage(context.Ctrl, web, &context.Window);
    usage.show();
    // Works on the streams the window already holds, so it comes after show, and the chart must be
    // updated afterwards to pick up the new samples.
    FillSamples(usage.Usage());
    usage.stGeneral->selectionModel()->select(usage.stGeneral->model()->index(1, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    usage.UpdateChart();
    Gallery::Save(usage, "55-rule-usage-general");
    usage.pcUsage->setCurrentWidget(usage.tsUsage);
    // Opens the first stream, so that its single days show below it.
    usage.stUsage->expand(usage.stUsage->model()->index(0, 0));
    Gallery::Save(usage, "56-rule-usage-days");
    usage.pcUsage->setCurrentWidget(usage.tsQuota);
    Gallery::Save(usage, "57-rule-usage-no-quota");
    usage.hide();
  }
  {
    GUI::TfmRuleUsage usage(context.Ctrl, guests, &context.Window);
    usage.show();
    FillSamples(usage.Usage());
    usage.UpdateChart();
    usage.pcUsage->setCurrentWidget(usage.tsQuota);
    Gallery::Save(usage, "58-rule-usage-quota");
    usage.pcUsage->setCurrentWidget(usage.tsQuotaBoost);
    usage.lvQuotaBoost->selectionModel()->select(usage.lvQuotaBoost->model()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    Gallery::Save(usage, "59-rule-usage-quota-boost");
    usage.hide();
  }
}

// Nothing refers to this object; building it before main is what adds the set to the run. The file
// must therefore be linked into the program directly, since a linker may drop an unreferenced
// object from a static library.
const Gallery::TRegister registered("50-log-usage", &Shots);

}  // namespace
