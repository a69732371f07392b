/*
 * Checks typed text and passes messages to the user through one replaceable sink. The message
 * calls all end in Show, which closes the text as a sentence, marks a box as showing and hands it
 * to the sink. The sink pointer and the flag are globals without a lock. Until a sink is set,
 * messages are dropped and confirmations come back false.
 */
#include "console/Validator.h"

#include <cstdarg>

#include "console/Extensions.h"

namespace GUI {

bool IsBlank(const QString& text) { return text.trimmed().isEmpty(); }

// Decoding as UTF-8 first lets a multi-byte blank, such as a no-break space, be trimmed as one
// character.
bool IsBlank(const std::string& text) { return IsBlank(QString::fromUtf8(text.data(), qsizetype(text.size()))); }

// ---- TValidator ----

namespace {

// Explicit ranges keep the answer independent of the locale and reject every byte of a multi-byte
// UTF-8 character.
bool IsAsciiLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool TValidator::IsEmail(const std::string& text) { return text.find('@') != std::string::npos; }

bool TValidator::IsHostName(const std::string& text) {
  // The empty test must come first, since front() and back() need at least one character. "-ab"
  // fails here, while "a-b.c" passes both steps.
  if (text.empty() || !IsAsciiLetterOrDigit(text.front()) || !IsAsciiLetterOrDigit(text.back())) return false;
  for (char c : text)
    if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '.') return false;
  return true;
}

bool TValidator::IsIPv4(const std::string& text) { return IsIPv4Text(text); }

bool TValidator::IsIPv6(const std::string& text) { return IsIPv6Text(text); }

// ---- TDialogMessage ----

namespace {

IMessageSink* gSink = nullptr;
bool gShowing = false;

// Restores the flag as it was, so a box opened from inside another leaves the outer one counted.
class TShowingGuard {
public:
  // The old value is saved before the flag is set; the other order would leave it true for good.
  TShowingGuard() : FWas(gShowing) { gShowing = true; }
  ~TShowingGuard() { gShowing = FWas; }
  TShowingGuard(const TShowingGuard&) = delete;
  TShowingGuard& operator=(const TShowingGuard&) = delete;

private:
  bool FWas;
};

}  // namespace

// "Saved" becomes "Saved.", while "Delete it?" stays as it is.
std::string TDialogMessage::EndSentence(const std::string& text) {
  if (!text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!')) return text;
  return text + ".";
}

bool TDialogMessage::Show(TMessageKind kind, const std::string& text) {
  IMessageSink* sink = gSink;
  if (!sink) return false;
  const std::string sentence = EndSentence(text);
  // Lives until the sink returns or throws, so the flag is restored either way.
  TShowingGuard showing;
  return sink->Show(kind, Title, sentence);
}

bool TDialogMessage::Confirm(const std::string& text) { return Show(TMessageKind::mkConfirm, text); }
void TDialogMessage::Error(const std::string& text) { Show(TMessageKind::mkError, text); }
void TDialogMessage::Info(const std::string& text) { Show(TMessageKind::mkInfo, text); }
void TDialogMessage::Warning(const std::string& text) { Show(TMessageKind::mkWarning, text); }

namespace {

// The 0 has the compiler check the pattern alone, as a va_list's arguments can't be checked.
std::string FormatList(const char* pattern, va_list args) __attribute__((format(printf, 1, 0)));
std::string FormatList(const char* pattern, va_list args) { return General::VFormat(pattern, args); }

}  // namespace

bool TDialogMessage::ConfirmFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const std::string text = FormatList(pattern, args);
  va_end(args);
  return Confirm(text);
}

void TDialogMessage::ErrorFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const std::string text = FormatList(pattern, args);
  va_end(args);
  Error(text);
}

void TDialogMessage::InfoFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const std::string text = FormatList(pattern, args);
  va_end(args);
  Info(text);
}

void TDialogMessage::WarningFmt(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const std::string text = FormatList(pattern, args);
  va_end(args);
  Warning(text);
}

bool TDialogMessage::IsShowing() { return gShowing; }

// Returns the previous sink so that a caller can put it back; neither sink is deleted here.
IMessageSink* TDialogMessage::SetSink(IMessageSink* sink) {
  IMessageSink* previous = gSink;
  gSink = sink;
  return previous;
}

IMessageSink* TDialogMessage::Sink() { return gSink; }

}  // namespace GUI
