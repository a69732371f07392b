/*
 * Presents a controller's rules and their streams to Qt views as a two-level tree, repainting as
 * little as it can. Refresh first brings the rows in line with the live list by key, using remove,
 * move and insert signals, then digests the contents of each row and signals just the cells whose
 * digest differs from the last refresh. Cell values are not stored: data() finds the live item by
 * its ID when a view asks. A rule's index carries a null pointer, a stream's index the row object
 * of its rule. The sort proxy at the end orders rows through Compare and TieKey.
 */
#include "console/RuleTreeModel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "console/Colors.h"
#include "console/Ctrl.h"
#include "console/RuleColumns.h"
#include "console/TreeData.h"

namespace GUI {

using Common::TRuleTracking;

namespace {

// One bit per column.
using TColumnMask = uint32_t;
static_assert(rcColumnCount <= 32);
// One set bit per column, so three columns would give 0b111. EmitChanges ands its masks with this,
// which drops whatever lies above the last column.
constexpr TColumnMask AllColumns = (TColumnMask{1} << rcColumnCount) - 1;
constexpr TColumnMask Bit(int column) { return TColumnMask{1} << column; }

// What a cell is made of is kept as a 64-bit digest; two different contents giving one digest
// would only delay a repaint to the next change.
constexpr uint64_t Seed = 0xCBF29CE484222325;
// The multiplier is odd, so for a fixed v the step is one-to-one in h: two digests that differ
// still differ after both take in the same value.
inline uint64_t Mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3; }
// Mixes from left to right, and order counts, so callers must list their values in the same order
// at every refresh.
inline uint64_t Mix(uint64_t h, std::initializer_list<uint64_t> values) {
  for (uint64_t v : values) h = Mix(h, v);
  return h;
}
inline uint64_t TextDigest(const std::string& text) { return std::hash<std::string>{}(text); }
// Takes the value's bytes eight at a time and fills a short last word with zeros: a 20-byte value
// gives three words, the last with four bytes of data. Bytes are taken as stored, so padding
// inside T would count as content.
template <class T>
uint64_t BytesDigest(uint64_t h, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + i, std::min<size_t>(8, sizeof(T) - i));
    h = Mix(h, word);
  }
  return h;
}
// Compares the exact bits, so the smallest change of a date counts and no rounding is involved.
inline uint64_t DateDigest(double date) { return std::bit_cast<uint64_t>(date); }
// Puts In in the upper half and Out in the lower: 2 and 3 give 0x0000000200000003. Going through
// uint32_t first keeps a negative Out from spreading its sign bits over In.
inline uint64_t RateDigest(const Common::TRuleRateValue& rate) {
  return uint64_t{static_cast<uint32_t>(rate.In())} << 32 | static_cast<uint32_t>(rate.Out());
}

// A row's key: the ID, and for items without one (ID 0, which a list may hold more than once)
// their count among those before them. A list refuses two items with one ID otherwise.
inline uint64_t MakeKey(uint32_t id, uint32_t occurrence) { return uint64_t{id} << 32 | occurrence; }
// Gives 0 for items without an ID, whichever occurrence they are, so callers treat 0 as an ID that
// cannot be looked up.
inline uint32_t KeyID(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

// IDs 7, 0, 9, 0 give the pairs (7,0), (0,0), (9,0), (0,1). Items without an ID are told apart by
// order alone: when the first of them goes, the second takes over its key and its row. The vector
// is cleared first so that one buffer can serve many calls.
template <class List>
void KeysOf(const List& list, std::vector<uint64_t>& keys) {
  keys.clear();
  keys.reserve(static_cast<size_t>(list.Count()));
  uint32_t unnumbered = 0;
  for (const auto& item : list) keys.push_back(MakeKey(item->ID(), item->ID() == 0 ? unnumbered++ : 0));
}

// What a stream row's cells are made of.
struct TStreamState {
  uint64_t Recv = 0;
  uint64_t Send = 0;
  uint64_t Samples = 0;
  uint64_t Address = 0;
  uint64_t HostName = 0;
  uint64_t Rate = 0;
  uint64_t LastActive = 0;
  uint32_t QuotaUsage = 0;
  // Place among the rule's streams at the last refresh. It is part of the state because the
  // stream's name text is built from it.
  int32_t Position = 0;
};

// Weights of the samples' digest: odd, so that a change of any one sample changes the sum.
constexpr std::array<uint64_t, 2 * Common::TCommonRealTimeSamples::SampleCount> SampleWeights = [] {
  std::array<uint64_t, 2 * Common::TCommonRealTimeSamples::SampleCount> weights{};
  uint64_t x = 0x9E3779B97F4A7C15;
  for (uint64_t& w : weights) {
    x += 0x9E3779B97F4A7C15;
    // Scrambles the evenly stepped x so that the weights bear little likeness to each other. With
    // equal weights, two samples that swapped values would leave the sum as it was.
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    // Multiplying by an odd number is one-to-one modulo 2^64. An even weight could lose a change:
    // with weight 2, a difference of 2^63 would vanish.
    w = (z ^ (z >> 31)) | 1;
  }
  return weights;
}();

// A weighted sum rather than a chain of mixes: the products do not wait for each other, and the
// samples of every stream are read at every refresh.
uint64_t SamplesDigest(const Common::TCommonRuleStreamItem& stream) {
  constexpr size_t n = Common::TCommonRealTimeSamples::SampleCount;
  const auto& recv = stream.RecvSamples().Samples();
  const auto& send = stream.SendSamples().Samples();
  // The sum wraps modulo 2^64, which does no harm as it is only compared for equality. Being
  // linear, it can also be added up over streams: the total equals the digest of the samples
  // summed place by place, whatever the order of the streams.
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) h += static_cast<uint64_t>(recv[i]) * SampleWeights[i];
  // Send samples use the second half of the weights, so the same figures moving from receive to
  // send still change the digest.
  for (size_t i = 0; i < n; ++i) h += static_cast<uint64_t>(send[i]) * SampleWeights[n + i];
  return h;
}

// Both buffers start as zeros, so bytes an address does not fill are the same each time. The
// copies need TIPAddr to fit in 24 bytes and THWAddr in 8. The sample weights serve here merely as
// ready-made odd multipliers.
uint64_t StreamAddressDigest(const Common::TCommonRuleStreamItem& stream) {
  uint64_t words[3] = {};
  std::memcpy(words, &stream.IPAddr(), sizeof(General::TIPAddr));
  uint64_t mac = 0;
  std::memcpy(&mac, &stream.HWAddr(), sizeof(General::THWAddr));
  return words[0] * SampleWeights[0] + words[1] * SampleWeights[1] + words[2] * SampleWeights[2] +
         mac * SampleWeights[3] + static_cast<uint64_t>(stream.AddrType());
}

// Takes the snapshot that Changes compares with the previous one. UpdateRule also adds its Samples
// to the rule's own sum, so the samples are read once per stream and refresh.
TStreamState StreamState(const TGUIRuleStreamItem& stream, int32_t position) {
  TStreamState s;
  s.Recv = stream.RecvBytes();
  s.Send = stream.SendBytes();
  s.Samples = SamplesDigest(stream);
  s.Address = StreamAddressDigest(stream);
  // Most of the cost here would be hashing text, so a stream without a host name gets a plain 0
  // instead.
  s.HostName = stream.HostName().empty() ? 0 : TextDigest(stream.HostName());
  s.Rate = RateDigest(stream.RateValue());
  s.LastActive = DateDigest(stream.LastActive());
  s.QuotaUsage = stream.QuotaUsage();
  s.Position = position;
  return s;
}

// Maps each piece of content to the columns drawn from it: a change of Recv, for one, marks both
// the received and the total column. A column that starts to show something else needs its bit
// added here, or its cell would keep the old text.
TColumnMask Changes(const TStreamState& a, const TStreamState& b) {
  TColumnMask mask = 0;
  if (a.Recv != b.Recv) mask |= Bit(rcReceived) | Bit(rcTotal);
  if (a.Send != b.Send) mask |= Bit(rcSent) | Bit(rcTotal);
  if (a.Samples != b.Samples) mask |= Bit(rcThroughput);
  // The digest does not tell on which side the row shows the address, so both sides are marked.
  if (a.Address != b.Address) mask |= Bit(rcSource) | Bit(rcDestination);
  if (a.HostName != b.HostName) mask |= Bit(rcDestination);
  if (a.Rate != b.Rate) mask |= Bit(rcRateLimit);
  if (a.LastActive != b.LastActive) mask |= Bit(rcLastActive);
  if (a.QuotaUsage != b.QuotaUsage) mask |= Bit(rcQuotaUsage);
  if (a.Position != b.Position) mask |= Bit(rcRuleName);
  return mask;
}

// What a rule row's cells are made of, column by column, and what its stream rows take from it.
struct TRuleState {
  // Indexed by column number. DefinitionDigests fills it first and AddSums then adds what comes
  // from the streams.
  std::array<uint64_t, rcColumnCount> Cells{};
  uint64_t Style = 0;  // icon, and the colour of its rows and its streams' rows
  uint64_t Kind = 0;   // whether the streams show a rate and a gauge
};

uint64_t AddressDigest(const Common::TRuleAddr& addr) {
  using Common::TRuleAddrType;
  // Type and inversion go in first, so a single address and a range that starts with it get
  // different digests. Only the fields that belong to the type are read after that; a new type
  // needs its own case, or a change of its value would go unnoticed.
  uint64_t h = Mix(Seed, {static_cast<uint64_t>(addr.AddrType()), addr.Inverted()});
  switch (addr.AddrType()) {
    case TRuleAddrType::atSingleIPv4:
    case TRuleAddrType::atSingleIPv6:
      return BytesDigest(h, addr.GetIPAddr());
    case TRuleAddrType::atRangeIPv4:
    case TRuleAddrType::atRangeIPv6:
      return BytesDigest(BytesDigest(h, addr.GetRangeStart()), addr.GetRangeEnd());
    case TRuleAddrType::atSingleHW:
      return BytesDigest(h, addr.GetHWAddr());
    case TRuleAddrType::atGroup:
      return Mix(h, addr.GetGroupID());
    case TRuleAddrType::atDomainName:
      return Mix(h, TextDigest(addr.GetDomainName().GetAsString()));
    default:
      return h;
  }
}

uint64_t PortDigest(uint64_t h, const Common::TRulePort& port) {
  // The count goes in ahead of the ports, which marks where the list ends: ports 80 and 443 add 2,
  // 80, 443.
  h = Mix(h, {static_cast<uint64_t>(port.PortType()), port.Inverted(), port.Ports().size()});
  for (uint16_t p : port.Ports()) h = Mix(h, p);
  return h;
}

// Chained through h, so the same figures count differently in the time, size and connection
// penalties.
uint64_t PenaltyDigest(uint64_t h, const Common::TRulePenalty& penalty) {
  return Mix(h, {penalty.Enabled(), penalty.Threshold(), penalty.Reduction()});
}

// The cells that come from the rule's own properties.
void DefinitionDigests(const TGUIRuleItem& rule, TRuleState& s) {
  // A column that gets nothing here or in AddSums stays at 0 and is repainted only when Style
  // changes. Whoever adds a column or shows a new property in one must add its content to the
  // digest as well.
  auto& c = s.Cells;
  c[rcRuleName] = TextDigest(rule.Name());
  c[rcDirection] = static_cast<uint64_t>(rule.Direction());
  // The tracking mode is included with the rate, so switching it repaints this cell even if the
  // figures stay the same.
  c[rcRateLimit] = Mix(Seed, {static_cast<uint64_t>(rule.RateType()), RateDigest(rule.RateValue()), rule.QuotaID(),
                              static_cast<uint64_t>(rule.Tracking())});
  c[rcProtocol] = static_cast<uint64_t>(rule.Protocol());
  const uint64_t tracking = static_cast<uint64_t>(rule.Tracking());
  // The tracked side's text on stream rows depends on what the rule tracks.
  c[rcSource] = PortDigest(Mix(AddressDigest(rule.SrcAddr()), tracking), rule.SrcPort());
  c[rcDestination] = PortDigest(Mix(AddressDigest(rule.DstAddr()), tracking), rule.DstPort());
  c[rcInterface] = rule.AdapterID();
  // Only the rate type so far; AddSums mixes the average usage into it later.
  c[rcQuotaUsage] = static_cast<uint64_t>(rule.RateType());
  c[rcExtraConditions] =
      BytesDigest(Mix(Seed, {static_cast<uint64_t>(rule.HWAddrMatch().Kind()),
                             static_cast<uint64_t>(rule.IPHeadMatch().Kind()), rule.IPHeadMatch().Value()}),
                  rule.HWAddrMatch().Value());
  c[rcDPIMatching] = rule.DPIMask();
  uint64_t penalties = PenaltyDigest(PenaltyDigest(PenaltyDigest(Seed, rule.TimePenalty()), rule.SizePenalty()),
                                     rule.ConnPenalty());
  const Common::TWideThrottle& throttle = rule.WideThrottle();
  c[rcPenalties] = Mix(penalties, {throttle.DPIMask(), throttle.Reduction(), throttle.Duration()});
  c[rcLastActive] = tracking;
  uint64_t info = TextDigest(rule.UserEmail());
  for (uint32_t id : rule.Notifications()) info = Mix(info, id);
  c[rcUserInfo] = info;
  s.Style = Mix(Seed, {rule.Enabled(), static_cast<uint64_t>(rule.Direction())});
  s.Kind = static_cast<uint64_t>(rule.RateType());
}

// What a rule's cells take from its streams.
struct TRuleSums {
  uint64_t Recv = 0;
  uint64_t Send = 0;
  uint64_t Samples = 0;
  uint64_t QuotaUsage = 0;
  // Starts from a fixed value, so a rule with no shared rates mixes in the same constant at each
  // refresh and its rate cell does not look changed.
  uint64_t SharedRates = Seed;
  double LastActive = 0;
};

// Must run after DefinitionDigests, because three of the cells are mixed on top of what that
// function stored, and just once per state.
void AddSums(TRuleState& s, const TRuleSums& sums, int32_t streamCount) {
  auto& c = s.Cells;
  c[rcRateLimit] = Mix(c[rcRateLimit], sums.SharedRates);
  c[rcReceived] = sums.Recv;
  c[rcSent] = sums.Send;
  c[rcTotal] = sums.Recv + sums.Send;
  c[rcThroughput] = sums.Samples;
  // Uses the whole-number average, so changes too small to show cause no repaint: usages 30 and 45
  // give 37, and so do 30 and 44. The test for no streams avoids a division by zero.
  c[rcQuotaUsage] = Mix(c[rcQuotaUsage], streamCount > 0 ? sums.QuotaUsage / static_cast<uint64_t>(streamCount) : 0);
  c[rcLastActive] = Mix(c[rcLastActive], DateDigest(sums.LastActive));
}

// Style covers the colour of the whole row, so a change there marks every column without looking
// at the cells.
TColumnMask Changes(const TRuleState& a, const TRuleState& b) {
  if (a.Style != b.Style) return AllColumns;
  TColumnMask mask = 0;
  for (int c = 0; c < rcColumnCount; ++c)
    if (a.Cells[static_cast<size_t>(c)] != b.Cells[static_cast<size_t>(c)]) mask |= Bit(c);
  return mask;
}

// The cells of every stream row that change with the rule.
TColumnMask StreamChangesOf(const TRuleState& a, const TRuleState& b) {
  if (a.Style != b.Style) return AllColumns;
  // The rule's byte and sample totals are left out on purpose: stream rows show their own figures,
  // which the other Changes compares.
  TColumnMask mask = 0;
  if (a.Cells[rcRuleName] != b.Cells[rcRuleName]) mask |= Bit(rcRuleName);
  if (a.Cells[rcSource] != b.Cells[rcSource]) mask |= Bit(rcSource);
  if (a.Cells[rcDestination] != b.Cells[rcDestination]) mask |= Bit(rcDestination);
  if (a.Kind != b.Kind) mask |= Bit(rcRateLimit) | Bit(rcQuotaUsage);
  return mask;
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

// Widens the samples to the type used for a rule's sums, so that both kinds of row hand the
// delegate the same TThroughputSamples.
TSampleSums SamplesOf(const Common::TCommonRealTimeSamples& samples) {
  TSampleSums values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint64_t>(samples.Samples()[i]);
  return values;
}

// The longest run of increasing values, by position: which rows may stay where they are while
// the others move round them.
std::vector<bool> LongestIncreasing(const std::vector<int32_t>& values) {
  // For values 2, 0, 1, 3 the 0 replaces the 2 as the best run of length one, then 1 and 3 extend
  // it. Positions 1, 2 and 3 are kept, and only position 0 has to move.
  std::vector<int32_t> tails;        // positions of the smallest tail of each length
  // Links each position to the one before it in its run; -1 marks the start.
  std::vector<int32_t> previous(values.size(), -1);
  for (size_t i = 0; i < values.size(); ++i) {
    // The values at the tails are in ascending order, which is what allows a binary search and
    // keeps long lists quick.
    const auto it = std::lower_bound(tails.begin(), tails.end(), values[i],
                                     [&values](int32_t t, int32_t v) { return values[static_cast<size_t>(t)] < v; });
    if (it != tails.begin()) previous[i] = *(it - 1);
    if (it == tails.end())
      tails.push_back(static_cast<int32_t>(i));
    else
      *it = static_cast<int32_t>(i);
  }
  std::vector<bool> kept(values.size(), false);
  // The tails may belong to different runs, so the result is found by following the links back
  // from the last tail. Empty input skips the loop.
  for (int32_t i = tails.empty() ? -1 : tails.back(); i >= 0; i = previous[static_cast<size_t>(i)])
    kept[static_cast<size_t>(i)] = true;
  return kept;
}

}  // namespace

struct TRuleTreeModel::TStreamRow {
  uint64_t Key = 0;
  TStreamState State;
  bool Fresh = true;  // inserted by this refresh: nothing to compare with
};

// Held through a pointer, so its address stays the same while FRules is reordered. Stream indexes
// carry that address. Row is its present place in FRules and must be renumbered after every
// removal, move or insertion, since parent() relies on it.
struct TRuleTreeModel::TRuleRow {
  uint64_t Key = 0;
  int32_t Row = 0;
  std::vector<TStreamRow> Streams;
  TRuleState State;
  // True until the first UpdateRule. State is blank until then, and a comparison with it would
  // report changes in a row that views have only just received.
  bool Fresh = true;
};

namespace {

// The two overloads let SameKeys and SyncRows work on rules, held by pointer, and on streams, held
// by value.
inline uint64_t KeyOf(const std::unique_ptr<TRuleTreeModel::TRuleRow>& row) { return row->Key; }
inline uint64_t KeyOf(const TRuleTreeModel::TStreamRow& row) { return row.Key; }

// Whether the rows are the list's items in order: the common case, tested without building keys.
template <class List, class Rows>
bool SameKeys(const List& list, const Rows& rows) {
  // Equal counts also keep the index into rows within bounds in the loop below.
  if (static_cast<size_t>(list.Count()) != rows.size()) return false;
  uint32_t unnumbered = 0;
  size_t i = 0;
  for (const auto& item : list) {
    const uint32_t id = item->ID();
    // Counts items without an ID exactly as KeysOf does. If the two differed, an unchanged list
    // would look changed at every refresh.
    if (KeyOf(rows[i++]) != MakeKey(id, id == 0 ? unnumbered++ : 0)) return false;
  }
  return true;
}

}  // namespace

// The payload is the rule's ID as decimal text, written by mimeData and read back by
// DraggedRuleID.
const QString TRuleTreeModel::RuleMimeType = QStringLiteral("application/x-pacewell-rule-id");

TRuleTreeModel::TRuleTreeModel(TCtrl& ctrl, QObject* parent) : QAbstractItemModel(parent), FCtrl(ctrl) {
  for (const auto& column : RuleTreeColumns()) FCaptions << column.Caption;
}

// Defined here and not in the header because destroying the row pointers needs the full TRuleRow,
// which is declared in this source file.
TRuleTreeModel::~TRuleTreeModel() = default;

// ---- refresh ----

void TRuleTreeModel::RenumberRules(size_t from) {
  // Rows before the given place have not shifted, so their numbers still hold.
  for (size_t i = from; i < FRules.size(); ++i) FRules[i]->Row = static_cast<int32_t>(i);
}

// Turns the rows into the keys' order with the model's signals: rows whose key went are removed,
// rows that stayed are moved, rows of new keys are made and inserted.
template <class Rows, class MakeRow, class Renumber>
void TRuleTreeModel::SyncRows(Rows& rows, const std::vector<uint64_t>& keys, const QModelIndex& parent,
                              MakeRow makeRow, Renumber renumber) {
  // Maps each key to its place in the new order. The three steps below depend on their sequence:
  // after the removals every remaining row is found in this map, and after the moves each new run
  // can go straight to its final place.
  std::unordered_map<uint64_t, int32_t> wanted;
  wanted.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) wanted.emplace(keys[i], static_cast<int32_t>(i));

  // Rows that went, in runs from the end so that the places before stay right.
  for (size_t end = rows.size(); end > 0;) {
    if (wanted.count(KeyOf(rows[end - 1])) != 0) {
      --end;
      continue;
    }
    // With rows A B C D E and keys A D, E is removed first, then B and C together as rows 1 to 2.
    size_t first = end - 1;
    while (first > 0 && wanted.count(KeyOf(rows[first - 1])) == 0) --first;
    beginRemoveRows(parent, static_cast<int>(first), static_cast<int>(end - 1));
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(end));
    // Done before endRemoveRows, because views that react to that signal may call parent(), which
    // reads the row numbers. The moves and insertions keep to the same order.
    renumber(first);
    endRemoveRows();
    end = first;
  }

  // Rows that stayed but changed places: the longest run already in order stays; each other row
  // moves to just after the row that precedes it in the new order, in the new order, so that a
  // rule dragged to another place is one move.
  std::unordered_set<uint64_t> present;
  present.reserve(rows.size());
  // Holds the rows that survived and is not added to later, so both steps below can tell old keys
  // from new ones.
  for (const auto& row : rows) present.insert(KeyOf(row));
  std::vector<int32_t> places(rows.size());
  // If A B C D becomes A C D B, the places are 0, 3, 1, 2. A, C and D form the longest run, and B
  // is the only mover.
  for (size_t i = 0; i < rows.size(); ++i) places[i] = wanted.at(KeyOf(rows[i]));
  const std::vector<bool> kept = LongestIncreasing(places);
  std::vector<int32_t> movers;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!kept[i]) movers.push_back(places[i]);
  if (!movers.empty()) {
    // In ascending order, each mover finds the row it has to follow already settled.
    std::sort(movers.begin(), movers.end());
    // Searches anew each time, as every move shifts other rows. The cost falls only on rows that
    // really move.
    auto positionOf = [&rows](uint64_t key) {
      for (size_t i = 0; i < rows.size(); ++i)
        if (KeyOf(rows[i]) == key) return static_cast<int32_t>(i);
      return int32_t{-1};
    };
    for (int32_t place : movers) {
      const uint64_t key = keys[static_cast<size_t>(place)];
      // Keys that are new have no row yet, so the search goes back to the nearest one that has. If
      // there is none, the row goes to the front.
      int32_t before = place - 1;
      while (before >= 0 && present.count(keys[static_cast<size_t>(before)]) == 0) --before;
      const int32_t to = before < 0 ? 0 : positionOf(keys[static_cast<size_t>(before)]) + 1;
      const int32_t from = positionOf(key);
      // Both values mean the row is already in its place. Qt's beginMoveRows refuses such a move,
      // so it must not be announced.
      if (to == from || to == from + 1) continue;
      // Qt counts the destination before the row is taken out. Moving B from 1 to behind D in A B
      // C D means destination 4; once B is erased, the insertion point is 3.
      beginMoveRows(parent, from, from, parent, to);
      auto row = std::move(rows[static_cast<size_t>(from)]);
      rows.erase(rows.begin() + from);
      rows.insert(rows.begin() + (to > from ? to - 1 : to), std::move(row));
      renumber(static_cast<size_t>(std::min(from, to)));
      endMoveRows();
    }
  }

  // Rows that came, in runs; the rows between are in their places by now.
  for (size_t first = 0; first < keys.size();) {
    if (present.count(keys[first]) != 0) {
      ++first;
      continue;
    }
    size_t end = first;
    while (end < keys.size() && present.count(keys[end]) == 0) ++end;
    // Going from front to back, all rows before this run are final, so a place in keys is also a
    // place in rows. Keys A X Y B with rows A B insert rows 1 to 2.
    beginInsertRows(parent, static_cast<int>(first), static_cast<int>(end - 1));
    Rows made;
    made.reserve(end - first);
    for (size_t i = first; i < end; ++i) made.push_back(makeRow(static_cast<int32_t>(i)));
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(made.begin()),
                std::make_move_iterator(made.end()));
    renumber(first);
    endInsertRows();
    first = end;
  }
}

// Works in two passes: rows first, contents second. UpdateRule needs row r to stand for the list's
// item r, which holds only once the keys agree.
void TRuleTreeModel::Refresh() {
  const TGUIRuleList& rules = FCtrl.Rules();
  if (!SameKeys(rules, FRules)) {
    // A local vector, not FKeys: the row maker below overwrites FKeys with stream keys while
    // SyncRows is still reading these.
    std::vector<uint64_t> keys;
    KeysOf(rules, keys);
    SyncRows(
        FRules, keys, QModelIndex(),
        [&](int32_t i) {
          auto row = std::make_unique<TRuleRow>();
          row->Key = keys[static_cast<size_t>(i)];
          row->Row = i;
          // A new rule comes with its streams; their contents are read below with everyone else's.
          const TGUIRuleItem& rule = *rules[i];
          if (ShowsStreams(rule)) {
            KeysOf(rule.Streams(), FKeys);
            row->Streams.resize(FKeys.size());
            for (size_t j = 0; j < FKeys.size(); ++j) {
              row->Streams[j].Key = FKeys[j];
              // Set at once, since a view may ask for the stream's name as soon as the row is
              // inserted, before UpdateRule has run.
              row->Streams[j].State.Position = static_cast<int32_t>(j);
            }
          }
          return row;
        },
        [this](size_t from) { RenumberRules(from); });
  }

  // Collected for all rules and sent at the end, so that neighbouring rules with the same changed
  // columns share one signal.
  std::vector<uint32_t> ruleChanges(FRules.size(), 0);
  for (size_t r = 0; r < FRules.size(); ++r)
    UpdateRule(*FRules[r], *rules[static_cast<int32_t>(r)], ruleChanges);
  EmitChanges(QModelIndex(), ruleChanges);
}

// Brings one rule's stream rows in line, works out the new digests, signals the changed stream
// cells and leaves the rule's own changes in ruleChanges. The rule must be the item that row
// stands for.
void TRuleTreeModel::UpdateRule(TRuleRow& row, const TGUIRuleItem& rule, std::vector<uint32_t>& ruleChanges) {
  // Marks a stream row inserted by this refresh among the change masks.
  constexpr uint32_t FreshRow = 0x80000000u;
  const bool tracking = ShowsStreams(rule);
  const QModelIndex parent = createIndex(row.Row, 0);
  // A fresh rule is skipped because Refresh inserted it with its stream rows already in place. A
  // rule that no longer shows streams gets an empty key list, which removes the rows it had.
  if (!row.Fresh && !(tracking ? SameKeys(rule.Streams(), row.Streams) : row.Streams.empty())) {
    if (tracking)
      KeysOf(rule.Streams(), FKeys);
    else
      FKeys.clear();
    SyncRows(
        row.Streams, FKeys, parent,
        [this](int32_t i) {
          TStreamRow stream;
          stream.Key = FKeys[static_cast<size_t>(i)];
          stream.State.Position = i;
          return stream;
        },
        [](size_t) {});
  }

  TRuleState state;
  DefinitionDigests(rule, state);
  TRuleSums sums;
  // Sized only after the rows are in line, as SyncRows may have changed their number. The buffer
  // is a member and is reused for each rule.
  FMasks.assign(row.Streams.size(), 0);
  int32_t position = 0;
  // Runs over the streams even when they have no rows, because the rule's totals are drawn from
  // them.
  for (const auto& stream : rule.Streams()) {
    sums.Recv += stream->RecvBytes();
    sums.Send += stream->SendBytes();
    sums.QuotaUsage += stream->QuotaUsage();
    if (tracking) {
      const TStreamState now = StreamState(*stream, position);
      TStreamRow& streamRow = row.Streams[static_cast<size_t>(position)];
      // An inserted row is only marked, since its stored state is blank apart from the position.
      FMasks[static_cast<size_t>(position)] = streamRow.Fresh ? FreshRow : Changes(streamRow.State, now);
      streamRow.State = now;
      streamRow.Fresh = false;
      sums.Samples += now.Samples;
      sums.LastActive = std::max(sums.LastActive, stream->LastActive());
    } else {
      sums.Samples += SamplesDigest(*stream);
      // Without stream rows, the rule's date and current rate come from the streams with a null
      // address; the others just add to the totals. Should there be several, the last one gives
      // the date and each rate enters the digest.
      if (stream->IsNullAddr()) {
        sums.LastActive = stream->LastActive();
        sums.SharedRates = Mix(sums.SharedRates, RateDigest(stream->RateValue()));
      }
    }
    ++position;
  }
  AddSums(state, sums, rule.Streams().Count());

  // A fresh rule was announced as a whole by its insertion, so it sends nothing more and its entry
  // in ruleChanges stays 0.
  if (!row.Fresh) {
    const TColumnMask fromRule = StreamChangesOf(row.State, state);
    // Rows just inserted are cleared; the others add what they take from the rule, so renaming a
    // rule also repaints the name cells of its streams.
    for (uint32_t& mask : FMasks) mask = (mask & FreshRow) != 0 ? 0 : mask | fromRule;
    EmitChanges(parent, FMasks);
    ruleChanges[static_cast<size_t>(row.Row)] = Changes(row.State, state);
  }
  // Replaced last, because both comparisons above still need the previous state.
  row.State = state;
  row.Fresh = false;
}

// Masks 0b110, 0b110, 0, 0b101 give three signals: columns 1 to 2 of rows 0 to 1 together, then
// columns 0 and 2 of row 3 separately. No roles are named, which Qt takes to mean that all of them
// may have changed.
void TRuleTreeModel::EmitChanges(const QModelIndex& parent, const std::vector<uint32_t>& masks) {
  // One signal per run of rows with the same changed columns and per run of adjacent columns.
  for (size_t first = 0; first < masks.size();) {
    const TColumnMask mask = masks[first] & AllColumns;
    if (mask == 0) {
      ++first;
      continue;
    }
    size_t end = first + 1;
    while (end < masks.size() && (masks[end] & AllColumns) == mask) ++end;
    for (int column = 0; column < rcColumnCount;) {
      if ((mask & Bit(column)) == 0) {
        ++column;
        continue;
      }
      int last = column;
      while (last + 1 < rcColumnCount && (mask & Bit(last + 1)) != 0) ++last;
      emit dataChanged(index(static_cast<int>(first), column, parent), index(static_cast<int>(end - 1), last, parent));
      column = last + 1;
    }
    first = end;
  }
}

// Marks every cell, for changes in how texts are written, which the digests of the contents do not
// show.
void TRuleTreeModel::TextsChanged() {
  if (FRules.empty()) return;
  const int last = rcColumnCount - 1;
  emit dataChanged(index(0, 0), index(static_cast<int>(FRules.size()) - 1, last));
  for (const auto& rule : FRules) {
    if (rule->Streams.empty()) continue;
    // Each rule needs a signal of its own, as the two corners of a dataChanged range must have the
    // same parent.
    const QModelIndex parent = createIndex(rule->Row, 0);
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(rule->Streams.size()) - 1, last, parent));
  }
}

void TRuleTreeModel::SetIcons(const QList<QIcon>& icons) {
  FIcons = icons;
  // Only rule rows are signalled, since stream rows return nothing for the decoration role.
  if (!FRules.empty())
    emit dataChanged(index(0, 0), index(static_cast<int>(FRules.size()) - 1, 0), {Qt::DecorationRole});
}

// ---- rows by ID ----

const TGUIRuleItem* TRuleTreeModel::RuleAt(int32_t row) const {
  if (row < 0 || static_cast<size_t>(row) >= FRules.size()) return nullptr;
  const uint32_t id = KeyID(FRules[static_cast<size_t>(row)]->Key);
  const TGUIRuleList& rules = FCtrl.Rules();
  // After a refresh the rows are the list's items in order; between a fetch and the refresh
  // that follows it, the ID finds the rule wherever it is now, if it is still there.
  if (row < rules.Count() && rules[row]->ID() == id) return rules[row];
  // Several items may share ID 0, so looking it up could return the wrong one; such a row has no
  // item until the next refresh.
  return id != 0 ? rules.IDIndex().GetItem(id) : nullptr;
}

// Looks a stream up the way RuleAt does a rule, first by place and then by ID. The rule passed
// must be the one the parent row stands for. Null means the stream is gone or the row is out of
// range.
const TGUIRuleStreamItem* TRuleTreeModel::StreamAt(const TGUIRuleItem& rule, const TRuleRow& parent,
                                                   int32_t row) const {
  if (row < 0 || static_cast<size_t>(row) >= parent.Streams.size()) return nullptr;
  const uint32_t id = KeyID(parent.Streams[static_cast<size_t>(row)].Key);
  const TGUIRuleStreamList& streams = rule.Streams();
  if (row < streams.Count() && streams[row]->ID() == id) return streams[row];
  return id != 0 ? streams.IDIndex().GetItem(id) : nullptr;
}

int32_t TRuleTreeModel::StreamPosition(const TRuleRow& parent, int32_t row) {
  // The place the name tells is the one of the last refresh: rows inserted or removed before a
  // stream change its name with the refresh's dataChanged, not with the rows' own signals.
  return parent.Streams[static_cast<size_t>(row)].State.Position;
}

// Searches row by row and returns an invalid index if no row has the ID.
QModelIndex TRuleTreeModel::RuleIndex(uint32_t ruleID, int column) const {
  for (const auto& row : FRules)
    if (KeyID(row->Key) == ruleID) return index(row->Row, column);
  return {};
}

// Goes through the streams of all rules, as the caller gives no rule. The index gets the rule's
// row object as its pointer, the same as index() stores.
QModelIndex TRuleTreeModel::StreamIndex(uint32_t streamID, int column) const {
  for (const auto& rule : FRules)
    for (size_t i = 0; i < rule->Streams.size(); ++i)
      if (KeyID(rule->Streams[i].Key) == streamID) return createIndex(static_cast<int>(i), column, rule.get());
  return {};
}

// An index of another model, such as the sort proxy, is neither a rule nor a stream here, so
// callers must map it to this model first.
bool TRuleTreeModel::IsRule(const QModelIndex& index) const {
  return index.isValid() && index.model() == this && index.internalPointer() == nullptr;
}

bool TRuleTreeModel::IsStream(const QModelIndex& index) const {
  return index.isValid() && index.model() == this && index.internalPointer() != nullptr;
}

// For a stream, this is the ID of the rule it belongs to. 0 stands for an unusable index as well
// as for a rule without an ID.
uint32_t TRuleTreeModel::RuleID(const QModelIndex& index) const {
  if (IsStream(index)) return KeyID(static_cast<const TRuleRow*>(index.internalPointer())->Key);
  if (IsRule(index) && static_cast<size_t>(index.row()) < FRules.size())
    return KeyID(FRules[static_cast<size_t>(index.row())]->Key);
  return 0;
}

uint32_t TRuleTreeModel::StreamID(const QModelIndex& index) const {
  if (!IsStream(index)) return 0;
  const auto* parent = static_cast<const TRuleRow*>(index.internalPointer());
  return static_cast<size_t>(index.row()) < parent->Streams.size()
             ? KeyID(parent->Streams[static_cast<size_t>(index.row())].Key)
             : 0;
}

const TGUIRuleItem* TRuleTreeModel::Rule(const QModelIndex& index) const {
  if (IsRule(index)) return RuleAt(index.row());
  if (IsStream(index)) return RuleAt(static_cast<const TRuleRow*>(index.internalPointer())->Row);
  return nullptr;
}

// The rule is looked up first because its stream list is where the stream is found; if the rule
// has gone, so has the stream.
const TGUIRuleStreamItem* TRuleTreeModel::Stream(const QModelIndex& index) const {
  if (!IsStream(index)) return nullptr;
  const auto* parent = static_cast<const TRuleRow*>(index.internalPointer());
  const TGUIRuleItem* rule = RuleAt(parent->Row);
  return rule ? StreamAt(*rule, *parent, index.row()) : nullptr;
}

std::vector<uint32_t> TRuleTreeModel::RuleOrder() const {
  std::vector<uint32_t> order;
  order.reserve(FRules.size());
  for (const auto& row : FRules) order.push_back(KeyID(row->Key));
  return order;
}

// The column is taken from a alone. Rows of different levels or of different rules, and rows whose
// item has gone, count as equal and are left to the caller's tie-break.
int TRuleTreeModel::Compare(const QModelIndex& a, const QModelIndex& b) const {
  const int column = a.column();
  if (IsRule(a) && IsRule(b)) {
    const TGUIRuleItem* ruleA = Rule(a);
    const TGUIRuleItem* ruleB = Rule(b);
    return ruleA && ruleB ? CompareRules(FCtrl, *ruleA, *ruleB, column) : 0;
  }
  if (IsStream(a) && IsStream(b) && a.internalPointer() == b.internalPointer()) {
    const TGUIRuleItem* rule = Rule(a);
    const TGUIRuleStreamItem* streamA = Stream(a);
    const TGUIRuleStreamItem* streamB = Stream(b);
    if (rule && streamA && streamB) {
      const auto* parent = static_cast<const TRuleRow*>(a.internalPointer());
      return CompareStreams(FCtrl, *rule, *streamA, StreamPosition(*parent, a.row()), *streamB,
                            StreamPosition(*parent, b.row()), column);
    }
  }
  return 0;
}

// Keys do not depend on cell contents, so rows that compare equal keep their order while figures
// change. The ID is in the upper half, so ties follow the IDs, with items lacking one in front.
uint64_t TRuleTreeModel::TieKey(const QModelIndex& index) const {
  if (IsStream(index)) {
    const auto* parent = static_cast<const TRuleRow*>(index.internalPointer());
    if (static_cast<size_t>(index.row()) < parent->Streams.size())
      return parent->Streams[static_cast<size_t>(index.row())].Key;
  } else if (IsRule(index) && static_cast<size_t>(index.row()) < FRules.size()) {
    return FRules[static_cast<size_t>(index.row())]->Key;
  }
  return 0;
}

// 0 means that no rule is being dragged, either because the format is absent or because the
// payload is not a number.
uint32_t TRuleTreeModel::DraggedRuleID(const QMimeData* data) {
  if (data == nullptr || !data->hasFormat(RuleMimeType)) return 0;
  bool ok = false;
  const uint id = data->data(RuleMimeType).toUInt(&ok);
  return ok ? id : 0;
}

// ---- the model's interface ----

QModelIndex TRuleTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column < 0 || column >= rcColumnCount) return {};
  if (!parent.isValid()) return static_cast<size_t>(row) < FRules.size() ? createIndex(row, column) : QModelIndex();
  // Only the first column of a rule has children, as is usual for Qt trees; streams have none.
  if (parent.internalPointer() != nullptr || parent.column() != 0 || parent.row() < 0 ||
      static_cast<size_t>(parent.row()) >= FRules.size())
    return {};
  // The pointer is that of the parent's row, not of the stream's, because elements of the Streams
  // vector move as rows come and go.
  TRuleRow* rule = FRules[static_cast<size_t>(parent.row())].get();
  return static_cast<size_t>(row) < rule->Streams.size() ? createIndex(row, column, rule) : QModelIndex();
}

QModelIndex TRuleTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const auto* rule = static_cast<const TRuleRow*>(child.internalPointer());
  // Row is read at the time of the call, so after rules have moved the parent is still found at
  // its present place.
  return rule ? createIndex(rule->Row, 0) : QModelIndex();
}

int TRuleTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(FRules.size());
  if (parent.internalPointer() != nullptr || parent.column() != 0 || static_cast<size_t>(parent.row()) >= FRules.size())
    return 0;
  return static_cast<int>(FRules[static_cast<size_t>(parent.row())]->Streams.size());
}

int TRuleTreeModel::columnCount(const QModelIndex&) const { return rcColumnCount; }

bool TRuleTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

// Reads the live item, so a view may see newer values than those last digested. An item that has
// left the list gives an empty value until the next refresh removes its row.
QVariant TRuleTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.model() != this) return {};
  const auto* parent = static_cast<const TRuleRow*>(index.internalPointer());
  if (parent == nullptr) {
    const TGUIRuleItem* rule = RuleAt(index.row());
    return rule ? RuleData(*rule, index.column(), role) : QVariant();
  }
  const TGUIRuleItem* rule = RuleAt(parent->Row);
  const TGUIRuleStreamItem* stream = rule ? StreamAt(*rule, *parent, index.row()) : nullptr;
  return stream ? StreamData(*rule, *stream, StreamPosition(*parent, index.row()), index.column(), role) : QVariant();
}

// An empty value leaves the view with its own text colour.
QVariant TRuleTreeModel::ColourOf(const TGUIRuleItem& rule) const {
  const std::optional<TStoredColor> colour = RuleTextColor(FCtrl.Settings(), rule);
  return colour ? QVariant(StoredColorToQColor(*colour)) : QVariant();
}

QVariant TRuleTreeModel::RuleData(const TGUIRuleItem& rule, int column, int role) const {
  const TGUIRuleStreamList& streams = rule.Streams();
  switch (role) {
    case Qt::DisplayRole:
      return Text(GetRuleCellText(FCtrl, rule, column));
    // Gives numbers or samples for the columns that have them, so they can be handled as values
    // and not as formatted text. The other columns, and the quota of a rule without a gauge, fall
    // through to the display text.
    case RawValueRole:
      switch (column) {
        case rcReceived:
          return QVariant::fromValue<quint64>(streams.RecvBytes());
        case rcSent:
          return QVariant::fromValue<quint64>(streams.SendBytes());
        case rcTotal:
          return QVariant::fromValue<quint64>(streams.TotalBytes());
        case rcThroughput:
          return QVariant::fromValue(TThroughputSamples{streams.SumRecvSamples(), streams.SumSendSamples()});
        case rcQuotaUsage:
          if (ShowsGauge(rule)) return QVariant::fromValue<quint64>(streams.AverageQuotaUsage());
          break;
        default:
          break;
      }
      return Text(GetRuleCellText(FCtrl, rule, column));
    case GaugeRole:
      if (column == rcQuotaUsage && ShowsGauge(rule)) return QVariant::fromValue(TGaugeValue{streams.AverageQuotaUsage()});
      return {};
    case RuleIDRole:
      return QVariant::fromValue<quint32>(rule.ID());
    case IconIndexRole:
      return column == rcRuleName ? QVariant(RuleIconIndex(rule)) : QVariant();
    case Qt::DecorationRole: {
      if (column != rcRuleName) return {};
      const int icon = RuleIconIndex(rule);
      // An index past the end of the list, as before SetIcons has been called, means no icon and
      // no error.
      return icon < FIcons.size() ? QVariant(FIcons[icon]) : QVariant();
    }
    case Qt::ForegroundRole:
      return ColourOf(rule);
    default:
      return {};
  }
}

// Answers the same roles as RuleData, apart from the icon ones, with the stream's own figures. The
// rule is still needed for the colour, the gauge test and parts of the text.
QVariant TRuleTreeModel::StreamData(const TGUIRuleItem& rule, const TGUIRuleStreamItem& stream, int32_t position,
                                    int column, int role) const {
  switch (role) {
    case Qt::DisplayRole:
      return Text(GetStreamCellText(FCtrl, rule, stream, position, column));
    case RawValueRole:
      switch (column) {
        case rcReceived:
          return QVariant::fromValue<quint64>(stream.RecvBytes());
        case rcSent:
          return QVariant::fromValue<quint64>(stream.SendBytes());
        case rcTotal:
          return QVariant::fromValue<quint64>(stream.GetTotalBytes());
        case rcThroughput:
          return QVariant::fromValue(TThroughputSamples{SamplesOf(stream.RecvSamples()), SamplesOf(stream.SendSamples())});
        case rcQuotaUsage:
          if (ShowsGauge(rule)) return QVariant::fromValue<quint64>(stream.QuotaUsage());
          break;
        default:
          break;
      }
      return Text(GetStreamCellText(FCtrl, rule, stream, position, column));
    case GaugeRole:
      if (column == rcQuotaUsage && ShowsGauge(rule)) return QVariant::fromValue(TGaugeValue{stream.QuotaUsage()});
      return {};
    // Stream rows give their rule's ID here and their own under StreamIDRole, which rule rows
    // leave empty.
    case RuleIDRole:
      return QVariant::fromValue<quint32>(rule.ID());
    case StreamIDRole:
      return QVariant::fromValue<quint32>(stream.ID());
    case Qt::ForegroundRole:
      return ColourOf(rule);
    default:
      return {};
  }
}

QVariant TRuleTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < FCaptions.size())
    return FCaptions[section];
  return QAbstractItemModel::headerData(section, orientation, role);
}

// The display and edit roles share one caption. Returning false tells Qt that nothing was changed,
// so the signal is sent only on success.
bool TRuleTreeModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) {
  if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole) || section < 0 ||
      section >= FCaptions.size())
    return false;
  FCaptions[section] = value.toString();
  emit headerDataChanged(orientation, section, section);
  return true;
}

Qt::ItemFlags TRuleTreeModel::flags(const QModelIndex& index) const {
  // An invalid index is the empty area of the view, where a rule may be dropped too.
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (IsStream(index)) return flags | Qt::ItemNeverHasChildren;
  return flags | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

QStringList TRuleTreeModel::mimeTypes() const { return {RuleMimeType}; }

// A selected row comes as one index per column, so repeats of one ID are accepted. A stream or a
// second rule in the list makes the result null, and Qt's views then start no drag.
QMimeData* TRuleTreeModel::mimeData(const QModelIndexList& indexes) const {
  uint32_t dragged = 0;
  for (const QModelIndex& index : indexes) {
    if (!IsRule(index)) return nullptr;
    const uint32_t id = RuleID(index);
    if (dragged != 0 && id != dragged) return nullptr;
    dragged = id;
  }
  if (dragged == 0) return nullptr;
  // Passes to the caller, as Qt expects of mimeData.
  auto* data = new QMimeData;
  data->setData(RuleMimeType, QByteArray::number(dragged));
  return data;
}

// Takes only moves that carry a readable rule ID, onto a rule or the empty area, never onto a
// stream.
bool TRuleTreeModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                                     const QModelIndex& parent) const {
  return action == Qt::MoveAction && DraggedRuleID(data) != 0 && (!parent.isValid() || IsRule(parent));
}

// Always refuses, so a drop handled by Qt alone changes nothing. Rows change places only when
// Refresh finds the list in a new order.
bool TRuleTreeModel::dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) { return false; }

Qt::DropActions TRuleTreeModel::supportedDragActions() const { return Qt::MoveAction; }

Qt::DropActions TRuleTreeModel::supportedDropActions() const { return Qt::MoveAction; }

// ---- the sort proxy ----

TRuleTreeSortProxy::TRuleTreeSortProxy(QObject* parent) : QSortFilterProxyModel(parent) { setDynamicSortFilter(true); }

// Contents decide first, then the key, then the row, so two different rows are never left
// undecided. Rules with equal traffic and IDs 3 and 8 stay in that order from one refresh to the
// next. Another kind of source model gets Qt's own comparison.
bool TRuleTreeSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const TRuleTreeModel*>(sourceModel());
  if (model == nullptr) return QSortFilterProxyModel::lessThan(left, right);
  if (const int order = model->Compare(left, right); order != 0) return order < 0;
  const uint64_t a = model->TieKey(left);
  const uint64_t b = model->TieKey(right);
  return a != b ? a < b : left.row() < right.row();
}

}  // namespace GUI
