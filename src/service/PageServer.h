#pragma once
// The end-user web page server: GET only, every request logged in with a rule's name and its
// end-user password, replies never compressed. A request path that names a web file gets the
// file's bytes with the content type of its extension; "/" gets the usage page, as HTML rendered
// from the settings' templates or, with the query parameter output=json, as JSON; any other path
// gets 404. The settings start, stop and re-port it (through ICoreWebInfoServer); a port that
// cannot be bound is their "Web-info error", and the engine runs on.

#include <cstdint>
#include <string>

#include "core/Settings.h"
#include "service/HttpServer.h"
#include "service/WebInfo.h"
#include "service/WebTemplate.h"

namespace Core {

class TEngineContext;
class TCoreWebFileList;

// A server of web files and template pages.
class TCorePageServer : public TCoreHttpServer {
public:
  // The files outlive the server.
  explicit TCorePageServer(TCoreWebFileList& WebFiles) : FWebFiles(WebFiles) {}

protected:
  // A web file, else a template page, else 404 with the system's text for "no such file".
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  // The web file the request's path names, its bytes copied under the list's lock; false when none.
  bool ServeWebFile(const TCoreHttpRequest& Request, TCoreHttpResponse& Response);
  // Whether the request names a template page.
  virtual bool FindPage(const TCoreHttpRequest& Request) = 0;
  // Fills the page's template and data; rendering happens afterwards, outside every engine lock.
  virtual void RenderPage(const TCoreHttpRequest& Request, TWebTemplate& Page) = 0;

private:
  TCoreWebFileList& FWebFiles;
};

// The end-user usage page.
class TCoreHttpWebInfo final : public TCorePageServer, public ICoreWebInfoServer {
public:
  // Stopped, on port 80 until the settings give it theirs. The engine outlives the server.
  explicit TCoreHttpWebInfo(TEngineContext& Engine);
  // The connection threads run this class's overrides: they end before its members go.
  ~TCoreHttpWebInfo() override { TCoreHttpServer::Stop(); }

  TWebInfoPage& Page() { return FPage; }

  // ICoreWebInfoServer: what the settings drive.
  bool Listening() const override { return IsActive(); }
  uint16_t Port() const override { return GetPort(); }
  void Stop() override { TCoreHttpServer::Stop(); }
  void SetPort(uint16_t port) override { TCoreHttpServer::SetPort(port); }
  void Start() override { TCoreHttpServer::Start(); }

protected:
  bool AuthenticateGet(const std::string& User, const std::string& Pass, const std::string& RemoteIP,
                       int32_t& AccessLevel) override;
  // Exactly "/".
  bool FindPage(const TCoreHttpRequest& Request) override;
  // The caller's streams are chosen by the socket's peer address alone.
  void RenderPage(const TCoreHttpRequest& Request, TWebTemplate& Page) override;

private:
  TWebInfoPage FPage;
};

}  // namespace Core
