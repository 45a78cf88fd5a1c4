/*
 * Checks templateDict both through the function map and directly, covering overwritten keys, empty
 * input and the two kinds of failure.
 */
#include "satellite/mailservice/mailservice.h"

#include <gtest/gtest.h>

#include <vector>

namespace mailservice {
namespace {

using namespace std::string_literals;

TEST(TemplateDict, PairsBecomeAMapThroughTheFunctionMap) {
  Init();
  ASSERT_EQ(TemplateFuncs().size(), 1u);
  const auto& dict = TemplateFuncs().at("dict");
  // The s suffix matters: a plain literal would be stored as const char* and rejected as a key.
  std::vector<std::any> values{"a"s, 1, "b"s, 2.5, "a"s, 3};
  auto m = dict(values);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(std::any_cast<int>(m->at("a")), 3);  // the later pair wins
  EXPECT_EQ(std::any_cast<double>(m->at("b")), 2.5);
  EXPECT_TRUE(dict({}).has_value());
}

TEST(TemplateDict, Errors) {
  std::vector<std::any> odd{"a"s, 1, "b"s};
  EXPECT_FALSE(templateDict(odd).has_value());
  std::vector<std::any> bad_key{1, "a"s};
  EXPECT_FALSE(templateDict(bad_key).has_value());
  // The first pair is valid, so this fails only at index 2.
  std::vector<std::any> second_bad{"a"s, 1, 2, "b"s};
  EXPECT_FALSE(templateDict(second_bad).has_value());
}

}  // namespace
}  // namespace mailservice
