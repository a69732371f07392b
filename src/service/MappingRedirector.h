#pragma once
// The HTTP server every port mapping runs: whatever path a browser asks for, the answer is a 302
// to the mapping's URL as it reads now, so a mapped rule's web traffic lands on an information
// page. GET only and no login (the browser is any client the rule matched); other methods get 405
// as from every server. It listens on a port the system chooses, on every address; the engine
// sends the mapped connections there. A handful of connections at once is plenty for one page's
// browsers: one more is answered 503.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/Mappings.h"
#include "service/HttpServer.h"

namespace Core {

// The most connections one redirector serves at once, and how long it waits for a silent client.
constexpr size_t MappingRedirectorConnections = 8;
constexpr uint32_t MappingRedirectorIdleMs = 10000;

class TCoreHttpMappingRedirector final : public TCoreHttpServer, public TMappingRedirector {
public:
  // Stopped; RedirectURL is asked on the connection threads, once per request.
  explicit TCoreHttpMappingRedirector(std::function<std::string()> RedirectURL);
  // The connection threads call the callback: they end before it goes.
  ~TCoreHttpMappingRedirector() override { Stop(); }

  // TMappingRedirector: the port it listens on; 0 while stopped.
  uint16_t Port() const override;

protected:
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;

private:
  std::function<std::string()> FRedirectURL;
};

// What the controller gives the engine's mapping list: each call starts a redirector on a free port
// that logs to Log and holds its clients to Peer; EHardException when it cannot listen.
TMappingRedirectorFactory MappingRedirectorFactory(TCoreHttpServer::TLogSink Log, THttpPeerLimits Peer = {});

}  // namespace Core
