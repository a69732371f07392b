// The quota editor's checks on the typed texts, in the order it reports them.

#include "console/QuotaInput.h"

#include <gtest/gtest.h>

namespace {

using Common::TQuotaCountMethod;
using GUI::TQuotaField;
using GUI::TQuotaInput;

// The threshold defaults to "100", a valid single value, so a case about rates cannot fail on the
// threshold. Smooth drop and the count method keep their defaults; cases that need others set them
// on the returned object.
TQuotaInput Input(const std::string& initial, const std::string& reduced, bool bits = false,
                  const std::string& threshold = "100") {
  TQuotaInput input;
  input.InitialRate = initial;
  input.ReducedRate = reduced;
  input.Bits = bits;
  input.Threshold = threshold;
  return input;
}

// The limit is one and the same in both units: 300 bytes times 8 are 2400 bits. The text therefore
// does not change with the Bits flag.
const std::string Minimum = "Minimum rate limit is 300 bytes/s (2400 bits/s)";

TEST(QuotaInput, ChecksInTheEditorsOrder) {
  struct Case {
    const char* Name;
    TQuotaInput Input;
    std::optional<TQuotaField> Field;
    std::string Message;
  };
  // Both rates pass on their own here; only the combination with smooth drop makes "Blocked" a
  // problem, and it is reported for the smooth drop field.
  TQuotaInput smooth = Input("1000", "Blocked");
  smooth.SmoothDrop = true;
  // "100:50" gives each direction its own threshold. The sum method refuses that, while the same
  // texts with the default method, in eitherDual, are accepted.
  TQuotaInput sumDual = Input("1000", "500", false, "100:50");
  sumDual.CountMethod = TQuotaCountMethod::qcSum;
  TQuotaInput eitherDual = Input("1000", "500", false, "100:50");
  // A case without a field expects no problem at all. A single number counts for both directions:
  // 800 is below 1000 coming in but above 500 going out, so "1000:500" with "800" is refused.
  // Equal rates pass although the message says "less than".
  const Case cases[] = {
      {"bytes below the minimum", Input("250", "Blocked"), TQuotaField::qfInitialRate, Minimum},
      {"bits at the minimum", Input("2400", "Blocked", true), std::nullopt, ""},
      {"bits just below", Input("2399", "Blocked", true), TQuotaField::qfInitialRate, Minimum},
      // Seven bits are less than a byte: too small, never "unlimited".
      {"bits rounding to zero", Input("7", "Blocked", true), TQuotaField::qfInitialRate, Minimum},
      {"reduced bits rounding to zero", Input("Unlimited", "3", true), TQuotaField::qfReducedRate, Minimum},
      {"blocked initial", Input("Blocked", "Blocked"), TQuotaField::qfInitialRate,
       "Initial rate must be either numeric or unlimited"},
      {"unlimited reduced", Input("Unlimited", "Unlimited"), TQuotaField::qfReducedRate,
       "Reduced rate must be either numeric, blocked or suspended"},
      {"reduced above initial in Out", Input("1000:500", "800"), TQuotaField::qfReducedRate,
       "Reduced rate must be less than initial rate"},
      {"equal rates", Input("1000", "1000"), std::nullopt, ""},
      {"not a rate", Input("fast", "Blocked"), TQuotaField::qfInitialRate, "'fast' is not a valid integer value"},
      {"threshold of zero", Input("1000", "Blocked", false, "0"), TQuotaField::qfThreshold,
       "Value(s) must be greater than zero"},
      {"threshold zero in one direction", Input("1000", "Blocked", false, "100:0"), TQuotaField::qfThreshold,
       "Value(s) must be greater than zero"},
      {"smooth with a blocked rate", smooth, TQuotaField::qfSmoothDrop,
       "For smooth rate decrease both initial and reduced rates must be numeric"},
      {"sum with a dual threshold", sumDual, TQuotaField::qfCountMethod,
       "Sum of incoming and outgoing volumes is not compatible with a dual quota condition"},
      {"either with a dual threshold", eitherDual, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto problem = GUI::CheckQuotaInput(c.Input);
    // This must be an ASSERT: the lines below read both optionals, which is valid only when both
    // are filled. The first mismatch ends the whole table, so the text names the case.
    ASSERT_EQ(problem.has_value(), c.Field.has_value()) << c.Name << ": " << (problem ? problem->Message : "");
    if (!problem) continue;
    EXPECT_EQ(problem->Field, *c.Field) << c.Name;
    EXPECT_EQ(problem->Message, c.Message) << c.Name;
  }
}

TEST(QuotaInput, GoodInputIsWrittenInBytes) {
  // The overridden GetSettings throws, so the test also fails if writing the quota asks for the
  // settings.
  struct TestQuota : Common::TCommonQuotaItem {
    const Common::TCommonSettings& GetSettings() const override { throw std::logic_error("unused"); }
  } quota;
  // The rates are given in bits and stored divided by eight: 8000:4000 becomes 1000 and 500, 2400
  // becomes 300. The threshold is a volume and stays 10 and 20 whatever the flag says.
  EXPECT_FALSE(GUI::CheckQuotaInput(Input("8000:4000", "2400", true, "10:20"), &quota));
  EXPECT_EQ(quota.InitialRate().In(), 1000);
  EXPECT_EQ(quota.InitialRate().Out(), 500);
  EXPECT_EQ(quota.ReducedRate().In(), 300);
  EXPECT_EQ(quota.Threshold().In(), 10);
  EXPECT_EQ(quota.Threshold().Out(), 20);
}

TEST(QuotaInput, ABoostOfZeroIsRefused) {
  Common::TVolumeThreshold volume;
  // ParseVolume returns the message of a refusal, or nothing when the text was accepted and
  // written to the second argument.
  EXPECT_EQ(GUI::ParseVolume("0", volume), "Value(s) must be greater than zero");
  EXPECT_EQ(GUI::ParseVolume("abc", volume).has_value(), true);
  // Blanks around the number are tolerated.
  EXPECT_FALSE(GUI::ParseVolume(" 50 ", volume));
  EXPECT_EQ(volume.In(), 50);
}

}  // namespace
