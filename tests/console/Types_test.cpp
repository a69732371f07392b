/*
 * Exercises the console's records without an engine: how streams are summed, found and sorted, how
 * values turn into display text, which rights a login has, and what lists pass on to their items.
 * Small builders make streams, which the tests move into rules and lists; from then on the list
 * owns them, and the tests reach them by index or by a raw pointer. Two tests write items to XML
 * text and read them back to show what survives the trip. The expected wording and order are
 * spelled out here, so changing a text or a sort order means changing these tests too.
 */
#include "console/Types.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QString>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "support/ErrorOf.h"

namespace GUI {
namespace {

using Common::TRuleAddrType;
using General::TIPAddr;
using TestSupport::ErrorOf;

// The address family follows from the text, so "::1" gives an IPv6 stream. Tests that care only
// about the address pass 0 as the ID.
std::unique_ptr<TGUIRuleStreamItem> IPStream(uint32_t id, const char* addr, uint32_t quotaUsage = 0) {
  auto stream = std::make_unique<TGUIRuleStreamItem>(TIPAddr::Create(addr));
  stream->SetID(id);
  stream->SetQuotaUsage(quotaUsage);
  return stream;
}

// The address is twelve hex digits without separators. Building from a hardware address is what
// makes this a MAC stream, which the comparison treats as a different kind from an IP stream.
std::unique_ptr<TGUIRuleStreamItem> MACStream(uint32_t id, const char* addr) {
  auto stream = std::make_unique<TGUIRuleStreamItem>(General::StrToHWAddr(addr));
  stream->SetID(id);
  return stream;
}

// Copies the addresses in list order, so one comparison covers both the content and the order, and
// a failure prints the whole sequence.
std::vector<std::string> Addresses(const TGUIRuleStreamList& streams) {
  std::vector<std::string> out;
  for (const auto& s : streams) out.push_back(s->AddrData());
  return out;
}

// ---- rules and streams ----

TEST(GUIRule, EnabledWhenMadeAndItsStreamsTravelWithIt) {
  TGUIRuleItem rule;
  EXPECT_TRUE(rule.Enabled());
  rule.Streams().Add(IPStream(7, "10.0.0.1"));
  std::string text;
  {
    // The text is complete only after Save. The inner block also ends the writer, which refers to
    // the text, before the reader uses it.
    Common::TXMLWriter writer(text);
    rule.SaveToXML(writer);
    writer.Save();
  }
  TGUIRuleItem loaded;
  Common::TXMLReader reader(text);
  reader.Load();
  loaded.LoadFromXML(reader);
  // Stops the test here if nothing was read, since the next lines index the first stream.
  ASSERT_EQ(loaded.Streams().Count(), 1);
  EXPECT_EQ(loaded.Streams()[0]->ID(), 7u);
  EXPECT_EQ(loaded.Streams()[0]->AddrData(), "10.0.0.1");
  // The console's sample class.
  EXPECT_NE(dynamic_cast<const TGUIRealTimeSamples*>(&loaded.Streams()[0]->RecvSamples()), nullptr);
}

TEST(GUIRuleStreams, Aggregates) {
  TGUIRuleStreamList streams;
  // An empty list has to give 0 and must not divide by its count.
  EXPECT_EQ(streams.AverageQuotaUsage(), 0u);
  EXPECT_EQ(streams.Throughput(), 0u);
  const uint32_t usages[] = {10, 20, 25};
  for (uint32_t i = 0; i < 3; ++i) {
    auto stream = IPStream(i + 1, ("10.0.0." + std::to_string(i + 1)).c_str(), usages[i]);
    // 2 to the power of 40 does not fit in 32 bits, so a sum kept in a narrower type would show up
    // as a wrong total.
    stream->SetRecvBytes(uint64_t{1} << 40);
    stream->SetSendBytes(i);
    // Two separate positions are filled and the ones between stay 0, which later shows that lists
    // are summed position by position.
    stream->RecvSamples().Samples()[0] = 5;
    stream->RecvSamples().Samples()[29] = 1;
    stream->SendSamples().Samples()[29] = 2;
    streams.Add(std::move(stream));
  }
  // (10 + 20 + 25) / 3 is 18.33, and the fraction is dropped.
  EXPECT_EQ(streams.AverageQuotaUsage(), 18u);
  EXPECT_EQ(streams.RecvBytes(), 3 * (uint64_t{1} << 40));
  EXPECT_EQ(streams.SendBytes(), 3u);
  // Received bytes are three times 2^40, and sent bytes are 0 + 1 + 2 = 3.
  EXPECT_EQ(streams.TotalBytes(), 3 * (uint64_t{1} << 40) + 3);
  // Throughput adds up the samples of both directions: 5 + 1 received and 2 sent make 8, so three
  // such streams give 24.
  EXPECT_EQ(streams[0]->Throughput(), 8u);
  EXPECT_EQ(streams.Throughput(), 24u);
  const TSampleSums recv = streams.SumRecvSamples();
  // Position 0 holds 5 in each of the three streams, so 15; position 29 holds 1 received and 2
  // sent, so 3 and 6.
  EXPECT_EQ(recv[0], 15u);
  EXPECT_EQ(recv[1], 0u);
  EXPECT_EQ(recv[29], 3u);
  EXPECT_EQ(streams.SumSendSamples()[29], 6u);
}

TEST(GUIRuleList, FindStreamGivesTheFirstRuleHoldingIt) {
  TGUIRuleList rules;
  for (uint32_t id : {1u, 2u, 3u}) {
    auto rule = std::make_unique<TGUIRuleItem>();
    rule->SetID(id);
    rules.Add(std::move(rule));
  }
  // Stream 50 is put into the second and the third rule with different addresses, so the address
  // tells which one was found. The first rule stays empty and has to be passed over.
  rules[1]->Streams().Add(IPStream(50, "10.0.0.1"));
  rules[2]->Streams().Add(IPStream(50, "10.0.0.2"));
  rules[2]->Streams().Add(IPStream(51, "10.0.0.3"));
  const TRuleStream found = rules.FindStream(50);
  EXPECT_EQ(found.Rule, rules[1]);
  EXPECT_EQ(found.Stream->AddrData(), "10.0.0.1");
  EXPECT_EQ(rules.FindStream(51).Rule, rules[2]);
  // A missing stream raises an error with a text for the user, so callers need no check for a null
  // result.
  EXPECT_EQ(ErrorOf<Common::ESoftException>([&] { rules.FindStream(52); }), "Object for this action was not found");
}

TEST(GUIRuleList, SortStreamsByTheAddressTheRuleTracks) {
  TGUIRuleList rules;
  // Returns a plain pointer to the rule just added. The list owns the rule and keeps it at the
  // same place in memory, so the pointer stays good while more rules are added.
  auto add = [&rules](Common::TRuleTracking tracking) {
    auto rule = std::make_unique<TGUIRuleItem>();
    rule->SetTracking(tracking);
    rules.Add(std::move(rule));
    return rules[rules.Count() - 1];
  };
  TGUIRuleItem* bySource = add(Common::TRuleTracking::rtSrcIPAddr);
  for (const char* a : {"::1", "10.0.0.10", "10.0.0.2", "9.255.255.255"}) bySource->Streams().Add(IPStream(0, a));
  TGUIRuleItem* byMAC = add(Common::TRuleTracking::rtDstHWAddr);
  // The leading byte weighs most: 0000000000FF is 255 and comes before 000000000100, which is 256,
  // even though its last byte is larger.
  for (const char* a : {"000000000100", "0000000000FF", "FF0000000000"}) byMAC->Streams().Add(MACStream(0, a));
  // A rule that tracks no address has nothing to sort by, so its streams keep the order in which
  // they were added.
  TGUIRuleItem* shared = add(Common::TRuleTracking::rtNone);
  for (const char* a : {"10.0.0.9", "10.0.0.1"}) shared->Streams().Add(IPStream(0, a));

  rules.SortStreams();
  EXPECT_EQ(Addresses(bySource->Streams()), (std::vector<std::string>{"9.255.255.255", "10.0.0.2", "10.0.0.10", "::1"}));
  EXPECT_EQ(Addresses(byMAC->Streams()), (std::vector<std::string>{"0000000000FF", "000000000100", "FF0000000000"}));
  EXPECT_EQ(Addresses(shared->Streams()), (std::vector<std::string>{"10.0.0.9", "10.0.0.1"}));
}

TEST(GUIRuleList, CompareStreamAddressPutsMACsFirst) {
  // The highest possible MAC is set against a low IP address, so the kind of address must decide
  // before the value does.
  const auto mac = MACStream(0, "FFFFFFFFFFFF");
  const auto ip = IPStream(0, "1.1.1.1");
  const auto ip2 = IPStream(0, "1.1.1.2");
  EXPECT_EQ(CompareStreamAddress(*mac, *ip), -1);
  EXPECT_EQ(CompareStreamAddress(*ip, *mac), 1);
  EXPECT_EQ(CompareStreamAddress(*ip, *ip2), -1);
  EXPECT_EQ(CompareStreamAddress(*ip2, *ip2), 0);
}

TEST(GUIRuleList, EveryRuleShowsGroupNamesThroughTheListsLookup) {
  TGUIRuleList rules;
  // A function rather than one object, because each rule is moved into the list and the test needs
  // two. The text of a group address is the group's ID.
  auto groupRule = [] {
    auto rule = std::make_unique<TGUIRuleItem>();
    rule->SrcAddr().SetAddrType(TRuleAddrType::atGroup);
    rule->SrcAddr().SetAsString("4");
    rule->DstAddr().SetAddrType(TRuleAddrType::atGroup);
    rule->DstAddr().SetAsString("5");
    return rule;
  };
  rules.Add(groupRule());
  // Set between the two additions on purpose: the list must give the lookup to the rules it
  // already holds and also to those added later.
  rules.SetGroupNameLookup([](uint32_t id) { return "group " + std::to_string(id); });
  rules.Add(groupRule());
  for (const auto& rule : rules) {
    EXPECT_EQ(rule->SrcAddr().ToString(), "group 4");
    EXPECT_EQ(rule->DstAddr().ToString(), "group 5");
  }
  // Rules read from a reply are added one by one as well.
  std::string text;
  {
    Common::TXMLWriter writer(text);
    rules.SaveToXML(writer, "items");
    writer.Save();
  }
  Common::TXMLReader reader(text);
  reader.Load();
  rules.LoadFromXML(reader, "items");
  // Loading replaces the two rules already in the list; otherwise there would be four.
  ASSERT_EQ(rules.Count(), 2);
  EXPECT_EQ(rules[1]->DstAddr().ToString(), "group 5");
}

// ---- text forms ----

TEST(TextForms, DirectionAndProtocol) {
  using Common::TRuleDirection;
  using Common::TRuleProtocol;
  EXPECT_EQ(TGUIRuleItem::DirectionText(TRuleDirection::rdAny), "Both");
  EXPECT_EQ(TGUIRuleItem::DirectionText(TRuleDirection::rdIn), "In");
  EXPECT_EQ(TGUIRuleItem::DirectionText(TRuleDirection::rdOut), "Out");
  // The position in this list is the numeric value of the protocol, from 0 for "Any" to 16 for
  // "ARP". Inserting a protocol in the middle would shift all texts after it.
  const std::vector<std::string> protocols = {"Any",          "IPv4 based",  "IPv4 TCP",  "IPv4 UDP", "IPv4 TCP/UDP",
                                              "IPv4 AH/ESP",  "IPv4 ICMP",   "IPv4 GRE",  "IPv6 based", "IPv6 TCP",
                                              "IPv6 UDP",     "IPv6 TCP/UDP", "IPv6 AH/ESP", "IPv6 ICMP", "IPv6 GRE",
                                              "PPPoE",        "ARP"};
  for (size_t i = 0; i < protocols.size(); ++i)
    EXPECT_EQ(TGUIRuleItem::ProtocolText(static_cast<TRuleProtocol>(i)), protocols[i]);
}

TEST(TextForms, ValuesOutsideTheirTypeGiveNoText) {
  // 3 and 17 are the first values past the named directions and protocols, where a table lookup
  // without a range check would read beyond its end.
  EXPECT_EQ(TGUIRuleItem::DirectionText(static_cast<Common::TRuleDirection>(3)), "");
  EXPECT_EQ(TGUIRuleItem::ProtocolText(static_cast<Common::TRuleProtocol>(17)), "");
  EXPECT_EQ(TGUIRuleItem::ProtocolText(static_cast<Common::TRuleProtocol>(255)), "");
  TGUIMappingItem mapping;
  mapping.SetMappingType(static_cast<Common::TMappingType>(2));
  EXPECT_EQ(mapping.ToString(), "");
  TGUINotificationItem notification;
  notification.SetNotificationType(static_cast<Common::TNotificationType>(9));
  EXPECT_EQ(notification.ToString(), "");
  TGUIGroupItem group;
  auto entry = std::make_unique<Common::TGroupAddrItem>();
  // An entry of unknown kind is left out of the count and does not spoil the text for the MAC
  // entry beside it.
  entry->SetAddrType(static_cast<TRuleAddrType>(200));
  group.Items().Add(std::move(entry));
  auto mac = std::make_unique<Common::TGroupAddrItem>();
  mac->SetAddrType(TRuleAddrType::atSingleHW);
  group.Items().Add(std::move(mac));
  EXPECT_EQ(group.ToString(), "1 MAC address");
}

TEST(TextForms, GroupContentsByKind) {
  struct Case {
    std::vector<TRuleAddrType> Kinds;
    const char* Text;
  };
  using K = TRuleAddrType;
  // The kinds appear in a fixed order, whatever the order of the entries: a group added first is
  // still named last. Entries of one kind are counted together even when others stand between
  // them, and the plural starts at two.
  for (const Case& c : std::vector<Case>{
           {{}, "Empty"},
           {{K::atRangeIPv4, K::atDomainName, K::atRangeIPv4}, "2 IPv4 address ranges, 1 domain name"},
           {{K::atSingleHW, K::atSingleIPv4, K::atSingleIPv4}, "2 IPv4 addresses, 1 MAC address"},
           {{K::atGroup, K::atAny, K::atLocalHost, K::atLocalHost, K::atSingleIPv6, K::atRangeIPv6},
            "1 any address, 2 local hosts, 1 IPv6 address, 1 IPv6 address range, 1 group"},
       }) {
    TGUIGroupItem group;
    for (K kind : c.Kinds) {
      auto entry = std::make_unique<Common::TGroupAddrItem>();
      // The kind is enough, since the text counts entries and does not look at their addresses.
      entry->SetAddrType(kind);
      group.Items().Add(std::move(entry));
    }
    EXPECT_EQ(group.ToString(), c.Text);
  }
}

TEST(TextForms, MappingAndNotification) {
  TGUIMappingItem mapping;
  // No type is set before this, so it also shows that a new mapping is one to a local port. After
  // the switch to a redirect, the port set here no longer appears.
  mapping.SetLocalPort(8080);
  EXPECT_EQ(mapping.ToString(), "Map to local port 8080");
  mapping.SetMappingType(Common::TMappingType::mtRedirectURL);
  mapping.SetRedirectURL("http://example.com/");
  EXPECT_EQ(mapping.ToString(), "Redirect to http://example.com/");
  const char* texts[] = {"Rate changed", "Quota exceeded", "Quota reset", "Quota boost added"};
  TGUINotificationItem notification;
  for (int i = 0; i < 4; ++i) {
    notification.SetNotificationType(static_cast<Common::TNotificationType>(i));
    EXPECT_EQ(notification.ToString(), texts[i]);
  }
}

// ---- settings ----

TEST(GUISettings, LimitedAccessAndRights) {
  using Common::TLimitedEnabled;
  TGUISettings settings;
  settings.SetLimitedEnabledSet(0);
  EXPECT_FALSE(settings.IsLimitedAccess());
  // With full access the set of rights is not consulted: everything is permitted although no bit
  // is set, even number 40, which has no bit at all.
  EXPECT_TRUE(settings.IsPermitted(TLimitedEnabled::leQuotaAdd));
  EXPECT_TRUE(settings.IsPermitted(static_cast<TLimitedEnabled>(40)));

  settings.SetUserPassword(MaskedPassword);
  EXPECT_FALSE(settings.IsLimitedAccess());  // both must be masked
  settings.SetLimitedPassword(MaskedPassword);
  ASSERT_TRUE(settings.IsLimitedAccess());

  // From here on the login is limited, so the bits decide one by one: the right to edit quotas
  // does not bring the right to add them.
  settings.SetLimitedEnabledSet(Common::LimitedEnabledBit(TLimitedEnabled::leQuotaEdit));
  EXPECT_TRUE(settings.IsPermitted(TLimitedEnabled::leQuotaEdit));
  EXPECT_FALSE(settings.IsPermitted(TLimitedEnabled::leQuotaAdd));
  settings.SetLimitedEnabledSet(0xFFFF);
  // 0xFFFF covers bits 0 to 15, so 15 is the last right granted and 16 the first one refused.
  EXPECT_TRUE(settings.IsPermitted(static_cast<TLimitedEnabled>(15)));
  EXPECT_FALSE(settings.IsPermitted(static_cast<TLimitedEnabled>(16)));
  EXPECT_FALSE(settings.IsPermitted(static_cast<TLimitedEnabled>(31)));
  // Shifting a 32-bit value by 255 is undefined in C++, so such a number has to be refused before
  // it is used as a shift.
  EXPECT_FALSE(settings.IsPermitted(static_cast<TLimitedEnabled>(255)));
}

TEST(GUISettings, ColoursAreNotSentToTheEngine) {
  TGUISettings settings;
  settings.RecvColor = 0x123456;
  std::string text;
  Common::TXMLWriter writer(text);
  settings.SaveToXML(writer);
  writer.Save();
  EXPECT_EQ(text.find("color"), std::string::npos);
  // Looks for the value itself, 1193046 in decimal, in case the colour was written under another
  // name.
  EXPECT_EQ(text.find(std::to_string(0x123456)), std::string::npos);
}

TEST(GUIQuota, TextsFollowTheListsSettings) {
  TGUIQuotaList quotas;
  auto quota = std::make_unique<TGUIQuotaItem>();
  // Taken before the move, after which the unique_ptr is empty. The item itself stays where it is.
  TGUIQuotaItem* first = quota.get();
  quotas.Add(std::move(quota));
  TGUISettings settings;
  // Before the list has settings, an item still returns a usable object of some kind, just not
  // this one.
  EXPECT_NE(&first->GetSettings(), &settings);
  quotas.SetSettings(&settings);
  // The addresses are compared, not the contents: the items refer to the caller's object, so later
  // changes to it reach their texts without another call.
  EXPECT_EQ(&first->GetSettings(), &settings);
  quotas.Add(std::make_unique<TGUIQuotaItem>());
  EXPECT_EQ(&quotas[1]->GetSettings(), &settings);
}

// ---- managed lists ----

TEST(GUIManagedList, ItemNamesWithTheirIDs) {
  TGUIScheduleList schedules;
  EXPECT_TRUE(schedules.GetItemNames().empty());
  // The IDs run downwards, so the result shows that names come in list order and are not sorted by
  // ID.
  for (auto [id, name] : {std::pair{9u, "Nights"}, std::pair{3u, "Weekends"}}) {
    auto item = std::make_unique<TGUIScheduleItem>();
    item->SetID(id);
    item->SetName(name);
    schedules.Add(std::move(item));
  }
  EXPECT_EQ(schedules.GetItemNames(), (TItemNames{{"Nights", 9}, {"Weekends", 3}}));
}

// ---- fillers ----

TEST(Fillers, WeekdaysAndDayOrdinals) {
  // The entry already present must survive: the fillers append to what the caller has, which lets
  // a caller put its own choices first.
  std::vector<std::string> days{"keep"};
  AddWeekdayNames(days);
  EXPECT_EQ(days, (std::vector<std::string>{"keep", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                            "Saturday", "Sunday"}));
  std::vector<std::string> ordinals;
  AddDayOrdinals(ordinals);
  ASSERT_EQ(ordinals.size(), 31u);
  // 11, 12 and 13 take "th" although they end in 1, 2 and 3, while 21, 22, 23 and 31 follow the
  // last digit again.
  const std::vector<std::pair<int, const char*>> checks = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                           {11, "11th"}, {12, "12th"}, {13, "13th"}, {20, "20th"},
                                                           {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {24, "24th"},
                                                           {30, "30th"}, {31, "31st"}};
  for (auto [day, text] : checks) EXPECT_EQ(ordinals[size_t(day - 1)], text);
}

TEST(Fillers, NamedColoursAreTheCSSColoursOfTheirNames) {
  std::vector<TNamedColour> colours;
  AddNamedColours(colours);
  ASSERT_EQ(colours.size(), 141u);
  EXPECT_EQ(colours.front().Name, "Indian red");
  EXPECT_EQ(colours.back().Name, "Dark slate gray");
  // One name is offered twice, so a name cannot serve as a unique key for a colour. The total of
  // 141 counts both.
  EXPECT_EQ(std::count_if(colours.begin(), colours.end(), [](const TNamedColour& c) { return c.Name == "Medium slate blue"; }), 2);
  for (const TNamedColour& c : colours) {
    EXPECT_NE(c.Color, 0u) << c.Name;  // black is not offered
    // The lowest byte is red, then green, then blue, the reverse of the usual web notation: 153,
    // 102, 204 is stored as 0xCC6699. Mixing up the order would swap red and blue.
    const QColor shown(QColor::fromRgb(int(c.Color & 0xFF), int((c.Color >> 8) & 0xFF), int((c.Color >> 16) & 0xFF)));
    // CSS has no colour of this name, so it is compared with fixed numbers and skips the lookup
    // below.
    if (c.Name == "Amethyst") {
      EXPECT_EQ(shown, QColor(153, 102, 204));
      continue;
    }
    // CSS names have no blanks or capitals, so "Indian red" is looked up as "indianred".
    QString cssName = QString::fromStdString(c.Name).remove(' ').toLower();
    const QColor css = QColor::fromString(cssName);
    ASSERT_TRUE(css.isValid()) << c.Name;
    EXPECT_EQ(shown, css) << c.Name;
  }
}

}  // namespace
}  // namespace GUI
