#pragma once
// Stands in for the message boxes: records what would have been shown and answers confirmations
// as told, so a widget test sees every message without a box waiting for a click.

#include <string>
#include <vector>

#include "console/Validator.h"

namespace TestSupport {

class RecordingSink : public GUI::IMessageSink {
public:
  struct Shown {
    GUI::TMessageKind Kind;
    std::string Title;
    std::string Text;
  };

  RecordingSink() { FBefore = GUI::TDialogMessage::SetSink(this); }
  ~RecordingSink() override { GUI::TDialogMessage::SetSink(FBefore); }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  bool Show(GUI::TMessageKind kind, const std::string& title, const std::string& text) override {
    Messages.push_back({kind, title, text});
    return ConfirmAnswer;
  }

  std::vector<Shown> Messages;
  bool ConfirmAnswer = true;

private:
  GUI::IMessageSink* FBefore = nullptr;
};

}  // namespace TestSupport
