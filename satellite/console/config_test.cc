/*
 * Exercises the built-in defaults of the configuration record and the check that guards them. The
 * first two tests take the defaults as they stand: one runs the check itself, the other binds a
 * record and compares values, flag keys and help text. The freeze date parser is tested alone. The
 * last test replaces one default at a time through the overrides map and expects either a clean
 * result or an exit with the matching message.
 */
#include "satellite/console/config.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(SelfCheck, PassesWithTheBuiltInDefaults) {
  EXPECT_FALSE(CheckDefaults());
  Init();  // returns: nothing stops
  // This compares addresses, which works because an inline constexpr variable has a single address
  // across all translation units.
  EXPECT_EQ(ErrSatelliteManagedEncryption().GetClass(), &kErrConflict);
  EXPECT_TRUE(ErrFreezeEventNotFound());
  EXPECT_TRUE(ErrTenantWhiteLabelNotFound());
}

// The same record is bound twice, and the second binding overwrites the first, so the test values
// must be checked before the release binding: PasswordCost reads 4 first and 0 afterwards.
TEST(SelfCheck, ReleaseAndTestDefaults) {
  Config config;
  cfgstruct::FlagSet test_flags;
  ASSERT_TRUE(cfgstruct::TryBind(test_flags, config, {cfgstruct::UseTestDefaults()}).has_value());
  EXPECT_EQ(config.PasswordCost, 4);
  EXPECT_EQ(config.AsOfSystemTimeDuration, timeutil::Duration{});
  // Sizes are decimal: 25 GB is 25 * 10^9 bytes, not 25 * 2^30.
  EXPECT_EQ(config.UsageLimits.Storage.Free.Int64(), 25'000'000'000);
  EXPECT_EQ(config.UsageLimits.Project.Free, 10);
  EXPECT_FALSE(config.SignupActivationCodeEnabled);
  cfgstruct::FlagSet release_flags;
  ASSERT_TRUE(cfgstruct::TryBind(release_flags, config, {cfgstruct::UseReleaseDefaults()}).has_value());
  EXPECT_EQ(config.PasswordCost, 0);
  EXPECT_EQ(config.AsOfSystemTimeDuration, -5 * timeutil::kMinute);
  EXPECT_EQ(config.UsageLimits.Storage.Paid.Int64(), 100'000'000'000'000);
  EXPECT_TRUE(config.SignupActivationCodeEnabled);
  EXPECT_EQ(config.DepositToken.String(), "none");
  EXPECT_EQ(config.AccountInfoEnabledFields,
            (std::vector<std::string>{"name", "companyName", "storageNeeds", "haveSalesContact"}));
  EXPECT_EQ(config.Captcha.ScoreCutoffThreshold, 0.8);
  EXPECT_EQ(config.AccountFreeze.TrialExpirationFreezeGracePeriod, timeutil::Duration{});
  auto start = config.AccountFreeze.OptOutFreezeStartTime();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->FormatRFC3339(), "2026-07-31T00:00:00Z");
  EXPECT_FALSE(config.Captcha.Login.AnyEnabled());

  // Keys, hidden keys and help texts.
  const cli::Flag* cost = release_flags.Lookup("password-cost");
  ASSERT_NE(cost, nullptr);
  EXPECT_EQ(cost->usage, "password hashing cost (0=automatic)");
  for (const char* key : {"placement.self-serve-details", "placement.allowed-placement-ids-for-new-projects",
                          "usage-limits.bandwidth.nfr", "captcha.registration.turnstile.secret-key",
                          "account-freeze.opt-out-freeze-date", "announcement.body", "deposit-token",
                          "legacy-placement-product-mappings-for-migration", "partner-ui"}) {
    EXPECT_NE(release_flags.Lookup(key), nullptr) << key;
  }
  for (const char* key : {"sat-name", "is-beta-sat", "auditable-api-key-projects", "project-limit-notifications-enabled"}) {
    // ASSERT rather than EXPECT, since the next line dereferences the result. A hidden flag is
    // still registered and can be looked up.
    ASSERT_NE(release_flags.Lookup(key), nullptr) << key;
    EXPECT_TRUE(release_flags.Lookup(key)->hidden) << key;
  }
  EXPECT_EQ(release_flags.Lookup("single-white-label.name"), nullptr);  // never bound
}

TEST(AccountFreeze, OptOutFreezeStartTime) {
  AccountFreezeConfig c;
  auto zero = c.OptOutFreezeStartTime();
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, timeutil::Time());
  // Month 13 does not exist and the time of day is missing, so this cannot be RFC 3339 text.
  c.OptOutFreezeDate = "2026-13-01";
  EXPECT_FALSE(c.OptOutFreezeStartTime().has_value());
}

// A default made inconsistent stops the program with the message of the failed check.
struct StopCase {
  const char* field;
  cfgstruct::Tags tags;
  const char* message;  // a regular expression over standard error; "" when the check passes
};

TEST(SelfCheckDeathTest, StopsWhenADefaultIsInconsistent) {
  // In this style the child process starts the test binary afresh instead of carrying on from a
  // bare fork, which matters when threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Rows probe both sides of a limit: 65536 is one past the largest 16-bit placement, while the
  // prefixed forms 0x10 and 0b11 pass; 2025-02-30 is no calendar day, while 2024-02-29 is a leap
  // day.
  const StopCase cases[] = {
      {"PasswordCost", {.def = "0", .test_default = "5"}, "invalid test constant defined in struct tag"},
      {"PasswordCost", {.def = "1", .test_default = "4"}, "invalid release constant defined in struct tag\\. should be 0"},
      {"Placement.AllowedPlacementIdsForNewProjects", {.def = "[0, 10]"},
       "allowed placement ID 0 not found in self-serve placement details"},
      {"Placement.LegacyAllowedPlacementIdsForNewProjects", {.def = "[3]"},
       "allowed legacy placement ID 3 not found in legacy self-serve placement details"},
      {"LegacyPlacements", {.def = "65536"}, "invalid legacy placement ID: 65536"},
      {"LegacyPlacements", {.def = "0x10,x1"}, "invalid legacy placement ID: x1"},
      {"LegacyPlacements", {.def = "1_000"}, "invalid legacy placement ID: 1_000"},
      {"LegacyPlacementProductMappingsForMigration", {.def = R"({"bogus": {"1": 2}})"},
       "invalid migration tier name \"bogus\" in LegacyPlacementProductMappingsForMigration: must be \"archive\" or "
       "\"global\""},
      {"PartnerAdminEmailMapping", {.def = R"({"acme": "not-an-address"})"},
       "invalid email \"not-an-address\" in PartnerAdminEmailMapping"},
      {"PreviousPricingUpdateDate", {.def = "2025-02-30"}, "invalid PreviousPricingUpdateDate: 2025-02-30"},
      {"PreviousPricingUpdateDate", {.def = "25-11-01"}, "invalid PreviousPricingUpdateDate: 25-11-01"},
      {"DepositToken", {.def = "btc"}, "invalid deposit token \"btc\""},  // the binding itself stops
      {"LegacyPlacements", {.def = "0x10,017,0b11"}, ""},
      {"PreviousPricingUpdateDate", {.def = "2024-02-29"}, ""},
      {"PreviousPricingUpdateDate", {.def = ""}, ""},
      {"Placement.SelfServeDetails", {.def = "- id: 0\n- id: 10"}, ""},
  };
  for (const auto& c : cases) {
    TagOverrides overrides{{c.field, c.tags}};
    // The std::string makes this a comparison of text; two plain pointers would be compared by
    // address. The replaced details hold IDs 0 and 10, so the allowed list may name both, in
    // either order.
    if (c.field == std::string("Placement.SelfServeDetails")) {
      overrides["Placement.AllowedPlacementIdsForNewProjects"] = {.def = "[10, 0]"};
    }
    // An empty expression would match whatever is printed, so it marks the passing rows instead.
    // These run in this process, as CheckDefaults returns its error rather than exiting.
    if (*c.message == '\0') {
      EXPECT_FALSE(CheckDefaults(&overrides)) << c.field;
      continue;
    }
    // The exit happens in a child process, so the loop goes on to the next row.
    EXPECT_EXIT(internal::RunSelfCheck(&overrides), testing::ExitedWithCode(1), c.message) << c.field;
  }
}

}  // namespace
}  // namespace console
