// The command envelope reader over arbitrary bytes, with a payload list of records of every kind.
// Bad input may only fail with a stream or conversion error. Whatever loads must also write back
// into a document that loads again: text read from outside is always made writable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/Remoting.h"
#include "common/Streaming.h"

namespace {

using namespace Common;

enum class TFuzzKind : uint8_t { fkOne, fkTwo, fkThree };

class TFuzzPart : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override {
    v.Value("A", FA);
    v.FloatValue("F", FF);
  }
  int32_t FA = 0;
  double FF = 0;
};

class TFuzzItem : public TManagedItem {
public:
  void Describe(TPropertyVisitor& v) override {
    TManagedItem::Describe(v);
    v.Value("Flag", FFlag);
    v.Value("Small", FSmall);
    v.Enum("Kind", FKind, TFuzzKind::fkThree);
    v.DateTimeValue("Stamp", FStamp);
    v.DateValue("Day", FDay);
    v.Value("Big", FBig);
    v.Value("Signed", FSigned);
    v.Value("Data", FData);
    v.Value("Lines", FLines);
    v.Value("Part", FPart);
    v.Value("Parts", FParts);
  }
  bool FFlag = false;
  uint16_t FSmall = 0;
  TFuzzKind FKind = TFuzzKind::fkOne;
  TDateTime FStamp = 0;
  TDate FDay = 0;
  uint64_t FBig = 0;
  int64_t FSigned = 0;
  TBytes FData;
  TStringList FLines;
  TFuzzPart FPart;
  TRemotableList<TFuzzPart> FParts;
};

void RoundTrip(const TCMDReader& reader, TRemotableList<TFuzzItem>& list) {
  std::string out;
  TCMDWriter writer(out);
  list.SaveToXML(writer, "items");
  writer.SetCommand(reader.Command());
  writer.SetStatus(reader.Status());
  writer.SetMessage(reader.Message());
  writer.Save();
  TCMDReader again(out);
  again.Load();
  TRemotableList<TFuzzItem> copy;
  copy.LoadFromXML(again, "items");
  if (copy.Count() != list.Count() || again.Command() != reader.Command()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream(reinterpret_cast<const char*>(data), size);
  TCMDReader reader(stream);
  try {
    reader.Load();
  } catch (const EStreamError&) {
    return 0;
  } catch (const General::EConvertError&) {
    return 0;
  }
  TRemotableList<TFuzzItem> list;
  try {
    list.LoadFromXML(reader, "items");
  } catch (const EStreamError&) {
  } catch (const General::EConvertError&) {
  }
  if (reader.StackDepth() != 0) std::abort();
  RoundTrip(reader, list);
  return 0;
}
