/*
 * Turns text into numbers and lists and back, and handles date-times kept as a double: whole days
 * since 1899-12-30 plus a fraction for the time of day. Integer parsing runs through ParseDecimal;
 * the Try functions report bad input as false, while the StrTo functions raise EConvertError.
 * Decoding goes through SplitDateTime, which rounds once to the millisecond, so date and time
 * parts taken separately agree. Now reads the clock given to SetClock, or the system's local time
 * when none is set. The shared state is that atomic clock pointer; the last converted second is
 * cached per thread.
 */
#include "general/SysUtils.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace General {

// Formats in two passes, one to measure and one to write. The first pass uses up a va_list, hence
// the copy. An empty result or a formatting error gives an empty string.
std::string VFormat(const char* pattern, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // The extra byte lets vsnprintf write its terminating zero over the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, pattern, args);
  }
  return out;
}

std::string Format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string out = VFormat(pattern, args);
  va_end(args);
  return out;
}

namespace {

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  // The length is passed explicitly because a string_view need not end in a zero byte.
  throw EConvertError(Format("'%.*s' is not a valid integer value", static_cast<int>(text.size()), text.data()));
}

// Parses [+-]digits into a magnitude; false on anything else or on overflow of 64 bits.
bool ParseDecimal(std::string_view text, bool& negative, uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Refuses an empty text and a lone sign.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
    // 1844674407370955161 read so far, a next digit 5 just fits and a 6 is refused.
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  return true;
}

}  // namespace

bool TryStrToInt64(std::string_view text, int64_t& value) {
  bool negative;
  uint64_t magnitude;
  if (!ParseDecimal(text, negative, magnitude)) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // INT64_MIN is handled apart because its magnitude, 2^63, does not fit in an int64_t to be
    // negated.
    value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool TryStrToInt(std::string_view text, int32_t& value) {
  int64_t wide;
  if (!TryStrToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

bool TryStrToUInt64(std::string_view text, uint64_t& value) {
  bool negative;
  if (!ParseDecimal(text, negative, value)) return false;
  // "-0" passes as zero. For other negative input value already holds the magnitude, so it means
  // something only when the result is true.
  return !negative || value == 0;
}

int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v)) RaiseNotInteger(text);
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) RaiseNotInteger(text);
  return v;
}

uint64_t StrToUInt64(std::string_view text) {
  uint64_t v;
  if (!TryStrToUInt64(text, v)) RaiseNotInteger(text);
  return v;
}

// Changes ASCII letters only; bytes of multi-byte UTF-8 characters pass through untouched,
// whatever the locale.
std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

// Expects pos on the opening quote and leaves it just past the closing one, or at the end when
// that is missing. A doubled quote stands for one: "a""b",c from 0 gives a"b and pos 6.
std::string ExtractQuotedText(std::string_view text, size_t& pos) {
  const size_t n = text.size();
  std::string item;
  size_t p = pos + 1;
  while (p < n) {
    if (text[p] == '"') {
      if (p + 1 < n && text[p + 1] == '"') {
        item += '"';
        p += 2;
        continue;
      }
      ++p;
      break;
    }
    item += text[p++];
  }
  pos = p;
  return item;
}

// Blanks outside quotes separate items just as the delimiter does: with a comma, "a b" gives two
// items and "a,,b" gives three, the middle one empty. Items are appended to whatever the vector
// already holds, and those count towards limit. On false the items read so far stay in it.
bool SplitDelimitedText(std::string_view text, char delimiter, std::vector<std::string>& items, size_t limit) {
  // Every control character counts as a blank, so odd bytes cannot stall the split.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  const size_t n = text.size();
  size_t p = 0;
  while (p < n && isBlank(text[p])) ++p;
  while (p < n) {
    if (text[p] == '"') {
      items.push_back(ExtractQuotedText(text, p));
    } else {
      const size_t start = p;
      while (p < n && !isBlank(text[p]) && text[p] != delimiter) ++p;
      items.emplace_back(text.substr(start, p - start));
    }
    while (p < n && isBlank(text[p])) ++p;
    if (p < n && text[p] == delimiter) {
      // A delimiter as the very last character ends the loop, so the empty item after it is added
      // here.
      if (p + 1 == n) items.emplace_back();
      do {
        ++p;
      } while (p < n && isBlank(text[p]));
    }
    if (items.size() > limit) return false;
  }
  return true;
}

// ---- dates ----

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March, by integer division: March gives 0, April 30 + 1 =
  // 31, January 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, again with years starting in March and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing, so the last day of a leap year does
  // not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochOffset = -25569;

// Whole days and milliseconds of the day, the time rounded to the millisecond.
void SplitDateTime(TDateTime value, int64_t& days, int64_t& msec) {
  double whole = std::trunc(value);
  days = static_cast<int64_t>(whole);
  // The fraction counts forward from midnight even when the value is negative: -1.25 is day -1
  // (1899-12-29) at 06:00.
  msec = std::llround(std::fabs(value - whole) * MSecsPerDay);
  // 1.9999999999 rounds to a full 86400000 ms; it becomes day 2 at 0 ms, so DecodeTime does not
  // return hour 24.
  if (msec >= static_cast<int64_t>(MSecsPerDay)) {
    msec -= static_cast<int64_t>(MSecsPerDay);
    days += value < 0 ? -1 : 1;
  }
}

}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month))
    return false;
  // Moves the day count from 1970 to 1899: 1970-01-01 is 0 - (-25569) = 25569.
  result = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                               kEpochOffset);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
  // Noon gives 43200000 / 86400000 = 0.5.
  result = (((hour * 60.0 + min) * 60.0 + sec) * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  return EncodeDate(year, month, day) + EncodeTime(hour, min, sec, msec);
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  int64_t days, msec;
  SplitDateTime(value, days, msec);
  CivilFromDays(days + kEpochOffset, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& min, int& sec, int& msec) {
  int64_t days, ms;
  SplitDateTime(value, days, ms);
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
  DecodeDate(value, year, month, day);
  DecodeTime(value, hour, min, sec, msec);
}

// Returns 1 for Sunday to 7 for Saturday. Adding 7 keeps the remainder positive for early dates:
// day 0 gives -1, then 6, so 7.
int DayOfWeek(TDateTime value) {
  int64_t days, msec;
  SplitDateTime(value, days, msec);
  // 1899-12-30 was a Saturday (7).
  int64_t r = ((days - 1) % 7 + 7) % 7;  // 0 = Sunday
  return static_cast<int>(r) + 1;
}

// Returns 1 for Monday to 7 for Sunday.
int DayOfTheWeek(TDateTime value) {
  int d = DayOfWeek(value) - 1;  // 0 = Sunday
  return d == 0 ? 7 : d;
}

TDate DateOf(TDateTime value) {
  int64_t days, msec;
  SplitDateTime(value, days, msec);
  return static_cast<double>(days);
}

TDateTime TimeOf(TDateTime value) {
  int64_t days, msec;
  SplitDateTime(value, days, msec);
  return static_cast<double>(msec) / MSecsPerDay;
}

// Gives local time, not UTC. A second whose local year lies outside 1 to 9999 raises EConvertError
// from the encoding.
TDateTime UnixToDateTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::tm DateTimeToTm(TDateTime value) {
  int year, month, day, hour, min, sec, msec;
  DecodeDateTime(value, year, month, day, hour, min, sec, msec);
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_wday = DayOfWeek(value) - 1;
  TDateTime newYear;
  if (TryEncodeDate(year, 1, 1, newYear)) tm.tm_yday = static_cast<int>(DateOf(value) - newYear);
  // Leaves it to mktime to work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return tm;
}

// Reads the value as local time and drops its milliseconds. mktime's -1 for a time it cannot
// represent is passed on.
int64_t DateTimeToUnix(TDateTime value) {
  std::tm tm = DateTimeToTm(value);
  return static_cast<int64_t>(mktime(&tm));
}

namespace {

class LocalClock : public Clock {
public:
  TDateTime Now() const override {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The local time of a second is worked out once per thread: the conversion takes the C
    // library's time-zone lock, and a packet thread may ask many times a second (a stream of every
    // new sender starts today).
    thread_local time_t cachedSecond = -1;
    thread_local TDateTime cachedValue = 0;
    if (ts.tv_sec != cachedSecond) {
      cachedValue = UnixToDateTime(ts.tv_sec);
      // Set after the conversion, so if that raises, the next call tries again instead of
      // returning a stale value.
      cachedSecond = ts.tv_sec;
    }
    // Milliseconds are cut off, not rounded, so the result stays within the cached second.
    return cachedValue + static_cast<double>(ts.tv_nsec / 1000000) / MSecsPerDay;
  }
};

const LocalClock gLocalClock;
std::atomic<const Clock*> gClock{nullptr};

}  // namespace

// Keeps only the pointer, so the clock must outlive its use; null returns to the system clock.
void SetClock(const Clock* clock) { gClock.store(clock); }

TDateTime Now() {
  // Loaded once, so a SetClock on another thread cannot turn the pointer null between the test and
  // the call.
  const Clock* c = gClock.load();
  return c ? c->Now() : gLocalClock.Now();
}

TDate Today() { return DateOf(Now()); }

}  // namespace General
