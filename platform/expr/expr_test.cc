/*
 * Evaluates short texts with Eval, and pairs of values with EvalBinary, and compares the outcome
 * with expected strings. TestEnv supplies functions whose results reveal what they were handed,
 * and Show turns a result or an error into one line that names kind and content, so a table row
 * checks both at once. Error rows compare the whole message with its byte offset. The limit tests
 * build texts by repetition around kMaxDepth and kMaxLength, and the last tests cover definition
 * order, replacement and operator overrides.
 */
#include "platform/expr/expr.h"

#include <gtest/gtest.h>

#include <cmath>

namespace expr {
namespace {

class Thing final : public Object {
 public:
  std::string_view TypeName() const override { return "test.Thing"; }
};

// An environment with functions that show what they were handed.
Env TestEnv() {
  // The functions below dereference Text(), Float() and Int() without a null check. They rely on
  // their signatures: the evaluator refuses a wrong count or kind before the call, so a changed
  // signature needs a matching change in the body.
  Env env;
  // No fixed parameters and a variadic text: zero arguments are valid and leave out empty.
  env.Define("concat", {{}, Param::Text()}, [](Args args) -> errs::Result<Value> {
    std::string out;
    for (const Value& a : args) out += *a.Text();
    return Value(out);
  });
  // The Float parameter turns an integer argument into a double first, so half(3) divides 3.0 and
  // gives 1.5, where integer division would give 1.
  env.Define("half", {{Param::Float()}, std::nullopt},
             [](Args args) -> errs::Result<Value> { return Value(*args[0].Float() / 2); });
  env.Define("inc", {{Param::Int()}, std::nullopt},
             [](Args args) -> errs::Result<Value> { return Value(*args[0].Int() + 1); });
  env.Define("kind", {{Param::Any()}, std::nullopt},
             [](Args args) -> errs::Result<Value> { return Value(args[0].TypeName()); });
  // A new object per call, so thing() == thing() compares two different objects and shows equality
  // by identity.
  env.Define("thing", {}, [](Args) -> errs::Result<Value> { return Value(std::make_shared<Thing>()); });
  env.Define("name", {{Param::Of<Thing>("test.Thing")}, std::nullopt},
             [](Args args) -> errs::Result<Value> { return Value(args[0].TypeName()); });
  // Also serves as a tripwire: 1 > 2 && fail() can yield false only if the right side was not
  // evaluated.
  env.Define("fail", {}, [](Args) -> errs::Result<Value> { return errs::Unexpected(errs::New("failed on purpose")); });
  env.DefineValue("answer", Value(42));
  return env;
}

std::string Show(const errs::Result<Value>& r) {
  if (!r) return "error: " + r.error().Text();
  const Value& v = *r;
  if (v.IsNil()) return "nil";
  // The pointer tells whether the value is a boolean, the bool behind it which one; testing the
  // pointer alone would show false as true.
  if (const bool* b = v.Bool()) return *b ? "true" : "false";
  if (const int64_t* i = v.Int()) return "int " + std::to_string(*i);
  if (const double* d = v.Float()) return fmt::format("float {}", *d);
  if (const std::string* s = v.Text()) return "text " + *s;
  if (const Bytes* b = v.ByteString()) return "bytes " + std::string(b->begin(), b->end());
  return std::string(v.TypeName());
}

TEST(Eval, Expressions) {
  const Env env = TestEnv();
  // The last two rows fix precedence: true || (true && false) is true, while (true || true) &&
  // false is false. Grouping both operators from the left alike would break the first of them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Literals.
      {"42", "int 42"},
      {"-7", "int -7"},
      {"9223372036854775807", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"1.5", "float 1.5"},
      {"-2.5e3", "float -2500"},
      {"1e2", "float 100"},
      {R"("a\"b\\c\x41\t")", "text a\"b\\cA\t"},
      {"`raw \\n \"x\"`", "text raw \\n \"x\""},
      {"\"\"", "text "},
      {"  \n\t\r 3 ", "int 3"},
      // Calls and conversions.
      {"concat()", "text "},
      {R"(concat("a", `b`, "c"))", "text abc"},
      {"half(3)", "float 1.5"},
      {"half(3.0)", "float 1.5"},
      {"inc(41)", "int 42"},
      {"kind(1)", "text int64"},
      {"kind(1.0)", "text float64"},
      {"kind(\"\")", "text string"},
      {"kind(1 < 2)", "text bool"},
      {"name(thing())", "text test.Thing"},
      {"answer", "int 42"},
      {"inc(answer)", "int 43"},
      {"concat(concat(\"a\"), (concat(\"b\")))", "text ab"},
      // Built-in operators.
      {"1 < 2", "true"},
      {"2 <= 2", "true"},
      {"3 > 2.5", "true"},
      {"2 >= 2.5", "false"},
      {"1 == 1.0", "true"},
      {"1 != 1", "false"},
      {"\"a\" < \"b\"", "true"},
      {"\"b\" >= \"a\"", "true"},
      {"\"a\" == \"a\"", "true"},
      {"\"1\" == 1", "false"},
      {"\"1\" != 1", "true"},
      {"thing() == thing()", "false"},
      {"1 < 2 && 2 < 3", "true"},
      {"1 < 2 && 3 < 2", "false"},
      {"1 > 2 || 2 < 3", "true"},
      {"1 > 2 || 3 < 2 || 1 == 1", "true"},
      // Built-in logical operators stop once the left side decides.
      {"1 > 2 && fail()", "false"},
      {"1 < 2 || fail()", "true"},
      // "&&" binds tighter than "||".
      {"1 < 2 || 1 < 2 && 1 > 2", "true"},
      {"(1 < 2 || 1 < 2) && 1 > 2", "false"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(Show(Eval(text, env)), want) << text;
}

TEST(Eval, Errors) {
  const Env env = TestEnv();
  // Offsets count bytes from zero. In concat("a" "b") the second text starts at 11, after seven
  // bytes of concat(, three of the first text and a blank. A conversion error points at the
  // argument (4 in inc(1.5)), an operand error at the operator (2 in 1 && 2), and an unterminated
  // text at its opening quote.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "expression: unexpected end of text at offset 0"},
      {"   ", "expression: unexpected end of text at offset 3"},
      {"concat(", "expression: unexpected end of text at offset 7"},
      {"concat(\"a\"", "expression: expected \",\" or \")\", found end of text at offset 10"},
      {"concat(\"a\" \"b\")", "expression: expected \",\" or \")\", found \"\\\"b\\\")\" at offset 11"},
      {"concat(,)", "expression: unexpected \",)\" at offset 7"},
      {"(1", "expression: expected \")\", found end of text at offset 2"},
      {"1 2", "expression: unexpected \"2\" at offset 2"},
      {")", "expression: unexpected \")\" at offset 0"},
      {"1 & 2", "expression: unexpected character \"& 2\" at offset 2"},
      {"1 | 2", "expression: unexpected character \"| 2\" at offset 2"},
      {"1 = 2", "expression: unexpected character \"= 2\" at offset 2"},
      {"!x", "expression: unexpected character \"!x\" at offset 0"},
      {"@", "expression: unexpected character \"@\" at offset 0"},
      {"\"abc", "expression: unterminated text at offset 0"},
      {"\"abc\\", "expression: unterminated text at offset 0"},
      {"`abc", "expression: unterminated text at offset 0"},
      {R"("\q")", "expression: unknown escape \"\\\\q\" at offset 1"},
      {R"("\x4")", "expression: invalid escape \\x: two hexadecimal digits expected at offset 1"},
      {"9223372036854775808", "expression: integer literal \"9223372036854775808\" out of range at offset 0"},
      {"1e999", "expression: float literal \"1e999\" out of range at offset 0"},
      {"12abc", "expression: malformed number \"12abc\" at offset 0"},
      {"1.", "expression: malformed number \"1.\" at offset 0"},
      {"1 < 2 < 3", "expression: comparisons do not chain; unexpected < at offset 6"},
      {"nothing(1)", "expression: unknown function \"nothing\" at offset 0"},
      {"nothing", "expression: unknown name \"nothing\" at offset 0"},
      {"concat", "expression: concat is a function; call it as concat(...) at offset 0"},
      {"answer(1)", "expression: answer is not a function at offset 0"},
      {"inc()", "expression: inc() takes 1 arguments, not 0 at offset 0"},
      {"inc(1, 2)", "expression: inc() takes 1 arguments, not 2 at offset 0"},
      {"inc(1.5)", "expression: argument 1 of inc(): cannot use float64 as int64 at offset 4"},
      {"concat(\"a\", 1)", "expression: argument 2 of concat(): cannot use int64 as string at offset 12"},
      {"half(\"1\")", "expression: argument 1 of half(): cannot use string as float64 at offset 5"},
      {"name(1)", "expression: argument 1 of name(): cannot use int64 as test.Thing at offset 5"},
      {"1 && 2", "expression: && needs two booleans, not int64 and int64 at offset 2"},
      {"1 > 2 || 3", "expression: || needs two booleans, not bool and int64 at offset 6"},
      {"1 < \"a\"", "expression: cannot order int64 and string at offset 2"},
      {"thing() < thing()", "expression: cannot order test.Thing and test.Thing at offset 8"},
      {"fail()", "failed on purpose"},
      {"inc(fail())", "failed on purpose"},
  };
  for (auto [text, want] : cases) {
    auto r = Eval(text, env);
    // Must stop here on an unexpected success, since error() below would have no error to return.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), want) << text;
  }
  // The evaluator's own errors are of its class; a function's error is returned unchanged.
  EXPECT_TRUE(kError.Has(Eval("inc(", env).error()));
  EXPECT_FALSE(kError.Has(Eval("fail()", env).error()));
}

TEST(Eval, LimitsKeepTheStackBounded) {
  const Env env = TestEnv();
  // Puts n openings before inner and n closings after it: n of 2 with parentheses around 1 gives
  // ((1)).
  auto nested = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; i++) s += open;
    s += inner;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  // n counts terms, not operators: the first term is already in s, so the loop starts at 1 and n
  // of 3 adds two operators.
  auto chain = [](int n, std::string_view term, std::string_view op) {
    std::string s(term);
    for (int i = 1; i < n; i++) s += std::string(op) + std::string(term);
    return s;
  };
  // At the limit everything works.
  EXPECT_EQ(Show(Eval(nested(kMaxDepth, "(", "1", ")"), env)), "int 1");
  EXPECT_EQ(Show(Eval(nested(kMaxDepth, "concat(", "", ")"), env)), "text ");
  EXPECT_EQ(Show(Eval(chain(kMaxDepth - 1, "1 < 2", " && "), env)), "true");  // each term adds a level

  // The texts with 100000 repetitions stay under kMaxLength (100000 times concat( and its closing
  // parenthesis is 800000 bytes), so it is the depth limit that must refuse them. The last text
  // puts a chain of 200 terms inside 200 calls: neither exceeds 256 alone, which shows that calls
  // and chains draw on one count.
  const std::string deep[] = {
      nested(kMaxDepth + 1, "(", "1", ")"),
      nested(kMaxDepth + 1, "concat(", "", ")"),
      nested(100000, "(", "1", ")"),
      nested(100000, "concat(", "", ")"),
      chain(kMaxDepth, "1 < 2", " && "),
      chain(100000, "1 < 2", " || "),
      nested(200, "concat(", chain(200, "\"a\" == \"a\"", "&&"), ")"),
  };
  for (const std::string& text : deep) {
    auto r = Eval(text, env);
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_TRUE(kError.Has(r.error()));
    // The offset itself is left out of the comparison, because it depends on the text.
    EXPECT_NE(r.error().Text().find("nesting deeper than 256 levels at offset"), std::string::npos) << r.error().Text();
  }

  // One byte over the limit. Blanks alone would otherwise end in an unexpected end of text, so the
  // message shows that the length is checked first.
  std::string big(kMaxLength + 1, ' ');
  auto r = Eval(big, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "expression: text of 1048577 bytes is longer than 1048576 bytes");
  // Long flat texts are fine.
  std::string wide = "concat(\"a\"";
  // 50000 further one-letter arguments after the first make a result of 50001 letters; the text is
  // about 200 kB, well under kMaxLength.
  for (int i = 0; i < 50000; i++) wide += ",\"a\"";
  wide += ")";
  EXPECT_EQ(Eval(wide, env)->Text()->size(), 50001u);
}

TEST(Env, OverridesOrderAndReplacement) {
  Env env(4);
  env.Define("f", {}, [](Args) -> errs::Result<Value> { return Value(1); });
  // Returns a text naming both kinds instead of a boolean, so the result shows whether the
  // override or the built-in operator ran.
  env.DefineOp(Op::And, [](const Env&, const Value& l, const Value& r) -> errs::Result<Value> {
    return Value(std::string(l.TypeName()) + "&" + std::string(r.TypeName()));
  });
  env.DefineValue("v", Value("x"));
  env.Define("f", {}, [](Args) -> errs::Result<Value> { return Value(2); });  // replaces in place

  auto keys = env.Keys();
  // Four definitions leave three keys: appending the second f would give four, and removing and
  // re-adding it would move f behind v.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::get<std::string>(keys[0]), "f");
  EXPECT_EQ(std::get<Op>(keys[1]), Op::And);
  EXPECT_EQ(std::get<std::string>(keys[2]), "v");

  EXPECT_EQ(Show(Eval("f()", env)), "int 2");
  // The override sees both operands, whatever their kinds; the other operators stay built in.
  EXPECT_EQ(Show(Eval("f() && v", env)), "text int64&string");
  EXPECT_EQ(Show(Eval("1 < 2 && 1 > 2", env)), "text bool&bool");
  EXPECT_EQ(Show(Eval("1 < 2 || 1 > 2", env)), "true");
  EXPECT_EQ(env.FindOp(Op::Or), nullptr);
}

TEST(EvalBinary, BuiltInsAndOverrides) {
  const Env empty;
  // Passing values directly reaches kinds the syntax has no literal for: nil, byte strings and
  // NaN. In the Le row 9007199254740993.0 has no exact double and rounds to 2^53 =
  // 9007199254740992, so both sides are equal and <= holds. The messages carry no offset, since
  // there is no text to point into.
  const std::tuple<Op, Value, Value, std::string_view> cases[] = {
      {Op::Eq, Value("a"), Value("a"), "true"},
      {Op::Ne, Value("a"), Value(""), "true"},
      {Op::Gt, Value(2.5), Value(2), "true"},
      {Op::Le, Value(int64_t{1} << 53), Value(9007199254740993.0), "true"},
      {Op::Lt, Value(Bytes{1, 2}), Value(Bytes{1, 3}), "true"},
      {Op::Eq, Value(), Value(), "true"},
      {Op::Eq, Value(), Value(""), "false"},
      {Op::Eq, Value(true), Value(true), "true"},
      {Op::Ge, Value(std::nan("")), Value(1.0), "error: expression: cannot order float64 and float64"},
      {Op::Lt, Value(true), Value(false), "error: expression: cannot order bool and bool"},
      {Op::Gt, Value("9"), Value(1), "error: expression: cannot order string and int64"},
  };
  for (const auto& [op, l, r, want] : cases) EXPECT_EQ(Show(EvalBinary(op, l, r, empty)), want) << OpSymbol(op);

  Env env;
  // The fixed text differs from any result of the built-in ==, so it shows that both the direct
  // call and the parsed text reach the override.
  env.DefineOp(Op::Eq, [](const Env&, const Value&, const Value&) -> errs::Result<Value> { return Value("over"); });
  EXPECT_EQ(Show(EvalBinary(Op::Eq, Value(1), Value(1), env)), "text over");
  EXPECT_EQ(Show(Eval("1 == 2", env)), "text over");
}

}  // namespace
}  // namespace expr
