#pragma once
// Shared value types and helpers of engine and console: errors, value pairs, ID lists,
// delimited text, plural texts, the 32-bit byte hash and gzip helpers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Remoting.h"
#include "general/SysUtils.h"

namespace Common {

// An error whose message is meant for the user; it travels in a reply's status message.
PW_DECLARE_EXCEPTION(ESoftException, General::Exception);
// An internal error (driver, thread and mail failures).
PW_DECLARE_EXCEPTION(EHardException, General::Exception);
// gzip data that cannot be produced or read back: corrupt, truncated or larger than the caller allows.
PW_DECLARE_EXCEPTION(ECompressionError, General::Exception);
// gzip data that unpacks to more than the caller allows (a server answers it apart from corrupt data).
PW_DECLARE_EXCEPTION(ECompressionLimitError, ECompressionError);

[[noreturn]] void RaiseSoftError(const std::string& message);
[[noreturn]] void RaiseSoftErrorFmt(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void RaiseHardError(const std::string& message);
[[noreturn]] void RaiseHardErrorFmt(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// ---- value pairs ----

// A pair of values for the receive (In) and send (Out) direction. Its text form is one number when
// both are equal (500) and In:Out otherwise (500:200).
class TIOValuePair : public TRemotable {
public:
  TIOValuePair() = default;
  TIOValuePair(int32_t in, int32_t out) : FIn(in), FOut(out) {}

  void Describe(TPropertyVisitor& v) override;

  int32_t In() const { return FIn; }
  void SetIn(int32_t value) { FIn = value; }
  int32_t Out() const { return FOut; }
  void SetOut(int32_t value) { FOut = value; }

  virtual std::string GetAsString() const;
  // Non-numeric text raises General::EConvertError; a value of 0 or below raises ESoftException
  // "Value(s) must be greater than zero" after both values are set.
  virtual void SetAsString(const std::string& text);

  bool IsAsymmetric() const { return FIn != FOut; }
  bool IsZero() const { return FIn == 0 && FOut == 0; }

  bool operator==(const TIOValuePair& other) const { return FIn == other.FIn && FOut == other.FOut; }

protected:
  int32_t FIn = 0;
  int32_t FOut = 0;
};

// A pair of volumes in MiB.
class TVolumeThreshold : public TIOValuePair {
public:
  using TIOValuePair::TIOValuePair;
  int64_t InBytes() const { return static_cast<int64_t>(FIn) * (int64_t{1} << 20); }
  int64_t OutBytes() const { return static_cast<int64_t>(FOut) * (int64_t{1} << 20); }
};

// ---- ID lists ----

// A list of IDs that sorts itself on the first search after a change, so searching reorders it.
class TIdentifierList {
public:
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  uint32_t operator[](int32_t index) const { return FItems.at(static_cast<size_t>(index)); }
  bool Sorted() const { return FSorted; }

  void Add(uint32_t id);
  // Removes the first occurrence; nothing when absent.
  void Remove(uint32_t id);
  void Clear();
  // Sorts ascending unless nothing changed since the last sort.
  void EnsureSorted();
  // Position after sorting, or -1.
  int32_t IndexOf(uint32_t id);
  bool Contains(uint32_t id) { return IndexOf(id) >= 0; }

  std::vector<uint32_t>::const_iterator begin() const { return FItems.begin(); }
  std::vector<uint32_t>::const_iterator end() const { return FItems.end(); }

private:
  std::vector<uint32_t> FItems;
  bool FSorted = false;
};

// An ID list that travels as the delimited text of its IDs in list order (3,7,12).
class TRemotableIdentifierList : public TRemotable {
public:
  void Describe(TPropertyVisitor& v) override;

  std::string GetAsString() const;
  // Clears, then appends each item; a non-numeric item raises General::EConvertError and the list
  // keeps the items appended before it.
  void SetAsString(const std::string& text);

  TIdentifierList& List() { return FList; }
  const TIdentifierList& List() const { return FList; }
  int32_t Count() const { return FList.Count(); }
  void Add(uint32_t id) { FList.Add(id); }
  void Remove(uint32_t id) { FList.Remove(id); }
  bool Contains(uint32_t id) { return FList.Contains(id); }
  void Clear() { FList.Clear(); }

  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

private:
  TIdentifierList FList;
};

// ---- delimited text ----

// Items joined by "," without blanks; an item holding "," or a double quote is enclosed in double quotes
// with inner quotes doubled.
class TDelimiter {
public:
  TDelimiter() = delete;
  // Each text trimmed, then joined; an empty array gives empty text.
  static std::string Join(const std::vector<std::string>& texts);
  static std::string Join(const std::vector<uint32_t>& numbers);
  // The items, unquoted and trimmed; empty text gives no item.
  static std::vector<std::string> Split(std::string_view text);
  // Every "," followed by a blank, for display.
  static std::string ToDisplay(std::string_view text);
};

// ---- texts ----

// A decimal unsigned 32-bit value (an ID); anything else, or a larger number, raises
// General::EConvertError "'%s' is not a valid integer value".
uint32_t StrToCardinal(std::string_view text);

// English plural of a noun; endings compared with exact letter case.
std::string Pluralize(const std::string& noun);
// "1 minute", "0 minutes", "3 hours".
std::string FormatCount(int64_t count, const std::string& noun);
// "major.minor.patch", followed by " build N" when the build number is not 0.
std::string GetFileVersionString();

uint64_t ArraySum(std::span<const uint64_t> values);
// Integer average; 0 for no values.
uint64_t ArrayAverage(std::span<const uint64_t> values);

// ---- hashing ----

// The 32-bit hash that keys rule streams, caches and adapter IDs. Its values are stored and compared
// across runs, so the mixing must never change.
uint32_t HashBytes(const void* buffer, size_t length);

// ---- compression ----

// The whole source deflated at the highest level inside a gzip wrapper.
TBytes GZipCompressStream(std::span<const uint8_t> source);
// Inflates gzip data (one member or several in a row). Raises ECompressionError when the data is corrupt
// or truncated, ECompressionLimitError when the output would exceed maxSize bytes.
TBytes GZipDecompressStream(std::span<const uint8_t> source, size_t maxSize);
// The same, handing the output to sink piece by piece as it is inflated (nothing is held beyond one
// piece); what sink was handed before a failure stays handed.
void GZipDecompressStream(std::span<const uint8_t> source, size_t maxSize,
                          const std::function<void(std::span<const uint8_t>)>& sink);

}  // namespace Common
