#pragma once
// The XML document layer both programs share: a document held on the caller's byte string with a
// stack of current elements, typed child-element writers and readers, and the command envelope
// (command name, status value, status message) laid on top of them.
//
// Documents are UTF-8 without a byte-order mark, root element "root", written with one tab per
// nesting level and CR LF line breaks. Reading keeps text exactly as sent: carriage returns and
// whitespace-only text survive, and no line-end normalisation takes place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "general/SysUtils.h"

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace Common {

using General::TDate;
using General::TDateTime;

// Failures of the document layer: an empty or malformed stream, a wrong root, a missing element.
PW_DECLARE_EXCEPTION(EStreamError, General::Exception);

// The command set. A command travels as its name, never as its position.
enum class TXMLCommand : uint8_t {
  XmlInvalidCommand,  // no command: what a reader yields for a name it does not know
  XmlGetRules,
  XmlAddRule,
  XmlEditRule,
  XmlDelRule,
  XmlMoveRule,
  XmlDelAllRules,
  XmlEnableDisableRules,
  XmlGetGroups,
  XmlAddGroup,
  XmlEditGroup,
  XmlDelGroup,
  XmlGetQuotas,
  XmlAddQuota,
  XmlEditQuota,
  XmlDelQuota,
  XmlGetSettings,
  XmlSetSettings,
  XmlGetAdapters,
  XmlGetBridges,
  XmlAddBridge,
  XmlEditBridge,
  XmlDelBridge,
  XmlResetStream,
  XmlResetRule,
  XmlGetSchedules,
  XmlAddSchedule,
  XmlEditSchedule,
  XmlDelSchedule,
  XmlGetLog,
  XmlEraseLog,
  XmlGetUsageGrouped,
  XmlGetUsageUngrouped,
  XmlGetQuotaUsage,
  XmlGetMappings,
  XmlAddMapping,
  XmlEditMapping,
  XmlDelMapping,
  XmlHWLookup,
  XmlGetNotifications,
  XmlAddNotification,
  XmlEditNotification,
  XmlDelNotification,
  XmlEmailTest,
  XmlDBBackup,
  XmlDBRestore,
  XmlGetRealTimeUsage,
  XmlGetStreams,
  XmlGetQuotaBoosts,
  XmlAddQuotaBoost,
  XmlDelQuotaBoost,
  XmlGetWebFiles,
  XmlAddWebFile,
  XmlEditWebFile,
  XmlDelWebFile,
};
constexpr TXMLCommand XmlLastCommand = TXMLCommand::XmlDelWebFile;

// The wire name of a command ("XmlGetRules").
const char* XMLCommandName(TXMLCommand command);
// The command with exactly that name (letter case counts); XmlInvalidCommand for any other text.
TXMLCommand XMLCommandFromName(std::string_view name);

// ---- text forms of values (locale-independent) ----

// "1" or "0".
std::string BooleanToXML(bool value);
// "0", "1", "true" or "false" (any letter case of the words);
// otherwise EConvertError "\"%s\" is not a valid ISO boolean.".
bool XMLToBoolean(std::string_view text);
// Year-month-day: 2024-03-01.
std::string DateToXML(TDate value);
// Year-month-day with "-" between the parts or the same eight digits without separators;
// otherwise EConvertError "\"%s\" is not a valid ISO date.".
TDate XMLToDate(std::string_view text);
// Year-month-day "T" hours:minutes:seconds, seconds without fraction: 2024-03-01T13:05:09.
std::string DateTimeToXML(TDateTime value);
// The form above; the date alone, hours and minutes alone and a fraction of a second are also
// taken; otherwise EConvertError "\"%s\" is not a valid ISO datetime.".
TDateTime XMLToDateTime(std::string_view text);
// General decimal form, up to 15 significant digits, "." as decimal point, exponent form for
// very small or large values (1E-5, 1E15).
std::string FloatToXML(double value);
// Decimal with "." as decimal point and an optional exponent;
// otherwise EConvertError "\"%s\" is not a valid ISO float.".
double XMLToFloat(std::string_view text);

// Text that an XML document can carry: control characters other than tab, CR and LF, the
// non-characters U+FFFE and U+FFFF, and bytes that are not well-formed UTF-8 each become U+FFFD.
std::string XMLSafeText(std::string_view text);

// Base64 with the standard alphabet and "=" padding, lines of 76 characters separated by CR LF.
std::string EncodeBase64(const uint8_t* data, size_t size);
inline std::string EncodeBase64(std::string_view data) {
  return EncodeBase64(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
// Decodes Base64, ignoring line breaks and other blanks; EConvertError "Invalid Base64 text" on
// anything else.
std::vector<uint8_t> DecodeBase64(std::string_view text);

// ---- documents ----

// The shared state of writer and reader: the document, its root and current element, and the
// node stack. Every PushNode is matched by a PopNode; TNodeGuard does both. An unbalanced stack
// at destruction is a programming error (asserted, never thrown).
class TXMLBaseIO {
public:
  TXMLBaseIO(const TXMLBaseIO&) = delete;
  TXMLBaseIO& operator=(const TXMLBaseIO&) = delete;
  virtual ~TXMLBaseIO();

  // Drops the document and starts a new one with an empty root element, which becomes current.
  void Reset();
  // Saves the current element; PopNode makes the element saved last current again.
  void PushNode();
  void PopNode() noexcept;
  // Makes the root element current; the node stack is left as it is.
  void SelectRoot();
  // Depth of the node stack.
  size_t StackDepth() const { return FStack.size(); }
  // Name of the current element.
  std::string CurrentName() const;

protected:
  TXMLBaseIO();

  std::unique_ptr<pugi::xml_document> FDocument;
  pugi::xml_node_struct* FRoot = nullptr;
  pugi::xml_node_struct* FCurrent = nullptr;
  std::vector<pugi::xml_node_struct*> FStack;
};

// Pushes the current element on construction and pops it on destruction, so a failure part way
// through a nested element leaves the stack balanced.
class TNodeGuard {
public:
  explicit TNodeGuard(TXMLBaseIO& io) : FIO(io) { FIO.PushNode(); }
  ~TNodeGuard() { FIO.PopNode(); }
  TNodeGuard(const TNodeGuard&) = delete;
  TNodeGuard& operator=(const TNodeGuard&) = delete;

private:
  TXMLBaseIO& FIO;
};

// Builds a document and writes it to the caller's string.
class TXMLWriter : public TXMLBaseIO {
public:
  // The stream is the caller's; Save replaces its content with the document.
  explicit TXMLWriter(std::string& stream);

  // Adds a child element under the current element and makes it current (no push).
  void EnterElement(std::string_view name);

  // Each adds one child element under the current element; the current element stays.
  void WriteBoolean(std::string_view name, bool value);
  void WriteDate(std::string_view name, TDate value);
  void WriteDateTime(std::string_view name, TDateTime value);
  void WriteFloat(std::string_view name, double value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteInt64(std::string_view name, int64_t value);
  void WriteCardinal(std::string_view name, uint32_t value);
  void WriteUInt64(std::string_view name, uint64_t value);
  // The text as it is, except what XML cannot carry (XMLSafeText).
  void WriteString(std::string_view name, std::string_view value);

  // Writes the whole document to the stream.
  virtual void Save();

protected:
  std::string& FStream;
};

// Parses the caller's string and reads typed child elements of the current element.
class TXMLReader : public TXMLBaseIO {
public:
  explicit TXMLReader(const std::string& stream);
  // The reader keeps a reference: a temporary stream would be gone before Load.
  explicit TXMLReader(std::string&&) = delete;

  // Reset, then LoadDocument. On failure the reader holds an empty document with a fresh root.
  virtual void Load();
  // Parses the stream. EStreamError "XML stream is empty", "Invalid root node", or a parse error.
  void LoadDocument();

  // Number of child elements of the current element (text between elements is no child).
  int32_t ChildCount() const;
  // The child element at that position (from 0) becomes current;
  // EStreamError 'Node "%d" is not found' when there is none.
  void EnterElement(int32_t index);
  // The first child element with that name becomes current;
  // EStreamError 'Node "%s" is not found' when there is none.
  void EnterElement(std::string_view name);
  // Makes each child element of the current element current in turn, in document order, and
  // calls body; the current element is restored afterwards, also when body fails.
  void ForEachChild(const std::function<void()>& body);

  // Each reads the first child element with that name; a missing element gives the zero value.
  bool ReadBoolean(std::string_view name);
  TDate ReadDate(std::string_view name);
  TDateTime ReadDateTime(std::string_view name);
  double ReadFloat(std::string_view name);
  // Conversion failures raise General::EConvertError "'%s' is not a valid integer value".
  int32_t ReadInteger(std::string_view name);
  int64_t ReadInt64(std::string_view name);
  // Read as signed 64-bit and kept as its low 32 bits (4294967296 reads as 0).
  uint32_t ReadCardinal(std::string_view name);
  uint64_t ReadUInt64(std::string_view name);
  // All text content of the element.
  std::string ReadString(std::string_view name);

protected:
  const std::string& FStream;

private:
  // The text of the named child, or false when there is no such child.
  bool FindText(std::string_view name, std::string& text) const;
};

// The envelope on the sending side: payload first, then "command" and "status".
class TCMDWriter : public TXMLWriter {
public:
  explicit TCMDWriter(std::string& stream) : TXMLWriter(stream) {}

  TXMLCommand Command() const { return FCommand; }
  void SetCommand(TXMLCommand value) { FCommand = value; }
  bool Status() const { return FStatus; }
  void SetStatus(bool value) { FStatus = value; }
  const std::string& Message() const { return FMessage; }
  void SetMessage(const std::string& value) { FMessage = value; }

  // WriteCommand, WriteStatus, then the document.
  void Save() override;
  void WriteCommand();
  void WriteStatus();

protected:
  TXMLCommand FCommand = TXMLCommand::XmlInvalidCommand;
  bool FStatus = false;
  std::string FMessage;
};

// The envelope on the receiving side. After Load the root is current, ready for the payload.
class TCMDReader : public TXMLReader {
public:
  explicit TCMDReader(const std::string& stream) : TXMLReader(stream) {}
  explicit TCMDReader(std::string&&) = delete;

  TXMLCommand Command() const { return FCommand; }
  bool Status() const { return FStatus; }
  const std::string& Message() const { return FMessage; }

  void Load() override;
  // Command (XmlInvalidCommand for a missing or unknown name), then the status element
  // (EStreamError 'Node "status" is not found' when missing) with its value and message.
  void ReadEnvelope();

protected:
  TXMLCommand FCommand = TXMLCommand::XmlInvalidCommand;
  bool FStatus = false;
  std::string FMessage;
};

}  // namespace Common
