#pragma once
// The console's message boxes as Qt draws them: plain text only (engine messages, rule names and
// log lines come from outside), titled with the product title, modal to the application.

#include <QMessageBox>

#include <string>

#include "console/Validator.h"

namespace GUI {

// A box of that kind, not yet shown (the gallery shows it without waiting for it).
QMessageBox* CreateMessageBox(TMessageKind kind, const std::string& title, const std::string& text,
                              QWidget* parent = nullptr);

class TMessageBoxSink : public IMessageSink {
public:
  bool Show(TMessageKind kind, const std::string& title, const std::string& text) override;
};

}  // namespace GUI
