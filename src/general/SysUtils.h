#pragma once
// Run-time helpers every unit leans on: the conversion and container errors with their
// user-visible messages, printf-style formatting, strict number conversions, ASCII text
// helpers and the day-count date-time value the stored and transmitted formats are built on.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace General {

// Base of our own errors; carries only a message.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  // The class name as shown in critical log entries ("EConvertError message").
  virtual const char* ClassName() const noexcept { return "Exception"; }
};

#define PW_DECLARE_EXCEPTION(Name, Base)                                   \
  class Name : public Base {                                               \
  public:                                                                  \
    explicit Name(const std::string& message) : Base(message) {}           \
    const char* ClassName() const noexcept override { return #Name; }      \
  }

// A text that does not convert to the wanted value.
PW_DECLARE_EXCEPTION(EConvertError, Exception);
// A duplicate key or other misuse of a list.
PW_DECLARE_EXCEPTION(EListError, Exception);
// An index outside a container's bounds ("Argument out of range").
PW_DECLARE_EXCEPTION(EArgumentOutOfRange, Exception);

// printf-style formatting into a std::string.
std::string Format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The same for the arguments of a variadic caller; args is left to the caller to end.
std::string VFormat(const char* pattern, va_list args) __attribute__((format(printf, 1, 0)));

// Strict decimal conversions: optional sign, digits only, no blanks, range checked.
// Failure raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
uint64_t StrToUInt64(std::string_view text);
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToUInt64(std::string_view text, uint64_t& value);

// ASCII-only text helpers (the stored forms are ASCII; locale never matters).
std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
std::string Trim(std::string_view text);

// Reads a double-quoted item whose opening quote stands at text[pos]: a doubled quote inside stands
// for one, and an item without its closing quote runs to the end. pos is left after the closing quote.
std::string ExtractQuotedText(std::string_view text, size_t& pos);
// Splits text at delimiter the way a delimited string list always has: blanks (every byte up to
// ' ', NUL included) separate items as well, blanks around items are dropped, an item opening with
// '"' runs to its closing quote (see ExtractQuotedText) and a delimiter at the very end adds an empty
// item. Stops early, returning false, once items holds more than limit entries.
bool SplitDelimitedText(std::string_view text, char delimiter, std::vector<std::string>& items,
                        size_t limit = std::numeric_limits<size_t>::max());

// Days since 1899-12-30 00:00 in local time; the fraction is the time of day.
using TDateTime = double;
// A TDateTime whose fraction is zero.
using TDate = double;

constexpr double MSecsPerDay = 86400000.0;
constexpr double SecsPerDay = 86400.0;

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result);
// Raise EConvertError for parts outside their range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec = 0);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec = 0);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
// The time of day rounded to the nearest millisecond.
void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec,
                    int& msec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);
// 1 = Monday .. 7 = Sunday.
int DayOfTheWeek(TDateTime value);
TDate DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// The clock the engine reads; tests replace it to step through time without sleeping.
class Clock {
public:
  virtual ~Clock() = default;
  virtual TDateTime Now() const = 0;
};
// The clock Now() reads; nullptr restores the system clock.
void SetClock(const Clock* clock);
TDateTime Now();
TDate Today();

// The broken-down local time of a TDateTime (day of the week and of the year included; tm_isdst -1).
std::tm DateTimeToTm(TDateTime value);

// Conversions between local TDateTime and Unix time (seconds since 1970 UTC).
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime value);

}  // namespace General
