/*
 * Keeps the process-wide table of drivers and the helpers that attach small facts to errors and
 * read them back. Numbers and short texts both travel as a named 64-bit code; one search over the
 * error chain serves every reader. Texts are packed into that code on the way in and unpacked on
 * the way out, so the two layouts must change together. The table is guarded by its own mutex.
 */
#include "platform/sqldriver/sqldriver.h"

#include <cxxabi.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/mutex/mutex.h"

namespace sqldriver {
namespace {

struct Registry {
  mutex::Mutex mu;
  // The transparent comparator lets lookups take a string_view without building a string; the
  // map's order is what makes Drivers() sorted.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: drivers stay until exit
  return *registry;
}

}  // namespace

std::vector<NamedValue> ToNamedValues(const std::vector<Value>& values) {
  std::vector<NamedValue> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); i++) out.push_back(NamedValue{static_cast<int>(i + 1), "", values[i]});
  return out;
}

const errs::Error& ErrBadConn() {
  static const errs::Error err = errs::New("driver: bad connection");
  return err;
}

const errs::Error& UnexpectedEof() {
  static const errs::Error err = errs::New("unexpected EOF");
  return err;
}

// Visits an error itself, then its joined members depth first, then its cause, and stops at the
// first code under the name.
std::optional<uint64_t> FindNamedCode(const errs::Error& err, std::string_view name) {
  // Bounded: chains are acyclic, the bound only limits the cost of a pathological one.
  constexpr int kMaxWalk = 1024;
  int budget = kMaxWalk;
  std::optional<uint64_t> found;
  auto walk = [&](auto& self, errs::Error cur) -> bool {
    while (cur) {
      // The budget is shared by all recursion levels. Returning true when it runs out ends the
      // entire walk, with found still empty, so the caller sees "no code".
      if (--budget < 0) return true;
      if (cur.OwnCode() && cur.CodeName() == name) {
        found = cur.OwnCode();
        return true;
      }
      for (const errs::Error& member : cur.Joined()) {
        if (self(self, member)) return true;
      }
      cur = cur.Cause();
    }
    return false;
  };
  walk(walk, err);
  return found;
}

// HasErrno applies the same cast before comparing, so the two must stay alike.
errs::Error WithErrno(errs::Error err, int number) {
  return errs::WithNamedCode(std::move(err), static_cast<uint64_t>(number), std::string(kErrnoCode));
}

errs::Error ErrnoError(std::string_view op, int number) {
  return WithErrno(errs::Newf("{}: {}", op, std::strerror(number)), number);
}

bool HasErrno(const errs::Error& err, int number) {
  auto code = FindNamedCode(err, kErrnoCode);
  return code && *code == static_cast<uint64_t>(number);
}

errs::Error WithNamedText(errs::Error err, std::string_view name, std::string_view text) {
  // One byte per character, the first highest; the length in the top byte.
  size_t n = std::min<size_t>(text.size(), 7);
  // "40P01" gives 5 in the top byte, '4' shifted by 32 and the final '1' by 0. Seven bytes fill
  // the space below the length, so longer text is cut to its first 7 bytes.
  uint64_t packed = uint64_t{n} << 56;
  for (size_t i = 0; i < n; i++) packed |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * (n - 1 - i));
  return errs::WithNamedCode(std::move(err), packed, std::string(name));
}

std::string FindNamedText(const errs::Error& err, std::string_view name) {
  auto code = FindNamedCode(err, name);
  if (!code) return "";
  // The clamp keeps the shifts below 64 even if a code under this name was not packed by
  // WithNamedText and has a large top byte.
  size_t n = std::min<size_t>(*code >> 56, 7);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(*code >> (8 * (n - 1 - i)) & 0xff);
  return out;
}

errs::Error WithSQLState(errs::Error err, std::string_view code) { return WithNamedText(std::move(err), kSQLStateCode, code); }

std::string SQLStateOf(const errs::Error& err) { return FindNamedText(err, kSQLStateCode); }

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string out(demangled);
  // __cxa_demangle allocates its result with malloc, so it is copied and then released with free.
  std::free(demangled);
  return "*" + out;
}

errs::Error Register(std::string_view name, std::shared_ptr<Driver> driver) {
  if (!driver) return errs::Newf("sql: Register driver {} is nil", name);
  Registry& r = TheRegistry();
  mutex::Lock lock(r.mu);
  // Check and insert happen under one lock, so two concurrent calls with the same name cannot both
  // succeed.
  if (r.drivers.contains(name)) return errs::Newf("sql: Register called twice for driver {}", name);
  r.drivers.emplace(std::string(name), std::move(driver));
  return errs::Error();
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  mutex::Lock lock(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> Drivers() {
  Registry& r = TheRegistry();
  mutex::Lock lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, driver] : r.drivers) out.push_back(name);
  return out;
}

}  // namespace sqldriver
