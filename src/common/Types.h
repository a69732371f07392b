#pragma once
// Shared value types and helpers of engine and console: errors, value pairs, ID lists,
// delimited text, plural texts, the 32-bit byte hash and gzip helpers.

#include <string>

#include "general/SysUtils.h"

namespace Common {

// An error whose message is meant for the user; it travels in a reply's status message.
PW_DECLARE_EXCEPTION(ESoftException, General::Exception);
// An internal error (driver, thread and mail failures).
PW_DECLARE_EXCEPTION(EHardException, General::Exception);

}  // namespace Common
