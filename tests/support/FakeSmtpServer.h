#pragma once
// A scripted SMTP server on 127.0.0.1 for the mail tests: it announces the extensions a test gives
// it, checks logins (LOGIN, PLAIN, CRAM-MD5, CRAM-SHA1, DIGEST-MD5) against its own computation,
// speaks TLS (STARTTLS or from the first byte) with a throw-away self-signed certificate made here,
// answers MAIL, RCPT and DATA with the codes it is given, or falls silent at a command. It records
// every command line with whether TLS stood when it came, and the messages it took.
//
// One connection at a time, each on the server's thread; a socket that stays quiet for 20 s ends
// its connection, so a faulty client never hangs a test run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/SmtpText.h"
#include "support/TempDir.h"

namespace TestSupport {

// A self-signed certificate for "localhost" (and no address), with its key; both also as PEM files.
class TestCertificate {
public:
  TestCertificate() : FDir("pw-cert") {
    FKey = EVP_RSA_gen(2048);
    FCert = X509_new();
    if (FKey == nullptr || FCert == nullptr) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(FCert), 1);
    X509_gmtime_adj(X509_getm_notBefore(FCert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(FCert), 86400);
    X509_set_pubkey(FCert, FKey);
    X509_NAME* name = X509_get_subject_name(FCert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(FCert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, FCert, FCert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(FCert, san, -1);
    X509_EXTENSION_free(san);
    X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(FCert, ca, -1);
    X509_EXTENSION_free(ca);
    X509_sign(FCert, FKey, EVP_sha256());
    FCertFile = FDir / "cert.pem";
    FILE* f = std::fopen(FCertFile.c_str(), "w");
    PEM_write_X509(f, FCert);
    std::fclose(f);
  }
  ~TestCertificate() {
    X509_free(FCert);
    EVP_PKEY_free(FKey);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  X509* Cert() const { return FCert; }
  EVP_PKEY* Key() const { return FKey; }
  // The certificate as a PEM file: the authority a client trusts to accept it.
  const std::string& CertFile() const { return FCertFile; }

private:
  TempDir FDir;
  EVP_PKEY* FKey = nullptr;
  X509* FCert = nullptr;
  std::string FCertFile;
};

class FakeSmtpServer {
public:
  struct Script {
    // Accepts and never says a word.
    bool Silent = false;
    int GreetCode = 220;
    // The server's first connections (counted over its life) are greeted 421 and closed.
    int RefuseFirst = 0;
    // False: EHLO is answered 502, so the client must fall back to HELO.
    bool Ehlo = true;
    // Announced after EHLO ("STARTTLS", "AUTH PLAIN LOGIN", ...); STARTTLS only before TLS.
    std::vector<std::string> Extensions;
    bool ImplicitTLS = false;
    // Sends a second reply together with its STARTTLS reply, in the clear.
    bool InjectAfterStartTLS = false;
    std::string User = "user", Password = "secret";
    // DIGEST-MD5: prove a wrong password in the final challenge.
    bool WrongRspAuth = false;
    int MailCode = 250;
    // RCPT answers by address; 250 for the others.
    std::map<std::string, int> RcptCodes;
    int DataCode = 354;
    int EndCode = 250;
    // No reply to this command (upper case), and none after it.
    std::string SilentAt;
  };
  struct Line {
    std::string Text;
    bool Secure;
  };
  struct Mail {
    std::string From;
    std::vector<std::string> To;
    std::string Data;
  };

  FakeSmtpServer() : FakeSmtpServer(Script()) {}
  explicit FakeSmtpServer(Script script, const TestCertificate* cert = nullptr) : FScript(std::move(script)) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(FListen, 8) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("the fake SMTP server cannot listen");
    FPort = ntohs(addr.sin_port);
    // Its TLS writes go through write(), and a client that hangs up first must fail the write, not
    // end the test program, as the engine ignores the signal too.
    signal(SIGPIPE, SIG_IGN);
    if (cert != nullptr) {
      FTls = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(FTls, cert->Cert());
      SSL_CTX_use_PrivateKey(FTls, cert->Key());
    }
    FThread = std::thread([this] { Serve(); });
  }
  ~FakeSmtpServer() {
    FStopping = true;
    shutdown(FListen, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FClient >= 0) shutdown(FClient, SHUT_RDWR);
    }
    FThread.join();
    close(FListen);
    if (FTls != nullptr) SSL_CTX_free(FTls);
  }
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  uint16_t Port() const { return FPort; }
  // A port on 127.0.0.1 that nothing listens on: a server's, bound and closed again.
  static uint16_t ClosedPort() {
    FakeSmtpServer gone;
    return gone.Port();
  }
  void SetScript(const Script& script) {
    std::lock_guard<std::mutex> guard(FLock);
    FScript = script;
  }

  int Connections() {
    std::lock_guard<std::mutex> guard(FLock);
    return FConnections;
  }
  // Connections whose end the server has seen (QUIT answered or the client gone).
  int ClosedConnections() {
    std::lock_guard<std::mutex> guard(FLock);
    return FClosed;
  }
  // Waits until the server has seen the end of that many connections (or 20 s passed).
  bool WaitClosed(int count) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(20), [&] { return FClosed >= count; });
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines;
  }
  // The command lines' texts, or those of one verb.
  std::vector<std::string> Commands(const std::string& verb = {}) {
    std::vector<std::string> result;
    for (const Line& line : Lines())
      if (verb.empty() || line.Text.compare(0, verb.size(), verb) == 0) result.push_back(line.Text);
    return result;
  }
  std::vector<Mail> Mails() {
    std::lock_guard<std::mutex> guard(FLock);
    return FMails;
  }
  std::string Mechanism() {
    std::lock_guard<std::mutex> guard(FLock);
    return FMechanism;
  }

  static std::string Hmac(const char* digest, const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_get_digestbyname(digest), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
    return Hex(mac, size);
  }

private:
  static std::string Hex(const unsigned char* data, size_t size) {
    std::string text;
    char buffer[3];
    for (size_t i = 0; i < size; ++i) {
      std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
      text += buffer;
    }
    return text;
  }
  static std::string Md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
  }
  static std::string HexMd5(const std::string& data) {
    const std::string d = Md5(data);
    return Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
  }

  void Serve() {
    while (!FStopping) {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      timeval timeout{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      Script script;
      {
        std::lock_guard<std::mutex> guard(FLock);
        FClient = fd;
        ++FConnections;
        script = FScript;
        if (FConnections <= script.RefuseFirst) script.GreetCode = 421;
      }
      FFd = fd;
      FIn.clear();
      FSsl = nullptr;
      Session(script);
      if (FSsl != nullptr) SSL_free(FSsl);
      FSsl = nullptr;
      {
        std::lock_guard<std::mutex> guard(FLock);
        FClient = -1;
        close(fd);
        ++FClosed;
      }
      FChanged.notify_all();
    }
  }

  bool StartTLS() {
    if (FTls == nullptr) return false;
    FSsl = SSL_new(FTls);
    SSL_set_fd(FSsl, FFd);
    return SSL_accept(FSsl) == 1;
  }

  void Send(const std::string& text) {
    const std::string data = text + "\r\n";
    if (FSsl != nullptr)
      SSL_write(FSsl, data.data(), static_cast<int>(data.size()));
    else
      ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
  }

  bool ReadLine(std::string& line) {
    for (;;) {
      const size_t end = FIn.find("\r\n");
      if (end != std::string::npos) {
        line = FIn.substr(0, end);
        FIn.erase(0, end + 2);
        return true;
      }
      char buffer[4096];
      const int got = FSsl != nullptr ? SSL_read(FSsl, buffer, sizeof buffer)
                                      : static_cast<int>(::recv(FFd, buffer, sizeof buffer, 0));
      if (got <= 0) return false;
      FIn.append(buffer, static_cast<size_t>(got));
    }
  }

  // Reads a line and records it.
  bool Receive(std::string& line) {
    if (!ReadLine(line)) return false;
    std::lock_guard<std::mutex> guard(FLock);
    FLines.push_back({line, FSsl != nullptr});
    return true;
  }

  void Session(const Script& script) {
    if (script.ImplicitTLS && !StartTLS()) return;
    std::string line;
    if (script.Silent) {
      while (ReadLine(line)) {
      }
      return;
    }
    Send(std::to_string(script.GreetCode) + " fake.test ESMTP");
    if (script.GreetCode != 220) {
      while (Receive(line)) {
      }
      return;
    }
    Mail mail;
    bool silent = false;
    while (Receive(line)) {
      if (silent) continue;
      const std::string verb = UpperVerb(line);
      if (!script.SilentAt.empty() && verb == script.SilentAt) {
        silent = true;
        continue;
      }
      if (verb == "EHLO") {
        if (!script.Ehlo) {
          Send("502 EHLO not implemented");
          continue;
        }
        std::vector<std::string> lines = {"fake.test greets you"};
        for (const std::string& ext : script.Extensions)
          if (!(ext == "STARTTLS" && FSsl != nullptr)) lines.push_back(ext);
        for (size_t i = 0; i < lines.size(); ++i) Send((i + 1 < lines.size() ? "250-" : "250 ") + lines[i]);
      } else if (verb == "HELO") {
        Send("250 fake.test");
      } else if (verb == "STARTTLS") {
        Send(script.InjectAfterStartTLS ? "220 go ahead\r\n250 injected" : "220 go ahead");
        if (!StartTLS()) return;
      } else if (verb == "AUTH") {
        Authenticate(script, line);
      } else if (verb == "MAIL") {
        mail = {};
        mail.From = Between(line, '<', '>');
        Send(std::to_string(script.MailCode) + (script.MailCode == 250 ? " sender ok" : " sender refused"));
      } else if (verb == "RCPT") {
        const std::string to = Between(line, '<', '>');
        const auto code = script.RcptCodes.find(to);
        const int reply = code == script.RcptCodes.end() ? 250 : code->second;
        if (reply == 250) mail.To.push_back(to);
        Send(std::to_string(reply) + (reply == 250 ? " recipient ok" : " no such user here"));
      } else if (verb == "DATA") {
        Send(std::to_string(script.DataCode) + (script.DataCode == 354 ? " go on" : " no data for you"));
        if (script.DataCode != 354) continue;
        std::string data;
        for (;;) {
          if (!ReadLine(line)) return;
          if (line == ".") break;
          data += (line.compare(0, 1, ".") == 0 ? line.substr(1) : line) + "\r\n";
        }
        mail.Data = data;
        if (script.EndCode / 100 == 2) {
          std::lock_guard<std::mutex> guard(FLock);
          FMails.push_back(mail);
        }
        Send(std::to_string(script.EndCode) + (script.EndCode == 250 ? " queued" : " rejected"));
      } else if (verb == "RSET" || verb == "NOOP") {
        Send("250 ok");
      } else if (verb == "QUIT") {
        Send("221 bye");
        return;
      } else {
        Send("500 unknown command");
      }
    }
  }

  void Authenticate(const Script& script, const std::string& command) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < command.size()) {
      const size_t end = command.find(' ', pos);
      words.push_back(command.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    const std::string mechanism = words.size() > 1 ? words[1] : "";
    {
      std::lock_guard<std::mutex> guard(FLock);
      FMechanism = mechanism;
    }
    auto decode = [](const std::string& text) {
      try {
        return Core::SmtpUnbase64(text);
      } catch (const std::exception&) {
        return std::string("(bad base64)");
      }
    };
    auto challenge = [&](const std::string& text, std::string& answer) {
      Send("334 " + Core::SmtpBase64(text));
      if (!Receive(answer)) return false;
      if (answer == "*") {
        Send("501 cancelled");
        return false;
      }
      answer = decode(answer);
      return true;
    };
    bool ok = false;
    std::string answer;
    if (mechanism == "PLAIN") {
      if (words.size() > 2)
        answer = decode(words[2]);
      else if (!challenge("", answer))
        return;
      ok = answer == std::string(1, '\0') + script.User + std::string(1, '\0') + script.Password;
    } else if (mechanism == "LOGIN") {
      std::string user;
      if (!challenge("Username:", user) || !challenge("Password:", answer)) return;
      ok = user == script.User && answer == script.Password;
    } else if (mechanism == "CRAM-MD5" || mechanism == "CRAM-SHA1") {
      const std::string text = "<4711.1234567890@fake.test>";
      if (!challenge(text, answer)) return;
      ok = answer == script.User + " " + Hmac(mechanism == "CRAM-MD5" ? "MD5" : "SHA1", script.Password, text);
    } else if (mechanism == "DIGEST-MD5") {
      const std::string nonce = "fakenonce42";
      if (!challenge("realm=\"fake.test\",nonce=\"" + nonce + "\",qop=\"auth\",algorithm=md5-sess,charset=utf-8", answer))
        return;
      std::smatch cnonce, uri, response;
      std::regex_search(answer, cnonce, std::regex("cnonce=\"([^\"]*)\""));
      std::regex_search(answer, uri, std::regex("digest-uri=\"([^\"]*)\""));
      std::regex_search(answer, response, std::regex("response=([0-9a-f]{32})"));
      const std::string password = script.WrongRspAuth ? "not the password" : script.Password;
      auto digest = [&](const std::string& pass, const std::string& a2) {
        const std::string ha1 = HexMd5(Md5(script.User + ":fake.test:" + pass) + ":" + nonce + ":" + cnonce.str(1));
        return HexMd5(ha1 + ":" + nonce + ":00000001:" + cnonce.str(1) + ":auth:" + HexMd5(a2));
      };
      ok = response.size() > 1 && response.str(1) == digest(script.Password, "AUTHENTICATE:" + uri.str(1));
      if (ok) {
        std::string empty;
        if (!challenge("rspauth=" + digest(password, ":" + uri.str(1)), empty)) return;
      }
    } else {
      Send("504 unknown mechanism");
      return;
    }
    Send(ok ? "235 welcome" : "535 bad credentials for " + command);
  }

  static std::string UpperVerb(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
  }
  static std::string Between(const std::string& line, char open, char close) {
    const size_t a = line.find(open), b = line.rfind(close);
    return a == std::string::npos || b == std::string::npos || b < a ? "" : line.substr(a + 1, b - a - 1);
  }

  Script FScript;
  int FListen = -1;
  uint16_t FPort = 0;
  SSL_CTX* FTls = nullptr;
  std::thread FThread;
  std::atomic<bool> FStopping{false};

  // The connection being served; used by the server's thread alone (FClient also by the destructor).
  int FFd = -1;
  SSL* FSsl = nullptr;
  std::string FIn;

  std::mutex FLock;
  std::condition_variable FChanged;
  int FClient = -1;
  int FConnections = 0;
  int FClosed = 0;
  std::vector<Line> FLines;
  std::vector<Mail> FMails;
  std::string FMechanism;
};

}  // namespace TestSupport
