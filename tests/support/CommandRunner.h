#pragma once
// Runs one command through a handler table as the command server does, without HTTP: the request
// document is built as a console builds it, the reply is read back with the envelope's reader.
//
//   auto reply = TestSupport::RunCommand(table, env, Common::TXMLCommand::XmlGetRules);
//   ASSERT_TRUE(reply.Status) << reply.Message;
//   Common::TCMDReader& doc = reply.Reader();

#include <functional>
#include <memory>
#include <string>

#include "common/Streaming.h"
#include "general/SysUtils.h"
#include "service/CommandTable.h"

namespace TestSupport {

struct CommandReply {
  bool Status = false;
  std::string Message;
  std::string Document;

  // The reply document loaded, the root current.
  Common::TCMDReader& Reader() {
    if (!FReader) {
      FReader = std::make_unique<Common::TCMDReader>(Document);
      FReader->Load();
    }
    return *FReader;
  }

private:
  std::unique_ptr<Common::TCMDReader> FReader;
};

inline CommandReply RunCommand(const Core::TCommandTable& table, Core::TCommandEnv& env,
                               Common::TXMLCommand command,
                               const std::function<void(Common::TCMDWriter&)>& payload = {},
                               int32_t accessLevel = Core::FullAccess) {
  std::string request;
  {
    Common::TCMDWriter writer(request);
    writer.SetCommand(command);
    writer.SetStatus(true);
    if (payload) payload(writer);
    writer.Save();
  }
  CommandReply reply;
  Core::TCMDReader reader(request, accessLevel);
  reader.Load();
  Common::TCMDWriter writer(reply.Document);
  table.Answer(env, reader, writer);
  writer.Save();
  reply.Status = writer.Status();
  reply.Message = writer.Message();
  return reply;
}

}  // namespace TestSupport
