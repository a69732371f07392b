#pragma once
// Every slot, timer and dialog button runs its work through RunGuarded, so no exception ever
// crosses Qt's event loop: a failure is shown as a message box with the exception's message.
// The two input-check exceptions stay silent outside the dialogs that turn them into messages.

#include <functional>

namespace GUI {

// Runs work; returns false when it failed (and the failure was shown).
bool RunGuarded(const std::function<void()>& work);

}  // namespace GUI
