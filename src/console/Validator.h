#pragma once
// Checks of what the user typed and the messages the console shows. The tests of a text are pure;
// the message boxes go through one replaceable sink that the widget layer installs, so the logic
// here runs without widgets and the tests can see what would have been shown.

#include <string>

#include <QString>

#include "general/SysUtils.h"

class QObject;

namespace GUI {

// An abort that shows no message wherever it ends.
PW_DECLARE_EXCEPTION(EAbort, General::Exception);

// A failed input check: the message and the control at fault, which the widget layer focuses.
// The control is opaque here (nullptr when a check ran on a text alone).
class EInputCheck : public EAbort {
public:
  EInputCheck(const std::string& message, QObject* control) : EAbort(message), FControl(control) {}
  QObject* Control() const { return FControl; }

private:
  QObject* FControl;
};

// A required value is missing; the message is the field's label.
class EValueNeeded : public EInputCheck {
public:
  using EInputCheck::EInputCheck;
  explicit EValueNeeded(const std::string& label) : EInputCheck(label, nullptr) {}
  const char* ClassName() const noexcept override { return "EValueNeeded"; }
};

// A value that cannot be taken; the message says why.
class EInputError : public EInputCheck {
public:
  using EInputCheck::EInputCheck;
  explicit EInputError(const std::string& message) : EInputCheck(message, nullptr) {}
  const char* ClassName() const noexcept override { return "EInputError"; }
};

// Whether a text holds nothing but white space (none at all included): such a text does not
// satisfy a required value.
bool IsBlank(const QString& text);
bool IsBlank(const std::string& text);
inline bool HasValue(const QString& text) { return !IsBlank(text); }
inline bool HasValue(const std::string& text) { return !IsBlank(text); }
inline bool IsBlank(const char* text) { return IsBlank(std::string(text)); }
inline bool HasValue(const char* text) { return !IsBlank(text); }

class TValidator {
public:
  TValidator() = delete;
  // Holds "@"; nothing else is asked of it.
  static bool IsEmail(const std::string& text);
  // Letters, digits, "-" and "." only (ASCII), beginning and ending with a letter or digit.
  static bool IsHostName(const std::string& text);
  // A whole IPv4 address other than 0.0.0.0 and 255.255.255.255.
  static bool IsIPv4(const std::string& text);
  static bool IsIPv6(const std::string& text);
};

enum class TMessageKind { mkConfirm, mkError, mkInfo, mkWarning };

// Draws one message box and waits for it; true when a confirmation was answered OK. The text is
// plain text: engine messages, rule names and log lines come from outside and are never markup.
class IMessageSink {
public:
  virtual ~IMessageSink() = default;
  virtual bool Show(TMessageKind kind, const std::string& title, const std::string& text) = 0;
};

class TDialogMessage {
public:
  TDialogMessage() = delete;

  static constexpr const char* Title = "Tervane Pacewell";

  // The text with a full stop added unless it ends with ".", "?" or "!".
  static std::string EndSentence(const std::string& text);

  // OK and Cancel; true for OK. False without a sink.
  static bool Confirm(const std::string& text);
  static void Error(const std::string& text);
  static void Info(const std::string& text);
  static void Warning(const std::string& text);
  static bool ConfirmFmt(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
  static void ErrorFmt(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
  static void InfoFmt(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
  static void WarningFmt(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

  // True while a box is open (the automatic refresh waits meanwhile).
  static bool IsShowing();

  // Installs the sink that draws the boxes; returns the one installed before. Without a sink
  // nothing is shown.
  static IMessageSink* SetSink(IMessageSink* sink);
  static IMessageSink* Sink();

private:
  static bool Show(TMessageKind kind, const std::string& text);
};

}  // namespace GUI
