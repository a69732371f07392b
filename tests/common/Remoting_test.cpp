/*
 * Tests the layer that saves, loads and copies records through one description of their
 * properties. Small record classes name their properties in Describe(), and saving, loading,
 * assigning and collecting values all follow that order. Helpers wrap a record in an "item"
 * element and read it back, while hand-written documents show what happens to missing, unknown or
 * malformed elements. Further tests cover lists: their order, ownership, lookup by ID and change
 * notices. A shared count of live objects is noted before a list is built and compared after it is
 * destroyed, which reveals leaked items.
 */
#include "common/Remoting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"
#include "support/ErrorOf.h"

using namespace Common;
using TestSupport::ErrorOf;

namespace {

// Counts live objects so tests can tell whether a list freed what it owns.
int gLive = 0;

// Each constructor here adds to the live count and the destructor subtracts, so the count returns
// to its old value only when all parts made in a test are gone.
class TPart : public TRemotable {
public:
  TPart() { ++gLive; }
  explicit TPart(int32_t a, std::string b = "") : FA(a), FB(std::move(b)) { ++gLive; }
  ~TPart() override { --gLive; }
  void Describe(TPropertyVisitor& v) override {
    TRemotable::Describe(v);
    v.Value("A", FA);
    v.Value("B", FB);
  }
  int32_t FA = 0;
  std::string FB;
};

enum class TShade : uint8_t { shRed, shGreen, shBlue };

// One property of every kind, a nested record and two lists.
class TSample : public TManagedItem {
public:
  // The order of these calls is the order of elements in the document and of collected values.
  // Tests refer to it by position: Card is 3 and RateValue is 15, counting ID and Name from the
  // base class as 0 and 1.
  void Describe(TPropertyVisitor& v) override {
    TManagedItem::Describe(v);
    v.Value("Flag", FFlag);
    v.Value("Card", FCard);
    v.Value("Small", FSmall);
    // The last argument is the highest member allowed, so numbers 0 to 2 load and 3 is refused.
    v.Enum("Shade", FShade, TShade::shBlue);
    v.SetValue("Mask", FMask);
    v.DateTimeValue("Stamp", FStamp);
    v.DateValue("Day", FDay);
    v.FloatValue("Ratio", FRatio);
    v.Value("Big", FBig);
    v.Value("Signed", FSigned);
    v.Value("Data", FData);
    v.Value("Lines", FLines);
    // Goes through a getter and a setter in place of a bound field, so loading and copying pass
    // through the upper-casing.
    v.Text("Upper", {[this] { return FUpper; }, [this](const std::string& s) { FUpper = General::UpperCase(s); }});
    v.Value("RateValue", FRate);
    v.Value("Items", FItems);
    v.Value("FilterList", FFilterList);
  }
  bool FFlag = false;
  uint32_t FCard = 0;
  uint16_t FSmall = 0;
  TShade FShade = TShade::shRed;
  uint8_t FMask = 0;
  TDateTime FStamp = 0;
  TDate FDay = 0;
  double FRatio = 0;
  uint64_t FBig = 0;
  int64_t FSigned = 0;
  TBytes FData;
  TStringList FLines;
  std::string FUpper;
  TPart FRate;
  TRemotableList<TPart> FItems;
  TRemotableList<TPart> FFilterList;
};

// Adds one property after those of TSample, giving a destination that has everything its source
// has and more.
class TSampleEx : public TSample {
public:
  void Describe(TPropertyVisitor& v) override {
    TSample::Describe(v);
    v.Value("Extra", FExtra);
  }
  int32_t FExtra = 0;
};

// Shares just the managed base with TSample, so a copy between the two must be refused although
// both have an ID and a name.
class TStranger : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override {
    TManagedItem::Describe(v);
    v.Value("Other", FOther);
  }
  int32_t FOther = 0;
};

// Adds live counting to the plain managed item; ID and name are its only published properties.
class TNamed : public TManagedItem {
public:
  TNamed() { ++gLive; }
  TNamed(uint32_t id, std::string name) {
    ++gLive;
    FID = id;
    FName = std::move(name);
  }
  ~TNamed() override { --gLive; }
};

class THashed : public TRemotable, public IHashable {
public:
  void Describe(TPropertyVisitor& v) override { v.Value("Key", FKey); }
  // Chosen so that hash order differs from key order: keys 1, 2 and 3 give 7, 4 and 1. Keys 1 and
  // 11 both give 7, which provides a collision.
  uint32_t GetHash() const override { return FKey * 7 % 10; }
  uint32_t FKey = 0;
};

// Picks values at the edges: the largest 16-bit and 64-bit numbers, a name with markup characters,
// an empty line between two others, and the mask 9 with bits 0 and 3 set.
void FillSample(TSample& s) {
  s.SetID(42);
  s.SetName("Office <LAN> & guests");
  s.FFlag = true;
  s.FCard = 4000000000u;
  s.FSmall = 65535;
  s.FShade = TShade::shBlue;
  s.FMask = 9;
  s.FStamp = General::EncodeDateTime(2024, 3, 1, 13, 5, 9);
  s.FDay = General::EncodeDate(2024, 2, 29);
  s.FRatio = 0.125;
  s.FBig = UINT64_MAX;
  s.FSigned = -7;
  s.FData = {0, 1, 2, 255};
  s.FLines = {"first", "", "third"};
  s.FUpper = "ABC";
  s.FRate.FA = 1000;
  s.FRate.FB = "in";
  s.FItems.Add(std::make_unique<TPart>(1, "one"));
  s.FItems.Add(std::make_unique<TPart>(2, "two"));
  s.FFilterList.Add(std::make_unique<TPart>(3));
}

std::string SaveItem(TRemotable& record) {
  std::string stream;
  TCMDWriter w(stream);
  w.EnterElement("item");
  record.SaveToXML(w);
  w.SetCommand(TXMLCommand::XmlEditRule);
  w.Save();
  // After the save nothing may be left on the writer's node stack, so SaveToXML() must have popped
  // whatever it pushed.
  EXPECT_EQ(w.StackDepth(), 1u - 1u);
  return stream;
}

void LoadItem(const std::string& stream, TRemotable& record) {
  TCMDReader r(stream);
  r.Load();
  // Created after Load() and before the position moves. As a local declared after the reader, it
  // is destroyed first, also when LoadFromXML() throws.
  TNodeGuard guard(r);
  r.EnterElement("item");
  record.LoadFromXML(r);
}

std::string Item(const std::string& body) {
  return "<root><item>" + body + "</item><command>XmlAddRule</command><status/></root>";
}

// Nested records and lists must be present for a load to succeed, while plain values may be
// missing. Hand-written bodies append this to meet that rule.
const std::string kNestedAndLists = "<ratevalue/><items/><filterlist/>";

}  // namespace

// ---- save and load ----

TEST(Serialization, RoundTripsEveryKind) {
  TSample source;
  FillSample(source);
  const std::string stream = SaveItem(source);
  TSample copy;
  LoadItem(stream, copy);
  EXPECT_EQ(copy.ID(), 42u);
  EXPECT_EQ(copy.Name(), "Office <LAN> & guests");
  EXPECT_TRUE(copy.FFlag);
  EXPECT_EQ(copy.FCard, 4000000000u);
  EXPECT_EQ(copy.FSmall, 65535);
  EXPECT_EQ(copy.FShade, TShade::shBlue);
  EXPECT_EQ(copy.FMask, 9);
  // Exact equality works because the sample time has no fraction of a second, which the written
  // form would not show.
  EXPECT_EQ(copy.FStamp, source.FStamp);
  EXPECT_EQ(copy.FDay, source.FDay);
  EXPECT_EQ(copy.FRatio, 0.125);
  EXPECT_EQ(copy.FBig, UINT64_MAX);
  EXPECT_EQ(copy.FSigned, -7);
  EXPECT_EQ(copy.FData, source.FData);
  EXPECT_EQ(copy.FLines, source.FLines);
  EXPECT_EQ(copy.FUpper, "ABC");
  EXPECT_EQ(copy.FRate.FA, 1000);
  EXPECT_EQ(copy.FRate.FB, "in");
  ASSERT_EQ(copy.FItems.Count(), 2);
  EXPECT_EQ(copy.FItems[1]->FB, "two");
  ASSERT_EQ(copy.FFilterList.Count(), 1);
  EXPECT_EQ(copy.FFilterList[0]->FA, 3);
}

TEST(Serialization, ElementNamesAndValueForms) {
  TSample source;
  FillSample(source);
  const std::string stream = SaveItem(source);
  // The longer fragments include tabs and CR LF, so indentation and line ends are part of the
  // expected form.
  for (const char* expected : {
           "\t\t<id>42</id>\r\n\t\t<name>Office &lt;LAN&gt; &amp; guests</name>\r\n\t\t<flag>1</flag>\r\n",
           "<card>4000000000</card>",
           "<small>65535</small>",
           "<shade>2</shade>",  // the member's position
           "<mask>9</mask>",    // members 0 and 3
           "<stamp>2024-03-01T13:05:09</stamp>",
           "<day>2024-02-29</day>",
           "<ratio>0.125</ratio>",
           "<big>18446744073709551615</big>",
           "<data>AAEC/w==</data>",
           "<lines>Zmlyc3QNCg0KdGhpcmQNCg==</lines>",  // "first\r\n\r\nthird\r\n"
           "\t\t<ratevalue>\r\n\t\t\t<a>1000</a>\r\n\t\t\t<b>in</b>\r\n\t\t</ratevalue>\r\n",
           "\t\t<items>\r\n\t\t\t<item>\r\n\t\t\t\t<a>1</a>",
           "\t\t<filterlist>\r\n\t\t\t<filterlis>\r\n\t\t\t\t<a>3</a>",
       })
    EXPECT_NE(stream.find(expected), std::string::npos) << expected;
  // The whole name is lowered, not just its first letter, so a run of capitals leaves no trace in
  // the element name.
  EXPECT_EQ(ElementName("RateValue"), "ratevalue");
  EXPECT_EQ(ElementName("DPIMask"), "dpimask");
}

TEST(Serialization, EmptySetAndEmptyListAndEmptyBytes) {
  TSample empty;
  const std::string stream = SaveItem(empty);
  EXPECT_NE(stream.find("<mask>0</mask>"), std::string::npos);
  EXPECT_NE(stream.find("\t\t<items/>\r\n"), std::string::npos);
  EXPECT_NE(stream.find("\t\t<data/>\r\n"), std::string::npos);
  EXPECT_NE(stream.find("\t\t<lines/>\r\n"), std::string::npos);
  TSample back;
  // The target is filled beforehand, so empty elements must actively clear its lists, bytes and
  // lines.
  FillSample(back);
  LoadItem(stream, back);
  EXPECT_EQ(back.FItems.Count(), 0);
  EXPECT_TRUE(back.FData.empty());
  EXPECT_TRUE(back.FLines.empty());
}

TEST(Serialization, MissingScalarsReadAsZeroAndExtrasAreIgnored) {
  TSample s;
  FillSample(s);
  // The record is full before the load. Plain properties with no element fall back to zero or
  // empty and do not keep their old values, while elements that match no property are skipped.
  LoadItem(Item("<id>5</id><unknown>x</unknown><future><a>1</a></future>" + kNestedAndLists), s);
  EXPECT_EQ(s.ID(), 5u);
  EXPECT_EQ(s.Name(), "");
  EXPECT_FALSE(s.FFlag);
  EXPECT_EQ(s.FCard, 0u);
  EXPECT_EQ(s.FShade, TShade::shRed);
  EXPECT_EQ(s.FMask, 0);
  EXPECT_EQ(s.FStamp, 0);
  EXPECT_EQ(s.FRatio, 0);
  EXPECT_EQ(s.FBig, 0u);
  EXPECT_TRUE(s.FData.empty());
  EXPECT_TRUE(s.FLines.empty());
  EXPECT_EQ(s.FRate.FA, 0);
  EXPECT_EQ(s.FItems.Count(), 0);
}

TEST(Serialization, MissingNestedRecordOrListIsAnError) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"<id>5</id><items/><filterlist/>", "Node \"ratevalue\" is not found"},
      {"<id>5</id><ratevalue/><filterlist/>", "Node \"items\" is not found"},
      {"<id>5</id><ratevalue/><items/>", "Node \"filterlist\" is not found"},
  };
  for (const Case& c : cases) {
    TSample s;
    const std::string stream = Item(c.body);
    TCMDReader r(stream);
    r.Load();
    r.EnterElement("item");
    // The message names the element as written in the document, in lower case, not the property.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { s.LoadFromXML(r); }), c.message);
    EXPECT_EQ(s.ID(), 5u);  // what was read before the failure stays
    // The load must pop what it pushed even when it ends in an exception.
    EXPECT_EQ(r.StackDepth(), 0u);
  }
}

TEST(Serialization, MalformedValueStopsTheLoadAndKeepsTheOldValue) {
  struct Case {
    std::string element;
    std::string message;
    std::function<bool(const TSample&)> kept;  // the failing property still has its old value
  };
  // Each bad value belongs to a property that comes after Name and before Upper. Name is therefore
  // already replaced when the load stops, while Upper and RateValue are not reached.
  const std::vector<Case> cases = {
      {"<shade>3</shade>", "3 is not a valid value of Shade", [](const TSample& s) { return s.FShade == TShade::shBlue; }},
      {"<shade>-1</shade>", "-1 is not a valid value of Shade",
       [](const TSample& s) { return s.FShade == TShade::shBlue; }},
      {"<card>x</card>", "'x' is not a valid integer value", [](const TSample& s) { return s.FCard == 4000000000u; }},
      {"<data>@@</data>", "Invalid Base64 text", [](const TSample& s) { return s.FData.size() == 4; }},
  };
  for (const Case& c : cases) {
    TSample s;
    FillSample(s);
    EXPECT_EQ(ErrorOf<General::EConvertError>(
                  [&] { LoadItem(Item("<id>5</id><name>n</name>" + c.element + kNestedAndLists), s); }),
              c.message);
    EXPECT_EQ(s.Name(), "n");
    // Looks at the failing property alone. Missing scalars before it have already been reset: when
    // Data fails, Card is zero by then.
    EXPECT_TRUE(c.kept(s)) << c.element;
    EXPECT_EQ(s.FUpper, "ABC") << "properties after the failure are not read";
    EXPECT_EQ(s.FRate.FA, 1000);
  }
}

TEST(Serialization, NarrowFieldsKeepTheLowBits) {
  TSample s;
  // Integers too large for their field lose the high bits without an error: 65537 - 65536 leaves
  // 1, -1 fills a byte with 255, and 4294967296 leaves 0. Enumerated values are refused in such a
  // case.
  LoadItem(Item("<small>65537</small><mask>-1</mask><card>4294967296</card>" + kNestedAndLists), s);
  EXPECT_EQ(s.FSmall, 1);
  EXPECT_EQ(s.FMask, 255);
  EXPECT_EQ(s.FCard, 0u);
}

TEST(Serialization, StringListsSplitAtAnyLineBreak) {
  const std::string text = "a\r\nb\rc\nd";  // no final break: d is still a line
  TSample s;
  // The property is stored as Base64 text, so the line breaks have to be encoded first. CR LF
  // counts as one break, and a lone CR or LF as one each.
  LoadItem(Item("<lines>" + EncodeBase64(text) + "</lines>" + kNestedAndLists), s);
  EXPECT_EQ(s.FLines, (TStringList{"a", "b", "c", "d"}));
}

TEST(Serialization, BytesAreBrokenIntoLinesAndReadBackAcrossThem) {
  TSample s;
  // Every three equal bytes encode to the same four characters, "q6ur", so the search finds a line
  // break between two groups without knowing the line length. Reading must skip the break.
  s.FData.assign(200, 0xAB);
  const std::string stream = SaveItem(s);
  EXPECT_NE(stream.find("q6ur\r\nq6ur"), std::string::npos);
  TSample back;
  LoadItem(stream, back);
  EXPECT_EQ(back.FData, s.FData);
}

// ---- list forms ----

TEST(ListForm, ItemsWithAnotherNameStillLoadInOrder) {
  TSample s;
  // Names inside a list do not matter, only their order does. The list elements themselves are
  // found by name, as "filterlist" stands before "items" here, the reverse of Describe().
  LoadItem(Item("<ratevalue/><filterlist/><items><x><a>1</a></x>\r\n<item><a>2</a></item><y><a>3</a></y></items>"), s);
  ASSERT_EQ(s.FItems.Count(), 3);
  EXPECT_EQ(s.FItems[0]->FA, 1);
  EXPECT_EQ(s.FItems[1]->FA, 2);
  EXPECT_EQ(s.FItems[2]->FA, 3);
}

TEST(ListForm, AFailedItemIsFreedAndTheItemsBeforeItStay) {
  const int before = gLive;
  {
    TRemotableList<TPart> list;
    // This item must be gone after the load, which empties the list first. That leaves item 1 as
    // the single entry, since item 2 fails and the third is not read.
    list.Add(std::make_unique<TPart>(9));
    const std::string stream = "<root><items><item><a>1</a></item><item><a>bad</a></item><item><a>3</a></item>"
                               "</items></root>";
    TXMLReader r(stream);
    r.Load();
    EXPECT_THROW(list.LoadFromXML(r, "items"), General::EConvertError);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0]->FA, 1);
    EXPECT_EQ(r.StackDepth(), 0u);
    // The reader is back where it stood before the load, so a caller that catches the error can go
    // on from there.
    EXPECT_EQ(r.CurrentName(), "root");
  }
  EXPECT_EQ(gLive, before);
}

TEST(ListForm, AssocListWritesInKeyOrderAndLoadsUnderEachHash) {
  TRemotableAssocList<THashed> map;
  for (uint32_t key : {1u, 2u, 3u}) {  // hashes 7, 4, 1
    auto item = std::make_unique<THashed>();
    item->FKey = key;
    map.Add(item->GetHash(), std::move(item));
  }
  std::string stream;
  TXMLWriter w(stream);
  map.SaveToXML(w, "streams");
  w.Save();
  // Items are written by ascending hash, so key 3 with hash 1 comes first, then key 2 with hash 4.
  EXPECT_NE(stream.find("<stream>\r\n\t\t\t<key>3</key>\r\n\t\t</stream>\r\n\t\t<stream>\r\n\t\t\t<key>2</key>"),
            std::string::npos);
  TRemotableAssocList<THashed> back;
  TXMLReader r(stream);
  r.Load();
  back.LoadFromXML(r, "streams");
  ASSERT_EQ(back.Count(), 3);
  // Loading puts each item under its own GetHash(), so the lowest key in the list is again 1, and
  // key 1 is found under 7.
  EXPECT_EQ(back.KeyAt(0), 1u);
  EXPECT_EQ(back.GetItem(7)->FKey, 1u);
  // Two items with one hash: the second is refused.
  const std::string twice = "<root><s><i><key>1</key></i><i><key>11</key></i></s></root>";
  TXMLReader r2(twice);
  r2.Load();
  EXPECT_EQ(ErrorOf<General::EListError>([&] { back.LoadFromXML(r2, "s"); }), "Duplicates not allowed");
  // The three earlier items were dropped at the start of the load. Key 1 went in under hash 7, and
  // key 11 gives 77 % 10 = 7 as well, so it was refused.
  EXPECT_EQ(back.Count(), 1);
}

// ---- copy ----

TEST(Copy, AssignCopiesValuesAndNestedRecordsButNotLists) {
  TSample source;
  FillSample(source);
  TSampleEx dest;
  // Extra has no counterpart in the source, so it must keep 77. The lines and the item set next
  // must stay too, since lists are not copied.
  dest.FExtra = 77;
  dest.FLines = {"mine"};
  dest.FItems.Add(std::make_unique<TPart>(100));
  TPart* nested = &dest.FRate;
  dest.Assign(source);
  EXPECT_EQ(dest.ID(), 42u);
  EXPECT_EQ(dest.Name(), source.Name());
  EXPECT_EQ(dest.FCard, source.FCard);
  EXPECT_EQ(dest.FShade, TShade::shBlue);
  EXPECT_EQ(dest.FStamp, source.FStamp);
  EXPECT_EQ(dest.FRatio, 0.125);
  EXPECT_EQ(dest.FData, source.FData);
  EXPECT_EQ(dest.FUpper, "ABC");
  EXPECT_EQ(dest.FRate.FA, 1000);
  EXPECT_EQ(&dest.FRate, nested);
  EXPECT_EQ(dest.FLines, TStringList{"mine"});
  ASSERT_EQ(dest.FItems.Count(), 1);
  EXPECT_EQ(dest.FItems[0]->FA, 100);
  EXPECT_EQ(dest.FExtra, 77);
}

TEST(Copy, DestinationOfAnotherClassIsRefusedUnchanged) {
  TSample source;
  FillSample(source);
  TStranger stranger;
  stranger.SetName("keep");
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { source.AssignTo(stranger); }), "Invalid class typecast");
  // The refusal comes before any property is copied; otherwise the name, which both classes have,
  // would already be overwritten.
  EXPECT_EQ(stranger.Name(), "keep");
  // A base-class destination lacks the source's properties.
  TSampleEx derived;
  TSample base;
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { derived.AssignTo(base); }), "Invalid class typecast");
  // A record of a base class copies into a derived one.
  TManagedItem named;
  named.SetID(3);
  named.AssignTo(stranger);
  EXPECT_EQ(stranger.ID(), 3u);
  // An empty source value is copied like any other and replaces "keep".
  EXPECT_EQ(stranger.Name(), "");
}

TEST(Copy, CollectedValuesComeInWireOrder) {
  TSampleEx s;
  s.SetName("x");
  const TPropertyValues values = CollectProperties(s);
  std::vector<std::string> names;
  for (const TPropertyValue& p : values) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "Name", "Flag", "Card", "Small", "Shade", "Mask", "Stamp", "Day",
                                             "Ratio", "Big", "Signed", "Data", "Lines", "Upper", "RateValue", "Items",
                                             "FilterList", "Extra"}));
  EXPECT_EQ(values[1].Kind, TPropertyKind::pkText);
  EXPECT_EQ(std::get<std::string>(values[1].Value), "x");
  EXPECT_EQ(values[15].Kind, TPropertyKind::pkRecord);
  // A nested record is collected as a pointer to the live object, not as a copy, so the collected
  // values must not outlive the record they came from.
  EXPECT_EQ(std::get<TRemotable*>(values[15].Value), &s.FRate);
  // Applying selectively: only the chosen properties change.
  TSampleEx other;
  TSample edited;
  FillSample(edited);
  const TPropertyValues editedValues = CollectProperties(edited);
  // The first function chooses by position. Position 3 is Card, so the name and the nested record
  // keep their initial values.
  ApplyProperties(other, editedValues, {[](size_t i) { return i == 3; }, nullptr});
  EXPECT_EQ(other.FCard, 4000000000u);
  EXPECT_EQ(other.Name(), "");
  EXPECT_EQ(other.FRate.FA, 0);
}

// ---- identified lists ----

namespace {

// A list of n items with IDs 1..n, except those listed as added with ID 0.
void Fill(TManagedList<TNamed>& list, int n, std::vector<int> addedWithoutID = {}) {
  // Items are added in ID order, so the item with ID i sits at position i - 1. The chosen ones
  // enter with ID 0 and get their real ID afterwards, which the list does not notice.
  for (int i = 1; i <= n; ++i) {
    const bool without = std::find(addedWithoutID.begin(), addedWithoutID.end(), i) != addedWithoutID.end();
    list.Add(std::make_unique<TNamed>(without ? 0 : i, "n" + std::to_string(i)));
  }
  for (int i : addedWithoutID) list[i - 1]->SetID(static_cast<uint32_t>(i));
}

}  // namespace

TEST(IdentifiedList, GetByIDBelowAndAboveSixItems) {
  struct Case {
    int count;
    bool rebuild;
    bool found;
  };
  // Item 3 gets its ID only after it was added.
  for (const Case& c : {Case{5, false, true}, Case{6, false, false}, Case{6, true, true}, Case{7, true, true}}) {
    TManagedList<TNamed> list;
    Fill(list, c.count, {3});
    if (c.rebuild) list.RebuildIDIndex();
    if (c.found) {
      EXPECT_EQ(list.GetByID(3)->Name(), "n3") << c.count;
    } else {
      EXPECT_EQ(ErrorOf<ESoftException>([&] { list.GetByID(3); }), "Object for this action was not found");
    }
    EXPECT_EQ(list.GetByID(static_cast<uint32_t>(c.count))->Name(), "n" + std::to_string(c.count));
    EXPECT_EQ(ErrorOf<ESoftException>([&] { list.GetByID(99); }), "Object for this action was not found");
    EXPECT_EQ(list.IndexOfID(3), 2);  // linear, whatever the count
  }
  TManagedList<TNamed> list;
  // On an empty list IndexOfID() raises an error where the index's own IndexOf() would answer -1.
  EXPECT_EQ(ErrorOf<ESoftException>([&] { list.IndexOfID(1); }), "Object for this action was not found");
}

TEST(IdentifiedList, TheIndexNeverKeepsAnItemThatLeftTheList) {
  const int before = gLive;
  {
    TManagedList<TNamed> list;
    Fill(list, 8);
    // IDs changed while in the list: removal and extraction must still drop their entries.
    list[0]->SetID(100);
    list[1]->SetID(0);
    // The first item now has ID 100 but was indexed under 1. The list must still find and drop
    // that entry, or the index would point to a freed object.
    list.Delete(0);
    // After the deletion, position 0 holds the item that was added as 2 and now has ID 0. Its
    // ownership passes to the local pointer, so it lives until the block ends.
    std::unique_ptr<TNamed> extracted = list.Extract(list[0]);
    EXPECT_EQ(list.IDIndex().Count(), 6);
    EXPECT_EQ(list.IDIndex().IndexOf(1), -1);
    EXPECT_EQ(list.IDIndex().IndexOf(2), -1);
    // Six items are left, enough for the lookup to use the index; a leftover entry for 2 would be
    // returned here.
    EXPECT_EQ(ErrorOf<ESoftException>([&] { list.GetByID(2); }), "Object for this action was not found");
    list.Remove(list.GetByID(5));
    EXPECT_EQ(list.IDIndex().IndexOf(5), -1);
    EXPECT_EQ(list.Count(), 5);
    // A stale entry under an old ID goes on rebuild.
    list[0]->SetID(30);
    list.RebuildIDIndex();
    EXPECT_EQ(list.IDIndex().IndexOf(3), -1);
    EXPECT_EQ(list.GetByID(30)->Name(), "n3");
    list.Clear();
    EXPECT_EQ(list.IDIndex().Count(), 0);
  }
  EXPECT_EQ(gLive, before);
}

TEST(IdentifiedList, ADuplicateIDIsRefusedAndTheItemFreed) {
  const int before = gLive;
  {
    TManagedList<TNamed> list;
    Fill(list, 2);
    // The refused item must be destroyed on the way out, which the live count at the end confirms,
    // and the earlier holder of ID 2 stays reachable.
    EXPECT_EQ(ErrorOf<General::EListError>([&] { list.Add(std::make_unique<TNamed>(2, "dup")); }),
              "Duplicates not allowed");
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetByID(2)->Name(), "n2");
    // ID 0 may occur more than once. Such items count as members of the list but get no index
    // entry, hence 4 items and 2 entries.
    list.Add(std::make_unique<TNamed>(0, "unstored"));
    list.Add(std::make_unique<TNamed>(0, "unstored too"));
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.IDIndex().Count(), 2);
  }
  EXPECT_EQ(gLive, before);
}

TEST(IdentifiedList, LoadsAndSavesItsItems) {
  TManagedList<TNamed> list;
  Fill(list, 7);
  std::string stream;
  TCMDWriter w(stream);
  list.SaveToXML(w, "items");
  w.Save();
  TCMDReader r(stream);
  r.Load();
  TManagedList<TNamed> back;
  back.LoadFromXML(r, "items");
  ASSERT_EQ(back.Count(), 7);
  // Seven items put this lookup on the index, so it succeeds only if loading registers items under
  // the IDs it has read.
  EXPECT_EQ(back.GetByID(6)->Name(), "n6");
}

// ---- owning list operations ----

namespace {

// Records what it is told, and can be made to refuse additions.
class TWatchedList : public TRemotableList<TPart> {
public:
  std::vector<std::pair<int32_t, TListNotification>> Seen;
  bool RefuseAdd = false;

protected:
  // Records the call before it may throw, so a refused item still appears in Seen. It reads the
  // item's value, so a removed item must still be alive when it is announced.
  void Notify(TPart* item, TListNotification action) override {
    Seen.emplace_back(item->FA, action);
    if (RefuseAdd && action == TListNotification::lnAdded) throw General::EListError("refused");
  }
};

}  // namespace

TEST(RemotableList, OwnsItsItemsAndAnnouncesChanges) {
  const int before = gLive;
  {
    TWatchedList list;
    list.Add(std::make_unique<TPart>(1));
    list.Add(std::make_unique<TPart>(2));
    list.Insert(0, std::make_unique<TPart>(0));
    // Takes the order from 0, 1, 2 to 1, 2, 0. Moving is not announced, so the expected notices
    // have no entry for it.
    list.Move(0, 2);
    EXPECT_EQ(list[2]->FA, 0);
    std::unique_ptr<TPart> out = list.ExtractAt(0);
    EXPECT_EQ(out->FA, 1);
    list.Delete(0);
    list.RefuseAdd = true;
    EXPECT_THROW(list.Add(std::make_unique<TPart>(5)), General::EListError);  // freed, not kept
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(ErrorOf<General::EArgumentOutOfRange>([&] { list.Items(1); }), "Argument out of range");
    // With one item left, positions 0 and 1 would be valid. The range is checked before the
    // notice, so 6 never shows up in Seen.
    EXPECT_EQ(ErrorOf<General::EArgumentOutOfRange>([&] { list.Insert(3, std::make_unique<TPart>(6)); }),
              "Argument out of range");
    // The item was extracted earlier, so the list no longer knows it and answers -1 without
    // touching it.
    EXPECT_EQ(list.Remove(out.get()), -1);
    list.Clear();
    using N = TListNotification;
    EXPECT_EQ(list.Seen, (std::vector<std::pair<int32_t, N>>{{1, N::lnAdded},
                                                            {2, N::lnAdded},
                                                            {0, N::lnAdded},
                                                            {1, N::lnExtracted},
                                                            {2, N::lnRemoved},
                                                            {5, N::lnAdded},
                                                            {0, N::lnRemoved}}));
  }
  EXPECT_EQ(gLive, before);
}
