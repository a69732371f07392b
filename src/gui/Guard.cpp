#include "gui/Guard.h"

#include <exception>
#include <string>

#include "console/Validator.h"

namespace GUI {

bool RunGuarded(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const EAbort&) {
    // Input checks and aborts are silent outside the dialogs that show them.
  } catch (const std::exception& e) {
    TDialogMessage::Error(e.what());
  } catch (...) {
    TDialogMessage::Error("Unexpected error");
  }
  return false;
}

}  // namespace GUI
