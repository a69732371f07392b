/*
 * Reads the server limits from the configuration, decides who may log in and at which access
 * level, and runs posted command documents through the handler table. AuthenticatePost sets the
 * level of a login; HandlePost takes the level from the request into its reader and hands
 * FTable.Answer a check to run before the handler. For a limited login that check copies the
 * granted rights out of the settings and lets CheckLimitedCommand judge the command by its
 * LimitedEntry. Connection threads run both overrides, so each reads the settings under
 * TCoreSettingsLock.
 */
#include "service/CommandServer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include "common/Types.h"
#include "core/Settings.h"
#include "engine/Context.h"
#include "platform/ConfigFile.h"
#include "service/ObjectCommands.h"
#include "service/StateCommands.h"

namespace Core {

using Common::TLimitedEnabled;
using Common::TXMLCommand;

namespace {

// A whole decimal number within [Low, High]; false for anything else.
bool ReadWholeNumber(const std::string& Text, long Low, long High, long& Value) {
  // strtol reads an empty text as 0 with end on the terminator, so it would pass wherever the
  // range includes 0.
  if (Text.empty()) return false;
  // strtol sets errno on overflow but never clears it; an old error left here would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(Text.c_str(), &end, 10);
  // A stop before the terminator means trailing text: "80x" leaves end on the x and is refused.
  if (errno != 0 || *end != '\0' || value < Low || value > High) return false;
  Value = value;
  return true;
}

// What a limited login needs for a command.
enum class TLimitedRule : uint8_t { Always, Never, Right, ViewAllRules };

// Right counts only for the rules Right and ViewAllRules; the Always and Never entries carry
// leRuleAdd as a filler that CheckLimitedCommand does not look at.
struct TLimitedEntry {
  TLimitedRule Rule;
  TLimitedEnabled Right;
};

// The switch has no default label, so a compiler that checks enum switches can point out a command
// added without a rule.
TLimitedEntry LimitedEntry(TXMLCommand Command) {
  using C = TXMLCommand;
  using E = TLimitedEnabled;
  auto right = [](E Right) { return TLimitedEntry{TLimitedRule::Right, Right}; };
  switch (Command) {
    case C::XmlAddRule: return right(E::leRuleAdd);
    case C::XmlEditRule:
    case C::XmlEnableDisableRules: return right(E::leRuleEdit);
    case C::XmlDelRule:
    case C::XmlDelAllRules: return right(E::leRuleRemove);
    case C::XmlResetStream:
    case C::XmlResetRule: return right(E::leRuleReset);
    case C::XmlMoveRule: return right(E::leRuleMove);
    case C::XmlAddQuota: return right(E::leQuotaAdd);
    case C::XmlEditQuota: return right(E::leQuotaEdit);
    case C::XmlDelQuota: return right(E::leQuotaRemove);
    case C::XmlAddQuotaBoost:
    case C::XmlDelQuotaBoost: return right(E::leQuotaBoost);
    // What the console shows only with a view right is refused without it, not merely hidden.
    case C::XmlGetLog: return right(E::leViewEventLog);
    case C::XmlGetRealTimeUsage: return right(E::leViewReportLive);
    // The command alone does not decide here: CheckLimitedCommand also looks at the document's
    // "id".
    case C::XmlGetUsageGrouped:
    case C::XmlGetUsageUngrouped: return {TLimitedRule::ViewAllRules, E::leViewReportGlobal};

    // Letting this one through grants nothing: the table never has a handler for it, so the answer
    // is "Unimplemented command" instead of a refusal.
    case C::XmlInvalidCommand:
    case C::XmlGetRules:
    case C::XmlGetGroups:
    case C::XmlGetQuotas:
    case C::XmlGetSettings:
    case C::XmlGetAdapters:
    case C::XmlGetBridges:
    case C::XmlGetSchedules:
    case C::XmlGetQuotaUsage:
    case C::XmlGetMappings:
    case C::XmlHWLookup:
    case C::XmlGetNotifications:
    case C::XmlGetStreams:
    case C::XmlGetQuotaBoosts:
    case C::XmlGetWebFiles: return {TLimitedRule::Always, E::leRuleAdd};

    // The test mail would let a limited login send mail through the administrator's account.
    case C::XmlEmailTest:
    case C::XmlAddGroup:
    case C::XmlEditGroup:
    case C::XmlDelGroup:
    case C::XmlSetSettings:
    case C::XmlAddBridge:
    case C::XmlEditBridge:
    case C::XmlDelBridge:
    case C::XmlAddSchedule:
    case C::XmlEditSchedule:
    case C::XmlDelSchedule:
    case C::XmlEraseLog:
    case C::XmlAddMapping:
    case C::XmlEditMapping:
    case C::XmlDelMapping:
    case C::XmlAddNotification:
    case C::XmlEditNotification:
    case C::XmlDelNotification:
    case C::XmlDBBackup:
    case C::XmlDBRestore:
    case C::XmlAddWebFile:
    case C::XmlEditWebFile:
    case C::XmlDelWebFile: return {TLimitedRule::Never, E::leRuleAdd};
  }
  // Reached only by a value that no case names; it is refused.
  return {TLimitedRule::Never, E::leRuleAdd};
}

}  // namespace

// ---- configuration ----

TCommandServerConfig ReadCommandServerConfig(const Platform::ConfigFile& Config) {
  TCommandServerConfig result;
  std::string text;
  long value = 0;
  if (Config.Get("Parameters", "CommandPort", text)) {
    if (ReadWholeNumber(text, 1, 65535, value))
      result.Port = static_cast<uint16_t>(value);
    else
      result.Problems.push_back("Custom command port value is invalid");
  }
  if (Config.Get("Parameters", "MaxRequestMiB", text)) {
    // The value is widened to 64 bits before the shift, since the top of the range, 1048576 MiB,
    // is 2^40 bytes. A setting of 16 gives 16777216.
    if (ReadWholeNumber(text, 1, 1 << 20, value))
      result.MaxRequest = static_cast<uint64_t>(value) << 20;
    else
      result.Problems.push_back("Custom request size limit is invalid");
  }
  return result;
}

THttpServersConfig ReadHttpServersConfig(const Platform::ConfigFile& Config) {
  THttpServersConfig result;
  struct TKey {
    const char* Name;
    long Low;
    long High;
    std::function<void(long)> Take;
  };
  THttpPeerLimits& peer = result.Peer;
  // Each Take writes through peer straight into result. The upper bounds keep the conversions
  // within 32 bits: 3600 seconds become 3600000 ms.
  const TKey keys[] = {
      {"MaxConnectionsPerAddress", 1, 1 << 20, [&](long v) { peer.MaxConnections = static_cast<size_t>(v); }},
      {"RequestHeadSeconds", 1, 3600, [&](long v) { peer.HeadTimeoutMs = static_cast<uint32_t>(v) * 1000; }},
      {"RequestBodyGraceSeconds", 1, 3600, [&](long v) { peer.BodyGraceMs = static_cast<uint32_t>(v) * 1000; }},
      {"MinBodyBytesPerSecond", 1, 1 << 30, [&](long v) { peer.MinBodyBytesPerSecond = static_cast<uint32_t>(v); }},
  };
  for (const TKey& key : keys) {
    std::string text;
    long value = 0;
    if (!Config.Get("Parameters", key.Name, text)) continue;
    if (ReadWholeNumber(text, key.Low, key.High, value))
      key.Take(value);
    else
      result.Problems.push_back(std::string("Custom client limit is invalid: ") + key.Name);
  }
  return result;
}

TStateBudgetConfig ReadStateBudgetConfig(const Platform::ConfigFile& Config) {
  TStateBudgetConfig result;
  std::string text;
  long value = 0;
  if (Config.Get("Parameters", "StateBudgetMiB", text)) {
    // The lower bound is the budget's own minimum, so a smaller number is reported and the default
    // stays.
    if (ReadWholeNumber(text, TStateBudget::MinMiB, 1 << 20, value))
      result.Bytes = static_cast<uint64_t>(value) << 20;
    else
      result.Problems.push_back("Memory budget value is invalid");
  }
  return result;
}

// ---- the login ----

bool SameSecret(std::string_view A, std::string_view B) {
  // Every byte of the longer text is looked at whatever the other holds.
  const size_t length = std::max(A.size(), B.size());
  // A length difference must count by itself: the shorter text is padded with zeros below, so "a"
  // and "a" followed by a zero byte would otherwise compare equal.
  unsigned difference = A.size() == B.size() ? 0u : 1u;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
    const unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
    // Differing bits pile up and are never cleared, so one unequal byte anywhere leaves the result
    // nonzero without an early exit.
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

bool IsLoopbackAddress(const std::string& IP) {
  in_addr v4{};
  if (inet_pton(AF_INET, IP.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, IP.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool LoginAllowedFrom(const std::string& UserPassword, const std::string& RemoteIP) {
  // This judges only the address; the caller still has to compare the password.
  return !UserPassword.empty() || IsLoopbackAddress(RemoteIP);
}

// ---- rights ----

void CheckLimitedCommand(TCMDReader& Reader, Common::TLimitedEnabledSet Granted) {
  const TLimitedEntry entry = LimitedEntry(Reader.Command());
  bool allowed = false;
  switch (entry.Rule) {
    case TLimitedRule::Always: allowed = true; break;
    case TLimitedRule::Never: allowed = false; break;
    case TLimitedRule::Right: allowed = (Granted & Common::LimitedEnabledBit(entry.Right)) != 0; break;
    case TLimitedRule::ViewAllRules:
      // A rule's own usage is always there to see; that of every rule (id 0) needs the right.
      allowed = Reader.ReadCardinal("id") != 0 || (Granted & Common::LimitedEnabledBit(entry.Right)) != 0;
      break;
  }
  // Raised within TCommandTable::Answer, this becomes a reply with status 0 and this message, and
  // the handler does not run.
  if (!allowed) Common::RaiseSoftError("Forbidden command in limited session");
}

// ---- the table ----

TCommandTable BuildCommandTable() {
  TCommandTable table;
  // One line per family of handlers.
  AddObjectCommands(table);
  // Add replaces an earlier handler, so for a command that both families add, the one added here
  // stays.
  AddStateCommands(table);
  return table;
}

// ---- the server ----

TCoreHttpCommandServer::TCoreHttpCommandServer(TCommandEnv Env, TCommandTable Table)
    : FEnv(std::move(Env)), FTable(std::move(Table)) {
  AllowedMethods = HttpPost;
  AuthMethods = HttpPost;
  SetKeepAlive(true);
  GzipReplies = true;
  SetPort(DefaultCommandPort);
}

TCoreHttpCommandServer::~TCoreHttpCommandServer() {
  // The connection threads run this class's overrides: they end before its members go.
  Stop();
}

bool TCoreHttpCommandServer::AuthenticatePost(const std::string& User, const std::string& Pass,
                                              const std::string& RemoteIP, int32_t& AccessLevel) {
  TCoreSettings& settings = FEnv.Engine.Settings();
  // Held until the return, because full and limited are references into the settings.
  TCoreSettingsLock lock(settings);
  const std::string& full = settings.UserPassword();
  const std::string& limited = settings.LimitedPassword();
  // Both passwords are compared whichever matches, so the time taken tells nothing of them.
  const bool fullMatches = SameSecret(Pass, full);
  // An empty limited password means there is no limited login; without the first test an empty
  // Pass would match it.
  const bool limitedMatches = !limited.empty() && SameSecret(Pass, limited);
  if (User != "sysop") return false;
  // An empty full-access password shuts out remote logins with the limited password too, which is
  // why this comes before either match is used.
  if (!LoginAllowedFrom(full, RemoteIP)) {
    Log("A login from " + RemoteIP + " was refused: the access password is empty, so only this machine may log in",
        Common::TLogItemSeverity::isWarning);
    return false;
  }
  // The full-access match is tested first, so if both passwords are the same the login gets full
  // access.
  if (fullMatches) {
    AccessLevel = FullAccess;
    return true;
  }
  if (limitedMatches) {
    AccessLevel = LimitedAccess;
    return true;
  }
  return false;
}

void TCoreHttpCommandServer::HandlePost(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  TCMDReader reader(Request.Stream, Request.AccessLevel);
  // Loading happens outside Answer, whose catch would otherwise turn an unreadable document into a
  // status 0 reply.
  reader.Load();
  Common::TCMDWriter writer(Response.Stream);
  FTable.Answer(FEnv, reader, writer, [&] {
    if (reader.AccessLevel != LimitedAccess) return;
    Common::TLimitedEnabledSet granted;
    {
      // The lock covers only the copy of the rights, so it is released before the check and the
      // handler run.
      TCoreSettingsLock lock(FEnv.Engine.Settings());
      granted = FEnv.Engine.Settings().LimitedEnabledSet();
    }
    CheckLimitedCommand(reader, granted);
  });
  // Saved last, since Answer adds the status, message and command name after the handler's output.
  writer.Save();
}

}  // namespace Core
