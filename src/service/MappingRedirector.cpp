/*
 * Builds each mapping's redirect server in two steps: the constructor fixes what it accepts and
 * leaves it stopped, then the factory adds the log sink and peer limits before starting it.
 */
#include "service/MappingRedirector.h"

#include <utility>

namespace Core {

TCoreHttpMappingRedirector::TCoreHttpMappingRedirector(std::function<std::string()> RedirectURL)
    : FRedirectURL(std::move(RedirectURL)) {
  AllowedMethods = HttpGet;
  AuthMethods = 0;
  GzipReplies = false;
  THttpLimits limits;
  limits.MaxConnections = MappingRedirectorConnections;
  // A GET has no body worth the name.
  limits.MaxBody = 64 * 1024;
  limits.IdleTimeoutMs = MappingRedirectorIdleMs;
  SetLimits(limits);
  SetPort(0);
}

uint16_t TCoreHttpMappingRedirector::Port() const {
  // The configured port is 0, so the real number comes from the bound sockets; with none bound the
  // answer is 0.
  const std::vector<uint16_t> ports = GetBoundPorts();
  return ports.empty() ? 0 : ports.front();
}

void TCoreHttpMappingRedirector::HandleGet(TCoreHttpRequest&, TCoreHttpResponse&) {
  // The redirect leaves as a raised HTTP error, so the response object stays unused.
  RaiseHttpError(302, FRedirectURL());
}

TMappingRedirectorFactory MappingRedirectorFactory(TCoreHttpServer::TLogSink Log, THttpPeerLimits Peer) {
  return [Log = std::move(Log), Peer](std::function<std::string()> RedirectURL) -> std::unique_ptr<TMappingRedirector> {
    auto redirector = std::make_unique<TCoreHttpMappingRedirector>(std::move(RedirectURL));
    redirector->SetLogSink(Log);
    // Read back and changed in one field, so the constructor's connection, body and idle limits
    // survive.
    THttpLimits limits = redirector->Limits();
    limits.Peer = Peer;
    redirector->SetLimits(limits);
    // If this raises, the unique_ptr frees the redirector.
    redirector->Start();
    return redirector;
  };
}

}  // namespace Core
