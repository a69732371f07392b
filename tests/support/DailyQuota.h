#pragma once
// The quota the quota tests and benchmarks start from: 100,000 B/s per direction, 20,000 B/s once
// 100 MiB in either direction were used in a day.

#include <memory>

#include "engine/Quotas.h"

namespace TestSupport {

inline std::unique_ptr<Core::TCoreQuotaItem> DailyQuota() {
  auto quota = std::make_unique<Core::TCoreQuotaItem>();
  quota->SetName("Q");
  quota->InitialRate().SetIn(100000);
  quota->InitialRate().SetOut(100000);
  quota->ReducedRate().SetIn(20000);
  quota->ReducedRate().SetOut(20000);
  quota->Threshold().SetIn(100);
  quota->Threshold().SetOut(100);
  quota->SetPeriod(Common::TQuotaPeriod::qpPerDay);
  quota->SetHours(1);
  quota->SetWeekBeginsOn(1);
  quota->SetMonthBeginsOn(1);
  return quota;
}

}  // namespace TestSupport
