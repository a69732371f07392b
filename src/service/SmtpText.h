#pragma once
// The texts of an SMTP dialogue, apart from the connection that carries them: reading the server's
// replies, the answers to the authentication challenges, and the message as it goes on the wire
// (headers, body encoding, dot-stuffing). Kept free of sockets so that each piece can be tested
// and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/Types.h"

namespace Core {

// A failure of the SMTP dialogue: connection, TLS, time-out, an unexpected or malformed reply.
// The mailer retries the message later.
class ESmtpError : public Common::EHardException {
public:
  explicit ESmtpError(const std::string& message) : EHardException(message) {}
  const char* ClassName() const noexcept override { return "ESmtpError"; }
};

// The server refused the message for good (a 5xx reply to its recipients or its data, or no
// recipient that could be sent to): sending it again cannot succeed.
class ESmtpRefused : public ESmtpError {
public:
  explicit ESmtpRefused(const std::string& message) : ESmtpError(message) {}
  const char* ClassName() const noexcept override { return "ESmtpRefused"; }
};

// One reply: its three-digit code and the text of each of its lines (after the code and the
// separator).
struct TSmtpReply {
  int Code = 0;
  std::vector<std::string> Lines;
  // The code and the lines' texts joined by blanks, for error messages ("550 No such user").
  std::string Text() const;
};

// The longest line and the most lines one reply may have; a server that sends more is broken or
// hostile, and the dialogue ends.
constexpr size_t SmtpMaxReplyLine = 4096;
constexpr size_t SmtpMaxReplyLines = 256;

// Takes one whole reply from the front of buffer (lines ending in LF, CR LF or not), removing what
// it read. False when the buffer holds no whole reply yet. A malformed reply (a line without a
// three-digit code and separator, codes that differ between lines, a line or a reply over the
// limits) raises ESmtpError.
bool ParseSmtpReply(std::string& buffer, TSmtpReply& reply);

// The text with every control character (CR and LF among them) made a blank: what a server or
// a setting said, fit for one line of an error message or the event log.
std::string PrintableText(std::string_view text);

// ---- capabilities ----

// The extensions an EHLO reply announces: keyword (upper case) and parameters. The first line is
// the server's greeting, not an extension.
struct TSmtpCapabilities {
  bool Extended = false;  // the server answered EHLO (false after the HELO fallback)
  std::vector<std::pair<std::string, std::string>> Items;
  bool Has(std::string_view keyword) const;
  // The SASL mechanisms of "AUTH" (and of the older "AUTH=" form), upper case.
  std::vector<std::string> AuthMechanisms() const;
};
TSmtpCapabilities ParseSmtpCapabilities(const TSmtpReply& ehloReply);

// ---- authentication ----

// The SASL mechanisms offered, in the order of preference: the first of them the server offers is
// used.
const std::vector<std::string>& SmtpSaslPreference();
// The first mechanism of the preference that the server offers; empty when none.
std::string ChooseSmtpMechanism(const std::vector<std::string>& offered);

// Base64 on one line (no line breaks), and its reverse; bad input raises ESmtpError.
std::string SmtpBase64(std::string_view data);
std::string SmtpUnbase64(std::string_view text);

// The answer to a CRAM challenge: user, a blank, the lower-case hex HMAC of the challenge keyed
// with the password ("MD5" or "SHA1").
std::string CramResponse(const char* digest, std::string_view user, std::string_view password,
                         std::string_view challenge);
// "\0user\0password" of PLAIN.
std::string PlainResponse(std::string_view user, std::string_view password);

// DIGEST-MD5: the answer to the server's first challenge, and the check of its second one.
struct TDigestMd5 {
  std::string User, Password;
  std::string Service = "smtp";
  std::string Host;
  // Made at random when empty.
  std::string ClientNonce;
  // Filled by Respond: the server's rspauth value the final challenge must carry.
  std::string ExpectedRspAuth;
  // The response to the challenge; raises ESmtpError when it lacks a nonce, asks for anything
  // but qop "auth", or names an algorithm other than md5-sess.
  std::string Respond(std::string_view challenge);
  // True when the second challenge carries the rspauth that proves the server knew the password.
  bool CheckFinal(std::string_view challenge) const;
};
// The directives of a DIGEST-MD5 challenge ("name=value" or name="quoted value", separated by
// commas); names lower case. A malformed challenge raises ESmtpError.
std::vector<std::pair<std::string, std::string>> ParseDigestChallenge(std::string_view challenge);

// ---- the message ----

// An address that may stand in "<...>" of the dialogue and in a header: not empty, printable
// ASCII or UTF-8 without blanks, control characters (a CR or LF would start a command or a header
// of its own), angle brackets, commas or quotes.
bool IsSafeSmtpAddress(std::string_view address);

// The date as a header carries it ("Fri, 18 Dec 2026 03:04:05 +0100"), in local time.
std::string SmtpDate(std::time_t when);
// A header's free text: control characters become blanks; text that is not plain ASCII becomes
// RFC 2047 encoded words (UTF-8, Base64), folded so that no encoded word exceeds 75 characters.
std::string EncodeHeaderText(std::string_view text);
// A display name before "<address>": plain when it is only letters, digits and blanks, quoted
// when it is other ASCII, encoded words otherwise.
std::string EncodeDisplayName(std::string_view name);

struct TSmtpMessage {
  std::string FromAddress, FromName;
  std::vector<std::string> To;
  std::string Subject;
  std::vector<std::string> BodyLines;
};

// Headers and body as the DATA command sends them: CR LF line ends, every line starting with "."
// doubled, without the final "." line. The body travels as 7bit when it is ASCII in short lines,
// otherwise quoted-printable.
std::string FormatSmtpData(const TSmtpMessage& message, std::time_t when, const std::string& messageID);
// A new Message-ID ("<random@domain>") for a sender address; the domain is the address's, or the
// fallback when it has none.
std::string NewMessageID(std::string_view fromAddress, std::string_view fallbackDomain);

}  // namespace Core
