#pragma once
// A clock that stands still at a value the test sets, so that time-dependent code can be stepped
// through without sleeping. It is the clock General::Now() reads from its construction until it goes.

#include "general/SysUtils.h"

namespace TestSupport {

class FixedClock : public General::Clock {
public:
  explicit FixedClock(General::TDateTime value = General::EncodeDateTime(2024, 3, 1, 13, 5, 9)) : Value(value) {
    General::SetClock(this);
  }
  ~FixedClock() override { General::SetClock(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  General::TDateTime Now() const override { return Value; }

  General::TDateTime Value;
};

}  // namespace TestSupport
