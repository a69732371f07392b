// The redirector of a port mapping on loopback: what it answers, to whom, and how many at once.
#include "service/MappingRedirector.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/HttpClient.h"

namespace {

using Core::TCoreHttpMappingRedirector;
using TestSupport::Eventually;
using TestSupport::HttpClient;
using TestSupport::HttpReply;

// The URL as its mapping item holds it: changed by one thread, read by the connection threads.
class TTarget {
public:
  // Replaces the URL under the same lock that Get takes, so a request answered meanwhile gets the
  // old or the new URL whole.
  void Set(std::string url) {
    std::lock_guard<std::mutex> guard(FLock);
    FURL = std::move(url);
  }
  std::string Get() const {
    // The returned copy is built before the guard lets go, so a reader holds no reference into a
    // string that Set may be replacing.
    std::lock_guard<std::mutex> guard(FLock);
    return FURL;
  }

private:
  mutable std::mutex FLock;
  std::string FURL = "http://info.example/limit.html";
};

class MappingRedirectorTest : public testing::Test {
protected:
  MappingRedirectorTest() {
    // The sink is set before Start, so that messages of the first connection have somewhere to go.
    // It may run on a thread other than the test's, hence LogLock around Logged.
    Redirector.SetLogSink([this](const std::string& text, Common::TLogItemSeverity) {
      std::lock_guard<std::mutex> guard(LogLock);
      Logged.push_back(text);
    });
    Redirector.Start();
  }
  HttpClient Client() { return HttpClient(Redirector.Port()); }

  // Declared before Redirector, whose callback reads it: members are destroyed in reverse order,
  // so Target outlives its reader.
  TTarget Target;
  TCoreHttpMappingRedirector Redirector{[this] { return Target.Get(); }};
  std::mutex LogLock;
  std::vector<std::string> Logged;
};

TEST_F(MappingRedirectorTest, EveryPathOfAGetIsRedirectedToTheCurrentURL) {
  ASSERT_NE(Redirector.Port(), 0);
  // A query, a broken escape and a bare "*" stand beside plain paths: the answer must not depend
  // on whether the target can be parsed.
  for (const char* path : {"/", "/index.html", "/a/b/c?x=1&y=%20", "/%ZZ", "*"}) {
    SCOPED_TRACE(path);
    HttpReply reply = Client().Get(path);
    EXPECT_EQ(reply.Status, 302);
    EXPECT_EQ(reply.Header("Location"), "http://info.example/limit.html");
  }
  // Asked at every request, not kept from the start.
  Target.Set("https://other.example/?from=pacewell");
  EXPECT_EQ(Client().Get("/").Header("Location"), "https://other.example/?from=pacewell");
  // No login is asked even of a client that offers one.
  HttpClient withLogin = Client();
  withLogin.SetLogin("sysop", "x");
  EXPECT_EQ(withLogin.Get("/").Status, 302);
}

TEST_F(MappingRedirectorTest, OtherMethodsAreRefusedAsEveryServerRefusesThem) {
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    HttpReply reply = Client().Send(method, "/", method == std::string("HEAD") ? "" : "body");
    EXPECT_EQ(reply.Status, 405);
    EXPECT_EQ(reply.Header("Location"), "");
  }
}

TEST_F(MappingRedirectorTest, AURLThatWouldSplitTheAnswerIsNeverSent) {
  // CR LF ends a header line. Copied unchanged into Location, the rest of this URL would reach the
  // client as a Set-Cookie header of its own.
  Target.Set("http://info.example/\r\nSet-Cookie: session=stolen");
  HttpReply reply = Client().Get("/");
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Header("Set-Cookie"), "");
  EXPECT_EQ(reply.Header("Location"), "");
  {
    std::lock_guard<std::mutex> guard(LogLock);
    ASSERT_EQ(Logged.size(), 1u);
    EXPECT_NE(Logged[0].find("the redirect target holds control characters"), std::string::npos) << Logged[0];
  }
  // The server goes on, with the next URL.
  Target.Set("http://info.example/ok");
  EXPECT_EQ(Client().Get("/").Header("Location"), "http://info.example/ok");
}

TEST_F(MappingRedirectorTest, AFewConnectionsAtOnceAndOneMoreIsTurnedAway) {
  boost::asio::io_context context;
  // The open sockets send nothing, so each keeps its place in the redirector until silent is
  // cleared.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent;
  auto connectFrom = [&](const std::string& source) {
    silent.push_back(std::make_unique<boost::asio::ip::tcp::socket>(context));
    silent.back()->open(boost::asio::ip::tcp::v4());
    // Binding before connecting fixes the source address the redirector sees; port 0 leaves the
    // choice of the port to the system.
    silent.back()->bind({boost::asio::ip::make_address(source), 0});
    silent.back()->connect({boost::asio::ip::make_address("127.0.0.1"), Redirector.Port()});
  };
  // One address holds half of the connections at most: two addresses fill them.
  const size_t half = Core::MappingRedirectorConnections / 2;
  for (size_t i = 0; i < half; ++i) connectFrom("127.0.0.2");
  // A connect can return before the redirector has counted the connection, so the count is waited
  // for.
  ASSERT_TRUE(Eventually([&] { return Redirector.ConnectionCount() == half; }));
  HttpClient sameAddress = Client();
  sameAddress.SetSource("127.0.0.2");
  // Half of the places are still free, so this 503 comes from the limit per address.
  EXPECT_EQ(sameAddress.Get("/").Status, 503);
  for (size_t i = 0; i < half; ++i) connectFrom("127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return Redirector.ConnectionCount() == Core::MappingRedirectorConnections; }));
  // This client has set neither of the two filled addresses as its source, so here the limit on
  // the total answers.
  EXPECT_EQ(Client().Get("/").Status, 503);
  silent.clear();
  ASSERT_TRUE(Eventually([&] { return Redirector.ConnectionCount() == 0; }));
  EXPECT_EQ(Client().Get("/").Status, 302);
}

TEST(MappingRedirectorFactory, EachCallStartsARedirectorOfItsOwnThatStopsWhenFreed) {
  const Core::TMappingRedirectorFactory factory = Core::MappingRedirectorFactory({});
  std::unique_ptr<Core::TMappingRedirector> first = factory([] { return std::string("http://one.example/"); });
  std::unique_ptr<Core::TMappingRedirector> second = factory([] { return std::string("http://two.example/"); });
  // Kept as a number, because the redirector is gone when its port is tried below.
  const uint16_t port = first->Port();
  ASSERT_NE(port, 0);
  ASSERT_NE(second->Port(), 0);
  EXPECT_NE(port, second->Port());
  EXPECT_EQ(HttpClient(port).Get("/").Header("Location"), "http://one.example/");
  EXPECT_EQ(HttpClient(second->Port()).Get("/").Header("Location"), "http://two.example/");

  first.reset();
  // Tried once, without waiting: the port must be closed by the time the destructor returns.
  EXPECT_FALSE(TestSupport::Listening(port));
  EXPECT_EQ(HttpClient(second->Port()).Get("/").Status, 302);
}

}  // namespace
