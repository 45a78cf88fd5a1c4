/*
 * Evaluates a text expression against a set of named values, functions and operators. Eval checks
 * the length, then Parser pulls tokens one at a time from Lexer and builds a tree of Nodes, and
 * Evaluator walks that tree, looking names up in the Env. Parsing finishes before evaluation
 * starts, so a syntax error at the end of the text still means that no function has been called.
 * Failures travel as return values and stop the work at once; those found in the text carry a byte
 * offset. EvalBinary enters below the parser, applying one operator to ready values by the same
 * rules: an operator defined in the Env first, the built-in one otherwise.
 */
#include "platform/expr/expr.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/strconv/strconv.h"
#include "platform/strfmt/strfmt.h"

namespace expr {

// The class of the errors made here. An error returned by a function or operator from the Env is
// passed on unchanged, so it need not have this class.
const errs::Class kError("expression");

namespace {

// --- Tokens ---

enum class Tok { End, Name, Text, Int, Float, LParen, RParen, Comma, Op };

// The kind decides which of the other fields hold something; offset is set for each token and, for
// End, equals the length of the text.
struct Token {
  Tok kind = Tok::End;
  size_t offset = 0;
  std::string text;  // names and decoded texts
  int64_t i = 0;
  double f = 0;
  // Meaningful for Tok::Op alone. Other tokens hold the default Eq, so the kind must be tested
  // before this field is read.
  Op op = Op::Eq;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, independent of the locale. Bytes of non-ASCII letters match none of them, so
// such letters can stand in quoted texts but not in names.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// Gives -1 for anything but a hexadecimal digit, so callers can test the sign; 'f' gives 'f' - 'a'
// + 10 = 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Describe(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "end of text";
  // The rest of the line, shortened, so the message shows where it stopped.
  std::string_view rest = text.substr(offset, 16);
  // Without a newline find gives npos, which min cuts down to the length of the rest.
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  return strfmt::Quote(rest);
}

// Reads tokens from a view, so the text must outlive the lexer; the tokens own copies of their
// texts.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Picks the token from its first byte and one byte of lookahead. At the end of the text each
  // further call gives End again.
  errs::Result<Token> Next() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) pos_++;
    Token t;
    t.offset = pos_;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    // The zero byte stands for "nothing follows"; it equals none of the characters tested below,
    // so those tests need no bounds check.
    const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    if (IsNameStart(c)) {
      size_t end = pos_ + 1;
      while (end < text_.size() && IsNameChar(text_[end])) end++;
      t.kind = Tok::Name;
      t.text = std::string(text_.substr(pos_, end - pos_));
      pos_ = end;
      return t;
    }
    // There is no minus operator: '-' starts a token just when a digit follows directly. "a -1" is
    // therefore a name and an integer, which the parser refuses.
    if (IsDigit(c) || (c == '-' && IsDigit(n))) return Number(std::move(t));
    if (c == '"') return Quoted(std::move(t));
    if (c == '`') return Raw(std::move(t));
    auto op = [&](Op o, size_t len) {
      t.kind = Tok::Op;
      t.op = o;
      pos_ += len;
      return t;
    };
    switch (c) {
      case '(':
        t.kind = Tok::LParen;
        pos_++;
        return t;
      case ')':
        t.kind = Tok::RParen;
        pos_++;
        return t;
      case ',':
        t.kind = Tok::Comma;
        pos_++;
        return t;
      // A lone '&', like a lone '|', '=' or '!', leaves the switch and ends in the error below it.
      case '&':
        if (n == '&') return op(Op::And, 2);
        break;
      case '|':
        if (n == '|') return op(Op::Or, 2);
        break;
      case '=':
        if (n == '=') return op(Op::Eq, 2);
        break;
      case '!':
        if (n == '=') return op(Op::Ne, 2);
        break;
      case '<':
        // The longer form has to be tried first, or "<=" would be read as "<" and then fail on the
        // "=".
        return n == '=' ? op(Op::Le, 2) : op(Op::Lt, 1);
      case '>':
        return n == '=' ? op(Op::Ge, 2) : op(Op::Gt, 1);
      default:
        break;
    }
    return Fail(pos_, "unexpected character " + Describe(text_, pos_));
  }

 private:
  errs::Result<Token> Fail(size_t offset, std::string what) const {
    return errs::Unexpected(kError.Newf("{} at offset {}", what, offset));
  }

  // Finds the end of the literal by hand and then converts exactly that range. A fraction or an
  // exponent makes it a float, so "1e3" is a float and "007" is the integer 7.
  errs::Result<Token> Number(Token t) {
    size_t end = pos_;
    if (text_[end] == '-') end++;
    while (end < text_.size() && IsDigit(text_[end])) end++;
    bool is_float = false;
    // The dot belongs to the number only with a digit behind it; "1." stops before the dot and is
    // refused as malformed below.
    if (end + 1 < text_.size() && text_[end] == '.' && IsDigit(text_[end + 1])) {
      is_float = true;
      end++;
      while (end < text_.size() && IsDigit(text_[end])) end++;
    }
    if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
      size_t e = end + 1;
      if (e < text_.size() && (text_[e] == '+' || text_[e] == '-')) e++;
      // An exponent without digits is not taken: for "1e+" end stays on the 'e', which the check
      // below refuses.
      if (e < text_.size() && IsDigit(text_[e])) {
        is_float = true;
        end = e;
        while (end < text_.size() && IsDigit(text_[end])) end++;
      }
    }
    // A number must not touch a name or another dot. Without this "12ab" would split into 12 and
    // ab, and "1.2.3" would fail with a less useful message.
    if (end < text_.size() && (IsNameChar(text_[end]) || text_[end] == '.')) {
      return Fail(pos_, "malformed number " + Describe(text_, pos_));
    }
    const std::string_view lit = text_.substr(pos_, end - pos_);
    if (is_float) {
      auto f = strconv::ParseFloat(lit);
      if (!f) return Fail(pos_, "float literal " + strfmt::Quote(lit) + " out of range");
      t.kind = Tok::Float;
      t.f = *f;
    } else {
      // The literal includes its minus sign, so -9223372036854775808 fits although
      // 9223372036854775808 does not.
      auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), t.i);
      if (ec != std::errc() || ptr != lit.data() + lit.size()) {
        return Fail(pos_, "integer literal " + strfmt::Quote(lit) + " out of range");
      }
      t.kind = Tok::Int;
    }
    pos_ = end;
    return t;
  }

  // Decodes escapes while copying. A missing closing quote is reported at the opening one, a bad
  // escape at its backslash. Line breaks inside the quotes are kept as they are.
  errs::Result<Token> Quoted(Token t) {
    size_t i = pos_ + 1;
    while (true) {
      if (i >= text_.size()) return Fail(pos_, "unterminated text");
      const char c = text_[i];
      if (c == '"') break;
      if (c != '\\') {
        t.text.push_back(c);
        i++;
        continue;
      }
      if (i + 1 >= text_.size()) return Fail(pos_, "unterminated text");
      const char e = text_[i + 1];
      switch (e) {
        case '"':
        case '\\':
          t.text.push_back(e);
          break;
        case 'n':
          t.text.push_back('\n');
          break;
        case 'r':
          t.text.push_back('\r');
          break;
        case 't':
          t.text.push_back('\t');
          break;
        case 'x': {
          // A digit beyond the end of the text counts as invalid, just like a wrong character.
          const int hi = i + 2 < text_.size() ? HexDigit(text_[i + 2]) : -1;
          const int lo = i + 3 < text_.size() ? HexDigit(text_[i + 3]) : -1;
          if (hi < 0 || lo < 0) return Fail(i, "invalid escape \\x: two hexadecimal digits expected");
          // Makes one byte, not one character: \x41 gives 4 * 16 + 1 = 65, 'A', and values from
          // \x80 up can leave text that is not valid UTF-8.
          t.text.push_back(static_cast<char>(hi * 16 + lo));
          // Skips the two digits; the common step below skips the backslash and the 'x'.
          i += 2;
          break;
        }
        default:
          return Fail(i, "unknown escape " + strfmt::Quote(text_.substr(i, 2)));
      }
      i += 2;
    }
    t.kind = Tok::Text;
    pos_ = i + 1;
    return t;
  }

  // Nothing is decoded between backquotes: backslashes and line breaks stay, and the text cannot
  // contain a backquote.
  errs::Result<Token> Raw(Token t) {
    const size_t end = text_.find('`', pos_ + 1);
    if (end == std::string_view::npos) return Fail(pos_, "unterminated text");
    t.kind = Tok::Text;
    t.text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return t;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// --- Syntax tree ---

struct Node {
  // Literal uses literal, Name uses name, Call uses name with its arguments as children, and
  // Binary uses op with exactly two children, left then right.
  enum class Kind { Literal, Name, Call, Binary };
  Kind kind = Kind::Literal;
  size_t offset = 0;
  // The height of the subtree, 1 for a leaf. The parser keeps it within kMaxDepth, which bounds
  // the recursion of Evaluator::Eval.
  int depth = 1;
  Value literal;
  std::string name;
  Op op = Op::Eq;
  std::vector<Node> children;
};

// Recursive descent with one token of lookahead. Each Parse method starts with tok_ on its first
// token and, on success, leaves it on the first token behind what it read. From loosest to
// tightest the levels are ||, &&, one comparison, and primary.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), lexer_(text) {}

  errs::Result<Node> ParseAll() {
    if (auto err = Advance()) return errs::Unexpected(err);
    auto node = ParseOr();
    if (!node) return node;
    // ParseOr stops at the first token it cannot use, so leftovers such as the "b" in "a b" are
    // caught here.
    if (tok_.kind != Tok::End) return Fail("unexpected " + Describe(text_, tok_.offset));
    return node;
  }

 private:
  // Replaces tok_, so whatever is still needed from the old token must be taken out first.
  errs::Error Advance() {
    auto t = lexer_.Next();
    if (!t) return t.error();
    tok_ = std::move(*t);
    return {};
  }

  std::unexpected<errs::Error> Fail(std::string what) const {
    return errs::Unexpected(kError.Newf("{} at offset {}", what, tok_.offset));
  }

  // Guards the recursion of nested parentheses and calls.
  errs::Error Enter() {
    // Counts parentheses and calls open at the same time. Parentheses leave no node, so "((1))"
    // has depth 1 and Node::depth could not bound the parser's own recursion. Failing paths do not
    // lower the level again, as an error ends the parse.
    if (++level_ > kMaxDepth) return kError.Newf("nesting deeper than {} levels at offset {}", kMaxDepth, tok_.offset);
    return {};
  }

  errs::Result<Node> Binary(Node left, Op op, size_t offset, Node right) {
    Node n;
    n.kind = Node::Kind::Binary;
    n.offset = offset;
    n.op = op;
    n.depth = std::max(left.depth, right.depth) + 1;
    // Chain loops instead of recursing, so level_ does not see a long "a && b && c && ..."; yet
    // each operator makes the tree one level deeper, and evaluation recurses over it.
    if (n.depth > kMaxDepth) {
      return errs::Unexpected(kError.Newf("nesting deeper than {} levels at offset {}", kMaxDepth, offset));
    }
    n.children.push_back(std::move(left));
    n.children.push_back(std::move(right));
    return n;
  }

  // Parses operands of the next tighter level, joined by one operator.
  template <class Sub>
  errs::Result<Node> Chain(Op op, Sub sub) {
    auto left = (this->*sub)();
    if (!left) return left;
    while (tok_.kind == Tok::Op && tok_.op == op) {
      const size_t offset = tok_.offset;
      if (auto err = Advance()) return errs::Unexpected(err);
      auto right = (this->*sub)();
      if (!right) return right;
      // The tree so far becomes the left child, so "a || b || c" groups as (a || b) || c.
      left = Binary(std::move(*left), op, offset, std::move(*right));
      if (!left) return left;
    }
    return left;
  }

  errs::Result<Node> ParseOr() { return Chain(Op::Or, &Parser::ParseAnd); }
  errs::Result<Node> ParseAnd() { return Chain(Op::And, &Parser::ParseCmp); }

  errs::Result<Node> ParseCmp() {
    auto left = ParsePrimary();
    if (!left) return left;
    // && and || are left in tok_ for the Chain calls above.
    if (tok_.kind != Tok::Op || tok_.op == Op::And || tok_.op == Op::Or) return left;
    const Op op = tok_.op;
    const size_t offset = tok_.offset;
    if (auto err = Advance()) return errs::Unexpected(err);
    auto right = ParsePrimary();
    if (!right) return right;
    // "1 < 2 < 3" is refused at the second "<". Parentheses make a comparison an operand: "(1 < 2)
    // == x" parses.
    if (tok_.kind == Tok::Op && tok_.op != Op::And && tok_.op != Op::Or) {
      return Fail("comparisons do not chain; unexpected " + std::string(OpSymbol(tok_.op)));
    }
    return Binary(std::move(*left), op, offset, std::move(*right));
  }

  errs::Result<Node> ParsePrimary() {
    // The kind defaults to Literal, so the three literal cases set just the value.
    Node n;
    n.offset = tok_.offset;
    switch (tok_.kind) {
      case Tok::Text:
        n.literal = Value(std::move(tok_.text));
        break;
      case Tok::Int:
        n.literal = Value(tok_.i);
        break;
      case Tok::Float:
        n.literal = Value(tok_.f);
        break;
      case Tok::LParen: {
        if (auto err = Enter()) return errs::Unexpected(err);
        if (auto err = Advance()) return errs::Unexpected(err);
        auto inner = ParseOr();
        if (!inner) return inner;
        if (tok_.kind != Tok::RParen) return Fail("expected \")\", found " + Describe(text_, tok_.offset));
        // Lowered once the group is closed, so the limit applies to nesting and not to the number
        // of groups in the text.
        level_--;
        if (auto err = Advance()) return errs::Unexpected(err);
        return inner;
      }
      case Tok::Name:
        // There are no literals for booleans or nil: a word like "true" is an ordinary name that
        // the Env must define.
        n.kind = Node::Kind::Name;
        n.name = std::move(tok_.text);
        // The token behind the name decides between a value and a call; white space before the "("
        // makes no difference.
        if (auto err = Advance()) return errs::Unexpected(err);
        if (tok_.kind != Tok::LParen) return n;
        return ParseCall(std::move(n));
      case Tok::End:
        return Fail("unexpected end of text");
      default:
        return Fail("unexpected " + Describe(text_, tok_.offset));
    }
    // Reached by literals alone; the other cases have returned with tok_ already moved on.
    if (auto err = Advance()) return errs::Unexpected(err);
    return n;
  }

  // Called with tok_ on the "(". The list may be empty, but a comma must be followed by an
  // argument, so "f(1,)" fails.
  errs::Result<Node> ParseCall(Node n) {
    n.kind = Node::Kind::Call;
    if (auto err = Enter()) return errs::Unexpected(err);
    if (auto err = Advance()) return errs::Unexpected(err);
    if (tok_.kind != Tok::RParen) {
      while (true) {
        auto arg = ParseOr();
        if (!arg) return arg;
        // A call is one level above its deepest argument: f(1, g(2)) has depth 3.
        n.depth = std::max(n.depth, arg->depth + 1);
        n.children.push_back(std::move(*arg));
        if (tok_.kind == Tok::RParen) break;
        if (tok_.kind != Tok::Comma) return Fail("expected \",\" or \")\", found " + Describe(text_, tok_.offset));
        if (auto err = Advance()) return errs::Unexpected(err);
      }
    }
    level_--;
    if (n.depth > kMaxDepth) {
      return errs::Unexpected(kError.Newf("nesting deeper than {} levels at offset {}", kMaxDepth, n.offset));
    }
    if (auto err = Advance()) return errs::Unexpected(err);
    return n;
  }

  std::string_view text_;
  Lexer lexer_;
  Token tok_;
  int level_ = 0;
};

// --- Evaluation ---

std::unexpected<errs::Error> EvalFail(size_t offset, std::string what) {
  return errs::Unexpected(kError.Newf("{} at offset {}", what, offset));
}

// Widens an integer to double, which is inexact beyond 2^53: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> Number(const Value& v) {
  if (const int64_t* i = v.Int()) return static_cast<double>(*i);
  if (const double* d = v.Float()) return *d;
  return std::nullopt;
}

// Three-way order of two values of comparable kinds; nullopt when they have none.
std::optional<std::partial_ordering> Order(const Value& a, const Value& b) {
  // Two integers are compared as integers before the widening below, so large neighbours stay
  // distinct.
  if (a.Int() && b.Int()) return *a.Int() <=> *b.Int();
  if (auto x = Number(a)) {
    if (auto y = Number(b)) return *x <=> *y;
    return std::nullopt;
  }
  // Compares bytes, not letters of a language: "Z" comes before "a".
  if (a.Text() && b.Text()) return std::string_view(*a.Text()) <=> std::string_view(*b.Text());
  if (a.ByteString() && b.ByteString()) {
    return std::lexicographical_compare_three_way(a.ByteString()->begin(), a.ByteString()->end(),
                                                  b.ByteString()->begin(), b.ByteString()->end());
  }
  return std::nullopt;
}

// Never fails: values of kinds that do not compare are just unequal. Numbers compare across kinds,
// so 1 equals 1.0; NaN is unordered and so equals nothing, itself included.
bool Equal(const Value& a, const Value& b) {
  if (auto o = Order(a, b)) return *o == std::partial_ordering::equivalent;
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (a.Bool() && b.Bool()) return *a.Bool() == *b.Bool();
  // Objects are equal when they are the same object; their contents are not looked at.
  if (a.Obj() && b.Obj()) return a.Obj() == b.Obj();
  return false;
}

// The error of a built-in operator, with the offset of the operator when it stands in a text.
std::unexpected<errs::Error> OpFail(std::optional<size_t> offset, std::string what) {
  if (offset) return EvalFail(*offset, std::move(what));
  return errs::Unexpected(kError.New(std::move(what)));
}

// The rules used when the Env does not define the operator. Both sides are already evaluated here;
// stopping early is the work of Evaluator::Binary.
errs::Result<Value> BuiltIn(Op op, const Value& left, const Value& right, std::optional<size_t> offset) {
  switch (op) {
    case Op::Eq:
      return Value(Equal(left, right));
    case Op::Ne:
      return Value(!Equal(left, right));
    case Op::And:
    case Op::Or:
      if (!left.Bool() || !right.Bool()) {
        return OpFail(offset,
                      fmt::format("{} needs two booleans, not {} and {}", OpSymbol(op), left.TypeName(), right.TypeName()));
      }
      return Value(op == Op::And ? *left.Bool() && *right.Bool() : *left.Bool() || *right.Bool());
    default:
      break;
  }
  auto o = Order(left, right);
  // Ordering NaN is an error, whereas == and != accept it.
  if (!o || *o == std::partial_ordering::unordered) {
    return OpFail(offset, fmt::format("cannot order {} and {}", left.TypeName(), right.TypeName()));
  }
  switch (op) {
    case Op::Lt:
      return Value(*o < 0);
    case Op::Le:
      return Value(*o <= 0);
    case Op::Gt:
      return Value(*o > 0);
    // Just Ge is left at this point, the other operators having been handled above.
    default:
      return Value(*o >= 0);
  }
}

// Fits an argument to its parameter, or gives nullopt. The one change of kind is integer to float:
// 2 is accepted as 2.0 for a Float parameter, but 2.0 is refused for an Int.
std::optional<Value> Convert(const Param& p, const Value& v) {
  switch (p.kind) {
    case Param::Kind::Text:
      if (v.Text()) return v;
      return std::nullopt;
    case Param::Kind::Int:
      if (v.Int()) return v;
      return std::nullopt;
    case Param::Kind::Float:
      if (auto d = Number(v)) return Value(*d);
      return std::nullopt;
    case Param::Kind::Any:
      return v;
    case Param::Kind::Object:
      // An Object parameter without an accepts function refuses every value.
      if (p.accepts != nullptr && p.accepts(v)) return v;
      return std::nullopt;
  }
  return std::nullopt;
}

// Keeps a reference to the Env, which must outlive it.
class Evaluator {
 public:
  explicit Evaluator(const Env& env) : env_(env) {}

  errs::Result<Value> Eval(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Literal:
        return n.literal;
      case Node::Kind::Name:
        return Lookup(n);
      case Node::Kind::Call:
        return Call(n);
      case Node::Kind::Binary:
        return Binary(n);
    }
    return errs::Unexpected(kError.New("unknown node"));
  }

 private:
  errs::Result<Value> Lookup(const Node& n) {
    const Env::Entry* e = env_.Find(n.name);
    if (e == nullptr) return EvalFail(n.offset, "unknown name " + strfmt::Quote(n.name));
    // Values and functions share one set of names, so a name that is found may still be of the
    // wrong sort for its use.
    if (const Value* v = std::get_if<Value>(e)) return *v;
    return EvalFail(n.offset, fmt::format("{} is a function; call it as {}(...)", n.name, n.name));
  }

  errs::Result<Value> Call(const Node& n) {
    const Env::Entry* e = env_.Find(n.name);
    const auto* f = e ? std::get_if<Env::Function>(e) : nullptr;
    if (f == nullptr) {
      return EvalFail(n.offset, e ? fmt::format("{} is not a function", n.name)
                                  : "unknown function " + strfmt::Quote(n.name));
    }
    const Signature& sig = f->signature;
    const size_t want = sig.params.size();
    const size_t got = n.children.size();
    // With a variadic parameter the fixed ones are a minimum. The count is checked before any
    // argument is evaluated, so a call with a wrong count runs none of the calls inside it.
    if (got < want || (got > want && !sig.variadic)) {
      return EvalFail(n.offset, fmt::format("{}() takes {}{} arguments, not {}", n.name, sig.variadic ? "at least " : "",
                                            want, got));
    }
    std::vector<Value> args;
    args.reserve(got);
    for (size_t i = 0; i < got; i++) {
      auto v = Eval(n.children[i]);
      if (!v) return v;
      // Arguments beyond the fixed ones share the variadic parameter: with two fixed and four
      // given, the last two use it. The count check above guarantees that it is set whenever i
      // reaches want.
      const Param& p = i < want ? sig.params[i] : *sig.variadic;
      auto converted = Convert(p, *v);
      if (!converted) {
        return EvalFail(n.children[i].offset, fmt::format("argument {} of {}(): cannot use {} as {}", i + 1, n.name,
                                                          v->TypeName(), p.type_name));
      }
      args.push_back(std::move(*converted));
    }
    return f->fn(args);
  }

  // Evaluates the left side first. An operator defined in the Env gets both values, so defining &&
  // or || there also turns off stopping early.
  errs::Result<Value> Binary(const Node& n) {
    auto left = Eval(n.children[0]);
    if (!left) return left;
    const OpFunc* over = env_.FindOp(n.op);
    // A left side that is not a boolean goes on, so that BuiltIn can report both types.
    if (over == nullptr && (n.op == Op::And || n.op == Op::Or) && left->Bool()) {
      // The built-in logical operators stop once the left side decides.
      if (*left->Bool() == (n.op == Op::Or)) return left;
    }
    auto right = Eval(n.children[1]);
    if (!right) return right;
    if (over != nullptr) return (*over)(env_, *left, *right);
    return BuiltIn(n.op, *left, *right, n.offset);
  }

  const Env& env_;
};

}  // namespace

// Names in the style of Go's types, as they appear in the error messages; objects supply their
// own.
std::string_view Value::TypeName() const {
  if (IsNil()) return "<nil>";
  if (Bool()) return "bool";
  if (Int()) return "int64";
  if (Float()) return "float64";
  if (Text()) return "string";
  if (ByteString()) return "[]uint8";
  const Object* o = Obj();
  return o ? o->TypeName() : "<nil>";
}

std::string_view OpSymbol(Op op) {
  switch (op) {
    case Op::Eq:
      return "==";
    case Op::Ne:
      return "!=";
    case Op::Lt:
      return "<";
    case Op::Le:
      return "<=";
    case Op::Gt:
      return ">";
    case Op::Ge:
      return ">=";
    case Op::And:
      return "&&";
    case Op::Or:
      return "||";
  }
  return "?";
}

// Replaces an entry in place, so each key occurs once and keeps the position of its first
// definition.
void Env::Put(Key key, Entry entry) {
  for (auto& [k, e] : entries_) {
    if (k == key) {
      e = std::move(entry);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(entry));
}

// Shares its names with DefineValue; the later definition of a name wins, whichever of the two
// made it.
void Env::Define(std::string name, Signature signature, Func fn) {
  Put(Key(std::move(name)), Entry(Function{std::move(signature), std::move(fn)}));
}

// Each operator has its own key: defining == leaves != with its built-in meaning.
void Env::DefineOp(Op op, OpFunc fn) { Put(Key(op), Entry(std::move(fn))); }

void Env::DefineValue(std::string name, Value value) { Put(Key(std::move(name)), Entry(std::move(value))); }

// The pointer refers to the entry itself, so it should not be kept across a later definition,
// which can replace what it points to.
const Env::Entry* Env::Find(std::string_view name) const {
  for (const auto& [k, e] : entries_) {
    if (const auto* s = std::get_if<std::string>(&k); s != nullptr && *s == name) return &e;
  }
  return nullptr;
}

// A null result tells the caller to fall back on the built-in rule.
const OpFunc* Env::FindOp(Op op) const {
  for (const auto& [k, e] : entries_) {
    if (const auto* o = std::get_if<Op>(&k); o != nullptr && *o == op) return std::get_if<OpFunc>(&e);
  }
  return nullptr;
}

std::vector<Key> Env::Keys() const {
  std::vector<Key> keys;
  keys.reserve(entries_.size());
  for (const auto& [k, e] : entries_) keys.push_back(k);
  return keys;
}

errs::Result<Value> Eval(std::string_view text, const Env& env) {
  if (text.size() > kMaxLength) {
    return errs::Unexpected(kError.Newf("text of {} bytes is longer than {} bytes", text.size(), kMaxLength));
  }
  // The parser is gone after this line; the tree stays usable because its nodes own their names
  // and literals.
  auto tree = Parser(text).ParseAll();
  if (!tree) return errs::Unexpected(tree.error());
  return Evaluator(env).Eval(*tree);
}

// Both operands are already values, so && and || cannot stop early here and need two booleans
// unless the Env defines them. Built-in errors carry no offset, as there is no text to point into.
errs::Result<Value> EvalBinary(Op op, const Value& left, const Value& right, const Env& env) {
  if (const OpFunc* over = env.FindOp(op)) return (*over)(env, left, right);
  return BuiltIn(op, left, right, std::nullopt);
}

}  // namespace expr
