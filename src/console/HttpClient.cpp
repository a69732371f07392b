/*
 * Sends commands to the engine as XML over HTTP POST and reads the answers, one command at a time
 * on a connection kept open between them. Execute drives it: BuildRequest writes the request text,
 * Post carries it and leaves the reply text, and the reader then loads that. Post reuses the open
 * connection when it leads to the same target and calls Open otherwise. Failures in transport or
 * in reading the reply end the session, while a refusal by the engine leaves it running.
 * CheckLoginHost stands apart and only judges what was typed as a host.
 */
#include "console/HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <optional>
#include <span>
#include <utility>

#include "common/Settings.h"
#include "console/Types.h"
#include "console/Validator.h"

namespace GUI {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

namespace {

constexpr uint16_t DefaultCommandPort = 8701;
// The largest reply taken, packed as it travels and once unpacked: a database backup comes whole.
constexpr uint64_t MaxReplyBytes = uint64_t{1} << 30;

bool SameText(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A whole decimal number from 0 to 65535 (digits only).
bool ParsePort(std::string_view text, uint16_t& port) {
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // test. The port is written only on success.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// Where a host text leads: the URL's host part (brackets kept), the name or address to resolve
// (brackets taken off) and the port.
struct TGUIHttpClient::TTarget {
  std::string HostPart;
  std::string Name;
  uint16_t Port = DefaultCommandPort;
};

TGUIHttpClient::TTarget TGUIHttpClient::TargetForHost(const std::string& host) {
  TTarget target;
  target.HostPart = TValidator::IsIPv6(host) ? "[" + host + "]" : host;
  std::string name = target.HostPart;
  const size_t colon = target.HostPart.rfind(':');
  uint16_t port = 0;
  if (colon != std::string::npos && ParsePort(std::string_view(target.HostPart).substr(colon + 1), port)) {
    target.Port = port;
    name = target.HostPart.substr(0, colon);
  } else {
    target.HostPart += ":" + std::to_string(DefaultCommandPort);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  target.Name = name;
  return target;
}

namespace {

std::string Seconds(std::chrono::milliseconds value) {
  // Rounds up to whole seconds, so a short limit is never told as 0: 1500 ms gives 2 seconds, 1000
  // ms gives 1.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(value + std::chrono::milliseconds(999));
  return std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
}

// The text of an engine's error answer as one short line: markup and control characters out,
// blanks folded, at most 300 bytes (cut at a character boundary).
std::string CleanErrorText(std::string_view body) {
  // Tags and blanks only set a flag, and one space is written when the next visible character
  // comes. "<h1>Bad</h1> <p>value" thus becomes "Bad value", with no blank at either end. A tag
  // that is not closed swallows the rest of the text.
  std::string text;
  bool inTag = false;
  bool blank = false;
  for (char c : body) {
    if (inTag) {
      if (c == '>') inTag = false;
      continue;
    }
    if (c == '<') {
      inTag = true;
      blank = true;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7F) {
      blank = true;
      continue;
    }
    if (blank && !text.empty()) text += ' ';
    blank = false;
    text += c;
  }
  constexpr size_t Longest = 300;
  if (text.size() > Longest) {
    // UTF-8 bytes of the form 10xxxxxx continue a character. The cut moves back until the first
    // dropped byte starts one, so no half character remains. The three dots come on top of the 300
    // bytes.
    size_t cut = Longest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return Common::XMLSafeText(text);
}

bool IsGzip(std::string_view encoding) {
  while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t')) encoding.remove_prefix(1);
  while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t')) encoding.remove_suffix(1);
  // Only the single word counts. A list such as "gzip, deflate" is not taken as gzip.
  return SameText(encoding, "gzip");
}

std::string Unpack(const std::string& packed) {
  // The limit applies to the unpacked size, so a small packed reply cannot grow without bound in
  // memory.
  const Common::TBytes text = Common::GZipDecompressStream(
      std::span(reinterpret_cast<const uint8_t*>(packed.data()), packed.size()), static_cast<size_t>(MaxReplyBytes));
  return std::string(text.begin(), text.end());
}

std::string BasicLogin(const std::string& password) {
  std::string encoded = Common::EncodeBase64("sysop:" + password);
  // Line breaks that the encoder puts into long output would end the header line early.
  std::erase(encoded, '\r');
  std::erase(encoded, '\n');
  return "Basic " + encoded;
}

// Settings a limited login fetched carry the mask instead of the passwords; sent back, the mask
// would become the engine's password.
void RefuseMaskedPasswords(const Common::TRemotable& record) {
  bool masked = false;
  // Common settings carry the mail settings inside them, so both places are looked at. Other kinds
  // of record pass unchecked: a new one that holds passwords needs its own branch here.
  if (const auto* settings = dynamic_cast<const Common::TCommonSettings*>(&record))
    masked = settings->UserPassword() == MaskedPassword || settings->LimitedPassword() == MaskedPassword ||
             settings->Email().AuthPass() == MaskedPassword;
  else if (const auto* email = dynamic_cast<const Common::TEmailSettings*>(&record))
    masked = email->AuthPass() == MaskedPassword;
  if (masked) Common::RaiseSoftError("The settings hold no passwords to send: they came to a limited login masked");
}

// Calls OnBusy(true) now and OnBusy(false) when the post ends, however it ends.
class TBusyScope {
public:
  // The handler is copied, so the closing call reaches the one that got the opening call even if
  // OnBusy is replaced meanwhile. An inactive scope holds no handler and does nothing. The handler
  // must not throw on the closing call, because it runs in a destructor.
  TBusyScope(const std::function<void(bool)>& onBusy, bool active) : FOnBusy(active ? onBusy : nullptr) {
    if (FOnBusy) FOnBusy(true);
  }
  ~TBusyScope() {
    if (FOnBusy) FOnBusy(false);
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

private:
  std::function<void(bool)> FOnBusy;
};

}  // namespace

// ---- the connection ----

// One kept-alive connection to the engine. Every wait is an asynchronous operation run to its end
// on the connection's own context, so that the stream's timer can end it: Beast's synchronous
// operations have no time limit.
struct TGUIHttpClient::TConnection {
  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context Context;
  beast::tcp_stream Stream{Context};
  beast::flat_buffer Buffer;
  // Name and Port are what Post compares to decide whether the connection suits the next request.
  // Loopback tells whether the peer is this machine and shapes the login error.
  std::string Name;
  uint16_t Port = 0;
  bool Loopback = false;

  // Runs the operations started until they end.
  void Run() {
    // A context that ran out of work stays stopped. Without the restart the next run would return
    // at once and the operation would never finish.
    Context.restart();
    Context.run();
  }

  void Close() {
    error_code ec;
    // The error is ignored: the peer may have closed the socket already, and it is closed here in
    // either case.
    Stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    Stream.close();
    Buffer.clear();
  }
};

// Both are bound to the client's own text members: Save leaves the request in one, and Post fills
// the other before Load reads it.
TGUIHttpClient::TGUIHttpClient()
    : FWriter(std::make_unique<Common::TCMDWriter>(FRequestText)),
      FReader(std::make_unique<Common::TCMDReader>(FReplyText)) {}

TGUIHttpClient::~TGUIHttpClient() = default;

void TGUIHttpClient::SetHost(const std::string& value) {
  if (value == FHost) return;
  // Another engine: nothing of the last one's session carries over.
  Disconnect();
  FHost = value;
}

// The connection stays open, since each request carries the login: the next command simply uses
// the new password.
void TGUIHttpClient::SetPassword(const std::string& value) { FPassword = value; }

// Destroys the connection object, so references to it and values needed from it must be done with
// before the call. It may be called when nothing is open.
void TGUIHttpClient::Disconnect() {
  if (FConnection) FConnection->Close();
  FConnection.reset();
  FConnected = false;
}

std::string TGUIHttpClient::URLForHost(const std::string& host) { return "http://" + TargetForHost(host).HostPart + "/"; }

bool TGUIHttpClient::UsesCompression(const std::string& host) { return !SameText(host, "localhost"); }

void TGUIHttpClient::Execute(Common::TXMLCommand command, const TCommandArgs& args) { Execute(command, args, FTimeouts); }

void TGUIHttpClient::Execute(Common::TXMLCommand command, const TCommandArgs& args, const TClientTimeouts& timeouts) {
  // Stands outside the try block: an argument that cannot be written raises its error before
  // anything is sent, and the session stays as it was.
  BuildRequest(command, args);
  try {
    Post(timeouts);
    FReader->Load();
  } catch (...) {
    Disconnect();
    throw;
  }
  // A refusal is still an answer: the session goes on.
  FConnected = true;
  if (!FReader->Status()) Common::RaiseSoftError(FReader->Message());
}

void TGUIHttpClient::BuildRequest(Common::TXMLCommand command, const TCommandArgs& args) {
  // The old reply goes first, so a failed command cannot leave the previous answer to be read as
  // its own.
  FReplyText.clear();
  FRequestText.clear();
  Common::TCMDWriter& writer = *FWriter;
  writer.Reset();
  writer.SetCommand(command);
  writer.SetStatus(false);
  writer.SetMessage("");
  for (const TCommandArg& arg : args) {
    // A record leaves its own element current: every value starts again at the document element,
    // so a value after a record never lands inside it.
    writer.SelectRoot();
    // The types are matched exactly, without conversions, so the kind stored in the argument alone
    // picks the way it is written.
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, int32_t>)
            writer.WriteInteger(arg.Name, value);
          else if constexpr (std::is_same_v<T, bool>)
            writer.WriteBoolean(arg.Name, value);
          else if constexpr (std::is_same_v<T, double>)
            writer.WriteFloat(arg.Name, value);
          else if constexpr (std::is_same_v<T, TDateArg>)
            writer.WriteDate(arg.Name, value.Value);
          else if constexpr (std::is_same_v<T, int64_t>)
            writer.WriteInt64(arg.Name, value);
          else if constexpr (std::is_same_v<T, uint32_t>)
            writer.WriteCardinal(arg.Name, value);
          else if constexpr (std::is_same_v<T, uint64_t>)
            writer.WriteUInt64(arg.Name, value);
          else if constexpr (std::is_same_v<T, std::string>)
            writer.WriteString(arg.Name, value);
          else if constexpr (std::is_same_v<T, const Common::TRemotable*>) {
            assert(value && "a record argument names a record");
            if (value == nullptr) throw General::Exception("The command argument \"" + arg.Name + "\" holds no record");
            RefuseMaskedPasswords(*value);
            writer.EnterElement(arg.Name);
            // Saving only reads the record; the walker is shared with loading, hence not const.
            const_cast<Common::TRemotable*>(value)->SaveToXML(writer);
          } else if constexpr (std::is_same_v<T, Common::IXMLSaveLoad*>) {
            assert(value && "a list argument names a list");
            if (value == nullptr) throw General::Exception("The command argument \"" + arg.Name + "\" holds no list");
            value->SaveToXML(writer, arg.Name);
          } else {
            // The condition depends on T, so it fails only when a kind without a branch is added.
            // Such a kind stops the build instead of being left out of the request silently.
            static_assert(sizeof(T) == 0, "every argument kind is written");
          }
        },
        arg.Value);
  }
  writer.SelectRoot();
  writer.Save();
}

void TGUIHttpClient::Post(const TClientTimeouts& timeouts) {
  const TTarget target = TargetForHost(FHost);
  const bool packed = UsesCompression(FHost);
  TBusyScope busy(OnBusy, packed);

  http::request<http::string_body> request;
  request.method(http::verb::post);
  request.target("/");
  request.version(11);
  request.set(http::field::host, target.HostPart);
  request.set(http::field::user_agent, "pwconsole");
  request.set(http::field::content_type, "text/xml; charset=UTF-8");
  request.set(http::field::authorization, BasicLogin(FPassword));
  request.set(http::field::connection, "keep-alive");
  if (packed) {
    const Common::TBytes body = Common::GZipCompressStream(
        std::span(reinterpret_cast<const uint8_t*>(FRequestText.data()), FRequestText.size()));
    request.body().assign(body.begin(), body.end());
    request.set(http::field::content_encoding, "gzip");
    request.set(http::field::accept_encoding, "gzip");
  } else {
    request.body() = FRequestText;
  }
  // Sets the content length from the body, so it must follow the choice between packed and plain
  // text.
  request.prepare_payload();

  std::optional<http::response_parser<http::string_body>> parser;
  // A kept-alive connection the engine closed while it was idle fails before any byte of a reply
  // comes back; then the engine never saw the request, and it goes once more on a new connection.
  for (int attempt = 0;; ++attempt) {
    // An open socket here tells only that this side has not closed it. That the engine has done so
    // shows up when the request is written or the reply read.
    const bool reused = FConnection && FConnection->Stream.socket().is_open() && FConnection->Name == target.Name &&
                        FConnection->Port == target.Port;
    if (!reused) Open(target, timeouts);
    TConnection& connection = *FConnection;
    // A parser reads one message, so each attempt gets a new one. The optional lives outside the
    // loop because the reply is taken from it afterwards.
    parser.emplace();
    parser->body_limit(MaxReplyBytes);
    parser->header_limit(64 * 1024);

    error_code ec;
    connection.Stream.expires_after(timeouts.Read);
    http::async_write(connection.Stream, request, [&](error_code e, size_t) { ec = e; });
    connection.Run();
    // Drops bytes left from an earlier exchange, which would otherwise be parsed as the start of
    // this reply.
    connection.Buffer.clear();
    while (!ec && !parser->is_done()) {
      // The limit is on silence, not on the whole reply: a backup may take long to travel.
      connection.Stream.expires_after(timeouts.Read);
      http::async_read_some(connection.Stream, connection.Buffer, *parser, [&](error_code e, size_t) { ec = e; });
      connection.Run();
    }
    connection.Stream.expires_never();
    if (!ec) break;

    // Worked out before Disconnect, which destroys the object that connection refers to.
    const bool replyStarted = parser->got_some() || connection.Buffer.size() > 0;
    const bool closedByPeer = ec == http::error::end_of_stream || ec == net::error::eof ||
                              ec == net::error::connection_reset || ec == net::error::broken_pipe ||
                              ec == net::error::connection_aborted;
    Disconnect();
    // At most one repeat happens, and the second attempt opens its own connection, so reused is
    // false there. A timeout is not repeated: the engine may have the command and be working on
    // it.
    if (reused && attempt == 0 && !replyStarted && closedByPeer) continue;
    if (ec == beast::error::timeout)
      throw EConnectionError("The engine did not answer within " + Seconds(timeouts.Read));
    if (ec == http::error::body_limit)
      throw EConnectionError("The engine's reply is larger than the console takes (" +
                             std::to_string(MaxReplyBytes >> 20) + " MiB)");
    throw EConnectionError("The connection to the engine broke off: " + ec.message());
  }

  auto& reply = parser->get();
  const int status = static_cast<int>(reply.result_int());
  const auto encoding = reply[http::field::content_encoding];
  const bool gzip = IsGzip(std::string_view(encoding.data(), encoding.size()));
  // Closes the socket but keeps the object, whose Loopback is still read below. The next post
  // finds the socket closed and opens a new connection.
  if (!reply.keep_alive()) FConnection->Close();

  if (status < 200 || status > 299) {
    // The flag and the body are taken out first, because Disconnect destroys the connection.
    const bool loopback = FConnection->Loopback;
    std::string body = std::move(reply.body());
    Disconnect();
    if (status == 403) {
      std::string message = "Login failed: incorrect password";
      if (!loopback)
        message +=
            ". An engine that has no access password yet accepts logins only from its own machine: set one there "
            "first";
      throw EHttpProtocolError(403, message);
    }
    if (gzip) {
      try {
        body = Unpack(body);
      } catch (const Common::ECompressionError&) {
        // An error body that does not unpack is dropped, and the message falls back to the status
        // line, such as "500 Internal Server Error". The user still learns of the HTTP error and
        // not of the packing.
        body.clear();
      }
    }
    std::string text = CleanErrorText(body);
    if (text.empty()) text = std::to_string(status) + " " + CleanErrorText(std::string(reply.reason()));
    throw EHttpProtocolError(status, text);
  }

  if (gzip) {
    try {
      // The text is replaced only after unpacking succeeds. Errors thrown here reach Execute,
      // which ends the session.
      FReplyText = Unpack(reply.body());
    } catch (const Common::ECompressionLimitError&) {
      throw Common::EStreamError("The engine's reply unpacks to more than the console takes (" +
                                 std::to_string(MaxReplyBytes >> 20) + " MiB)");
    } catch (const Common::ECompressionError& e) {
      throw Common::EStreamError(std::string("The engine's reply is not valid gzip data: ") + e.what());
    }
  } else {
    FReplyText = std::move(reply.body());
  }
}

void TGUIHttpClient::Open(const TTarget& target, const TClientTimeouts& timeouts) {
  Disconnect();
  // Built in a local variable and stored only at the end, so a failed attempt leaves no half-made
  // connection for a later post to reuse.
  auto connection = std::make_unique<TConnection>();
  tcp::resolver resolver(connection->Context);
  error_code ec;
  const auto endpoints = resolver.resolve(target.Name, std::to_string(target.Port), ec);
  if (ec) throw EConnectionError("Cannot find the host \"" + target.Name + "\": " + ec.message());

  tcp::endpoint peer;
  connection->Stream.expires_after(timeouts.Connect);
  // Tries the resolved addresses in turn, and peer receives the one that answered. The handler
  // writes to locals by reference, which holds because Run returns only after it has been called.
  connection->Stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint& p) {
    ec = e;
    peer = p;
  });
  connection->Run();
  connection->Stream.expires_never();
  const std::string where = target.HostPart;
  if (ec == beast::error::timeout)
    throw EConnectionError("Cannot connect to " + where + ": no answer within " + Seconds(timeouts.Connect));
  if (ec) throw EConnectionError("Cannot connect to " + where + ": " + ec.message());
  // Only a matter of speed, so a failure to set it is ignored.
  connection->Stream.socket().set_option(tcp::no_delay(true), ec);
  const net::ip::address address = peer.address();
  connection->Loopback = address.is_loopback() ||
                         (address.is_v6() && address.to_v6().is_v4_mapped() &&
                          net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback());
  connection->Name = target.Name;
  connection->Port = target.Port;
  FConnection = std::move(connection);
}

// ---- the login dialog's host check ----

std::string CheckLoginHost(const std::string& text) {
  // Follows the same steps as TargetForHost: "[::1]:9000" loses the port, then the brackets, and
  // "::1" is tested. Port 0 is not cut off, so "host:0" is tested with its colon. An empty result
  // means the text is accepted.
  std::string host = TValidator::IsIPv6(text) ? "[" + text + "]" : text;
  const size_t colon = host.rfind(':');
  uint16_t port = 0;
  if (colon != std::string::npos && ParsePort(std::string_view(host).substr(colon + 1), port) && port != 0)
    host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (TValidator::IsHostName(host) || TValidator::IsIPv4(host) || TValidator::IsIPv6(host)) return {};
  return "Not a valid host name or IP address";
}

}  // namespace GUI
