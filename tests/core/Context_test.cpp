/*
 * Checks how a core context is put together from the parts its options ask for: database, event
 * log, timer and settings. Parts that were not asked for give null or throw on access, and a part
 * whose base is absent is refused during construction. The tick tests replace the clock by one
 * that is stepped by hand.
 */
#include "core/Context.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "common/Types.h"
#include "support/TempDataDir.h"

using namespace Core;

namespace {

// Only the parts a case asks for.
TCoreContextOptions Parts(bool database, bool logger, bool timer, bool settings) {
  TCoreContextOptions options;
  options.Database = database;
  options.Logger = logger;
  options.Timer = timer;
  options.Settings = settings;
  return options;
}

}  // namespace

TEST(CoreContext, TheTickFollowsTheContextsTimerAndIsZeroWithoutOne) {
  {
    TCoreContext bare(Parts(false, false, false, false));
    EXPECT_EQ(bare.Timer(), nullptr);
    EXPECT_EQ(bare.Tick(), 0u);
  }
  TCoreContextOptions options = Parts(false, false, true, false);
  auto source = std::make_unique<TSteppedTickSource>();
  // The reference is taken before ownership moves into the options and then the context; it stays
  // usable as long as the context lives.
  TSteppedTickSource& ticks = *source;
  options.TickSource = std::move(source);
  TCoreContext context(std::move(options));
  ticks.Step(4);
  EXPECT_EQ(context.Tick(), 5u);  // the timer counts its first second as it starts
  EXPECT_EQ(context.Tick(), context.Timer()->Tick());
}

TEST(CoreContext, APartNotBuiltIsReportedAndOneWithoutItsBaseIsNotBuilt) {
  TestSupport::TempDataDir data{"pw-context", false};
  TCoreContext bare(Parts(false, false, false, true));
  EXPECT_FALSE(bare.HasDB());
  EXPECT_THROW(bare.DB(), Common::EHardException);
  EXPECT_EQ(bare.Logger(), nullptr);
  // Settings without a database hold the defaults and cannot load.
  EXPECT_EQ(bare.Settings().MaxQueueSize(), 500);
  EXPECT_EQ(bare.Settings().GetRunTimeDBPath(), "");

  TCoreContext noSettings(Parts(false, false, false, false));
  EXPECT_THROW(noSettings.Settings(), Common::EHardException);
  // The event log keeps its events in the database: without one it is refused.
  EXPECT_THROW(TCoreContext(Parts(false, true, false, false)), Common::EHardException);
}

TEST(CoreContext, TheSettingsAreLoadedFromTheDatabaseWhenBuilt) {
  TestSupport::TempDataDir data{"pw-context"};
  {
    General::TSQLiteDBLock lock(data.DB());
    data.DB().ExecSQL("INSERT INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES ('queue.maxsize', 900)");
  }
  // The lock is released by the end of the block and the file closed before the context opens the
  // same database itself.
  data.CloseDB();
  TCoreContext context(Parts(true, true, false, true));
  // 900 can come only from the row inserted above, not from the default.
  EXPECT_EQ(context.Settings().MaxQueueSize(), 900);
  EXPECT_EQ(context.Settings().GetRunTimeDBPath(), context.DB().FileName());
}
