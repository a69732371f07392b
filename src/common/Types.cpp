/*
 * Supplies the conversions and checks behind the shared value types, plus the byte hash and the
 * zlib wrappers. Value pairs and ID lists give the property visitor one text property, so values
 * read back pass through the same SetAsString checks as direct calls. ID lists rely on Split and
 * Join for the delimited form and on StrToCardinal for each number. An ID list keeps a sorted flag
 * that every change clears and the next search restores. The gzip functions drive a zlib stream in
 * slices and turn its return codes into exceptions.
 */
#include "common/Types.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <limits>

#include "Version.h"

namespace Common {

// ---- errors ----

void RaiseSoftError(const std::string& message) { throw ESoftException(message); }

void RaiseSoftErrorFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string message = General::VFormat(pattern, args);
  // The message is already a string of its own here, so the argument list can be closed before the
  // throw leaves the function.
  va_end(args);
  throw ESoftException(message);
}

void RaiseHardError(const std::string& message) { throw EHardException(message); }

void RaiseHardErrorFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string message = General::VFormat(pattern, args);
  va_end(args);
  throw EHardException(message);
}

// ---- value pairs ----

void TIOValuePair::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Text("AsString", {[this] { return GetAsString(); }, [this](const std::string& s) { SetAsString(s); }});
}

std::string TIOValuePair::GetAsString() const {
  if (FIn == FOut) return std::to_string(FIn);
  return std::to_string(FIn) + ":" + std::to_string(FOut);
}

void TIOValuePair::SetAsString(const std::string& text) {
  const size_t colon = text.find(':');
  // Only the first colon splits: "500:200" gives 500 and 200, while a second colon would stay in
  // the Out part and reach StrToInt. FIn is replaced before the Out part is parsed, so a failure
  // there leaves the new FIn with the old FOut.
  if (colon != std::string::npos) {
    FIn = General::StrToInt(std::string_view(text).substr(0, colon));
    FOut = General::StrToInt(std::string_view(text).substr(colon + 1));
  } else {
    FIn = FOut = General::StrToInt(text);
  }
  if (FIn <= 0 || FOut <= 0) RaiseSoftError("Value(s) must be greater than zero");
}

// ---- ID lists ----

void TIdentifierList::Add(uint32_t id) {
  FItems.push_back(id);
  FSorted = false;
}

void TIdentifierList::Remove(uint32_t id) {
  // A linear scan instead of IndexOf, because IndexOf would sort the list and removing an ID must
  // not reorder the rest.
  auto it = std::find(FItems.begin(), FItems.end(), id);
  if (it == FItems.end()) return;
  FItems.erase(it);
  FSorted = false;
}

void TIdentifierList::Clear() {
  FItems.clear();
  FSorted = false;
}

void TIdentifierList::EnsureSorted() {
  if (FSorted) return;
  std::sort(FItems.begin(), FItems.end());
  FSorted = true;
}

// Sorting first is what makes the binary search valid, and it invalidates positions taken earlier.
// With 7, 3, 12 the list becomes 3, 7, 12: ID 7 gives 1, while 8 lands on 12, differs and gives
// -1. Among duplicates the first position is returned.
int32_t TIdentifierList::IndexOf(uint32_t id) {
  EnsureSorted();
  auto it = std::lower_bound(FItems.begin(), FItems.end(), id);
  if (it == FItems.end() || *it != id) return -1;
  return static_cast<int32_t>(it - FItems.begin());
}

void TRemotableIdentifierList::Describe(TPropertyVisitor& v) {
  TRemotable::Describe(v);
  v.Text("AsString", {[this] { return GetAsString(); }, [this](const std::string& s) { SetAsString(s); }});
}

std::string TRemotableIdentifierList::GetAsString() const {
  // Takes the IDs in their present order, so a search made beforehand shows up as ascending text.
  return TDelimiter::Join(std::vector<uint32_t>(FList.begin(), FList.end()));
}

void TRemotableIdentifierList::SetAsString(const std::string& text) {
  FList.Clear();
  for (const std::string& item : TDelimiter::Split(text)) {
    // IDs are unsigned: every value the text form writes must read back, and nothing else may.
    FList.Add(StrToCardinal(item));
  }
}

// ---- delimited text ----

std::string TDelimiter::Join(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    // Trimming comes before the quoting test, so outer blanks are lost even for quoted items. An
    // empty item adds only its comma, but a single empty text joins to empty text, which Split
    // reads as no item.
    const std::string item = General::Trim(texts[i]);
    if (item.find_first_of(",\"") == std::string::npos) {
      out += item;
      continue;
    }
    out += '"';
    // Inner quotes are doubled so that the closing one stays recognisable: a"b is written as
    // "a""b".
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string TDelimiter::Join(const std::vector<uint32_t>& numbers) {
  std::vector<std::string> texts;
  texts.reserve(numbers.size());
  for (uint32_t n : numbers) texts.push_back(std::to_string(n));
  return Join(texts);
}

// Walks the text with p at the start of the current item. Blanks and control characters before an
// item are skipped first, so a quote is recognised after ", " as well. Text made only of blanks is
// not empty and gives one empty item.
std::vector<std::string> TDelimiter::Split(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t p = 0;
  const size_t n = text.size();
  while (true) {
    std::string item;
    while (p < n && static_cast<unsigned char>(text[p]) <= ' ') ++p;
    // A quoted part is taken out before the comma search, which relies on p then standing behind
    // the closing quote. In "a,b",c the inner comma is thus passed over, and the items are a,b and
    // c.
    if (p < n && text[p] == '"') item = General::ExtractQuotedText(text, p);
    // Whatever follows up to the next delimiter belongs to the item.
    const size_t comma = text.find(',', p);
    const size_t stop = comma == std::string_view::npos ? n : comma;
    item.append(text.substr(p, stop - p));
    items.push_back(General::Trim(item));
    // The loop ends on a missing comma, not on reaching the end of the text, so "a," still yields
    // a second, empty item.
    if (comma == std::string_view::npos) break;
    p = comma + 1;
  }
  return items;
}

std::string TDelimiter::ToDisplay(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Commas inside quoted items get a blank too, so this form is for reading and not for storing.
    if (c == ',') out += ' ';
  }
  return out;
}

// ---- texts ----

uint32_t StrToCardinal(std::string_view text) {
  uint64_t value = 0;
  // Parsing in 64 bits lets 4294967296 be seen as too large instead of wrapping to 0. The message
  // prints the text with an explicit length because a string_view need not end in a zero byte.
  if (!General::TryStrToUInt64(text, value) || value > std::numeric_limits<uint32_t>::max())
    throw General::EConvertError(General::Format("'%.*s' is not a valid integer value", static_cast<int>(text.size()),
                                                 text.data()));
  return static_cast<uint32_t>(value);
}

std::string Pluralize(const std::string& noun) {
  auto endsWith = [&noun](std::string_view tail) { return std::string_view(noun).ends_with(tail); };
  if (endsWith("s") || endsWith("x") || endsWith("z") || endsWith("ch") || endsWith("sh")) return noun + "es";
  if (noun.size() >= 2 && noun.back() == 'y') {
    const char c = noun[noun.size() - 2];
    // Only a lower-case consonant before the y changes the ending: "entry" becomes "entries". In
    // "day" the a already fails the lower bound 'b', and the other vowels are caught by the
    // search, so it becomes "days".
    if (c >= 'b' && c <= 'z' && std::string_view("eiouy").find(c) == std::string_view::npos)
      return noun.substr(0, noun.size() - 1) + "ies";
  }
  return noun + "s";
}

std::string FormatCount(int64_t count, const std::string& noun) {
  // Only exactly 1 is singular; 0 and negative counts take the plural.
  if (count == 1) return "1 " + noun;
  return std::to_string(count) + " " + Pluralize(noun);
}

std::string GetFileVersionString() {
  std::string text = General::Format("%d.%d.%d", PW_VERSION_MAJOR, PW_VERSION_MINOR, PW_VERSION_PATCH);
  if (PW_VERSION_BUILD != 0) text = General::Format("%s build %d", text.c_str(), PW_VERSION_BUILD);
  return text;
}

uint64_t ArraySum(std::span<const uint64_t> values) {
  uint64_t sum = 0;
  for (uint64_t v : values) sum += v;
  return sum;
}

uint64_t ArrayAverage(std::span<const uint64_t> values) {
  // Guards the division below against a zero count. The division drops the fraction: 3 and 4 give
  // 7 / 2 = 3.
  if (values.empty()) return 0;
  return ArraySum(values) / values.size();
}

// ---- hashing ----

namespace {

// r must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. The calls
// below use 3 to 15.
inline uint32_t Rol(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint32_t Ror(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }
// Assembles the bytes in little-endian order by hand, so the result depends neither on the host's
// byte order nor on the alignment of p. The casts keep the top byte from being shifted into a sign
// bit.
inline uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Inputs below 16 bytes take a word-and-byte path of their own; longer ones run four lanes over
// 16-byte blocks and then mix in the final 16 bytes. All arithmetic is unsigned and meant to wrap.
// With length 0 the buffer is not read.
uint32_t HashBytes(const void* buffer, size_t length) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  const uint32_t n = static_cast<uint32_t>(length);  // the length enters the mixing modulo 2^32
  if (length < 16) {
    uint32_t h = 0x165667B1u, k = 0x9E3779B1u;
    size_t p = 0;
    // Words while more than four bytes remain; written as a remainder so short inputs cannot underflow.
    while (length - p > 4) {
      h += Word(b + p) + k;
      // k advances with every word and byte, so equal values at different positions add different
      // amounts. Nine bytes are taken as two words and one byte, eight bytes as one word and four
      // single bytes.
      ++k;
      p += 4;
      h = Ror(h, 15) * 0xB678D27Fu - h * 0x61C8864Fu;
    }
    while (p < length) {
      h += b[p] + k;
      ++k;
      ++p;
      h *= 0x9E3779B1u;
    }
    h += n;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    h *= 0xC2B2AE3Du;
    h ^= h >> 16;
    return h;
  }
  const size_t last = length - 16;
  uint32_t v1 = 0x9E3779B1u;
  uint32_t v2 = n + 0xFC4A3B47u;
  uint32_t v3 = v2 * 0xC2B2AE3Du;
  uint32_t v4 = v3 * 0x27D4EB2Fu;
  // Full blocks are read only while they start before last, which keeps every read inside the
  // buffer. For 20 bytes last is 4: one block covers 0 to 15 and the tail covers 4 to 19,
  // overlapping. For 16 bytes the loop does not run at all.
  for (size_t p = 0; p < last; p += 16) {
    v1 = Rol(v1, 13) + Word(b + p);
    v2 = Rol(v2, 11) + Word(b + p + 4);
    v3 = Ror(v3, 15) + Word(b + p + 8);
    v4 = Ror(v4, 13) + Word(b + p + 12);
  }
  const uint32_t t0 = Word(b + last), t1 = Word(b + last + 4), t2 = Word(b + last + 8), t3 = Word(b + last + 12);
  const uint32_t A = (t0 - (Ror(v1, 15) + v1) * 0x61C8864Fu) * 0x85EBCA77u;
  const uint32_t B = (t1 - (Ror(v2, 13) + v2) * 0x61C8864Fu) * 0x85EBCA77u;
  const uint32_t C = (Rol(v3, 13) + v3) * 0xFC4A3B47u - t2 * 0x7A143589u;
  const uint32_t D = (Rol(v4, 11) + v4) * 0xFC4A3B47u - t3 * 0x7A143589u;
  const uint32_t X = Rol((Rol(D, 13) + D) * 0xC2B2AE3Du, 9) - (Rol(A, 11) + A) * 0x3D4D51C3u +
                     Rol((Ror(C, 13) + C) * 0xC2B2AE3Du, 6) + Rol((Ror(B, 15) + B) * 0xC2B2AE3Du, 3);
  const uint32_t Y = (X ^ (X >> 11)) - (n + 0x27D4EB2Fu) * 0x61C8864Fu;
  const uint32_t Z = (Y ^ (Y >> 15)) * 0x85EBCA77u;
  return Z ^ (Z >> 13);
}

// ---- compression ----

namespace {

constexpr size_t ChunkSize = 1 << 20;
// zlib counts in 32-bit units; larger inputs are fed in slices.
constexpr size_t MaxSlice = std::numeric_limits<uInt>::max();

std::string ZMessage(const z_stream& z, int code) {
  if (z.msg != nullptr) return z.msg;
  return General::Format("zlib error %d", code);
}

}  // namespace

TBytes GZipCompressStream(std::span<const uint8_t> source) {
  z_stream z{};
  // 31 is the largest window (15) plus 16, which asks zlib for a gzip header and trailer.
  int rc = deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw ECompressionError("Cannot start compression: " + ZMessage(z, rc));
  TBytes out;
  size_t consumed = 0;
  int flush = Z_NO_FLUSH;
  do {
    // A new slice is loaded only once the previous one is used up. The last slice switches to
    // Z_FINISH, which must then stay set until the stream ends; an empty source gets there on the
    // first pass and still yields a complete gzip member.
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      const size_t slice = std::min(source.size() - consumed, MaxSlice);
      z.next_in = const_cast<Bytef*>(source.data() + consumed);
      z.avail_in = static_cast<uInt>(slice);
      consumed += slice;
      if (consumed == source.size()) flush = Z_FINISH;
    }
    // The first piece is sized by zlib's bound for the whole source, so a small body costs no
    // large zero-filled buffer; a source beyond one slice goes on in fixed pieces.
    const size_t used = out.size();
    const size_t room = used == 0 ? std::min<size_t>(deflateBound(&z, static_cast<uLong>(source.size())), MaxSlice)
                                  : ChunkSize;
    out.resize(used + room);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(room);
    rc = deflate(&z, flush);
    // Cuts off the unused room, so that out.size() is exactly the write position of the next
    // round.
    out.resize(used + room - z.avail_out);
    if (rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      // The text is copied while the stream is still open, before deflateEnd releases its state.
      const std::string message = "Compression failed: " + ZMessage(z, rc);
      deflateEnd(&z);
      throw ECompressionError(message);
    }
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  out.shrink_to_fit();
  return out;
}

void GZipDecompressStream(std::span<const uint8_t> source, size_t maxSize,
                          const std::function<void(std::span<const uint8_t>)>& sink) {
  z_stream z{};
  int rc = inflateInit2(&z, 31);
  if (rc != Z_OK) throw ECompressionError("Cannot start decompression: " + ZMessage(z, rc));
  // Releases the inflate state on every way out, including an exception thrown by the sink.
  struct Ender {
    z_stream& z;
    ~Ender() { inflateEnd(&z); }
  } ender{z};

  // Small pieces: the sink takes them as they come, and a small body costs no large buffer.
  constexpr size_t InflateChunk = 64 << 10;
  TBytes chunk(InflateChunk + 1);
  size_t total = 0;
  size_t consumed = 0;
  // Starts as true, so an empty source counts as an unfinished member and is reported as
  // truncated.
  bool memberOpen = true;
  while (true) {
    if (z.avail_in == 0 && consumed < source.size()) {
      const size_t slice = std::min(source.size() - consumed, MaxSlice);
      z.next_in = const_cast<Bytef*>(source.data() + consumed);
      z.avail_in = static_cast<uInt>(slice);
      consumed += slice;
    }
    if (!memberOpen) {
      // The refill above has already run, so no input here means the source is used up and not
      // just one slice.
      if (z.avail_in == 0) break;  // every member ended exactly at the end of the data
      // Another member follows; anything that is not one fails below as corrupt data.
      inflateReset(&z);
      memberOpen = true;
    }
    // Never offer more room than the cap leaves, so an oversized result is caught before it is held.
    const size_t left = maxSize - total;
    // The extra byte tells a full result from an oversized one. With a limit of 100 and 40 bytes
    // done, 61 are offered: 60 more pass, a 61st makes 101 and fails. With nothing left, one byte
    // of room still lets inflate read the trailer.
    const size_t room = left >= InflateChunk ? InflateChunk : left + 1;
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = room - z.avail_out;
    total += produced;
    // Checked before the sink is called, so the sink never receives more than maxSize bytes in
    // total.
    if (total > maxSize)
      throw ECompressionLimitError(General::Format("Decompressed data exceeds the limit of %zu bytes", maxSize));
    if (produced != 0) sink(std::span<const uint8_t>(chunk.data(), produced));
    if (rc == Z_STREAM_END) {
      memberOpen = false;
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR)
      throw ECompressionError("Compressed data is corrupt: " + ZMessage(z, rc));
    if (rc == Z_MEM_ERROR) throw ECompressionError("Out of memory while decompressing");
    // Z_OK, or Z_BUF_ERROR when no progress was possible: without more input the data ended early.
    if (z.avail_in == 0 && consumed == source.size() && (rc == Z_BUF_ERROR || z.avail_out != 0))
      throw ECompressionError("Compressed data is truncated");
  }
  if (memberOpen) throw ECompressionError("Compressed data is truncated");
}

TBytes GZipDecompressStream(std::span<const uint8_t> source, size_t maxSize) {
  TBytes out;
  GZipDecompressStream(source, maxSize, [&out](std::span<const uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); });
  out.shrink_to_fit();
  return out;
}

}  // namespace Common
