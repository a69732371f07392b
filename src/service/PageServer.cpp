#include "service/PageServer.h"

#include <cerrno>
#include <cstring>

#include "engine/Context.h"
#include "engine/WebFiles.h"
#include "general/SysUtils.h"

namespace Core {

void TCorePageServer::HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  if (ServeWebFile(Request, Response)) return;
  if (!FindPage(Request)) RaiseHttpError(404, std::strerror(ENOENT));
  TWebTemplate page;
  RenderPage(Request, page);
  TWebPageReply reply = page.Render(General::SameText(Request.Param("output"), "json"));
  Response.ContentType = std::move(reply.ContentType);
  Response.Stream = std::move(reply.Body);
  // A person's own usage: no cache keeps it for the next user of the browser or the proxy.
  Response.Headers.emplace_back("Cache-Control", "no-store");
}

bool TCorePageServer::ServeWebFile(const TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  std::string name;
  Common::TBytes bytes;
  if (!FWebFiles.CopyFile(Request.Document, name, bytes)) return false;
  Response.ContentType = GetMIMEType(name);
  Response.Stream.assign(bytes.begin(), bytes.end());
  return true;
}

TCoreHttpWebInfo::TCoreHttpWebInfo(TEngineContext& Engine) : TCorePageServer(Engine.WebFiles()), FPage(Engine) {
  AllowedMethods = HttpGet;
  AuthMethods = HttpGet;
  GzipReplies = false;
  // A page and its style sheets and images come over one connection.
  SetKeepAlive(true);
  TCoreHttpServer::SetPort(80);
}

bool TCoreHttpWebInfo::AuthenticateGet(const std::string& User, const std::string& Pass, const std::string&,
                                       int32_t& AccessLevel) {
  AccessLevel = 0;
  return FPage.Authenticate(User, Pass);
}

bool TCoreHttpWebInfo::FindPage(const TCoreHttpRequest& Request) { return Request.Document == "/"; }

void TCoreHttpWebInfo::RenderPage(const TCoreHttpRequest& Request, TWebTemplate& Page) {
  General::TIPAddr client{};
  // A peer address that does not parse matches no stream; the page then lists none.
  ParseClientAddress(Request.RemoteIP, client);
  FPage.Fill(Page, Request.User, Request.Pass, client);
}

}  // namespace Core
