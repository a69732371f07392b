/*
 * Turns notification templates into finished mails and puts them in the engine's mail queue.
 * Notices arrive at SendNotices as a list; one marked Expand goes through ExpandNoticeBody, which
 * cuts the body at its backquotes, fills placeholders into the text parts and runs the parts
 * between as queries whose rows take their place. The quota-boost notice is planned here under the
 * engine's list locks, with its one placeholder already replaced, and queued after they are
 * released. The column mapping and the checks of the NOTIFICATION table are here too.
 */
#include "engine/Notifications.h"

#include <exception>
#include <string_view>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Context.h"
#include "engine/QuotaBoosts.h"
#include "engine/Quotas.h"

namespace Core {

using Common::TNotificationType;
using N = TCoreNotificationItem;

// ---- the NOTIFICATION table ----

void TCoreNotificationList::DescribeColumns(TColumns<N>& c) {
  TCoreManagedObjectList::DescribeColumns(c);
  c.Enum("NOTIFICATION_TYPE", &N::NotificationType, &N::SetNotificationType);
  c.Text("SUBJECT", &N::Subject, &N::SetSubject);
  c.Text("BODY_TEXT", &N::BodyText, &N::SetBodyText);
}

// Ignores isNew, so the same two rules hold whichever value it has.
void TCoreNotificationList::CheckItem(const N& item, bool isNew) {
  (void)isNew;
  if (item.Subject().empty()) Common::RaiseSoftError("A notification needs a subject");
  if (item.BodyText().empty()) Common::RaiseSoftError("A notification needs a body text");
}

// ---- filling in a body ----

namespace {

// In the order of TNoticeField: the index found here picks the entry of the values array and, plus
// one, the SQL parameter. Reordering one side alone would put another field's value into the mail.
constexpr std::array<std::string_view, NoticeFieldCount> kFieldNames = {
    "{OLD_RATE}", "{NEW_RATE}",     "{QUOTA_TOTAL}", "{QUOTA_USED}", "{QUOTA_LEFT}",
    "{WEBINFO_HOST}", "{WEBINFO_PATH}", "{RULE_NAME}", "{STREAM_ADDR}",
};

// The placeholder that starts at text[pos], or -1.
int FieldAt(std::string_view text, size_t pos) {
  // Reads text[pos] unchecked, so pos must be below the text's size; both callers loop under that
  // condition.
  if (text[pos] != '{') return -1;
  for (size_t f = 0; f < kFieldNames.size(); ++f)
    if (text.substr(pos, kFieldNames[f].size()) == kFieldNames[f]) return static_cast<int>(f);
  return -1;
}

// Every placeholder replaced by its value in one pass, so that a value holding a placeholder's
// text (a rule named "{STREAM_ADDR}") stays as it is.
std::string FillFields(std::string_view text, const std::array<std::string, NoticeFieldCount>& values) {
  std::string result;
  result.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const int field = FieldAt(text, pos);
    if (field < 0) {
      result += text[pos++];
      continue;
    }
    // The value goes straight to the result and pos moves on in the source text only, so inserted
    // text is never searched again.
    result += values[static_cast<size_t>(field)];
    pos += kFieldNames[static_cast<size_t>(field)].size();
  }
  return result;
}

// The query with every placeholder as the parameter ?N (N its field's position plus one); inside a
// quoted text the text is closed around it ('a' || ?N || 'b'), so the value is still the text's
// part. Used is set for the fields that occur.
std::string BindFields(std::string_view query, std::array<bool, NoticeFieldCount>& used) {
  std::string sql;
  bool quoted = false;
  for (size_t pos = 0; pos < query.size();) {
    const char c = query[pos];
    const int field = FieldAt(query, pos);
    if (field < 0) {
      // A doubled quote inside a text toggles twice: it stays inside.
      if (c == '\'') quoted = !quoted;
      sql += c;
      ++pos;
      continue;
    }
    // A field that occurs twice gets the same parameter number, so binding it once serves both
    // places.
    used[static_cast<size_t>(field)] = true;
    const std::string param = "?" + std::to_string(field + 1);
    // With {RULE_NAME} at index 7, name = 'x{RULE_NAME}y' becomes name = 'x' || ?8 || 'y', while
    // an unquoted {RULE_NAME} becomes plain ?8.
    sql += quoted ? "' || " + param + " || '" : param;
    pos += kFieldNames[static_cast<size_t>(field)].size();
  }
  return sql;
}

// The rows of one query as the mail shows them, or why there are none.
std::string RunQuery(TCoreDB& db, std::string_view query, const std::array<std::string, NoticeFieldCount>& values) {
  std::array<bool, NoticeFieldCount> used{};
  const std::string sql = BindFields(query, used);
  std::string result;
  try {
    // Held from opening the query until it is freed, because the open query and its current row
    // live in db.
    General::TSQLiteDBLock dbLock(db);
    db.OpenReadOnlyQuery(sql, NoticeQueryMaxSteps);
    try {
      // Binds just the numbers BindFields wrote into the statement, by the same index-plus-one
      // rule.
      for (size_t f = 0; f < used.size(); ++f)
        if (used[f]) db.SetParamAsString(static_cast<int>(f + 1), values[f]);
      int32_t rows = 0;
      while (db.Next()) {
        // The note needs a row beyond the limit: exactly 100 rows are printed without it, and a
        // 101st is fetched, not printed, and ends the loop.
        if (rows++ == NoticeQueryMaxRows) {
          result += "(further rows left out)\r\n";
          break;
        }
        for (size_t col = 0; col < db.Columns().size(); ++col)
          result += db.Columns()[col] + " " + db.FieldAsString(static_cast<int>(col)) + "\r\n";
        result += "\r\n";
      }
    } catch (...) {
      // Frees the query while dbLock is still held; the rethrow then takes the original error to
      // the outer handler.
      Detail::FreeQueryQuietly(db);
      throw;
    }
    db.FreeQuery();
  } catch (const std::exception& e) {
    // Rows gathered before the failure are dropped and the error text stands in their place, so
    // one failing query does not stop the mail.
    return e.what();
  }
  return result;
}

// Keeps the unreserved URL characters and writes other bytes as %XX, so a blank becomes %20. The
// unsigned type matters: a byte from 0x80 up would otherwise be negative where char is signed and
// index outside hex.
void AppendURLEncoded(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace

std::string ExpandNoticeBody(TCoreDB& db, const std::string& body,
                             const std::array<std::string, NoticeFieldCount>& values) {
  std::string result;
  std::string_view rest = body;
  // Text and query alternate between backquotes; a last backquote without a partner opens nothing.
  while (!rest.empty()) {
    const size_t open = rest.find('`');
    // In "a `q` b `c" the first round finds the pair at 2 and 4 and runs q; the rest " b `c" has
    // no pair and is filled in as text, backquote included. Without an opening quote the second
    // search is skipped, since npos + 1 would wrap to 0.
    const size_t close = open == std::string_view::npos ? open : rest.find('`', open + 1);
    if (close == std::string_view::npos) {
      result += FillFields(rest, values);
      break;
    }
    result += FillFields(rest.substr(0, open), values);
    result += RunQuery(db, rest.substr(open + 1, close - open - 1), values);
    rest.remove_prefix(close + 1);
  }
  return result;
}

void SendNotices(TEngineContext& engine, TCoreNotices& notices) {
  for (TCoreNotice& notice : notices) {
    std::string body = notice.Expand ? ExpandNoticeBody(engine.DB(), notice.Body, notice.Values) : notice.Body;
    engine.QueueMail(notice.Recipients, notice.Subject, body);
  }
  notices.clear();
}

std::string WebInfoPath(const TCoreRuleItem& rule) {
  std::string path = "?user=";
  // Encoding keeps a name such as A&B in one parameter: ?user=A%26B.
  AppendURLEncoded(path, rule.Name());
  path += "&pass=";
  AppendURLEncoded(path, rule.UserPassword());
  return path;
}

// ---- the quota-boost notice ----

void SendQuotaBoostNotice(TEngineContext& engine, Common::TQuotaBoostKey key, const Common::TQuotaBoostItem& boost) {
  // Outlives the inner block, whose end releases the locks before SendNotices runs.
  TCoreNotices notices;
  {
    TCoreSettings& settings = engine.Settings();
    TLockGuard<TCoreSettings> settingsLock(settings);
    TLockGuard<TCoreRuleList> rulesLock(engine.Rules());
    TLockGuard<TCoreQuotaList> quotasLock(engine.Quotas());
    TLockGuard<TCoreQuotaBoostDict> boostsLock(engine.QuotaBoosts());
    TLockGuard<TCoreNotificationList> notificationsLock(engine.Notifications());
    // The low 32 bits of the key are the rule's ID. The lookup comes before the mail check, so an
    // unknown rule is reported even with mail disabled.
    const TCoreRuleItem* rule = engine.Rules().GetByID(static_cast<uint32_t>(key & 0xFFFFFFFFu));
    if (!settings.Email().Enabled()) return;
    const std::string threshold = settings.FormatThreshold(boost.Threshold());
    for (uint32_t id : rule->Notifications()) {
      const TCoreNotificationItem* item = engine.Notifications().Find(id);
      if (item == nullptr) {
        engine.Rules().ReportMissingReference(*rule, TRuleReferenceKind::rkNotification, id);
        continue;
      }
      if (item->NotificationType() != TNotificationType::ntBoostAdded) continue;
      std::string body = item->BodyText();
      static const std::string placeholder = "{QUOTA_BOOST}";
      // The search resumes behind the inserted text. With the threshold "10 GB", "Boost
      // {QUOTA_BOOST}!" matches at 6 and goes on at 11, so the loop ends whatever the threshold's
      // text holds.
      for (size_t pos = body.find(placeholder); pos != std::string::npos;
           pos = body.find(placeholder, pos + threshold.size()))
        body.replace(pos, placeholder.size(), threshold);
      // Expand is false, so backquotes in this body are mailed as written and no query runs.
      notices.push_back({rule->UserEmail(), item->Subject(), std::move(body), false, {}});
    }
  }
  SendNotices(engine, notices);
}

}  // namespace Core
