#include "console/HttpGetter.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "console/HttpClient.h"
#include "general/SysUtils.h"

namespace GUI {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

namespace {

struct TURL {
  std::string HostHeader;
  std::string Name;
  std::string Port = "80";
  std::string Target = "/";
};

TURL ParseURL(const std::string& url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) throw General::Exception("Not an http:// address: " + url);
  TURL result;
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  result.HostHeader = rest.substr(0, slash);
  if (slash != std::string::npos) result.Target = rest.substr(slash);
  std::string host = result.HostHeader;
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  // A colon inside brackets belongs to the IPv6 address; only one after the closing bracket starts
  // a port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    result.Port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || result.Port.empty()) throw General::Exception("Not an http:// address: " + url);
  result.Name = host;
  return result;
}

}  // namespace

void TGUIHttpGetter::Get(const std::string& url, const std::function<void(int)>& progress) {
  FBody.clear();
  const TURL target = ParseURL(url);
  net::io_context context;
  beast::tcp_stream stream(context);
  error_code failure;
  auto run = [&](const char* what) {
    // A context that has run out of work stays stopped; without the restart the next run would
    // return at once, its handler not called.
    context.restart();
    context.run();
    if (failure == http::error::body_limit)
      throw General::Exception("The download is larger than " + std::to_string(FLimits.MaxBytes) + " bytes");
    if (failure == beast::error::timeout) throw EConnectionError(std::string(what) + " timed out: " + url);
    if (failure) throw EConnectionError(std::string(what) + " failed: " + failure.message());
  };

  tcp::resolver resolver(context);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(target.Name, target.Port, [&](error_code ec, tcp::resolver::results_type results) {
    failure = ec;
    endpoints = std::move(results);
  });
  run("Looking up the host");
  // The deadline covers stream operations started after it, so it is set anew before each step.
  stream.expires_after(FLimits.Connect);
  stream.async_connect(endpoints, [&](error_code ec, const tcp::endpoint&) { failure = ec; });
  run("Connecting");

  http::request<http::empty_body> request(http::verb::get, target.Target, 11);
  request.set(http::field::host, target.HostHeader);
  request.set(http::field::connection, "close");
  stream.expires_after(FLimits.Read);
  http::async_write(stream, request, [&](error_code ec, size_t) { failure = ec; });
  run("Sending the request");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(FLimits.MaxBytes);
  stream.expires_after(FLimits.Read);
  http::async_read_header(stream, buffer, parser, [&](error_code ec, size_t) { failure = ec; });
  run("Reading the reply");
  const int status = static_cast<int>(parser.get().result_int());
  // Checked before the body is read, so an error page never reaches FBody.
  if (status >= 400)
    throw EHttpProtocolError(status, General::Format("HTTP/1.1 %d %s", status, std::string(parser.get().reason()).c_str()));
  const auto length = parser.content_length();
  auto report = [&] {
    if (!progress) return;
    const uint64_t received = parser.get().body().size();
    // Multiplied before dividing, as integers: 50 of 200 bytes gives 25, where dividing first
    // would give 0.
    progress(length && *length > 0 ? static_cast<int>(received * 100 / *length) : 0);
  };
  report();
  while (!parser.is_done()) {
    // Renewed for every piece, which limits silence and not the length of the whole download.
    stream.expires_after(FLimits.Read);
    http::async_read_some(stream, buffer, parser, [&](error_code ec, size_t) { failure = ec; });
    run("Reading the reply");
    report();
  }
  // Filled only once the reply is complete; after an exception FBody stays empty from the clear at
  // the start.
  FBody = std::move(parser.get().body());
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace GUI
