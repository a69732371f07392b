#pragma once
// The notification templates, mirrored in the table NOTIFICATION, and the mails built from them.
// A rule lists the templates that apply to it; when its rate changes, its quota is exceeded or
// reset, or a quota boost is added, the templates of that kind are filled in and mailed to the
// rule's address through TEngineContext::QueueMail.
//
// A mail is planned while the step that causes it holds the engine's locks (TCoreNotice: the
// template's text and the values of its placeholders) and filled in after they are released: the
// body's backquoted queries read the database, and no packet thread should wait for that. Those
// queries are written by an administrator and run read-only: an authorizer refuses anything that
// writes, attaches or changes settings, the rows and the work of each are capped, and a placeholder
// inside a query is a bound parameter, never text pasted into the statement.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Notification.h"
#include "common/Quota.h"
#include "core/Types.h"

namespace Core {

class TEngineContext;
class TCoreRuleItem;

class TCoreNotificationItem : public Common::TCommonNotificationItem {};

class TCoreNotificationList : public TCoreManagedObjectList<TCoreNotificationItem> {
public:
  explicit TCoreNotificationList(TCoreDB& db) : TCoreManagedObjectList(db) {}

  std::string GetTableName() const override { return "NOTIFICATION"; }

  // The template with the ID, or nullptr; never raises. The caller holds the lock.
  TCoreNotificationItem* Find(uint32_t id) const { return IDIndex().GetItem(id); }

protected:
  void DescribeColumns(TColumns<TCoreNotificationItem>& columns) override;
  // Refuses an empty subject or body (the table keeps no empty text).
  void CheckItem(const TCoreNotificationItem& item, bool isNew) override;
};

// The placeholders of a rate or quota notice, in the order their values are kept.
enum class TNoticeField : uint8_t {
  nfOldRate,
  nfNewRate,
  nfQuotaTotal,
  nfQuotaUsed,
  nfQuotaLeft,
  nfWebInfoHost,
  nfWebInfoPath,
  nfRuleName,
  nfStreamAddr,
};
constexpr size_t NoticeFieldCount = 9;

// One mail to be sent: the template's subject and body as written, and the values of the
// placeholders its body may hold (none for the quota-boost notice, which fills its one placeholder
// itself).
struct TCoreNotice {
  std::string Recipients;
  std::string Subject;
  std::string Body;
  bool Expand = false;
  std::array<std::string, NoticeFieldCount> Values;
};
using TCoreNotices = std::vector<TCoreNotice>;

// Rows a query of a body gives at most; more are left out with a note.
constexpr int32_t NoticeQueryMaxRows = 100;
// Virtual-machine steps a query of a body may take before it is stopped.
constexpr int64_t NoticeQueryMaxSteps = 20'000'000;

// The body with every placeholder filled in, outside and inside its backquoted queries, and every
// query replaced by its rows (each column as its name, a blank and its value, CR LF; an empty line
// after each row) or by the reason it was refused or failed. Takes the database lock for each
// query.
std::string ExpandNoticeBody(TCoreDB& db, const std::string& body,
                             const std::array<std::string, NoticeFieldCount>& values);

// Fills in and queues every notice; called with none of the engine's list locks held.
void SendNotices(TEngineContext& engine, TCoreNotices& notices);

// "?user=NAME&pass=PASSWORD", both URL-encoded: the rule's own page on the web page server.
std::string WebInfoPath(const TCoreRuleItem& rule);

// After a quota boost was stored: mails every template of kind ntBoostAdded in the rule's list, with
// "{QUOTA_BOOST}" replaced by the boost's threshold, when mail is enabled. A rule ID that names no
// rule raises "Object for this action was not found"; a template that is gone is skipped and logged.
// Takes the settings, rule, quota, boost and notification locks in that order.
void SendQuotaBoostNotice(TEngineContext& engine, Common::TQuotaBoostKey key, const Common::TQuotaBoostItem& boost);

}  // namespace Core
