/*
 * Keeps one handler per command in an array indexed by the command's value, and turns a
 * std::exception from the check or the handler into a failure reply.
 */
#include "service/CommandTable.h"

#include "common/Types.h"

namespace Core {

void TCommandTable::Add(Common::TXMLCommand command, THandler handler) {
  FHandlers[static_cast<size_t>(command)] = std::move(handler);
}

bool TCommandTable::Has(Common::TXMLCommand command) const {
  return command != Common::TXMLCommand::XmlInvalidCommand &&
         static_cast<bool>(FHandlers[static_cast<size_t>(command)]);
}

void TCommandTable::Execute(TCommandEnv& env, TCMDReader& reader, Common::TCMDWriter& writer) const {
  const auto command = reader.Command();
  if (!Has(command)) throw Common::ESoftException("Unimplemented command");
  // The check may already have read from the document, so the position is set anew for the
  // handler.
  reader.SelectRoot();
  FHandlers[static_cast<size_t>(command)](env, reader, writer);
}

void TCommandTable::Answer(TCommandEnv& env, TCMDReader& reader, Common::TCMDWriter& writer,
                           const std::function<void()>& check) const {
  try {
    if (check) check();
    Execute(env, reader, writer);
    writer.SetStatus(true);
  } catch (const std::exception& e) {
    writer.SetStatus(false);
    writer.SetMessage(e.what());
  }
  // Placed after the catch so that failure replies name their command too.
  writer.SetCommand(reader.Command());
}

}  // namespace Core
