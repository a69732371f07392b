#include "service/StateCommands.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/Types.h"
#include "core/Lock.h"
#include "engine/Context.h"
#include "general/SQLiteDB.h"
#include "platform/Netlink.h"
#include "service/Mailer.h"
#include "service/UsageReports.h"

namespace Core {

namespace {

using Common::TCMDWriter;
using Common::TNodeGuard;
using Common::TXMLCommand;

// ---- settings ----

void GetSettings(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreSettings& settings = Env.Engine.Settings();
  TCoreSettingsLock lock(settings);
  TNodeGuard node(Writer);
  Writer.EnterElement("item");
  if (Reader.AccessLevel == FullAccess) {
    settings.SaveToXML(Writer);
    return;
  }
  // The record is written as it stands, with the three passwords masked for the time of the write
  // (the lock keeps every other reader out meanwhile) and put back on every path.
  struct TMask {
    TCoreSettings& Settings;
    std::string User = Settings.UserPassword();
    std::string Limited = Settings.LimitedPassword();
    std::string Mail = Settings.Email().AuthPass();
    ~TMask() {
      Settings.SetUserPassword(User);
      Settings.SetLimitedPassword(Limited);
      Settings.Email().SetAuthPass(Mail);
    }
  } mask{settings};
  settings.SetUserPassword(MaskedPassword);
  settings.SetLimitedPassword(MaskedPassword);
  settings.Email().SetAuthPass(MaskedPassword);
  settings.SaveToXML(Writer);
}

void SetSettings(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter&) {
  TCoreSettings& settings = Env.Engine.Settings();
  {
    TNodeGuard node(Reader);
    Reader.EnterElement("item");
    settings.Store([&Reader](Common::TCommonSettings& values) { values.LoadFromXML(Reader); });
  }
  settings.MaintainDatabase();
}

// ---- streams ----

// Frees, under the rule-list lock, the streams a reset selects, then deletes their rows (their
// usage goes with them). RuleID 0 selects every rule; StreamID 0 every stream of the selected rules,
// any other the first stream with that ID in each of them.
void ResetStreams(TCommandEnv& Env, uint32_t RuleID, uint32_t StreamID) {
  TCoreRuleList& rules = Env.Engine.Rules();
  {
    TLockGuard<TCoreRuleList> guard(rules);
    for (const auto& rule : rules) {
      if (RuleID != 0 && rule->ID() != RuleID) continue;
      TCoreRuleStreamList& streams = rule->Streams();
      if (StreamID == 0) {
        streams.Clear();
        continue;
      }
      for (int32_t i = 0; i < streams.Count(); ++i)
        if (streams.ValueAt(i)->ID() == StreamID) {
          streams.RemoveAt(i);
          break;
        }
    }
  }
  const uint32_t id = StreamID != 0 ? StreamID : RuleID;
  const char* sql = StreamID != 0 ? "DELETE FROM STREAM WHERE ID = :ID"
                    : RuleID != 0 ? "DELETE FROM STREAM WHERE RULE_ID = :ID"
                                  : "DELETE FROM STREAM";
  TCoreDB& db = Env.Engine.DB();
  General::TSQLiteDBLock guard(db);
  Detail::RunStatement(db, sql, [&] {
    if (id != 0) db.SetParamByNameAsInt64("ID", id);
    db.Exec();
  });
}

void ResetStream(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter&) { ResetStreams(Env, 0, Reader.ReadCardinal("id")); }

void ResetRule(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter&) { ResetStreams(Env, Reader.ReadCardinal("id"), 0); }

void GetStreams(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreRuleList& rules = Env.Engine.Rules();
  TLockGuard<TCoreRuleList> guard(rules);
  rules.GetByID(Reader.ReadCardinal("id"))->Streams().SaveToXML(Writer, "items");
}

// ---- quota usage ----

// The rule's quota step, announcing as the timer's does, then its rows: one per stream (none for a
// rule without quota).
void QuotaUsage(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreQuotaStreamUsageList usage;
  GetQuotaUsage(Env.Engine, Reader.ReadCardinal("id"), usage);
  usage.SaveToXML(Writer, "items");
}

// ---- event log ----

TCoreLogger& Logger(TCommandEnv& Env) {
  TCoreLogger* logger = Env.Engine.Logger();
  if (logger == nullptr) Common::RaiseSoftError("The engine keeps no event log");
  return *logger;
}

void GetLog(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreLogList events;
  Logger(Env).ReadLog(events, Reader.ReadInteger("items"));
  events.SaveToXML(Writer, "items");
}

void EraseLog(TCommandEnv& Env, TCMDReader&, TCMDWriter&) { Logger(Env).Clear(); }

// ---- usage reports ----

template <class TList>
void GetUsage(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  TCoreUsageSelection selection;
  selection.RuleID = Reader.ReadCardinal("id");
  selection.UseDay = Reader.ReadBoolean("limit");
  selection.Day = Reader.ReadDate("day");
  TList list;
  list.Query(Env.Engine, selection);
  list.SaveToXML(Writer, "items");
}

// ---- neighbour lookup ----

// Time the kernel is given to resolve a neighbour it did not know yet.
constexpr auto NeighbourWait = std::chrono::milliseconds(1000);
constexpr auto NeighbourPoll = std::chrono::milliseconds(20);

bool IsUnicastPeer(const General::TIPAddr& Addr) {
  if (Addr.IsEmpty()) return false;
  if (Addr.Ver == General::TAddrType::atIPv4) {
    const uint8_t first = static_cast<uint8_t>(Addr.V4Addr & 0xFF);
    return first != 127 && first < 224;
  }
  const uint8_t* bytes = Addr.V6Addr.Bytes;
  static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes[0] != 0xFF && std::memcmp(bytes, loopback, 16) != 0;
}

// Makes the kernel resolve the address's neighbour by sending it an empty datagram (to the discard
// port) that may not be routed: false when the address lies on no directly attached network, so no
// neighbour entry can ever appear.
bool ProbeNeighbour(const General::TIPAddr& Addr) {
  if (!IsUnicastPeer(Addr)) return false;
  const bool v4 = Addr.Ver == General::TAddrType::atIPv4;
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on));
  sockaddr_storage peer{};
  socklen_t length;
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&peer);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(9);
    sin->sin_addr.s_addr = Addr.V4Addr;
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&peer);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(9);
    std::memcpy(&sin6->sin6_addr, Addr.V6Addr.Bytes, 16);
    length = sizeof(sockaddr_in6);
  }
  const bool sent = ::sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), length) == 0;
  ::close(fd);
  return sent;
}

// The neighbour's MAC from the neighbour table; an on-link neighbour the table does not hold yet is
// resolved, waiting a bounded time for it. All zero when it cannot be resolved: the kernel did not
// start resolving it (the datagram went to a router), resolving failed, or the time ran out.
General::THWAddr LookupNeighbourMAC(const General::TIPAddr& Addr) {
  General::THWAddr mac{};
  if (Addr.ResolveHWAddr(mac) || !ProbeNeighbour(Addr)) return mac;
  const int family = Addr.Ver == General::TAddrType::atIPv4 ? AF_INET : AF_INET6;
  const auto deadline = std::chrono::steady_clock::now() + NeighbourWait;
  for (;;) {
    std::this_thread::sleep_for(NeighbourPoll);
    if (Addr.ResolveHWAddr(mac)) return mac;
    Platform::NeighbourEntry entry{};
    if (!Platform::LookupNeighbour(family, Addr.V6Addr.Bytes, entry) ||
        entry.State == Platform::NeighbourState::Failed || std::chrono::steady_clock::now() >= deadline)
      return General::THWAddr{};
  }
}

void HWLookup(TCommandEnv&, TCMDReader& Reader, TCMDWriter& Writer) {
  const General::TIPAddr addr = General::TIPAddr::Create(Reader.ReadString("item"));
  Writer.WriteString("item", LookupNeighbourMAC(addr).ToString());
}

// ---- database transfer ----

[[noreturn]] void RaiseFileError(int Error, const std::string& What) {
  Common::RaiseSoftError(What + ": " + std::strerror(Error));
}

// A folder only this user may enter (0700), for the files of one transfer, removed with everything
// in it when the transfer ends, whichever way it ends.
class TPrivateFolder {
public:
  TPrivateFolder() {
    std::string path = (std::filesystem::temp_directory_path() / "pwengine-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr)
      RaiseFileError(errno, "Cannot create a temporary folder");
    FPath = std::move(path);
  }
  ~TPrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TPrivateFolder(const TPrivateFolder&) = delete;
  TPrivateFolder& operator=(const TPrivateFolder&) = delete;

  std::string File(const char* Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};

std::vector<uint8_t> ReadWholeFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) RaiseFileError(errno, "Cannot read the file '" + FileName + "'");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) RaiseFileError(EIO, "Cannot read the file '" + FileName + "'");
  return bytes;
}

void DBBackup(TCommandEnv& Env, TCMDReader&, TCMDWriter& Writer) {
  TPrivateFolder folder;
  const std::string file = folder.File("backup.db");
  {
    TCoreDB& db = Env.Engine.DB();
    General::TSQLiteDBLock guard(db);
    db.CreateBackup(file, true);
  }
  const std::vector<uint8_t> packed = Common::GZipCompressStream(ReadWholeFile(file));
  Writer.WriteString("item", Common::EncodeBase64(packed.data(), packed.size()));
}

// Unpacks a transfer into FileName (created 0600), refusing one that inflates beyond the cap.
void UnpackTransfer(const std::string& Text, const std::string& FileName) {
  const std::vector<uint8_t> packed = Common::DecodeBase64(Text);
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) RaiseFileError(errno, "Cannot create the file '" + FileName + "'");
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  Common::GZipDecompressStream(packed, MaxRestoredDatabaseSize, [&](std::span<const uint8_t> part) {
    for (size_t done = 0; done < part.size();) {
      const ssize_t n = ::write(fd, part.data() + done, part.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseFileError(errno, "Cannot write the file '" + FileName + "'");
      done += static_cast<size_t>(n);
    }
  });
  if (::fsync(fd) != 0) RaiseFileError(errno, "Cannot write the file '" + FileName + "'");
}

// A received file takes the database's place only when it is an intact database of this engine
// that this engine can read: SQLite's full integrity check passes, its schema is not newer than
// ours, and it holds the engine's settings table.
void CheckReceivedDatabase(const std::string& FileName) {
  const int32_t version = General::TSQLiteDB::CheckDatabaseFile(FileName, true);
  if (version < 0 || version > TCoreDB::SchemaVersion)
    Common::RaiseSoftErrorFmt("The database's schema version %d is not supported (this engine reads up to %d)",
                              version, TCoreDB::SchemaVersion);
  const std::vector<std::string> tables = General::TSQLiteDB::FileTableNames(FileName);
  const auto has = [&](const char* name) {
    return std::any_of(tables.begin(), tables.end(), [&](const std::string& table) { return General::SameText(table, name); });
  };
  if (!has("CONFIG") || !has("RULE") || !has("STREAM"))
    Common::RaiseSoftError("The file holds no database of this engine");
}

// Every lock of the engine that a user of the database takes first, taken in the engine's order and
// held for a scope, the database's innermost: while it is held, no other thread reads or writes the
// database or the objects loaded from it. The locks are re-entrant, so the holder may reload the
// settings and the lists meanwhile. A list built later adds its lock here, in its place of the order.
class TEngineLocks {
public:
  explicit TEngineLocks(TEngineContext& Engine)
      : FSettings(Engine.Settings()),
        FRules(Engine.Rules()),
        FBridges(Engine.Bridges()),
        FGroups(Engine.Groups()),
        FQuotas(Engine.Quotas()),
        FQuotaBoosts(Engine.QuotaBoosts()),
        FSchedules(Engine.Schedules()),
        FMappings(Engine.Mappings()),
        FNotifications(Engine.Notifications()),
        FWebFiles(Engine.WebFiles()),
        FDB(Engine.DB()) {}

private:
  TCoreSettingsLock FSettings;
  TLockGuard<TCoreRuleList> FRules;
  TLockGuard<TCoreBridgeList> FBridges;
  TLockGuard<TCoreGroupList> FGroups;
  TLockGuard<TCoreQuotaList> FQuotas;
  TLockGuard<TCoreQuotaBoostDict> FQuotaBoosts;
  TLockGuard<TCoreScheduleList> FSchedules;
  TLockGuard<TCoreMappingList> FMappings;
  TLockGuard<TCoreNotificationList> FNotifications;
  TLockGuard<TCoreWebFileList> FWebFiles;
  General::TSQLiteDBLock FDB;
};

void DBRestore(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  if (!Env.Reload) Common::RaiseSoftError("The engine cannot reload its database");
  TPrivateFolder folder;
  const std::string received = folder.File("received.db");
  UnpackTransfer(Reader.ReadString("item"), received);
  // Everything about the file is known before anything of the engine is touched.
  CheckReceivedDatabase(received);

  TEngineContext& engine = Env.Engine;
  {
    TEngineLocks locks(engine);
    TCoreDB& db = engine.DB();
    // What was counted until now belongs to the database being replaced; no frame is counted while
    // the rule-list lock is held.
    engine.Rules().FlushUsageNoLock();
    const std::string previous = folder.File("previous.db");
    db.CreateBackup(previous, false);
    try {
      // The schema of an older file is brought up to date here, after the file took the place of
      // the database: a failure from here on puts the old file back.
      db.RestoreBackup(received);
      Env.Reload();
    } catch (const std::exception&) {
      // The engine goes back to the database it had, and to what it had loaded from it.
      try {
        db.RestoreBackup(previous);
        Env.Reload();
      } catch (const std::exception& again) {
        engine.Log(std::string("The database could not be put back after a failed restore: ") + again.what(),
                   Common::TLogItemSeverity::isError);
      }
      throw;
    }
  }
  TCoreSettingsLock lock(engine.Settings());
  Writer.WriteString("pass", engine.Settings().UserPassword());
}

// ---- live usage ----

void GetRealTimeUsage(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter& Writer) {
  TLiveUsage usage = TakeLiveUsage(Env.Engine, Reader.ReadInteger("items"));
  WriteLiveUsage(usage, Writer);
  Env.Engine.NoteLiveUsageRequest(Env.Engine.Tick());
}

}  // namespace

// ---- live usage ----

namespace {

// An active stream as the rule-list lock's holder saw it.
struct TActiveStream {
  TCoreRuleStreamItem* Stream;
  int64_t Recv;
  int64_t Send;
};

}  // namespace

TLiveUsage TakeLiveUsage(TEngineContext& Engine, int32_t Count) {
  const size_t wanted = Count > 0 ? static_cast<size_t>(Count) : 0;
  TLiveUsage usage;
  std::vector<TActiveStream> active;
  TCoreRuleList& rules = Engine.Rules();
  TLockGuard<TCoreRuleList> guard(rules);
  for (const auto& rule : rules) {
    TCoreRuleStreamList& streams = rule->Streams();
    for (int32_t i = 0; i < streams.Count(); ++i) {
      TCoreRuleStreamItem* stream = streams.ValueAt(i);
      const int64_t r = stream->CoreRecvSamples().GetAverage();
      const int64_t s = stream->CoreSendSamples().GetAverage();
      if (r == 0 && s == 0) continue;
      usage.TotalRecv += r;
      usage.TotalSend += s;
      active.push_back({stream, r, s});
    }
  }
  // Only the rows the reply keeps are copied: the busiest are picked in linear time, so the packet
  // threads wait for the averages and the kept rows' samples, not for a sort.
  if (active.size() > wanted) {
    const auto busier = [](const TActiveStream& a, const TActiveStream& b) { return a.Recv + a.Send > b.Recv + b.Send; };
    std::nth_element(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(wanted), active.end(), busier);
    active.resize(wanted);
  }
  usage.Rows.resize(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    TCoreRuleStreamItem& stream = *active[i].Stream;
    TLiveUsage::TRow& row = usage.Rows[i];
    row.ID = stream.ID();
    {
      TLockGuard<TCoreRuleConnTrackCache> connections(stream.ConnTrack());
      row.ConnCount = static_cast<uint32_t>(stream.ConnTrack().Count());
    }
    row.Rate = active[i].Recv + active[i].Send;
    row.Recv = stream.CoreRecvSamples().Samples();
    row.Send = stream.CoreSendSamples().Samples();
  }
  return usage;
}

void WriteLiveUsage(TLiveUsage& Usage, Common::TCMDWriter& Writer) {
  std::sort(Usage.Rows.begin(), Usage.Rows.end(),
            [](const TLiveUsage::TRow& a, const TLiveUsage::TRow& b) { return a.Rate > b.Rate; });
  Common::TCommonLiveUsageList<Common::TCommonLiveUsageItem> list;
  for (const TLiveUsage::TRow& row : Usage.Rows) {
    auto item = std::make_unique<Common::TCommonLiveUsageItem>();
    item->SetID(row.ID);
    item->SetConnCount(row.ConnCount);
    item->RecvSamples().Samples() = row.Recv;
    item->SendSamples().Samples() = row.Send;
    list.Add(std::move(item));
  }
  list.SaveToXML(Writer, "items");
  Writer.WriteInt64("in", Usage.TotalRecv);
  Writer.WriteInt64("out", Usage.TotalSend);
}

// ---- mail ----

// The console's test mail, sent at once with the settings the console sent (not the stored ones):
// the reply waits for the SMTP exchange, whose failure is the command's error.
void EmailTest(TCommandEnv& Env, TCMDReader& Reader, TCMDWriter&) {
  Common::TEmailSettings settings;
  {
    TNodeGuard node(Reader);
    Reader.EnterElement("item");
    settings.LoadFromXML(Reader);
  }
  const std::string recipient = Reader.ReadString("id");
  if (Env.Mailer == nullptr) Common::RaiseHardError("The engine has no mailer");
  Env.Mailer->SendTestMail(recipient, settings);
}

void AddStateCommands(TCommandTable& Table) {
  Table.Add(TXMLCommand::XmlGetSettings, GetSettings);
  Table.Add(TXMLCommand::XmlSetSettings, SetSettings);
  Table.Add(TXMLCommand::XmlResetStream, ResetStream);
  Table.Add(TXMLCommand::XmlResetRule, ResetRule);
  Table.Add(TXMLCommand::XmlGetLog, GetLog);
  Table.Add(TXMLCommand::XmlEraseLog, EraseLog);
  Table.Add(TXMLCommand::XmlGetUsageGrouped, GetUsage<TCoreUsageGroupedList>);
  Table.Add(TXMLCommand::XmlGetUsageUngrouped, GetUsage<TCoreUsageUngroupedList>);
  Table.Add(TXMLCommand::XmlHWLookup, HWLookup);
  Table.Add(TXMLCommand::XmlEmailTest, EmailTest);
  Table.Add(TXMLCommand::XmlDBBackup, DBBackup);
  Table.Add(TXMLCommand::XmlDBRestore, DBRestore);
  Table.Add(TXMLCommand::XmlGetRealTimeUsage, GetRealTimeUsage);
  Table.Add(TXMLCommand::XmlGetStreams, GetStreams);
  Table.Add(TXMLCommand::XmlGetQuotaUsage, QuotaUsage);
}

}  // namespace Core
