/*
 * Pins what callers can observe of the shared helpers and value types: hashes, gzip streams,
 * comma-separated text, count texts, raised errors, value pairs and ID lists. Small tables of
 * input and expected result run straight against the functions. Records are also reached a second
 * way: a visitor collects the accessors a record hands out in Describe, and tests read and write
 * through those, so direct methods and published property have to agree. The last part sends
 * records through writer and reader to show that the one text property carries their value.
 */
#include "common/Types.h"

#include <gtest/gtest.h>

#include "Version.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Streaming.h"
#include "support/ErrorOf.h"

using namespace Common;
using TestSupport::ErrorOf;

namespace {

// Collects the text-valued published properties of a record so tests can read and write them as the
// XML walkers do, through the declared accessors.
class TTextProperties : public TPropertyVisitor {
public:
  std::map<std::string, TAccessor<std::string>> Texts;
  std::vector<std::string> Names;

  void Boolean(const char* n, const TAccessor<bool>&) override { Names.push_back(n); }
  void Cardinal(const char* n, const TAccessor<uint32_t>&) override { Names.push_back(n); }
  void Ordinal(const char* n, const TAccessor<int32_t>&) override { Names.push_back(n); }
  void DateTime(const char* n, const TAccessor<TDateTime>&) override { Names.push_back(n); }
  void Date(const char* n, const TAccessor<TDate>&) override { Names.push_back(n); }
  void Float(const char* n, const TAccessor<double>&) override { Names.push_back(n); }
  // The accessor is copied into the map because it has to outlive the Describe call that passed it
  // in.
  void Text(const char* n, const TAccessor<std::string>& a) override {
    Names.push_back(n);
    Texts[n] = a;
  }
  void UInt64(const char* n, const TAccessor<uint64_t>&) override { Names.push_back(n); }
  void Int64(const char* n, const TAccessor<int64_t>&) override { Names.push_back(n); }
  void Bytes(const char* n, const TAccessor<TBytes>&) override { Names.push_back(n); }
  void Strings(const char* n, TStringList&) override { Names.push_back(n); }
  void List(const char* n, IXMLSaveLoad&) override { Names.push_back(n); }
  void Record(const char* n, TRemotable&) override { Names.push_back(n); }
};

// Hands back the accessor of a record's single published property. The visitor is gone by the time
// the caller uses it, yet Get and Set still reach the record itself, so the record has to stay
// alive as long as the accessor does.
TAccessor<std::string> AsStringOf(TRemotable& record) {
  TTextProperties props;
  record.Describe(props);
  // Compares the whole name list, so a record that publishes a second property of whatever kind
  // fails here.
  EXPECT_EQ(props.Names, std::vector<std::string>{"AsString"});
  return props.Texts.at("AsString");
}

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

}  // namespace

// ---- hashing ----

TEST(HashBytes, ReferenceValues) {
  struct Case {
    std::string data;
    uint32_t hash;
  } cases[] = {
      {"", 0x02CC5D05},
      {"abc", 0x217FF261},
      {"0123456789abcdef", 0x486A31E3},
      {"0123456789abcdefghij", 0x110C3015},
      {std::string(6, '\0'), 0x33A1A058},
  };
  for (const auto& c : cases) EXPECT_EQ(HashBytes(c.data.data(), c.data.size()), c.hash) << c.data.size();
}

// Rebuilds the hash by hand on both sides of the boundary. With exactly four bytes left the bytes
// go in singly; with five, the first four go in as one word. A loop that took a word at four
// remaining bytes would change the value for such lengths.
TEST(HashBytes, ShortInputsStepWordsOnlyWhileMoreThanFourBytesRemain) {
  auto mul = [](uint32_t a, uint32_t b) { return static_cast<uint32_t>(a * b); };
  auto byteStep = [&](uint32_t& h, uint32_t& k, uint8_t b) {
    h += b + k++;
    h = mul(h, 0x9E3779B1u);
  };
  auto finish = [&](uint32_t h, uint32_t n) {
    h += n;
    h ^= h >> 15;
    h = mul(h, 0x85EBCA77u);
    h ^= h >> 13;
    h = mul(h, 0xC2B2AE3Du);
    return h ^ (h >> 16);
  };
  const uint8_t data[5] = {0x01, 0x02, 0x03, 0x04, 0x05};

  // Four bytes: all of them one at a time.
  uint32_t h = 0x165667B1u, k = 0x9E3779B1u;
  for (int i = 0; i < 4; ++i) byteStep(h, k, data[i]);
  EXPECT_EQ(HashBytes(data, 4), finish(h, 4));

  // Five bytes: one word, then one byte.
  h = 0x165667B1u + 0x04030201u + 0x9E3779B1u;
  // The word step has used k once, so the byte step starts one higher. The word 0x04030201 is the
  // bytes 1, 2, 3, 4 with the first one lowest.
  k = 0x9E3779B2u;
  // Rotates h left by 17 bits and multiplies. Subtracting h * 0x61C8864F equals adding h *
  // 0x9E3779B1, because the two constants sum to 2^32 and the arithmetic wraps. Both terms read
  // the old h, so this has to stay one expression.
  h = mul((h >> 15) | (h << 17), 0xB678D27Fu) - mul(h, 0x61C8864Fu);
  byteStep(h, k, data[4]);
  EXPECT_EQ(HashBytes(data, 5), finish(h, 5));
}

TEST(HashBytes, EveryLengthUpToTwentyReadsOnlyItsBuffer) {
  // Values are stored keys, so they are pinned; each buffer is exactly as long as its data so that a
  // read past the end shows under the address sanitizer.
  const uint32_t expected[21] = {0x02CC5D05, 0x85C3ADD4, 0x8BAC9DA7, 0xBCA913CE, 0xD06171D4, 0x885BF1B3, 0x63FAE0E8,
                                 0x75847A01, 0x0A5A3CC7, 0xB8D967D1, 0x76D9E602, 0x607BE587, 0x8DE2DEBC, 0x5E75B7C3,
                                 0x3D1A1660, 0x8F44E519, 0x6F52165C, 0x6386CC96, 0x8754F680, 0x7CCE90FE, 0x201BD54D};
  for (size_t n = 0; n <= 20; ++n) {
    // Length 0 passes a null pointer, so HashBytes has to accept null when there is nothing to
    // read.
    std::unique_ptr<uint8_t[]> buffer(n > 0 ? new uint8_t[n] : nullptr);
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(HashBytes(buffer.get(), n), expected[n]) << "length " << n;
  }
}

// ---- compression ----

TEST(GZip, RoundTrips) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "rule " + std::to_string(i * 7919 % 100003) + "\r\n";
  TBytes noisy(3 << 20);  // crosses several 1 MiB chunks and barely compresses
  uint32_t x = 12345;
  for (auto& b : noisy) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  for (const TBytes& original : {TBytes{}, Bytes("a"), Bytes(text), noisy}) {
    const TBytes packed = GZipCompressStream(original);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even around an empty
    // body.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1F);
    EXPECT_EQ(packed[1], 0x8B);
    EXPECT_EQ(packed[8], 2);  // the gzip header's mark of the slowest, strongest compression
    // The cap equals the exact size, so reaching it is allowed; for the empty input the cap is 0.
    EXPECT_EQ(GZipDecompressStream(packed, original.size()), original) << original.size();
  }
  EXPECT_LT(GZipCompressStream(Bytes(text)).size(), text.size() / 4);
}

// The reader has to go on after the first member's trailer. Stopping there would return only
// "first," and drop the rest without an error.
TEST(GZip, ConcatenatedMembersReadAsOneStream) {
  TBytes packed = GZipCompressStream(Bytes("first,"));
  const TBytes second = GZipCompressStream(Bytes("second"));
  packed.insert(packed.end(), second.begin(), second.end());
  EXPECT_EQ(GZipDecompressStream(packed, 100), Bytes("first,second"));
}

TEST(GZip, OutputLargerThanTheCapFails) {
  const TBytes original(5 << 20, 'x');  // a tiny packed body that inflates to 5 MiB
  const TBytes packed = GZipCompressStream(original);
  EXPECT_EQ(GZipDecompressStream(packed, original.size()), original);
  for (size_t cap : {size_t{0}, size_t{1}, original.size() - 1, size_t{1} << 20}) {
    EXPECT_EQ(ErrorOf<ECompressionLimitError>([&] { GZipDecompressStream(packed, cap); }),
              "Decompressed data exceeds the limit of " + std::to_string(cap) + " bytes")
        << cap;
  }
}

TEST(GZip, CorruptOrTruncatedInputFailsClearly) {
  const TBytes packed = GZipCompressStream(Bytes(std::string(1000, 'a') + "tail of the body"));
  struct Case {
    const char* what;
    TBytes data;
    const char* messageStart;
  };
  std::vector<Case> cases = {
      {"empty", {}, "Compressed data is truncated"},
      {"not gzip", Bytes("plain text, not compressed"), "Compressed data is corrupt"},
      {"header only", TBytes(packed.begin(), packed.begin() + 10), "Compressed data is truncated"},
      {"cut before the trailer", TBytes(packed.begin(), packed.end() - 8), "Compressed data is truncated"},
      {"cut in the trailer", TBytes(packed.begin(), packed.end() - 1), "Compressed data is truncated"},
      {"trailing garbage", packed, "Compressed data is corrupt"},
      {"wrong checksum", packed, "Compressed data is corrupt"},
  };
  // Cases 5 and 6 start as good data and are damaged here by index, so the order of the table
  // matters.
  for (char c : std::string("garbage")) cases[5].data.push_back(static_cast<uint8_t>(c));
  // The trailer is four CRC bytes and then four length bytes, so the sixth byte from the end is
  // the third CRC byte. Flipping all its bits guarantees a different value.
  cases[6].data[cases[6].data.size() - 6] ^= 0xFF;  // a CRC byte
  for (const auto& c : cases) {
    // The body is 1016 bytes, far below the cap, so a failure comes from the data and not from the
    // limit.
    const std::string message = ErrorOf<ECompressionError>([&] { GZipDecompressStream(c.data, 1 << 20); });
    EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << c.what << ": " << message;
  }
  // Every shorter prefix fails; none reads as a shorter body.
  for (size_t n = 0; n < packed.size(); ++n)
    EXPECT_THROW(GZipDecompressStream(std::span(packed.data(), n), 1 << 20), ECompressionError) << n;
}

// ---- delimited text ----

TEST(Delimiter, JoinQuotesOnlyWhatNeedsIt) {
  // Items are trimmed. Blanks inside an item do not call for quotes, but a comma or a quote does,
  // and inner quotes are doubled. An empty item is written as nothing, which leaves ,x for two
  // items.
  struct Case {
    std::vector<std::string> items;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{"3", "7", "12"}, "3,7,12"},
      {{" a ", "b c"}, "a,b c"},
      {{"a,b", "c"}, "\"a,b\",c"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"", "x"}, ",x"},
  };
  for (const auto& c : cases) EXPECT_EQ(TDelimiter::Join(c.items), c.text) << c.text;
  EXPECT_EQ(TDelimiter::Join(std::vector<uint32_t>{4294967295u, 0}), "4294967295,0");
}

TEST(Delimiter, SplitUndoesQuotingAndTrims) {
  // A quote opens a quoted item only at its start, after leading blanks; in x"y it is an ordinary
  // character. An unclosed quote runs to the end of the text, comma included. Empty text gives no
  // items, while a lone comma gives two empty ones.
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"3,7,12", {"3", "7", "12"}},
      {" 3 , 7 ,12 ", {"3", "7", "12"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {" \"a,b\" ,c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"\"open,quote", {"open,quote"}},
      {"x\"y,z", {"x\"y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TDelimiter::Split(c.text), c.items) << c.text;
  // What Join writes, Split reads back.
  const std::vector<std::string> items = {"plain", "with,comma", "\"quoted\"", "a\"b,c"};
  // Holds for these items because none has blanks at its ends; Join would trim those away.
  EXPECT_EQ(TDelimiter::Split(TDelimiter::Join(items)), items);
}

TEST(Delimiter, ToDisplayAddsABlankAfterEachComma) {
  EXPECT_EQ(TDelimiter::ToDisplay("80,443,8080"), "80, 443, 8080");
  EXPECT_EQ(TDelimiter::ToDisplay(""), "");
}

// ---- texts ----

TEST(Texts, PluralizeAndFormatCount) {
  // Endings are matched in lower case only, so BOX gets a plain s. After s, x, z, ch or sh comes
  // es. A final y turns into ies only behind a consonant, so spy gives spies but guy gives guys,
  // and a lone y just takes s.
  struct Case {
    const char* noun;
    const char* plural;
  } cases[] = {
      {"box", "boxes"},   {"day", "days"},      {"entry", "entries"}, {"Day", "Days"},   {"bus", "buses"},
      {"quiz", "quizes"}, {"match", "matches"}, {"dish", "dishes"},   {"key", "keys"},   {"toy", "toys"},
      {"guy", "guys"},    {"spy", "spies"},     {"BOX", "BOXs"},      {"ENTRY", "ENTRYs"}, {"y", "ys"},
      {"byte", "bytes"},  {"minute", "minutes"}, {"", "s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pluralize(c.noun), c.plural) << c.noun;

  EXPECT_EQ(FormatCount(1, "minute"), "1 minute");
  EXPECT_EQ(FormatCount(0, "minute"), "0 minutes");
  EXPECT_EQ(FormatCount(2, "day"), "2 days");
  EXPECT_EQ(FormatCount(-1, "entry"), "-1 entries");
  EXPECT_EQ(FormatCount(5000000000LL, "byte"), "5000000000 bytes");
}

TEST(Texts, VersionStringHasThreeNumbersAndAnOptionalBuild) {
  // Built from the generated version numbers; the build part appears only when it is not 0.
  std::string expected = General::Format("%d.%d.%d", PW_VERSION_MAJOR, PW_VERSION_MINOR, PW_VERSION_PATCH);
  if (PW_VERSION_BUILD != 0) expected += General::Format(" build %d", PW_VERSION_BUILD);
  EXPECT_EQ(GetFileVersionString(), expected);
}

TEST(Texts, ArraySumAndAverage) {
  EXPECT_EQ(ArraySum({}), 0u);
  // An empty list averages to 0 instead of dividing by zero.
  EXPECT_EQ(ArrayAverage({}), 0u);
  const std::vector<uint64_t> values = {1, 2, 4};
  EXPECT_EQ(ArraySum(values), 7u);
  EXPECT_EQ(ArrayAverage(values), 2u);  // integer division
  const std::vector<uint64_t> big = {1ULL << 40, 1ULL << 40};
  EXPECT_EQ(ArrayAverage(big), 1ULL << 40);
}

// ---- errors ----

TEST(Errors, RaiseHelpersKeepTheirClassAndMessage) {
  EXPECT_EQ(ErrorOf<ESoftException>([] { RaiseSoftError("Object for this action was not found"); }),
            "Object for this action was not found");
  EXPECT_EQ(ErrorOf<ESoftException>([] { RaiseSoftErrorFmt("Rule %s has %d streams", "Office", 3); }),
            "Rule Office has 3 streams");
  EXPECT_EQ(ErrorOf<EHardException>([] { RaiseHardError("driver failed"); }), "driver failed");
  EXPECT_EQ(ErrorOf<EHardException>([] { RaiseHardErrorFmt("Error while waiting for object (%x)", 258u); }),
            "Error while waiting for object (102)");
  // Caught by its base class, the error still reports its own class name, so a handler of
  // General::Exception can tell the kinds apart.
  try {
    RaiseSoftError("x");
  } catch (const General::Exception& e) {
    EXPECT_STREQ(e.ClassName(), "ESoftException");
  }
}

// ---- value pairs ----

TEST(IOValuePair, TextForm) {
  // Equal values are written once, different ones as in:out. The constructor takes zero and
  // negative values unchecked, unlike SetAsString.
  struct Case {
    int32_t in, out;
    const char* text;
  } cases[] = {{500, 500, "500"}, {500, 200, "500:200"}, {0, 0, "0"}, {-1, 3, "-1:3"}};
  for (const auto& c : cases) {
    TIOValuePair pair(c.in, c.out);
    EXPECT_EQ(pair.GetAsString(), c.text);
    EXPECT_EQ(AsStringOf(pair).Get(), c.text);  // the published property reads through the accessor
  }
}

TEST(IOValuePair, SetAsStringParsesAndChecksTheValues) {
  struct Case {
    const char* text;
    int32_t in, out;
  } good[] = {{"500", 500, 500}, {"500:200", 500, 200}, {"1:2147483647", 1, 2147483647}};
  for (const auto& c : good) {
    TIOValuePair pair;
    AsStringOf(pair).Set(c.text);
    EXPECT_EQ(pair.In(), c.in) << c.text;
    EXPECT_EQ(pair.Out(), c.out) << c.text;
  }

  // Zero or negative values are set and then refused.
  TIOValuePair pair;
  // A refused call still changes the pair, so a caller that catches the error cannot count on the
  // old values.
  EXPECT_EQ(ErrorOf<ESoftException>([&] { pair.SetAsString("500:0"); }), "Value(s) must be greater than zero");
  EXPECT_EQ(pair.In(), 500);
  EXPECT_EQ(pair.Out(), 0);
  EXPECT_THROW(pair.SetAsString("-5"), ESoftException);
  EXPECT_EQ(pair.In(), -5);

  // Text that is no number raises EConvertError rather than ESoftException, so the two kinds of
  // bad input can be told apart. Nothing is trimmed: a 5 with a trailing blank is refused.
  for (const char* bad : {"", "abc", "5:", ":5", "1:2:3", "5 ", "99999999999"})
    EXPECT_THROW(pair.SetAsString(bad), General::EConvertError) << bad;
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { pair.SetAsString("x:1"); }), "'x' is not a valid integer value");
}

TEST(IOValuePair, EqualityAndFlags) {
  EXPECT_TRUE(TIOValuePair(1, 2) == TIOValuePair(1, 2));
  EXPECT_FALSE(TIOValuePair(1, 2) == TIOValuePair(2, 1));
  EXPECT_TRUE(TIOValuePair(1, 2).IsAsymmetric());
  EXPECT_FALSE(TIOValuePair(3, 3).IsAsymmetric());
  EXPECT_TRUE(TIOValuePair(0, 0).IsZero());
  EXPECT_FALSE(TIOValuePair(0, 1).IsZero());
}

TEST(VolumeThreshold, BytesDoNotOverflowThirtyTwoBits) {
  TVolumeThreshold v(4096, 1);
  // 4096 MiB is 2^32 bytes, one more than an unsigned 32-bit number holds.
  EXPECT_EQ(v.InBytes(), 4294967296LL);
  EXPECT_EQ(v.OutBytes(), 1048576LL);
  TVolumeThreshold max(2147483647, 2147483647);
  EXPECT_EQ(max.InBytes(), 2147483647LL << 20);
  EXPECT_EQ(AsStringOf(max).Get(), "2147483647");
}

// ---- ID lists ----

TEST(IdentifierList, SearchingSortsTheList) {
  TRemotableIdentifierList ids;
  for (uint32_t id : {12u, 3u, 7u}) ids.Add(id);
  EXPECT_EQ(AsStringOf(ids).Get(), "12,3,7");
  // Even a search that finds nothing reorders the list, and the text form shows it afterwards, so
  // a lookup is not a read-only step.
  EXPECT_FALSE(ids.Contains(5));
  EXPECT_EQ(ids.GetAsString(), "3,7,12");
  EXPECT_TRUE(ids.List().Sorted());
  ids.Add(1);  // any change clears the flag; the next search sorts again
  EXPECT_FALSE(ids.List().Sorted());
  EXPECT_EQ(ids.GetAsString(), "3,7,12,1");
  // This search first sorts 3,7,12,1 into 1,3,7,12, so the indexes are positions in the sorted
  // order; -1 means not found.
  EXPECT_EQ(ids.List().IndexOf(1), 0);
  EXPECT_EQ(ids.List().IndexOf(12), 3);
  EXPECT_EQ(ids.List().IndexOf(8), -1);
}

TEST(IdentifierList, RemoveTakesTheFirstOccurrence) {
  TIdentifierList list;
  for (uint32_t id : {5u, 9u, 5u}) list.Add(id);
  list.Remove(5);
  list.Remove(42);
  EXPECT_EQ(std::vector<uint32_t>(list.begin(), list.end()), (std::vector<uint32_t>{9, 5}));
}

TEST(IdentifierList, TextFormReadsBack) {
  TRemotableIdentifierList ids;
  ids.SetAsString("3, 7,4294967295");
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{3, 7, 4294967295u}));
  AsStringOf(ids).Set("");
  EXPECT_EQ(ids.Count(), 0);
  EXPECT_EQ(ids.GetAsString(), "");

  // A bad item stops the reading; what came before stays.
  for (const char* bad : {"1,2,x,4", "1,2,-1", "1,2,4294967296"}) {
    // Each call starts from an empty list, or the items kept from the previous round would pile up
    // as 1,2,1,2. The last two texts fall just outside the uint32_t range, one at either end.
    EXPECT_THROW(ids.SetAsString(bad), General::EConvertError) << bad;
    EXPECT_EQ(ids.GetAsString(), "1,2") << bad;
  }
  EXPECT_EQ(ErrorOf<General::EConvertError>([&] { ids.SetAsString("x"); }), "'x' is not a valid integer value");
}

// ---- through the XML walkers ----

namespace {

std::string Saved(TRemotable& record) {
  std::string stream;
  TXMLWriter writer(stream);
  record.SaveToXML(writer);
  writer.Save();
  return stream;
}

void Load(TRemotable& record, const std::string& stream) {
  TXMLReader reader(stream);
  reader.Load();
  record.LoadFromXML(reader);
}

}  // namespace

TEST(SharedValuesXML, RoundTripThroughTheTextProperty) {
  TIOValuePair pair(500, 200);
  const std::string doc = Saved(pair);
  EXPECT_NE(doc.find("<asstring>500:200</asstring>"), std::string::npos) << doc;
  TIOValuePair loaded;
  Load(loaded, doc);
  EXPECT_TRUE(loaded == pair);

  TIOValuePair copy;
  copy.Assign(pair);
  EXPECT_TRUE(copy == pair);

  TRemotableIdentifierList ids;
  for (uint32_t id : {12u, 3u, 4294967295u}) ids.Add(id);
  TRemotableIdentifierList idsLoaded;
  // Saving does not search, so the list keeps its unsorted order and 12 still comes first.
  Load(idsLoaded, Saved(ids));
  EXPECT_EQ(idsLoaded.GetAsString(), "12,3,4294967295");

  // A zero pair is refused on the way in.
  EXPECT_THROW(Load(loaded, Saved(*std::make_unique<TIOValuePair>(0, 5))), ESoftException);
}
