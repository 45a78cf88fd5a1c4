#include "platform/errs/errs.h"

#include <cstdlib>

#include "platform/errs/stack.h"

namespace errs {

struct Error::Rep {
  std::string text;
  const Class* cls = nullptr;
  Error cause;
  std::vector<Error> joined;
  std::optional<uint64_t> code;
  std::string code_name;
  std::vector<void*> stack;
};

namespace {

// Chains are immutable and acyclic by construction; the bound only guards against a chain so
// deep that walking it would be a cost of its own.
constexpr int kMaxChainWalk = 1024;

[[gnu::noinline]] std::vector<void*> RecordStack() {
  void* frames[32];
  // Leave out RecordStack and the Class method that called it.
  int n = CaptureStack(frames, 2);
  return std::vector<void*>(frames, frames + n);
}

const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Visits err and every error reachable from it, depth first, until fn returns true.
template <class Fn>
bool Walk(const Error& err, Fn&& fn, int& budget) {
  Error cur = err;
  while (cur) {
    if (--budget < 0) return false;
    if (fn(cur)) return true;
    for (const Error& member : cur.Joined()) {
      if (Walk(member, fn, budget)) return true;
    }
    cur = cur.Cause();
  }
  return false;
}

template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  int budget = kMaxChainWalk;
  return Walk(err, std::forward<Fn>(fn), budget);
}

}  // namespace

const std::string& Error::Text() const { return rep_ ? rep_->text : EmptyText(); }
const Class* Error::GetClass() const { return rep_ ? rep_->cls : nullptr; }
Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }
std::span<const Error> Error::Joined() const {
  return rep_ ? std::span<const Error>(rep_->joined) : std::span<const Error>();
}

std::optional<uint64_t> Error::OwnCode() const { return rep_ ? rep_->code : std::nullopt; }
const std::string& Error::CodeName() const { return rep_ ? rep_->code_name : EmptyText(); }

std::string Error::Detailed() const {
  if (!rep_) return "<nil>";
  std::string out = rep_->text;
  // Only an error of a named class prints a stack: the one recorded where it was made. Code
  // attachments (WithCode) keep their cause's text and are looked through; any other wrapper
  // prints its text alone.
  const Rep* r = rep_.get();
  for (int i = 0; i < kMaxChainWalk && r->code && r->cls == nullptr && r->cause; i++) r = r->cause.rep_.get();
  if (r->cls == nullptr || r->cls->Name().empty() || r->stack.empty()) return out;
  for (const Frame& f : Symbolize(r->stack)) out += fmt::format("\n\t{}:{}", f.function, f.line);
  return out;
}

Error Class::New(std::string text) const {
  auto rep = std::make_shared<Error::Rep>();
  if (name_.empty()) {
    rep->text = std::move(text);
  } else if (text.empty()) {
    rep->text = std::string(name_);
  } else {
    rep->text = fmt::format("{}: {}", name_, text);
  }
  rep->cls = this;
  rep->stack = RecordStack();
  return Error(std::move(rep));
}

Error Class::Wrap(Error cause) const {
  if (!cause || cause.GetClass() == this) return cause;
  auto rep = std::make_shared<Error::Rep>();
  rep->text = name_.empty() ? cause.Text() : fmt::format("{}: {}", name_, cause.Text());
  rep->cls = this;
  rep->cause = std::move(cause);
  rep->stack = RecordStack();
  return Error(std::move(rep));
}

bool Class::Has(const Error& err) const { return HasClass(err, *this); }

Error New(std::string text) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error WithCause(std::string text, Error cause) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  rep->cause = std::move(cause);
  return Error(std::move(rep));
}

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  return WithCause(fmt::format("{}: {}", context, cause.Text()), cause);
}

Error Combine(std::span<const Error> errors) {
  std::vector<Error> present;
  for (const Error& e : errors) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return Error();
  if (present.size() == 1) return present.front();
  auto rep = std::make_shared<Error::Rep>();
  for (size_t i = 0; i < present.size(); i++) {
    if (i > 0) rep->text += "; ";
    rep->text += present[i].Text();
  }
  rep->joined = std::move(present);
  return Error(std::move(rep));
}

Error WithCode(Error err, uint64_t code) {
  if (!err) return err;
  auto rep = std::make_shared<Error::Rep>();
  rep->text = err.Text();
  rep->code = code;
  rep->cause = std::move(err);
  return Error(std::move(rep));
}

Error WithNamedCode(Error err, uint64_t code, std::string name) {
  if (!err) return err;
  auto rep = std::make_shared<Error::Rep>();
  rep->text = err.Text();
  rep->code = code;
  rep->code_name = std::move(name);
  rep->cause = std::move(err);
  return Error(std::move(rep));
}

std::optional<uint64_t> FindCode(const Error& err) {
  std::optional<uint64_t> code;
  Walk(err, [&](const Error& e) {
    if (e.rep_->code) code = e.rep_->code;
    return code.has_value();
  });
  return code;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e.rep_ == target.rep_; });
}

bool HasClass(const Error& err, const Class& cls) {
  return Walk(err, [&](const Error& e) { return e.rep_->cls == &cls; });
}

const Error& Eof() {
  // Never destroyed: still compared against from exit handlers and late threads.
  static const Error* eof = new Error(New("EOF"));
  return *eof;
}

}  // namespace errs
