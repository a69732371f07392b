// The download of the country tables against a local server: the body with its progress, a reply
// without a length, an error status, a body over the cap and a server that falls silent.

#include "console/HttpGetter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/HttpClient.h"
#include "support/ScriptedHttpServer.h"

namespace {

using TestSupport::ScriptedConnection;

// Progress may repeat a value, since is_sorted accepts equal neighbours, but it may not fall back
// and has to finish on 100.
TEST(HttpGetter, TheBodyArrivesWithItsProgress) {
  const std::string body(300000, 'x');
  TestSupport::ScriptedHttpServer server({[&](ScriptedConnection& c) {
    c.ReadRequest();
    c.Reply(200, body, {}, false);
  }});
  GUI::TGUIHttpGetter getter;
  std::vector<int> percents;
  getter.Get("http://" + server.Host() + "/download/table.zip", [&](int p) { percents.push_back(p); });
  EXPECT_EQ(getter.Body(), body);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Target, "/download/table.zip");
}

TEST(HttpGetter, WithoutALengthTheProgressStaysAtZero) {
  TestSupport::ScriptedHttpServer server({[](ScriptedConnection& c) {
    c.ReadRequest();
    // No Content-Length is sent, so only the Close that follows marks the end of the body. With no
    // total there is nothing to work a percentage from, and each report has to be 0.
    c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100000, 'y'));
    c.Close();
  }});
  GUI::TGUIHttpGetter getter;
  std::vector<int> percents;
  getter.Get("http://" + server.Host() + "/t.gz", [&](int p) { percents.push_back(p); });
  EXPECT_EQ(getter.Body().size(), 100000u);
  for (int p : percents) EXPECT_EQ(p, 0);
}

TEST(HttpGetter, ErrorsEndTheDownload) {
  TestSupport::ScriptedHttpServer notFound({[](ScriptedConnection& c) {
    c.ReadRequest();
    c.Reply(404, "gone", {}, false, false, "Not Found");
  }});
  GUI::TGUIHttpGetter getter;
  // A plain EXPECT_THROW would not let the status be checked. ADD_FAILURE is reached only if Get
  // returns as though the 404 were a download.
  try {
    getter.Get("http://" + notFound.Host() + "/t.zip");
    ADD_FAILURE() << "a 404 was taken";
  } catch (const GUI::EHttpProtocolError& e) {
    EXPECT_EQ(e.Status(), 404);
  }

  TestSupport::ScriptedHttpServer large({[](ScriptedConnection& c) {
    c.ReadRequest();
    c.Reply(200, std::string(5000, 'z'), {}, false);
  }});
  // The third limit caps the body in bytes: 5000 against 1000 has to throw. The getter that just
  // failed on the 404 is used again on purpose.
  getter.SetLimits({std::chrono::seconds(10), std::chrono::seconds(10), 1000});
  EXPECT_THROW(getter.Get("http://" + large.Host() + "/t.zip"), General::Exception);

  // Declared before the server whose script reads it by reference, so it is destroyed after that
  // server. The script loops until it is set.
  std::atomic<bool> done{false};
  TestSupport::ScriptedHttpServer silent({[&](ScriptedConnection& c) {
    c.ReadRequest();
    // Promises 1000 bytes, sends 3 and keeps the connection open, so neither the length nor a
    // close can end the body.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }});
  // The 200 ms limit has to end this download: the cap of 1048576 bytes is far above the 1000
  // promised.
  getter.SetLimits({std::chrono::seconds(10), std::chrono::milliseconds(200), 1 << 20});
  EXPECT_THROW(getter.Get("http://" + silent.Host() + "/t.zip"), GUI::EConnectionError);
  done = true;

  EXPECT_THROW(getter.Get("ftp://example.org/t.zip"), General::Exception);
}

}  // namespace
