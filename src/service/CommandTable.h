#pragma once
// What the command server runs a command document's command with: the engine's command reader
// (the envelope reader plus the access level of the login), what a handler may reach, and the
// table of handlers by command. Each family of handlers adds its commands to the table; a
// command no family has added answers "Unimplemented command".

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/Streaming.h"

namespace Core {

class TEngineContext;
class TCoreMailer;

// Access levels of a login.
constexpr int32_t FullAccess = 0;
constexpr int32_t LimitedAccess = 1;

// The engine's command reader: the login's access level travels with the document to the handlers.
class TCMDReader : public Common::TCMDReader {
public:
  explicit TCMDReader(const std::string& stream, int32_t accessLevel = FullAccess)
      : Common::TCMDReader(stream), AccessLevel(accessLevel) {}
  explicit TCMDReader(std::string&&, int32_t = FullAccess) = delete;

  int32_t AccessLevel;
};

// What a handler may reach. Families built later add their parts here; the controller fills them.
struct TCommandEnv {
  TEngineContext& Engine;
  // The controller's ReloadAll: reads the settings and every list again from the database.
  std::function<void()> Reload;
  // The controller's mailer (TCoreMain::Mailer), for the test mail.
  TCoreMailer* Mailer = nullptr;
};

class TCommandTable {
public:
  // A handler reads its arguments from the reader (the document element is current) and writes
  // its results into the writer; the envelope is added afterwards.
  using THandler = std::function<void(TCommandEnv&, TCMDReader&, Common::TCMDWriter&)>;

  // Replaces a handler the command had.
  void Add(Common::TXMLCommand command, THandler handler);
  bool Has(Common::TXMLCommand command) const;
  // Runs the command's handler with the document element current; ESoftException
  // "Unimplemented command" for a command without one (XmlInvalidCommand among them).
  void Execute(TCommandEnv& env, TCMDReader& reader, Common::TCMDWriter& writer) const;
  // Execute (after check, when given, which raises to refuse the command), then the envelope:
  // status 1, or 0 with the failure's message after whatever the handler wrote; the reply names
  // the command. The writer is left for the caller to save.
  void Answer(TCommandEnv& env, TCMDReader& reader, Common::TCMDWriter& writer,
              const std::function<void()>& check = {}) const;

private:
  std::array<THandler, static_cast<size_t>(Common::XmlLastCommand) + 1> FHandlers;
};

}  // namespace Core
