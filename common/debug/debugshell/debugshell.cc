/*
 * Runs a text session in which a peer asks for named values by line. Serve gathers bytes until a
 * newline, passes each full line to Answer and sends back the result with the next prompt. The
 * values come from the caller's env, which Apply can first fill from a process-wide table that Set
 * adds to. A session reads only env, so later changes to the table do not reach it.
 */
#include "common/debug/debugshell/debugshell.h"

#include <mutex>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace debugshell {

namespace {

constexpr size_t kMaxLine = 4096;

struct Table {
  std::mutex mu;  // guards values
  Env values;
};
Table& T() {
  static auto* t = new Table();  // never destroyed: read by sessions until the process ends
  return *t;
}

bool WriteAll(net::Conn& conn, std::string_view s) {
  return conn.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())).has_value();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The answer to one command; false when the session ends.
bool Answer(std::string_view line, const Env& env, std::string* out) {
  line = Trim(line);
  if (line.empty()) return true;
  std::string_view cmd = line.substr(0, line.find(' '));
  std::string_view arg = cmd.size() < line.size() ? Trim(line.substr(cmd.size())) : std::string_view();
  if (cmd == "exit" || cmd == "quit") return false;
  if (cmd == "help") {
    *out += "help          the commands\nvars          the names of the values\nprint NAME    a value\n"
            "exit, quit    ends the session\n";
  } else if (cmd == "vars") {
    for (const auto& [name, v] : env) *out += name + "\n";
  } else {
    // A bare line is taken whole as the name, so a value called "vars" can be read only with
    // "print vars".
    std::string_view name = cmd == "print" ? arg : line;
    auto it = env.find(name);
    if (it == env.end()) {
      *out += fmt::format("unknown name or command \"{}\"; try help\n", name);
    } else {
      // An empty function counts as empty text.
      std::string text = it->second ? it->second() : "";
      *out += text;
      // Ends the answer with a newline so that the prompt starts a line of its own.
      if (text.empty() || text.back() != '\n') *out += "\n";
    }
  }
  return true;
}

}  // namespace

void Set(std::string name, Value value) {
  std::lock_guard lock(T().mu);
  T().values.insert_or_assign(std::move(name), std::move(value));
}

void Apply(Env& env) {
  std::lock_guard lock(T().mu);
  // On equal names the table's value replaces the one in env.
  for (const auto& [k, v] : T().values) env.insert_or_assign(k, v);
}

void Serve(const context::Context& ctx, net::Conn& conn, const Env& env) {
  // The close only wakes the read below, which then ends the session.
  auto reg = ctx.OnDone([&conn] { (void)conn.Close(); });
  if (!WriteAll(conn, "> ")) return;
  std::string pending;
  uint8_t buf[1024];
  while (!ctx.Done()) {
    auto n = conn.Read(buf);
    if (!n || *n == 0) return;
    pending.append(reinterpret_cast<const char*>(buf), *n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string out;
      bool more = Answer(std::string_view(pending).substr(0, nl), env, &out);
      // The line was a view into pending, so it can be dropped only after Answer has built its
      // text.
      pending.erase(0, nl + 1);
      if (!more) return;
      out += "> ";
      if (!WriteAll(conn, out)) return;
    }
    // Full lines are gone by now; only an unfinished one is measured.
    if (pending.size() > kMaxLine) {
      (void)WriteAll(conn, "line too long\n");
      return;
    }
  }
}

}  // namespace debugshell
