/*
 * Runs a real server on a loopback port and checks, from the client's end, the status, body,
 * headers and fate of each connection. The fixture starts the server, reads back the port the
 * system gave it, and hands out clients for that port. What the handlers saw is kept in the test
 * server itself (the last request, a call count, the log texts) and compared with the reply
 * afterwards. Handlers run beside the test's own thread, so most of these records share one mutex.
 * Settings and limits change only through a stop and a new start, after which old clients may
 * point at a dead port.
 */
#include "service/HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Types.h"
#include "support/ErrorOf.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"

namespace {

using TestSupport::Eventually;
using TestSupport::HttpClient;
using TestSupport::HttpReply;

// A server whose handlers show what reached them. User "u" logs in with "p" (full access) or "l"
// (limited); paths under /raise/ answer with the status named, /boom fails inside the handler,
// /hold waits until the test lets it go.
class TestServer : public Core::TCoreHttpServer {
public:
  // Only POST is allowed, and it needs a login, so a GET is refused until a test changes these two
  // masks. The log sink captures this object and writes to its members, so the server must be
  // stopped before they are destroyed.
  TestServer() {
    AllowedMethods = Core::HttpPost;
    AuthMethods = Core::HttpPost;
    SetKeepAlive(true);
    SetLogSink([this](const std::string& text, Common::TLogItemSeverity) {
      std::lock_guard<std::mutex> guard(Lock);
      Logged.push_back(text);
    });
  }
  // The order matters: Stop waits for a running handler to finish, and a handler in /hold finishes
  // only once Released is set. Stop is called here and not left to the base class, because the
  // handlers are overrides that use this class's members, which are gone by the time the base
  // destructor runs.
  ~TestServer() override {
    Release();
    Stop();
  }

  // Released is never set back, so after the first call later requests to /hold pass straight
  // through.
  void Release() {
    std::lock_guard<std::mutex> guard(Lock);
    Released = true;
    Changed.notify_all();
  }
  // Blocks until that many requests have entered /hold. There is no time limit, so a request that
  // never reaches the handler hangs the test here.
  void WaitHeld(int count) {
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait(guard, [&] { return Held >= count; });
  }

  // Atomic because tests read it without taking Lock. It counts handler entries, including those
  // that end in an error.
  std::atomic<int> Calls{0};
  // A copy of the latest request, written before the handler answers, so a test that has its reply
  // finds its own request here.
  Core::TCoreHttpRequest Last;
  std::mutex Lock;
  std::condition_variable Changed;
  // Counts arrivals at /hold since construction and is never lowered when a handler leaves.
  int Held = 0;
  bool Released = false;
  // The texts in the order they came, without their severity.
  std::vector<std::string> Logged;

protected:
  // Both methods lead to the same handler, so a difference between a GET and a POST in a test
  // comes from the server and not from here.
  void HandlePost(Core::TCoreHttpRequest& request, Core::TCoreHttpResponse& response) override { Handle(request, response); }
  void HandleGet(Core::TCoreHttpRequest& request, Core::TCoreHttpResponse& response) override { Handle(request, response); }
  bool AuthenticatePost(const std::string& user, const std::string& pass, const std::string&, int32_t& level) override {
    return Check(user, pass, level);
  }
  bool AuthenticateGet(const std::string& user, const std::string& pass, const std::string&, int32_t& level) override {
    return Check(user, pass, level);
  }

private:
  // Sets level only on success: "u" with "p" gives 0, "u" with "l" gives 1. The password must
  // match exactly, so "p:" fails.
  static bool Check(const std::string& user, const std::string& pass, int32_t& level) {
    if (user != "u") return false;
    if (pass == "p") level = 0;
    else if (pass == "l") level = 1;
    else return false;
    return true;
  }
  // The call and the request are recorded first, so a test can see them even when the branches
  // below leave by an exception. Paths without a special meaning fall through to the echo.
  void Handle(Core::TCoreHttpRequest& request, Core::TCoreHttpResponse& response) {
    ++Calls;
    {
      // The guard lives in its own block because /hold locks the same mutex again further down. It
      // is not recursive, so holding it until then would block the thread on itself.
      std::lock_guard<std::mutex> guard(Lock);
      Last = request;
    }
    // "/raise/" is seven characters long, so "/raise/404" leaves "404" for the number. The text
    // comes from the query, already decoded.
    if (request.Document.starts_with("/raise/"))
      RaiseHttpError(std::stoi(request.Document.substr(7)), request.Param("text"));
    // Name and value are decoded parameters, so a test can put a line break into either one with
    // %0D%0A.
    if (request.Document == "/field") response.Headers.emplace_back(request.Param("name"), request.Param("value"));
    // The message holds a path on purpose: the tests check that it reaches the log and that the
    // client gets only the standard text.
    if (request.Document == "/boom") throw Common::EHardException("database file is locked at /secret/path");
    if (request.Document == "/hold") {
      // The wait gives up Lock while it sleeps. That lets Release set the flag, and lets the log
      // sink and other handlers go on. The notification before it wakes WaitHeld.
      std::unique_lock<std::mutex> guard(Lock);
      ++Held;
      Changed.notify_all();
      Changed.wait(guard, [&] { return Released; });
    }
    response.ContentType = "text/plain";
    // The prefix proves that the handler made the body: an empty request still yields "echo:",
    // five bytes.
    response.Stream = "echo:" + request.Stream;
  }
};

class HttpServerTest : public ::testing::Test {
protected:
  // Starts with default limits; a test that needs others calls Restart as its first step.
  void SetUp() override { Start(); }
  void Start(Core::THttpLimits limits = {}) {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The real
    // number is known only after Start and may differ after each restart, so clients have to be
    // made after the last one.
    Server.SetPort(0);
    Server.SetLimits(limits);
    Server.Start();
    ASSERT_EQ(Server.GetBoundPorts().size(), 1u);
    Port = Server.GetBoundPorts()[0];
  }
  // The server's settings change only while it is stopped.
  void Restart(Core::THttpLimits limits, const std::function<void(TestServer&)>& settings = {}) {
    // Stop comes before the settings callback, and Start comes last so that the new limits and
    // masks hold from the first connection.
    Server.Stop();
    if (settings) settings(Server);
    Start(limits);
  }
  HttpClient Client() { return HttpClient(Port); }

  TestServer Server;
  uint16_t Port = 0;
};

// A header value must stay on one line, so CR and LF are taken out of the encoded text. For "u"
// and "p" the result is "Basic dTpw".
std::string Basic(const std::string& user, const std::string& pass) {
  std::string encoded = Common::EncodeBase64(user + ":" + pass);
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  return "Basic " + encoded;
}

// A client that misbehaves: a connection to the server on loopback from an address of the test's
// choosing (each 127.0.0.x is a peer of its own), sending what it is told, when it is told.
class RawPeer {
public:
  // Binding before connecting fixes the source address; the local port stays 0, so the system
  // chooses it. A failure is reported but does not stop the test: the object then has no working
  // connection, and Ended soon turns true because receiving fails.
  RawPeer(const std::string& source, uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
      ADD_FAILURE() << "cannot connect from " << source << ": " << std::strerror(errno);
  }
  ~RawPeer() {
    if (FFd >= 0) ::close(FFd);
  }
  // The object owns its descriptor, and a copy would close it a second time.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Send(std::string_view bytes) {
    // The result is ignored because the server may have closed the connection already, which is
    // often what the test waits for. MSG_NOSIGNAL turns that case into an error return, where a
    // plain send could end the process with SIGPIPE.
    [[maybe_unused]] const ssize_t sent = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Whether the server has ended the connection; what it sent is in Answer. Never waits.
  bool Ended() {
    Collect();
    return FEnded;
  }
  // Everything received so far. It can still grow until Ended is true.
  const std::string& Answer() {
    Collect();
    return FAnswer;
  }

private:
  // Takes whatever the socket holds at the moment, in blocks of up to 4096 bytes, and stops when
  // there is no more for now or the connection has ended.
  void Collect() {
    char buffer[4096];
    while (!FEnded) {
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        FAnswer.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A return of 0 is an orderly close. An error such as a reset also counts as the end,
        // since no more data can follow.
        FEnded = true;
      } else {
        // No data at present, or a signal came in between; the next call looks again.
        break;
      }
    }
  }

  int FFd = -1;
  std::string FAnswer;
  // Once set it stays set, and the socket is not read again.
  bool FEnded = false;
};

// ---- the method gate and the login ----

TEST_F(HttpServerTest, StatusTableOfMethodsAndLogins) {
  // The expected user and level are compared only where the status is 200, since a refused request
  // never reaches the handler; the other rows leave them empty and 0.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    TestSupport::HttpHeaders headers;
    int status;
    std::string user;  // who the handler saw
    int level;
  };
  // The rows show the order of the checks: the method first (405), then whether credentials exist
  // at all (401), then whether they are right (403). In the encoded row %75 is "u" and %6C is "l",
  // hence level 1. When an Authorization header is present the parameters are not consulted, even
  // if the header is unusable.
  const std::vector<Case> cases = {
      {"get on a post-only server", "GET", "/", {{"Authorization", Basic("u", "p")}}, 405, "", 0},
      {"put", "PUT", "/", {{"Authorization", Basic("u", "p")}}, 405, "", 0},
      {"no credentials at all", "POST", "/", {}, 401, "", 0},
      {"an empty user parameter counts as none", "POST", "/?user=&pass=p", {}, 401, "", 0},
      {"parameters with a wrong password", "POST", "/?user=u&pass=x", {}, 403, "", 0},
      {"another user", "POST", "/", {{"Authorization", Basic("v", "p")}}, 403, "", 0},
      {"parameters, full", "POST", "/?user=u&pass=p", {}, 200, "u", 0},
      {"parameters, percent-encoded", "POST", "/?user=%75&pass=%6C", {}, 200, "u", 1},
      {"header, limited", "POST", "/", {{"Authorization", Basic("u", "l")}}, 200, "u", 1},
      {"the header wins over good parameters", "POST", "/?user=u&pass=p", {{"Authorization", Basic("u", "x")}}, 403, "", 0},
      {"the header wins over bad parameters", "POST", "/?user=u&pass=x", {{"Authorization", Basic("u", "l")}}, 200, "u", 1},
      {"a scheme other than Basic fails", "POST", "/", {{"Authorization", "Bearer abc"}}, 403, "", 0},
      {"Basic that is no Base64 fails", "POST", "/?user=u&pass=p", {{"Authorization", "Basic @@@"}}, 403, "", 0},
      {"the password is all after the first colon", "POST", "/", {{"Authorization", Basic("u", "p:")}}, 403, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row, because a refusal ends its connection and must not affect the
    // next row.
    HttpClient client = Client();
    const int before = Server.Calls;
    const HttpReply reply = client.Send(c.method, c.target, "body", c.headers);
    EXPECT_EQ(reply.Status, c.status);
    // The difference shows whether this one request reached the handler: 1 for a 200, otherwise 0.
    EXPECT_EQ(Server.Calls - before, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(reply.Body, "echo:body");
      EXPECT_EQ(Server.Last.User, c.user);
      EXPECT_EQ(Server.Last.AccessLevel, c.level);
    }
    if (c.status == 401) {
      EXPECT_EQ(reply.Header("WWW-Authenticate"), "Basic realm=\"Login required\"");
    }
    if (c.status == 403) {
      EXPECT_EQ(reply.Body, "Forbidden\n");
    }
    // A refusal before the body was read ends the connection; an answered request keeps it.
    EXPECT_EQ(reply.Closed, c.status != 200);
  }
  // Failed logins name the user and the peer, never a password or the query.
  std::lock_guard<std::mutex> guard(Server.Lock);
  // Without an entry the loop below would pass while checking nothing.
  ASSERT_FALSE(Server.Logged.empty());
  for (const auto& line : Server.Logged) {
    EXPECT_NE(line.find("from 127.0.0.1"), std::string::npos) << line;
    // "pass" is the name of the query parameter, so finding it would mean that the query was
    // logged; "Basic" would give away the header.
    EXPECT_EQ(line.find("pass"), std::string::npos) << line;
    EXPECT_EQ(line.find("Basic"), std::string::npos) << line;
  }
  EXPECT_NE(std::find(Server.Logged.begin(), Server.Logged.end(), "Login failed for user \"v\" from 127.0.0.1"),
            Server.Logged.end());
}

TEST_F(HttpServerTest, AServerWithoutLoginAcceptsItsMethodsAndNoOther) {
  Restart({}, [](TestServer& server) {
    server.AllowedMethods = Core::HttpGet;
    // No method asks for a login, so a request arrives with an empty user name and level 0.
    server.AuthMethods = 0;
  });
  HttpClient client = Client();
  const HttpReply get = client.Get("/page.html?a=1&b=two+words&a=2");
  ASSERT_EQ(get.Status, 200);
  EXPECT_EQ(Server.Last.Method, "GET");
  // URI keeps the request target as sent, while Document ends before the question mark. Parameters
  // are decoded, "two+words" becoming "two words", and of two values for "a" the first is
  // returned.
  EXPECT_EQ(Server.Last.URI, "/page.html?a=1&b=two+words&a=2");
  EXPECT_EQ(Server.Last.Document, "/page.html");
  EXPECT_EQ(Server.Last.Param("a"), "1");
  EXPECT_EQ(Server.Last.Param("b"), "two words");
  EXPECT_EQ(Server.Last.AccessLevel, 0);
  EXPECT_EQ(Server.Last.User, "");
  EXPECT_EQ(Server.Last.RemoteIP, "127.0.0.1");
  EXPECT_EQ(client.Post("/", "x").Status, 405);
}

// The login runs on the request's head: a client without credentials is refused before it has
// sent a byte of its body, and a body is never read for it.
TEST_F(HttpServerTest, RefusalsComeBeforeTheBodyIsSent) {
  // The three heads lead to 401, 403 and 405 in turn. Each promises 100000 bytes that are never
  // sent, so a server that waited for the body could not give its refusal in time.
  for (const std::string& head : {
           std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"),
           std::string("POST /?user=u&pass=bad HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"),
       }) {
    HttpClient client = Client();
    const HttpReply reply = client.SendRaw(head);
    EXPECT_TRUE(reply.Status == 401 || reply.Status == 403 || reply.Status == 405) << reply.Status;
    // The connection has to end: the promised body is still outstanding, and the server could not
    // tell it from a next request.
    EXPECT_TRUE(reply.Closed);
  }
  EXPECT_EQ(Server.Calls, 0);
}

TEST_F(HttpServerTest, ExpectContinueGetsTheGoAheadAfterTheLogin) {
  // Works on the socket directly, because the interim answer has to be seen on its own before the
  // body is sent.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), Port});
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("u", "p") + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(head));
  // 25 is the exact length of the interim answer: 21 characters for "HTTP/1.1 100 Continue" and
  // two line ends of two. Reading just that much leaves the final answer untouched in the socket.
  std::string interim(25, '\0');
  boost::asio::read(socket, boost::asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // Sent only after the go-ahead has been read, and four bytes long, as Content-Length promised.
  boost::asio::write(socket, boost::asio::buffer(std::string("data")));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> reply;
  boost::beast::http::read(socket, buffer, reply);
  EXPECT_EQ(reply.result_int(), 200u);
  EXPECT_EQ(reply.body(), "echo:data");
}

// ---- answers of the handlers ----

TEST_F(HttpServerTest, HandlerExceptionsMapToStatuses) {
  struct Case {
    std::string target;
    int status;
    std::string body;      // exact, when not empty
    std::string location;  // 302 only
  };
  const std::vector<Case> cases = {
      {"/raise/302?text=http://example.com/x", 302, "", "http://example.com/x"},
      {"/raise/404?text=No+such+file", 404, "No such file\n", ""},
      {"/raise/403?text=Not+you", 403, "Not you\n", ""},
      // Other codes carry the standard text, never the handler's.
      {"/raise/409?text=internal+detail", 409, "409 Conflict\n", ""},
      {"/raise/405?text=x", 405, "405 Method Not Allowed\n", ""},
      {"/boom", 500, "500 Internal Server Error\n", ""},
  };
  // One client serves all the rows, so each row also shows that the error before it did not spoil
  // the connection.
  HttpClient client = Client();
  client.SetLogin("u", "p");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = client.Post(c.target, "");
    EXPECT_EQ(reply.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.Body, c.body);
    }
    // Checked for every row: the field must be empty for anything but the redirect.
    EXPECT_EQ(reply.Header("Location"), c.location);
    // The body was read: the connection stays for the next request.
    EXPECT_FALSE(reply.Closed);
  }
  // The internal failure is logged for the administrator, without the query.
  std::lock_guard<std::mutex> guard(Server.Lock);
  // Six requests fail but only /boom is logged; a status raised on purpose is an ordinary answer.
  ASSERT_EQ(Server.Logged.size(), 1u);
  // The log gets the exception's class and full message, the same message the client was not
  // shown.
  EXPECT_EQ(Server.Logged[0], "Request to /boom from 127.0.0.1 failed: EHardException database file is locked at /secret/path");
}

TEST_F(HttpServerTest, FieldsThatWouldSplitTheAnswerAreNeverSent) {
  struct Case {
    std::string target;
    int status;
  };
  // %0D%0A decodes to CR LF, which would end the field and begin a new one, here Set-Cookie. A
  // lone LF counts too, in a value, a name or a redirect target. A tab, %09, is allowed inside a
  // value, so the last row passes.
  const std::vector<Case> cases = {
      {"/raise/302?text=http://example.com/%0D%0ASet-Cookie:+a=1", 500},
      {"/raise/302?text=http://example.com/%0ASet-Cookie:+a=1", 500},
      {"/field?name=X-Echo&value=fine%0D%0ASet-Cookie:+a=1", 500},
      {"/field?name=Set-Cookie:+a=1%0D%0AX-Echo&value=fine", 500},
      {"/field?name=X-Echo&value=tab%09is+fine", 200},
  };
  HttpClient client = Client();
  client.SetLogin("u", "p");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = client.Post(c.target, "");
    EXPECT_EQ(reply.Status, c.status);
    // If the text had split the answer, the client would find Set-Cookie as a field of its own.
    EXPECT_EQ(reply.Header("Set-Cookie"), "");
    EXPECT_EQ(reply.Header("Location"), "");
    EXPECT_FALSE(reply.Closed);
  }
  // Each refusal is the handler's failure, logged for the administrator.
  std::lock_guard<std::mutex> guard(Server.Lock);
  // Four of the five rows are refused; the tab row leaves no entry.
  ASSERT_EQ(Server.Logged.size(), 4u);
  EXPECT_EQ(Server.Logged[0], "Request to /raise/302 from 127.0.0.1 failed: the redirect target holds control characters");
  // The plus sign was decoded to a space, and CR and LF are each shown as a question mark, so the
  // entry stays on one line.
  EXPECT_EQ(Server.Logged[3],
            "Request to /field from 127.0.0.1 failed: EHardException The answer's field \"Set-Cookie: a=1??X-Echo\" "
            "holds control characters");
}

// An empty body is a valid request: the handler runs with an empty Stream and still gives its
// prefix.
TEST_F(HttpServerTest, EmptyBodyReachesTheHandler) {
  HttpClient client = Client();
  client.SetLogin("u", "p");
  const HttpReply reply = client.Post("/", "");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "echo:");
}

// ---- gzip ----

TEST(HttpAcceptsGzip, TokenRules) {
  // "gzip" must be a whole token between commas, spaces or tabs, in any letter case. A quality
  // joined to it, as in "gzip;q=0.5", makes a different token and counts as no. In "br, gzip ;q=1"
  // the space cuts the token off first, so it counts as yes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},          {"GZIP, deflate", true}, {"deflate gzip", true}, {"deflate,gzip", true},
      {" \tgZip ", true},      {"deflate", false},      {"", false},            {"gzip;q=0.5", false},
      {"x-gzip", false},       {"gzipper", false},      {"br, gzip ;q=1", true},
  };
  for (const auto& [header, expected] : cases) {
    Core::TCoreHttpRequest request;
    request.Headers = {{"accept-encoding", header}};
    EXPECT_EQ(Core::TCoreHttpServer::AcceptsGzip(request), expected) << '"' << header << '"';
  }
  // A request without the field at all gets no packed reply.
  EXPECT_FALSE(Core::TCoreHttpServer::AcceptsGzip(Core::TCoreHttpRequest{}));
}

TEST_F(HttpServerTest, RequestBodiesAreUnpackedByTheirContentEncoding) {
  struct Case {
    const char* encoding;
    std::string sent;
    int status;
    std::string seen;
  };
  const std::string packed = TestSupport::GZip("hello");
  // Only gzip is unpacked; a body marked "deflate" reaches the handler as it came. The packed text
  // without its last four bytes lacks part of the gzip trailer and is refused, and so is an empty
  // body that claims to be gzip. The handler never sees a partly unpacked body.
  const std::vector<Case> cases = {
      {"gzip", packed, 200, "hello"},
      {"GZip", packed, 200, "hello"},
      {"deflate", "raw", 200, "raw"},
      {"", "raw", 200, "raw"},
      {"gzip", "not gzip at all", 400, ""},
      {"gzip", packed.substr(0, packed.size() - 4), 400, ""},
      {"gzip", "", 400, ""},
  };
  HttpClient client = Client();
  client.SetLogin("u", "p");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(c.sent.size()));
    const int before = Server.Calls;
    TestSupport::HttpHeaders headers;
    // An empty encoding in the table means that no header is sent, not an empty one.
    if (*c.encoding) headers.emplace_back("Content-Encoding", c.encoding);
    const HttpReply reply = client.Post("/", c.sent, headers);
    EXPECT_EQ(reply.Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.Body, "echo:" + c.seen);
    }
    EXPECT_EQ(Server.Calls - before, c.status == 200 ? 1 : 0);
  }
}

TEST_F(HttpServerTest, RepliesArePackedWhenServerAndClientAgree) {
  struct Case {
    const char* accept;
    bool packedByAGzipServer;
  };
  const std::vector<Case> cases = {{"gzip", true}, {"GZIP, deflate", true}, {"deflate", false}, {"", false}};
  for (bool serverGzip : {false, true}) {
    // The setting changes while the server is stopped, and the clients are made inside the inner
    // loop because the port may be new.
    Restart({}, [&](TestServer& server) { server.GzipReplies = serverGzip; });
    for (const auto& [accept, packedByAGzipServer] : cases) {
      SCOPED_TRACE(std::string(serverGzip ? "gzip server, " : "plain server, ") + accept);
      HttpClient client = Client();
      client.SetLogin("u", "p");
      TestSupport::HttpHeaders headers;
      if (*accept) headers.emplace_back("Accept-Encoding", accept);
      const HttpReply reply = client.Post("/", "text", headers);
      ASSERT_EQ(reply.Status, 200);
      // The client has unpacked the body by now, so the text is the same either way; Packed tells
      // how it travelled. Only the gzip server with the first two headers of the table gives true.
      EXPECT_EQ(reply.Body, "echo:text");
      EXPECT_EQ(reply.Packed, serverGzip && packedByAGzipServer);
    }
  }
}

// ---- caps ----

TEST_F(HttpServerTest, BodiesOverTheCapGet413AndReachNoHandler) {
  Core::THttpLimits limits;
  limits.MaxBody = 1000;
  Restart(limits);
  const std::string bomb = TestSupport::GZip(std::string(100000, 'a'));  // small packed, large unpacked
  // The packed size must stay under the cap, or the declared length alone would cause the 413 and
  // the unpacked size would go untested.
  ASSERT_LT(bomb.size(), 1000u);
  struct Case {
    const char* name;
    std::string raw;
  };
  const std::string login = "Authorization: " + Basic("u", "p") + "\r\n";
  // Each row exceeds the cap at a different point: in the declared length of 1001 before any body
  // is sent, in a chunk of hexadecimal 3e9, which is 1001 bytes, and only while unpacking.
  const std::vector<Case> cases = {
      {"declared length over the cap", "POST / HTTP/1.1\r\nHost: x\r\n" + login + "Content-Length: 1001\r\n\r\n"},
      {"chunked body over the cap",
       "POST / HTTP/1.1\r\nHost: x\r\n" + login + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'b') +
           "\r\n0\r\n\r\n"},
      {"gzip body unpacking over the cap", "POST / HTTP/1.1\r\nHost: x\r\n" + login + "Content-Encoding: gzip\r\nContent-Length: " +
                                               std::to_string(bomb.size()) + "\r\n\r\n" + bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client = Client();
    EXPECT_EQ(client.SendRaw(c.raw).Status, 413);
  }
  EXPECT_EQ(Server.Calls, 0);
  // At the cap itself all is well.
  HttpClient client = Client();
  client.SetLogin("u", "p");
  // Exactly 1000 bytes pass, so the cap is the largest size allowed.
  EXPECT_EQ(client.Post("/", std::string(1000, 'c')).Status, 200);
}

// ---- connections ----

TEST_F(HttpServerTest, KeepAliveFollowsServerAndClient) {
  HttpClient client = Client();
  client.SetLogin("u", "p");
  // The server keeps the connection as long as both sides agree: two requests stay open, and the
  // third asks for the end itself.
  EXPECT_FALSE(client.Post("/", "1").Closed);
  EXPECT_TRUE(client.Connected());
  EXPECT_FALSE(client.Post("/", "2").Closed);
  EXPECT_TRUE(client.Post("/", "3", {{"Connection", "close"}}).Closed);

  Restart({}, [](TestServer& server) { server.SetKeepAlive(false); });
  HttpClient other = Client();
  other.SetLogin("u", "p");
  // The client asks for nothing special here; the server's setting alone ends the connection.
  EXPECT_TRUE(other.Post("/", "4").Closed);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreRefusedWith503) {
  Core::THttpLimits limits;
  limits.MaxConnections = 2;
  Restart(limits);
  // Each from an address of its own: one address may hold only half of the connections.
  std::vector<HttpClient> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Client());
    clients.back().SetSource("127.0.0." + std::to_string(2 + i));
    clients.back().SetLogin("u", "p");
    // The finished request proves that the connection is counted before the next one is opened.
    ASSERT_EQ(clients.back().Post("/", "x").Status, 200);  // served and kept open
  }
  HttpClient third = Client();
  third.SetSource("127.0.0.4");
  third.SetLogin("u", "p");
  const HttpReply refused = third.Post("/", "x");
  EXPECT_EQ(refused.Status, 503);
  EXPECT_TRUE(refused.Closed);
  // A connection that ends makes room.
  clients[0].Close();
  while (Server.ConnectionCount() > 1) std::this_thread::yield();
  // The server notices a close in its own time, so the count had to fall before this request. The
  // refused connection was closed, so this one is a new connection.
  EXPECT_EQ(third.Post("/", "x").Status, 200);
}

TEST_F(HttpServerTest, ASilentConnectionIsClosedAfterTheIdleTime) {
  Core::THttpLimits limits;
  limits.IdleTimeoutMs = 50;
  Restart(limits);
  HttpClient client = Client();
  client.SetLogin("u", "p");
  // A request is served first, so what runs out is the idle time of a kept connection and not the
  // time for a first head.
  ASSERT_EQ(client.Post("/", "x").Status, 200);
  // Nothing more is sent: the server closes the connection on its own.
  const HttpReply reply = client.SendRaw("");
  // Status 0 means that no answer came: the server closes an idle connection without sending a
  // status.
  EXPECT_EQ(reply.Status, 0);
  EXPECT_TRUE(reply.Closed);
  while (Server.ConnectionCount() > 0) std::this_thread::yield();
}

// ---- slow and greedy clients ----

TEST_F(HttpServerTest, DribblingAndSilentPeersLeaveRoomForAConsole) {
  // Seventy connections from one address, each with a byte of a head and another now and then,
  // and a few from another that send nothing: the server's default caps, heads given all the time
  // the test takes.
  Core::THttpLimits limits;
  // Ten minutes, far more than the test needs, so no place comes free because a head took too
  // long.
  limits.Peer.HeadTimeoutMs = 600000;
  Restart(limits);
  const size_t share = limits.MaxConnectionsPerPeer();
  ASSERT_EQ(share, 32u);
  std::vector<std::unique_ptr<RawPeer>> dribblers;
  for (int i = 0; i < 70; ++i) {
    dribblers.push_back(std::make_unique<RawPeer>("127.0.0.2", Port));
    dribblers.back()->Send("P");
  }
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawPeer>("127.0.0.3", Port));
  // Counts the connections that were told 503 and closed. One that ended in any other way is not
  // counted, so the wait below would fail.
  auto refused = [&] {
    size_t count = 0;
    for (auto& peer : dribblers)
      if (peer->Ended() && peer->Answer().starts_with("HTTP/1.1 503 ")) ++count;
    return count;
  };
  // Of 70 connections from one address 32 are held and 38 refused; with the five silent ones the
  // server holds 37. Both numbers are awaited because connecting returns before the server has
  // decided.
  ASSERT_TRUE(Eventually([&] { return refused() == dribblers.size() - share && Server.ConnectionCount() == share + 5; }))
      << refused() << " refused, " << Server.ConnectionCount() << " held";
  for (auto& peer : dribblers)
    if (!peer->Ended()) peer->Send("O");

  HttpClient console = Client();
  console.SetLogin("u", "p");
  const HttpReply reply = console.Post("/", "x");
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, "echo:x");
  // They still hold what they got.
  EXPECT_EQ(refused(), dribblers.size() - share);
  for (auto& peer : silent) EXPECT_FALSE(peer->Ended());
}

TEST_F(HttpServerTest, AHeadMustBeWholeWithinItsDeadline) {
  Core::THttpLimits limits;
  limits.Peer.HeadTimeoutMs = 300;
  Restart(limits);
  HttpClient console = Client();
  console.SetLogin("u", "p");
  // Served before the slow peers start, so this connection is idle while their deadlines run out.
  ASSERT_EQ(console.Post("/", "1").Status, 200);

  RawPeer silent("127.0.0.2", Port);
  RawPeer dribbler("127.0.0.3", Port);
  // A byte at every look: never idle, never whole.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("u", "p") +
                           "\r\nX-Padding: " + std::string(8000, 'a');
  // The text has no closing blank line, so the head would stay incomplete even if every byte were
  // sent.
  size_t sent = 0;
  ASSERT_TRUE(Eventually([&] {
    if (sent < head.size()) dribbler.Send(head.substr(sent++, 1));
    return dribbler.Ended();
  })) << sent << " bytes sent";
  EXPECT_TRUE(dribbler.Answer().starts_with("HTTP/1.1 408 ")) << dribbler.Answer();
  // Bytes were left over, so the deadline ended the connection and not a lack of data.
  EXPECT_LT(sent, head.size());
  // A new connection that sends nothing is closed without a word.
  ASSERT_TRUE(Eventually([&] { return silent.Ended(); }));
  EXPECT_EQ(silent.Answer(), "");
  // The one call is the console's first request; neither slow peer reached the handler.
  EXPECT_EQ(Server.Calls, 1);

  // A kept-alive console has waited longer than a head may take, and its next request that comes
  // whole is served on the same connection.
  const HttpReply again = console.Post("/", "2");
  // The head deadline does not run while a kept connection waits for its next request; the idle
  // time governs that.
  EXPECT_EQ(again.Status, 200);
  EXPECT_FALSE(again.Closed);
}

TEST_F(HttpServerTest, BodiesBelowTheMinimumRateAreCut) {
  Core::THttpLimits limits;
  // The body may be slow for the first 200 ms; after that it must keep up 2000 bytes a second. The
  // slow peer stays at a quarter of that rate.
  limits.Peer.BodyGraceMs = 200;
  limits.Peer.MinBodyBytesPerSecond = 2000;
  limits.Peer.HeadTimeoutMs = 300;
  Restart(limits);
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"a body the server reads", "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("u", "p") +
                                      "\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 408 "},
      // The answer comes first, then what the client still sends is dropped for a while only.
      {"a body after a refusal", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer slow("127.0.0.2", Port);
    slow.Send(c.head);
    // A byte at every other look, at most 500 bytes a second, until the server has let go of the
    // connection (not only said its last word).
    size_t looks = 0;
    // At most 500 bytes a second, the 100000 bytes would take over three minutes, so an end within
    // the wait comes from the rate rule. The count must reach 0 as well, because the refused peer
    // has its answer long before the server lets go.
    ASSERT_TRUE(Eventually([&] {
      if (looks++ % 2 == 0) slow.Send("b");
      return slow.Ended() && Server.ConnectionCount() == 0;
    })) << looks << " looks";
    EXPECT_TRUE(slow.Answer().starts_with(c.status)) << slow.Answer();
  }
  EXPECT_EQ(Server.Calls, 0);
  // However long, a body that keeps up is read whole.
  HttpClient console = Client();
  console.SetLogin("u", "p");
  const HttpReply reply = console.Post("/", std::string(4 << 20, 'c'));
  EXPECT_EQ(reply.Status, 200);
  // 4194304 bytes of body and the five of "echo:".
  EXPECT_EQ(reply.Body.size(), (4u << 20) + 5);
}

TEST_F(HttpServerTest, OneAddressHoldsAtMostItsShareOfTheConnections) {
  // A share of 0 stands for half, rounded down: 3 gives 1. A number of one's own is capped at half
  // as well, so 33 of 64 becomes 32. Half of 1 would be 0, and is raised to 1 so that a server
  // with a single place can still be used.
  struct Share {
    size_t connections;
    size_t perPeer;
    size_t share;
  };
  // Never all of them, never none; 0 is half.
  for (const Share& c : std::vector<Share>{{64, 0, 32}, {8, 0, 4}, {3, 0, 1}, {1, 0, 1}, {64, 10, 10}, {64, 33, 32}, {1, 5, 1}}) {
    Core::THttpLimits limits;
    limits.MaxConnections = c.connections;
    limits.Peer.MaxConnections = c.perPeer;
    EXPECT_EQ(limits.MaxConnectionsPerPeer(), c.share) << c.connections << " connections, " << c.perPeer << " per peer";
  }

  Core::THttpLimits limits;
  limits.MaxConnections = 6;
  limits.Peer.MaxConnections = 2;
  Restart(limits);
  // A client with a login from the given address; it connects only when it sends.
  auto from = [&](const std::string& source) {
    HttpClient client = Client();
    client.SetSource(source);
    client.SetLogin("u", "p");
    return client;
  };
  std::vector<HttpClient> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(from("127.0.0.2"));
    ASSERT_EQ(held.back().Post("/", "x").Status, 200);  // served and kept open
  }
  HttpClient extra = from("127.0.0.2");
  // Only two of the six places are taken, so the refusal comes from the address's share and not
  // from the total.
  const HttpReply refused = extra.Post("/", "x");
  EXPECT_EQ(refused.Status, 503);
  EXPECT_TRUE(refused.Closed);
  HttpClient other = from("127.0.0.3");
  EXPECT_EQ(other.Post("/", "x").Status, 200);
  // A connection of the address that ends makes room for it.
  held[0].Close();
  // What remains is the second held connection and the one from 127.0.0.3.
  ASSERT_TRUE(Eventually([&] { return Server.ConnectionCount() == 2; }));
  EXPECT_EQ(extra.Post("/", "x").Status, 200);
}

TEST_F(HttpServerTest, StopEndsEveryConnectionAndTheServerStartsAgainOnANewPort) {
  HttpClient idle = Client();
  idle.SetLogin("u", "p");
  ASSERT_EQ(idle.Post("/", "x").Status, 200);
  // One connection inside a handler: Stop lets it finish, then ends it.
  std::thread busy([&] {
    HttpClient client = Client();
    client.SetLogin("u", "p");
    const HttpReply reply = client.Post("/hold", "y");
    EXPECT_EQ(reply.Status, 200);
  });
  // Makes sure that the request is inside the handler before the stop begins; otherwise it might
  // be refused and the test would prove nothing.
  Server.WaitHeld(1);
  // Stop waits for the handler and the handler waits for Release, so it needs a thread of its own;
  // calling it here would block for good.
  std::thread stopper([&] { Server.Stop(); });
  Server.Release();
  stopper.join();
  busy.join();
  EXPECT_FALSE(Server.IsActive());
  EXPECT_TRUE(Server.GetBoundPorts().empty());
  EXPECT_EQ(Server.ConnectionCount(), 0u);
  EXPECT_EQ(idle.Post("/", "x").Status, 0);  // the kept connection is gone, and nobody listens

  // A second server on a port in use fails loudly.
  Server.Start();
  // The port is still set to 0, so this start takes a new number, which is then used to provoke
  // the clash.
  const uint16_t first = Server.GetBoundPorts()[0];
  TestServer other;
  other.SetPort(first);
  EXPECT_NE(TestSupport::ErrorOf<Common::EHardException>([&] { other.Start(); })
                .find("Cannot listen on port " + std::to_string(first)),
            std::string::npos);
  // A failed start leaves the server inactive, and the same object can be given another port and
  // started.
  EXPECT_FALSE(other.IsActive());

  // Stopped, given a new port, started again: it answers there.
  other.SetPort(0);
  other.Start();
  // Another server finds a free port by binding it; it has to let go before the first one can take
  // the number.
  const uint16_t free = other.GetBoundPorts()[0];
  other.Stop();
  Server.Stop();
  Server.SetPort(free);
  Server.Start();
  EXPECT_EQ(Server.GetBoundPorts(), std::vector<uint16_t>{free});
  // Made by hand with the new number, because the fixture's Port is set only by its own Start.
  HttpClient moved(free);
  moved.SetLogin("u", "p");
  EXPECT_EQ(moved.Post("/", "z").Body, "echo:z");
}

TEST_F(HttpServerTest, IPv6ClientsAreServedAndIPv4OnesShownPlain) {
  HttpClient v4 = Client();
  v4.SetLogin("u", "p");
  ASSERT_EQ(v4.Post("/", "").Status, 200);
  // A socket that serves both families may see this peer as an IPv4 address mapped into IPv6; the
  // handler must get the plain form.
  EXPECT_EQ(Server.Last.RemoteIP, "127.0.0.1");
  HttpClient v6(Port, "::1");
  v6.SetLogin("u", "p");
  // Where the machine has no IPv6 loopback, connecting throws and the test is skipped, after the
  // IPv4 part has been checked.
  try {
    ASSERT_EQ(v6.Post("/", "").Status, 200);
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(Server.Last.RemoteIP, "::1");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheServerGoesOn) {
  // A request line that is none, a field without a colon, and a length that is no number.
  for (const std::string& raw : {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("POST / HTTP/1.1\r\nBad Header\r\n\r\n"),
                                 std::string("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n")}) {
    HttpClient client = Client();
    EXPECT_EQ(client.SendRaw(raw).Status, 400) << raw;
  }
  HttpClient client = Client();
  // A field of 20000 bytes is well-formed but too large for a head, so the status is 431 and not
  // 400.
  const HttpReply big = client.SendRaw("POST / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.Status, 431);
  client.SetLogin("u", "p");
  EXPECT_EQ(client.Post("/", "ok").Status, 200);
}

TEST(HttpMIMEType, BuiltInTableFirstThenTheSystemsOwn) {
  // The extension is what follows the last dot of the file name, in any letter case. The dot in
  // "dir.d/file" belongs to the directory, so that name has no extension and gets the general
  // type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html"},   {"INDEX.HTM", "text/html"},   {"style.css", "text/css"},
      {"logo.PNG", "image/png"},     {"a.b.jpeg", "image/jpeg"},   {"noextension", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"}, {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(Core::TCoreHttpServer::GetMIMEType(name), type) << name;
}

}  // namespace
