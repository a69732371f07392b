#pragma once
// A real HTTP/1.1 client for tests of the engine's servers: one connection, kept alive while the
// server keeps it, opened again when the server closed it. Optional Basic login on every request,
// optional gzip both ways (the body sent packed with Content-Encoding gzip, Accept-Encoding gzip
// asked, a packed reply unpacked), and the command envelope on top.
//
//   TestSupport::HttpClient client(server.GetBoundPorts()[0]);
//   client.SetLogin("sysop", "secret");
//   auto reply = client.Command(Common::TXMLCommand::XmlGetRules);
//   ASSERT_EQ(reply.Http.Status, 200);
//   EXPECT_TRUE(reply.Status) << reply.Message;

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"
#include "support/CommandRunner.h"

namespace TestSupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int Status = 0;
  HttpHeaders Headers;
  // Unpacked when the reply came gzip-compressed; Packed tells whether it did.
  std::string Body;
  bool Packed = false;
  // The server closed the connection after this reply.
  bool Closed = false;

  std::string Header(std::string_view name) const {
    for (const auto& [field, value] : Headers)
      if (field.size() == name.size() &&
          std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value;
    return {};
  }
};

// A command's reply through HTTP: the envelope (when a document came back) and the HTTP reply.
struct HttpCommandReply : CommandReply {
  HttpReply Http;
};

inline std::string GZip(std::string_view text) {
  const Common::TBytes packed =
      Common::GZipCompressStream(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return std::string(packed.begin(), packed.end());
}

inline std::string GUnzip(std::string_view packed) {
  const Common::TBytes text = Common::GZipDecompressStream(
      std::span(reinterpret_cast<const uint8_t*>(packed.data()), packed.size()), size_t{1} << 30);
  return std::string(text.begin(), text.end());
}

// A command document as a console builds it.
inline std::string CommandDocument(Common::TXMLCommand command,
                                   const std::function<void(Common::TCMDWriter&)>& payload = {}) {
  std::string document;
  Common::TCMDWriter writer(document);
  writer.SetCommand(command);
  if (payload) payload(writer);
  writer.Save();
  return document;
}

// Whether something accepts connections on the port.
inline bool Listening(uint16_t port, const std::string& host = "127.0.0.1") {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(host), port}, ec);
  return !ec;
}

class HttpClient {
public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1") : FHost(std::move(host)), FPort(port) {}

  void SetLogin(std::string user, std::string pass) { FLogin = std::make_pair(std::move(user), std::move(pass)); }
  void ClearLogin() { FLogin.reset(); }
  void SetGzip(bool value) { FGzip = value; }
  // The local address the next connection comes from (127.0.0.x: another peer on loopback).
  void SetSource(std::string address) { FSource = std::move(address); }
  // Whether the last reply left the connection open.
  bool Connected() const { return FSocket && FSocket->is_open(); }

  HttpReply Post(const std::string& target, const std::string& body, const HttpHeaders& headers = {}) {
    return Send("POST", target, body, headers);
  }
  HttpReply Get(const std::string& target, const HttpHeaders& headers = {}) { return Send("GET", target, {}, headers); }

  // Any method; headers given here come after the login and gzip fields and may add to them.
  HttpReply Send(const std::string& method, const std::string& target, const std::string& body,
                 const HttpHeaders& headers = {}) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, FHost);
    request.keep_alive(true);
    if (FLogin) {
      const std::string pair = FLogin->first + ":" + FLogin->second;
      std::string encoded = Common::EncodeBase64(pair);
      std::erase(encoded, '\r');
      std::erase(encoded, '\n');
      request.set(http::field::authorization, "Basic " + encoded);
    }
    if (FGzip) {
      request.set(http::field::accept_encoding, "gzip");
      if (!body.empty()) request.set(http::field::content_encoding, "gzip");
      request.body() = body.empty() ? body : GZip(body);
    } else {
      request.body() = body;
    }
    for (const auto& [field, value] : headers) request.insert(field, value);
    if (method != "GET" || !body.empty()) request.prepare_payload();
    std::ostringstream raw;
    raw << request;
    return SendRaw(raw.str());
  }

  // Sends the bytes as they are and reads one reply.
  HttpReply SendRaw(const std::string& bytes) {
    namespace http = boost::beast::http;
    Open();
    boost::beast::error_code ec;
    boost::asio::write(*FSocket, boost::asio::buffer(bytes), ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (!ec) http::read(*FSocket, FBuffer, parser, ec);
    HttpReply reply;
    // Status 0: no reply (the server closed the connection, or never answered).
    if (ec && !(ec == http::error::end_of_stream && parser.is_header_done())) {
      Close();
      reply.Closed = true;
      return reply;
    }
    auto& message = parser.get();
    reply.Status = static_cast<int>(message.result_int());
    for (const auto& field : message) reply.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.Body = std::move(message.body());
    const std::string encoding = reply.Header("Content-Encoding");
    if (encoding.size() == 4 && std::equal(encoding.begin(), encoding.end(), "gzip",
                                           [](char a, char b) { return std::tolower(a) == b; })) {
      reply.Packed = true;
      reply.Body = GUnzip(reply.Body);
    }
    if (!message.keep_alive() || ec) {
      Close();
      reply.Closed = true;
    }
    return reply;
  }

  // One command through the server; the envelope is read when the reply holds a document.
  HttpCommandReply Command(Common::TXMLCommand command, const std::function<void(Common::TCMDWriter&)>& payload = {}) {
    return CommandText(CommandDocument(command, payload));
  }
  HttpCommandReply CommandText(const std::string& document) {
    HttpCommandReply reply;
    reply.Http = Post("/", document);
    reply.Document = reply.Http.Body;
    if (reply.Http.Status == 200) {
      reply.Status = reply.Reader().Status();
      reply.Message = reply.Reader().Message();
    }
    return reply;
  }

  void Close() {
    if (FSocket) {
      boost::beast::error_code ec;
      FSocket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      FSocket->close(ec);
    }
    FSocket.reset();
    FBuffer.clear();
  }

private:
  void Open() {
    if (Connected()) return;
    FSocket = std::make_unique<boost::asio::ip::tcp::socket>(*FContext);
    if (!FSource.empty()) {
      FSocket->open(boost::asio::ip::make_address(FSource).is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4());
      FSocket->bind({boost::asio::ip::make_address(FSource), 0});
    }
    FSocket->connect({boost::asio::ip::make_address(FHost), FPort});
    FSocket->set_option(boost::asio::ip::tcp::no_delay(true));
    FBuffer.clear();
  }

  std::string FHost;
  uint16_t FPort;
  std::string FSource;
  std::optional<std::pair<std::string, std::string>> FLogin;
  bool FGzip = false;
  // Held apart so that a client can be moved.
  std::unique_ptr<boost::asio::io_context> FContext = std::make_unique<boost::asio::io_context>();
  std::unique_ptr<boost::asio::ip::tcp::socket> FSocket;
  boost::beast::flat_buffer FBuffer;
};

}  // namespace TestSupport
