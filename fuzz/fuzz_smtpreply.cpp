// The SMTP client's readers over arbitrary server bytes: replies taken one after another from a
// buffer, the capabilities of each, and a DIGEST-MD5 challenge. Bad input may only end in
// ESmtpError; whatever is read keeps the parser's limits. The header encoding over the same bytes
// never lets a line end through except as folding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/SmtpText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string buffer = input;
  try {
    Core::TSmtpReply reply;
    while (true) {
      const size_t before = buffer.size();
      if (!Core::ParseSmtpReply(buffer, reply)) break;
      if (buffer.size() >= before) std::abort();  // a reply read consumes bytes
      if (reply.Code < 100 || reply.Code > 599 || reply.Lines.empty() || reply.Lines.size() > Core::SmtpMaxReplyLines)
        std::abort();
      for (const std::string& line : reply.Lines)
        if (line.size() > Core::SmtpMaxReplyLine || line.find('\n') != std::string::npos) std::abort();
      if (reply.Text().find_first_of("\r\n") != std::string::npos) std::abort();
      Core::ParseSmtpCapabilities(reply).AuthMechanisms();
    }
  } catch (const Core::ESmtpError&) {
  }
  try {
    Core::TDigestMd5 digest;
    digest.User = "user";
    digest.Password = "secret";
    digest.Host = "mail.example.org";
    digest.ClientNonce = "fixed";
    digest.Respond(input);
    digest.CheckFinal(input);
  } catch (const Core::ESmtpError&) {
  }
  const std::string header = Core::EncodeHeaderText(input);
  for (size_t pos = header.find_first_of("\r\n"); pos != std::string::npos; pos = header.find_first_of("\r\n", pos + 3))
    if (header.compare(pos, 3, "\r\n ") != 0) std::abort();
  return 0;
}
