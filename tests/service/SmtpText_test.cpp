#include "service/SmtpText.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace Core;

namespace {

// The decoded text of a header value made of encoded words (or of plain text).
std::string DecodeWords(const std::string& value) {
  std::string text;
  size_t pos = 0;
  while (pos < value.size()) {
    const size_t start = value.find("=?utf-8?B?", pos);
    if (start == std::string::npos) {
      text += value.substr(pos);
      break;
    }
    const size_t end = value.find("?=", start + 10);
    text += SmtpUnbase64(value.substr(start + 10, end - start - 10));
    pos = end + 2;
    if (value.compare(pos, 3, "\r\n ") == 0) pos += 3;
  }
  return text;
}

std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t end = data.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) break;
    lines.push_back(data.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace

// ---- replies ----

TEST(SmtpReply, ReadsWholeRepliesAndLeavesWhatFollows) {
  struct Case {
    const char* input;
    bool complete;
    int code;
    std::vector<std::string> lines;
    const char* rest;
  };
  const Case cases[] = {
      {"250 OK\r\n", true, 250, {"OK"}, ""},
      {"250-mail.example\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n", true, 250, {"mail.example", "SIZE 1000", "AUTH PLAIN"}, ""},
      {"220 ready\n", true, 220, {"ready"}, ""},                        // LF alone
      {"354\r\n", true, 354, {""}, ""},                                 // a code without text
      {"250 first\r\n221 bye\r\n", true, 250, {"first"}, "221 bye\r\n"},  // pipelined: one at a time
      {"250-more to come\r\n", false, 0, {}, "250-more to come\r\n"},
      {"250 no line end", false, 0, {}, "250 no line end"},
      {"", false, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string buffer = c.input;
    TSmtpReply reply;
    ASSERT_EQ(ParseSmtpReply(buffer, reply), c.complete);
    EXPECT_EQ(buffer, c.rest);
    if (!c.complete) continue;
    EXPECT_EQ(reply.Code, c.code);
    EXPECT_EQ(reply.Lines, c.lines);
  }
}

TEST(SmtpReply, MalformedRepliesEndTheDialogue) {
  const std::string cases[] = {
      "hello\r\n",
      "25\r\n",
      "250x\r\n",
      "650 no such class\r\n",
      "250-a\r\n251 b\r\n",                       // lines of one reply with different codes
      std::string(SmtpMaxReplyLine + 10, 'x'),    // no line end in sight
      "250 " + std::string(SmtpMaxReplyLine, 'y') + "\r\n",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.substr(0, 20));
    std::string buffer = input;
    TSmtpReply reply;
    EXPECT_THROW(ParseSmtpReply(buffer, reply), ESmtpError);
  }
  std::string many;
  for (size_t i = 0; i <= SmtpMaxReplyLines; ++i) many += "250-x\r\n";
  many += "250 end\r\n";
  TSmtpReply reply;
  EXPECT_THROW(ParseSmtpReply(many, reply), ESmtpError);
}

TEST(SmtpReply, TextNeverBreaksALogLine) {
  TSmtpReply reply{550, {"No such\tuser", "", "try\x1b again"}};
  EXPECT_EQ(reply.Text(), "550 No such user try  again");
}

TEST(SmtpCapabilities, ReadsKeywordsAndBothFormsOfAuth) {
  TSmtpReply reply{250, {"mail.example greets you", "size 1000", "STARTTLS", "AUTH login CRAM-MD5", "AUTH=PLAIN"}};
  const TSmtpCapabilities caps = ParseSmtpCapabilities(reply);
  EXPECT_TRUE(caps.Has("SIZE"));
  EXPECT_TRUE(caps.Has("STARTTLS"));
  EXPECT_FALSE(caps.Has("MAIL.EXAMPLE"));  // the greeting line is no extension
  EXPECT_EQ(caps.AuthMechanisms(), (std::vector<std::string>{"LOGIN", "CRAM-MD5", "PLAIN"}));
}

// ---- authentication ----

TEST(SmtpAuth, FirstPreferredMechanismTheServerOffers) {
  struct Case {
    std::vector<std::string> offered;
    const char* chosen;
  };
  const Case cases[] = {
      {{"LOGIN", "PLAIN", "CRAM-MD5", "CRAM-SHA1", "DIGEST-MD5"}, "CRAM-SHA1"},
      {{"DIGEST-MD5", "LOGIN", "CRAM-MD5"}, "CRAM-MD5"},
      {{"DIGEST-MD5", "LOGIN", "PLAIN"}, "PLAIN"},
      {{"DIGEST-MD5", "LOGIN"}, "LOGIN"},
      {{"DIGEST-MD5", "GSSAPI"}, "DIGEST-MD5"},
      // Not offered by this client: no mechanism at all rather than a half-made one.
      {{"SKEY", "OTP", "GSSAPI", "XOAUTH2"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseSmtpMechanism(c.offered), c.chosen);
}

TEST(SmtpAuth, KnownAnswers) {
  // The CRAM-MD5 example of its RFC; CRAM-SHA1 the same exchange keyed into HMAC-SHA1.
  const char* challenge = "<1896.697170952@postoffice.reston.mci.net>";
  EXPECT_EQ(CramResponse("MD5", "tim", "tanstaaftanstaaf", challenge), "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(CramResponse("SHA1", "tim", "tanstaaftanstaaf", challenge),
            "tim 8cb10ed0a8b764ab0e05125dd6eaa295f19b5943");
  EXPECT_EQ(PlainResponse("tim", "pw"), std::string("\0tim\0pw", 7));
  EXPECT_EQ(SmtpBase64(std::string(100, 'a')).find('\n'), std::string::npos);  // one line, however long
  EXPECT_EQ(SmtpUnbase64(SmtpBase64("round trip")), "round trip");
  EXPECT_THROW(SmtpUnbase64("not*base64"), ESmtpError);
}

TEST(SmtpAuth, DigestMd5KnownAnswerAndServerProof) {
  // The example exchange of the DIGEST-MD5 RFC.
  TDigestMd5 digest;
  digest.User = "chris";
  digest.Password = "secret";
  digest.Service = "imap";
  digest.Host = "elwood.innosoft.com";
  digest.ClientNonce = "OA6MHXh6VqTrRk";
  const std::string response = digest.Respond(
      "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8");
  EXPECT_NE(response.find("response=d388dad90d4bbd760a152321f2143af7"), std::string::npos) << response;
  EXPECT_NE(response.find("digest-uri=\"imap/elwood.innosoft.com\""), std::string::npos);
  EXPECT_NE(response.find("username=\"chris\""), std::string::npos);
  EXPECT_TRUE(digest.CheckFinal("rspauth=ea40f60335c427b5527b84dbabcdfffd"));
  EXPECT_FALSE(digest.CheckFinal("rspauth=00000000000000000000000000000000"));
  EXPECT_FALSE(digest.CheckFinal("garbage"));
}

TEST(SmtpAuth, DigestMd5RefusesChallengesItCannotAnswerSafely) {
  const char* cases[] = {
      "realm=\"r\",qop=\"auth\",algorithm=md5-sess",                    // no nonce
      "nonce=\"n\",qop=\"auth-conf\",algorithm=md5-sess",               // only a protection it lacks
      "nonce=\"n\",qop=\"auth\"",                                       // no algorithm
      "nonce=\"unclosed,algorithm=md5-sess",
      "nonce",
  };
  for (const char* challenge : cases) {
    TDigestMd5 digest;
    digest.User = "u";
    digest.Password = "p";
    EXPECT_THROW(digest.Respond(challenge), ESmtpError) << challenge;
  }
}

// ---- the message ----

TEST(SmtpMessage, SafeAddresses) {
  struct Case {
    const char* address;
    bool safe;
  };
  const Case cases[] = {
      {"admin@example.org", true},
      {"postmaster", true},
      {"j\xC3\xB6rg@example.org", true},
      {"", false},
      {"a b@example.org", false},
      {"a@example.org>\r\nRCPT TO:<b@example.org", false},
      {"a@example.org\nDATA", false},
      {"<a@example.org>", false},
      {"a@example.org,b@example.org", false},
      {"\"quoted\"@example.org", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeSmtpAddress(c.address), c.safe) << c.address;
}

TEST(SmtpMessage, HeaderTextIsPlainOrEncodedAndNeverBreaksTheHeader) {
  struct Case {
    const char* text;
    bool encoded;
    const char* decoded;
  };
  const Case cases[] = {
      {"Quota reached", false, "Quota reached"},
      {"Hi\r\nBcc: victim@example.org", false, "Hi  Bcc: victim@example.org"},
      {"Kontingent f\xC3\xBCr Jörg", true, "Kontingent f\xC3\xBCr Jörg"},
      {"looks =?encoded?= but is not", true, "looks =?encoded?= but is not"},
      {"Gr\xC3\xBC\xC3\x9F\x65\r\nBcc: x", true, "Gr\xC3\xBC\xC3\x9F\x65  Bcc: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string value = EncodeHeaderText(c.text);
    EXPECT_EQ(value.find("=?utf-8?B?") != std::string::npos, c.encoded) << value;
    EXPECT_EQ(DecodeWords(value), c.decoded);
    // Folding is the only line break: CR LF followed by a blank.
    for (size_t pos = value.find('\n'); pos != std::string::npos; pos = value.find('\n', pos + 1)) {
      ASSERT_GT(pos, 0u);
      EXPECT_EQ(value[pos - 1], '\r');
      EXPECT_EQ(value[pos + 1], ' ');
    }
  }
}

TEST(SmtpMessage, LongTextSplitsIntoShortWordsWithoutCuttingACharacter) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xE2\x82\xAC";  // the euro sign, three bytes
  const std::string value = EncodeHeaderText(text);
  size_t pos = 0;
  int words = 0;
  while ((pos = value.find("=?utf-8?B?", pos)) != std::string::npos) {
    const size_t end = value.find("?=", pos + 10) + 2;
    EXPECT_LE(end - pos, 75u);
    const std::string word = SmtpUnbase64(value.substr(pos + 10, end - pos - 12));
    EXPECT_EQ(word.size() % 3, 0u) << "a word holds whole characters";
    pos = end;
    ++words;
  }
  EXPECT_GT(words, 1);
  EXPECT_EQ(DecodeWords(value), text);
}

TEST(SmtpMessage, DisplayNames) {
  struct Case {
    const char* name;
    const char* result;
  };
  const Case cases[] = {
      {"Pacewell Engine", "Pacewell Engine"},
      {"Eve <eve@example.org>", "\"Eve <eve@example.org>\""},
      {"Say \"hi\"", "\"Say \\\"hi\\\"\""},
      {"Eve\r\nBcc: x", "\"Eve  Bcc: x\""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeDisplayName(c.name), c.result) << c.name;
  EXPECT_EQ(DecodeWords(EncodeDisplayName("J\xC3\xB6rg")), "J\xC3\xB6rg");
  EXPECT_NE(EncodeDisplayName("J\xC3\xB6rg").find("=?utf-8?B?"), std::string::npos);
}

TEST(SmtpMessage, DataHasTheHeadersAndStuffsDots) {
  TSmtpMessage message;
  message.FromAddress = "pacewell@example.org";
  message.FromName = "Pacewell";
  message.To = {"a@example.org", "b@example.org"};
  message.Subject = "Quota\r\nBcc: c@example.org";
  message.BodyLines = {"first", ".", "..two", "bare\rcr\nand lf", ""};
  const std::vector<std::string> lines = Lines(FormatSmtpData(message, 0, "<id@example.org>"));
  const std::vector<std::string> expected = {
      "From: Pacewell <pacewell@example.org>",
      "To: a@example.org, b@example.org",
      "Subject: Quota  Bcc: c@example.org",
      "Message-ID: <id@example.org>",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8",
      "Content-Transfer-Encoding: 7bit",
      "",
      "first",
      "..",
      "...two",
      "bare",
      "cr",
      "and lf",
      "",
  };
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                    "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")))
      << lines[0];
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]) << i;
}

TEST(SmtpMessage, BodyOutsideSevenBitsTravelsQuotedPrintable) {
  TSmtpMessage message;
  message.FromAddress = "p@example.org";
  message.To = {"a@example.org"};
  message.BodyLines = {"Gr\xC3\xBC\xC3\x9F\x65 = hi ", ".dot", std::string(200, 'x')};
  const std::string data = FormatSmtpData(message, 0, "<id@x>");
  EXPECT_NE(data.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  EXPECT_NE(data.find("\r\nGr=C3=BC=C3=9Fe =3D hi=20\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("\r\n..dot\r\n"), std::string::npos);
  for (const std::string& line : Lines(data)) EXPECT_LE(line.size(), 998u);
  const size_t body = data.find("\r\n\r\n") + 4;
  for (const std::string& line : Lines(data.substr(body))) EXPECT_LE(line.size(), 76u) << line;
}

TEST(SmtpMessage, MessageIDsAreUniqueAndTakeTheSendersDomain) {
  const std::string a = NewMessageID("pacewell@example.org", "gateway");
  const std::string b = NewMessageID("pacewell@example.org", "gateway");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("<[0-9a-f]{32}\\.\\d+@example\\.org>"))) << a;
  EXPECT_TRUE(std::regex_match(NewMessageID("bad address>", "gate way\r\n"), std::regex("<[^@]+@gateway>")));
}
