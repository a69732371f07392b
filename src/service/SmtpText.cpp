/*
 * Turns the bytes of an SMTP dialogue into structures and back, working on strings the caller
 * supplies. On the way in, ParseSmtpReply cuts replies from a growing buffer,
 * ParseSmtpCapabilities reads an EHLO reply, and ChooseSmtpMechanism picks from the mechanisms
 * found there. The challenge answers are built as raw text, so they need SmtpBase64 before they
 * can go on a command line, just as challenges need SmtpUnbase64 first. On the way out,
 * FormatSmtpData cleans, encodes and dot-stuffs a message. The functions keep no state between
 * calls; only TDigestMd5 does, and its Respond must run before CheckFinal can succeed.
 */
#include "service/SmtpText.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/Streaming.h"
#include "general/SysUtils.h"

namespace Core {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lower-case digits matter here: HexMd5 output is itself hashed again in the DIGEST-MD5 answer, so
// upper case would change the result.
std::string Hex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// Returns the 16 raw digest bytes, not text; they may include NUL, hence the explicit size in the
// returned string.
std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    throw ESmtpError("MD5 is not available");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string HexMd5(std::string_view data) {
  const std::string digest = Md5(data);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// The text is twice as long as the count asked for: 16 bytes give 32 digits.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1) throw ESmtpError("No random numbers are available");
  return Hex(data.data(), data.size());
}

// Control characters (CR and LF among them) would end a header line or a command early.
std::string WithoutControls(std::string_view text) {
  std::string result(text);
  // The cast keeps bytes from 0x80 up, and so UTF-8 text, intact: with a signed char they would be
  // negative and count as below 0x20. Each character is replaced, not removed, so the length stays
  // the same.
  for (char& c : result)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return result;
}

// Control characters and NUL count as ASCII here; callers that mind them test or clean separately.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Encoded words of at most 75 characters: "=?utf-8?B?" and "?=" leave 63 for Base64, 45 bytes of
// text; a UTF-8 sequence is never cut.
std::string EncodedWords(std::string_view text) {
  // 45 bytes become 60 Base64 characters, 72 with the 12 of the frame. As a multiple of 3, a full
  // chunk needs no padding.
  constexpr size_t chunkBytes = 45;
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    // When the byte after the chunk is a UTF-8 continuation byte, the end moves back to the start
    // of that character. With 44 ASCII bytes before a two-byte letter, end goes from 45 to 44 and
    // the letter opens the next word. Stopping at pos + 1 guarantees progress even on malformed
    // text made of continuation bytes alone.
    size_t end = std::min(text.size(), pos + chunkBytes);
    while (end > pos + 1 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The blank after the line break marks the next line as a continuation of the same header;
    // readers drop the break and blank between two encoded words.
    if (!result.empty()) result += "\r\n ";
    result += "=?utf-8?B?" + SmtpBase64(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return result;
}

// Encodes one line, without its line end. A blank or tab in last place is escaped, since trailing
// blanks may be lost in transport. Each piece is one character or a whole "=XX", so a soft break
// never cuts an escape: at width 73 an escape would reach 76, so it moves to the next line. The
// soft breaks start new wire lines, so dot-stuffing has to come after this.
std::string QuotedPrintableLine(std::string_view line) {
  static const char digits[] = "0123456789ABCDEF";
  std::string result;
  size_t width = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last))
      piece = static_cast<char>(c);
    else
      piece = {'=', digits[c >> 4], digits[c & 15]};
    // A soft break ("=" at the end) keeps every encoded line within 76 characters.
    if (width + piece.size() > 75) {
      result += "=\r\n";
      width = 0;
    }
    result += piece;
    width += piece.size();
  }
  return result;
}

void AppendStuffed(std::string& out, std::string_view text) {
  // Each line of text (CR LF separated) goes out with a leading "." doubled.
  size_t pos = 0;
  // The comparison includes the end so that empty text still yields one empty line, which keeps
  // blank body lines. For the same reason text that ends in CR LF gets an extra empty line. ".a"
  // CR LF "b" goes out as "..a" and "b", each with its CR LF.
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line[0] == '.') out += '.';
    out.append(line);
    out += "\r\n";
    pos = end + 2;
  }
}

}  // namespace

std::string PrintableText(std::string_view text) { return WithoutControls(text); }

// ---- replies ----

std::string TSmtpReply::Text() const {
  std::string text = std::to_string(Code);
  for (const std::string& line : Lines)
    if (!line.empty()) text += " " + line;
  // The server's text ends up in the event log and the console: nothing in it may break a line.
  return WithoutControls(text);
}

// Parses from the front on each call and changes buffer and reply only once a whole reply was
// read. After false the caller can append more bytes and call again; bytes behind the reply stay
// for the next call.
bool ParseSmtpReply(std::string& buffer, TSmtpReply& reply) {
  TSmtpReply parsed;
  size_t pos = 0;
  for (;;) {
    const size_t newline = buffer.find('\n', pos);
    if (newline == std::string::npos) {
      // Without this check a server that never sends LF could make the buffer grow without end.
      if (buffer.size() - pos > SmtpMaxReplyLine) throw ESmtpError("The SMTP server sent a reply line that is too long");
      return false;
    }
    std::string_view line(buffer.data() + pos, newline - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > SmtpMaxReplyLine) throw ESmtpError("The SMTP server sent a reply line that is too long");
    if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !IsDigit(line[1]) || !IsDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      throw ESmtpError("The SMTP server sent a malformed reply: " + WithoutControls(line.substr(0, 80)));
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // An empty list marks the first line reliably, because each line read adds an entry even when
    // it carries no text.
    if (parsed.Lines.empty())
      parsed.Code = code;
    else if (code != parsed.Code)
      throw ESmtpError("The SMTP server sent a reply whose lines have different codes");
    if (parsed.Lines.size() >= SmtpMaxReplyLines) throw ESmtpError("The SMTP server sent a reply with too many lines");
    parsed.Lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    pos = newline + 1;
    // "250-" announces another line, while "250 " or a bare "250" ends the reply. The length is
    // tested first because a bare code has no fourth character.
    if (line.size() == 3 || line[3] == ' ') break;
  }
  // The parsed lines are copies, so erasing the buffer they were read from leaves them intact.
  buffer.erase(0, pos);
  reply = std::move(parsed);
  return true;
}

// ---- capabilities ----

bool TSmtpCapabilities::Has(std::string_view keyword) const {
  // The comparison is exact and the parser stores keywords in upper case, so the keyword must be
  // given in upper case.
  return std::any_of(Items.begin(), Items.end(), [&](const auto& item) { return item.first == keyword; });
}

// A server that sends both forms of AUTH has two items here; their words are gathered in order and
// repeated names stay.
std::vector<std::string> TSmtpCapabilities::AuthMechanisms() const {
  std::vector<std::string> mechanisms;
  for (const auto& [keyword, params] : Items) {
    if (keyword != "AUTH") continue;
    std::vector<std::string> words;
    General::SplitDelimitedText(params, ' ', words);
    for (std::string& word : words)
      if (!word.empty()) mechanisms.push_back(General::UpperCase(word));
  }
  return mechanisms;
}

TSmtpCapabilities ParseSmtpCapabilities(const TSmtpReply& ehloReply) {
  TSmtpCapabilities caps;
  caps.Extended = true;
  for (size_t i = 1; i < ehloReply.Lines.size(); ++i) {
    const std::string& line = ehloReply.Lines[i];
    // "AUTH LOGIN PLAIN", and the older "AUTH=LOGIN PLAIN" some servers still send.
    const size_t split = line.find_first_of(" =");
    // Without a separator split is npos and the whole line is the keyword: "STARTTLS" gets empty
    // parameters.
    std::string keyword = General::UpperCase(line.substr(0, split));
    std::string params = split == std::string::npos ? std::string() : General::Trim(line.substr(split + 1));
    if (!keyword.empty()) caps.Items.emplace_back(std::move(keyword), std::move(params));
  }
  return caps;
}

// ---- authentication ----

const std::vector<std::string>& SmtpSaslPreference() {
  // Position decides, not the server's order: a server offering PLAIN and CRAM-MD5 gets CRAM-MD5,
  // whose answer does not contain the password.
  static const std::vector<std::string> order = {"CRAM-SHA1", "CRAM-MD5", "PLAIN", "LOGIN", "DIGEST-MD5"};
  return order;
}

std::string ChooseSmtpMechanism(const std::vector<std::string>& offered) {
  for (const std::string& mechanism : SmtpSaslPreference())
    if (std::find(offered.begin(), offered.end(), mechanism) != offered.end()) return mechanism;
  return {};
}

std::string SmtpBase64(std::string_view data) {
  // EVP_EncodeBlock also writes a closing NUL that its return value does not count, hence the
  // extra byte and the resize afterwards. 45 bytes of data need 61 here and end up as 60; empty
  // data ends up as an empty string.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  text.resize(static_cast<size_t>(size));
  return text;
}

std::string SmtpUnbase64(std::string_view text) {
  try {
    const std::vector<uint8_t> data = Common::DecodeBase64(text);
    return std::string(data.begin(), data.end());
  } catch (const std::exception&) {
    throw ESmtpError("The SMTP server sent a challenge that is not Base64");
  }
}

// Takes the challenge already decoded from Base64. The hex part has 32 digits for MD5 and 40 for
// SHA1; a digest name OpenSSL does not know raises before HMAC is called.
std::string CramResponse(const char* digest, std::string_view user, std::string_view password,
                         std::string_view challenge) {
  const EVP_MD* md = EVP_get_digestbyname(digest);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || HMAC(md, password.data(), static_cast<int>(password.size()),
                            reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac,
                            &size) == nullptr)
    throw ESmtpError(std::string("HMAC-") + digest + " is not available");
  return std::string(user) + " " + Hex(mac, size);
}

// The NULs are added as single characters because a string literal would end at the first one. The
// empty field in front is the authorization identity, left for the server to derive from the user.
std::string PlainResponse(std::string_view user, std::string_view password) {
  std::string response;
  response += '\0';
  response += user;
  response += '\0';
  response += password;
  return response;
}

// Directives keep their order and duplicates; an empty challenge gives an empty list. Commas
// inside quotes belong to the value: realm="a,b",nonce="x" yields two directives, not three.
std::vector<std::pair<std::string, std::string>> ParseDigestChallenge(std::string_view challenge) {
  std::vector<std::pair<std::string, std::string>> directives;
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < challenge.size() && (challenge[pos] == ' ' || challenge[pos] == '\t' || challenge[pos] == ','))
      ++pos;
  };
  for (skipBlanks(); pos < challenge.size(); skipBlanks()) {
    const size_t equals = challenge.find('=', pos);
    if (equals == std::string_view::npos) throw ESmtpError("The SMTP server sent a malformed DIGEST-MD5 challenge");
    std::string name = General::LowerCase(General::Trim(challenge.substr(pos, equals - pos)));
    pos = equals + 1;
    std::string value;
    if (pos < challenge.size() && challenge[pos] == '"') {
      bool closed = false;
      for (++pos; pos < challenge.size(); ++pos) {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not close the value.
        if (challenge[pos] == '\\' && pos + 1 < challenge.size()) {
          value += challenge[++pos];
        } else if (challenge[pos] == '"') {
          closed = true;
          ++pos;
          break;
        } else {
          value += challenge[pos];
        }
      }
      if (!closed) throw ESmtpError("The SMTP server sent a malformed DIGEST-MD5 challenge");
    } else {
      // With no further comma, find returns npos and min turns it into the end of the text. The
      // comma itself is left for skipBlanks.
      const size_t comma = std::min(challenge.find(',', pos), challenge.size());
      value = General::Trim(challenge.substr(pos, comma - pos));
      pos = comma;
    }
    if (name.empty()) throw ESmtpError("The SMTP server sent a malformed DIGEST-MD5 challenge");
    directives.emplace_back(std::move(name), std::move(value));
  }
  return directives;
}

namespace {

std::string Quoted(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  return result + "\"";
}

// The first directive of that name wins. The found flag tells a missing directive from one with an
// empty value.
std::string DigestValue(const std::vector<std::pair<std::string, std::string>>& directives, std::string_view name,
                        bool* found = nullptr) {
  for (const auto& [key, value] : directives)
    if (key == name) {
      if (found != nullptr) *found = true;
      return value;
    }
  if (found != nullptr) *found = false;
  return {};
}

// The nonce count: each answer presents itself as the first use of the server's nonce. It enters
// both the hash and the nc field, which must agree.
constexpr const char* DigestCount = "00000001";

}  // namespace

std::string TDigestMd5::Respond(std::string_view challenge) {
  const auto directives = ParseDigestChallenge(challenge);
  bool hasNonce = false;
  const std::string nonce = DigestValue(directives, "nonce", &hasNonce);
  if (!hasNonce || nonce.empty()) throw ESmtpError("The SMTP server's DIGEST-MD5 challenge has no nonce");
  bool hasQop = false;
  const std::string qops = DigestValue(directives, "qop", &hasQop);
  // A challenge without qop is accepted as plain "auth". Whole entries are compared, so "auth-int"
  // alone does not match.
  if (hasQop) {
    std::vector<std::string> offered;
    General::SplitDelimitedText(qops, ',', offered);
    if (std::find(offered.begin(), offered.end(), "auth") == offered.end())
      throw ESmtpError("The SMTP server's DIGEST-MD5 challenge asks for a protection this client does not offer");
  }
  // A missing algorithm reads as an empty string and is refused as well.
  if (!General::SameText(DigestValue(directives, "algorithm"), "md5-sess"))
    throw ESmtpError("The SMTP server's DIGEST-MD5 challenge names no supported algorithm");
  bool hasCharset = false;
  DigestValue(directives, "charset", &hasCharset);
  const std::string realm = DigestValue(directives, "realm");
  // A nonce set beforehand is kept, which makes the answer reproducible for a known challenge.
  if (ClientNonce.empty()) ClientNonce = RandomHex(16);
  const std::string digestUri = Service + "/" + Host;

  // The inner MD5 goes in as 16 raw bytes, as md5-sess demands; its hex form would give a response
  // the server rejects. A missing realm still keeps its place as an empty field between the two
  // colons.
  const std::string a1 = Md5(User + ":" + realm + ":" + Password) + ":" + nonce + ":" + ClientNonce;
  const std::string ha1 = HexMd5(a1);
  const std::string tail = std::string(":") + nonce + ":" + DigestCount + ":" + ClientNonce + ":auth:";
  const std::string response = HexMd5(ha1 + tail + HexMd5("AUTHENTICATE:" + digestUri));
  // The server's proof is the same hash without the word "AUTHENTICATE" before the colon, so only
  // a party that can compute ha1 can produce it.
  ExpectedRspAuth = HexMd5(ha1 + tail + HexMd5(":" + digestUri));

  std::string text = "username=" + Quoted(User);
  if (!realm.empty()) text += ",realm=" + Quoted(realm);
  text += ",nonce=" + Quoted(nonce) + ",cnonce=" + Quoted(ClientNonce) + ",nc=" + DigestCount +
          ",qop=auth,digest-uri=" + Quoted(digestUri) + ",response=" + response;
  if (hasCharset) text += ",charset=utf-8";
  return text;
}

// A malformed challenge counts as a failed check instead of raising, and so does a call before
// Respond has filled ExpectedRspAuth.
bool TDigestMd5::CheckFinal(std::string_view challenge) const {
  try {
    const auto directives = ParseDigestChallenge(challenge);
    return !ExpectedRspAuth.empty() && DigestValue(directives, "rspauth") == ExpectedRspAuth;
  } catch (const ESmtpError&) {
    return false;
  }
}

// ---- the message ----

bool IsSafeSmtpAddress(std::string_view address) {
  if (address.empty() || address.size() > 320) return false;
  for (char c : address) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 addresses are accepted. No "@" is required: a bare local
    // name passes too.
    if (b <= 0x20 || b == 0x7f || c == '<' || c == '>' || c == ',' || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string SmtpDate(std::time_t when) {
  // Fixed English names, because a header date must not follow the system's locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&when, &tm);
  // tm_gmtoff counts seconds east of UTC. The sign is split off so that it survives offsets under
  // an hour: -1800 gives -30 minutes, then "-0030".
  const long offset = tm.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  return General::Format("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                         months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
}

std::string EncodeHeaderText(std::string_view text) {
  const std::string clean = WithoutControls(text);
  // "=?" in plain text would be read as the start of an encoded word.
  if (IsAscii(clean) && clean.find("=?") == std::string::npos) return clean;
  return EncodedWords(clean);
}

std::string EncodeDisplayName(std::string_view name) {
  const std::string clean = WithoutControls(name);
  // An empty name passes this test and comes back empty. Other ASCII such as "Smith, J." needs
  // quotes, since its comma would otherwise separate two addresses; encoded words must stand
  // outside quotes, so they are returned bare.
  if (std::all_of(clean.begin(), clean.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ' '; }))
    return clean;
  if (IsAscii(clean) && clean.find("=?") == std::string::npos) return Quoted(clean);
  return EncodedWords(clean);
}

// FromAddress, To and messageID enter the headers unchanged, so the caller must have checked them
// beforehand, the addresses with IsSafeSmtpAddress. Subject and FromName are cleaned here.
std::string FormatSmtpData(const TSmtpMessage& message, std::time_t when, const std::string& messageID) {
  // Lines split again at any CR or LF a caller left in them.
  std::vector<std::string> lines;
  for (const std::string& given : message.BodyLines) {
    size_t pos = 0;
    for (;;) {
      const size_t end = given.find_first_of("\r\n", pos);
      lines.push_back(given.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      // CR LF counts as one line end, a lone CR or LF as one each: "a", CR LF, "b", LF gives "a",
      // "b" and an empty line.
      pos = end + (given.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
  }
  // One decision for the whole body, since a single header names the encoding: one line that is
  // too long, not ASCII or holds a NUL makes every line quoted-printable. 998 is the mail format's
  // limit for a line without its CR LF.
  const bool plain = std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.size() <= 998 && IsAscii(line) && line.find('\0') == std::string::npos;
  });

  std::string from = "<" + message.FromAddress + ">";
  const std::string name = EncodeDisplayName(message.FromName);
  if (!General::Trim(name).empty()) from = name + " " + from;
  std::string to;
  for (const std::string& address : message.To) to += (to.empty() ? "" : ", ") + address;

  std::string headers;
  headers += "Date: " + SmtpDate(when) + "\r\n";
  headers += "From: " + from + "\r\n";
  headers += "To: " + to + "\r\n";
  headers += "Subject: " + EncodeHeaderText(message.Subject) + "\r\n";
  headers += "Message-ID: " + messageID + "\r\n";
  headers += "MIME-Version: 1.0\r\n";
  headers += "Content-Type: text/plain; charset=utf-8\r\n";
  headers += std::string("Content-Transfer-Encoding: ") + (plain ? "7bit" : "quoted-printable") + "\r\n";

  std::string data;
  // The last CR LF is cut because AppendStuffed adds one itself; left in, it would produce a
  // second blank line, which would then belong to the body.
  AppendStuffed(data, headers.substr(0, headers.size() - 2));
  data += "\r\n";
  // Encoding comes before stuffing because a soft break can put a "." at the start of a wire line.
  for (const std::string& line : lines) AppendStuffed(data, plain ? line : QuotedPrintableLine(line));
  return data;
}

std::string NewMessageID(std::string_view fromAddress, std::string_view fallbackDomain) {
  std::string domain;
  const size_t at = fromAddress.rfind('@');
  // The last "@" counts. An address that fails the check, or ends in "@", leaves the domain empty
  // and leads to the fallback.
  if (at != std::string_view::npos && IsSafeSmtpAddress(fromAddress)) domain = fromAddress.substr(at + 1);
  if (domain.empty()) {
    // Only letters, digits, "." and "-" are kept, so the fallback cannot break the angle brackets
    // or the header line; if nothing remains, "localhost" stands in.
    for (char c : fallbackDomain)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') domain += c;
  }
  if (domain.empty()) domain = "localhost";
  return "<" + RandomHex(16) + "." + std::to_string(static_cast<long long>(std::time(nullptr))) + "@" + domain + ">";
}

}  // namespace Core
