#include "common/debug/debugshell/debugshell.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/net.h"

namespace debugshell {
namespace {

std::string ReadAll(net::Conn& c) {
  std::string all;
  uint8_t buf[1024];
  while (auto n = c.Read(buf)) {
    if (*n == 0) break;
    all.append(reinterpret_cast<char*>(buf), *n);
  }
  return all;
}

void Send(net::Conn& c, std::string_view s) {
  ASSERT_TRUE(c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
}

// A session over the table's values: each command answered, then the prompt.
TEST(Shell, Session) {
  Set("answer", [] { return std::string("42"); });
  Env env;
  Apply(env);
  env["debugServer"] = [] { return std::string("debug server on 127.0.0.1:1\n"); };
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair);
  auto& [server, client] = *pair;
  std::thread t([&, s = server.get()] {
    Serve(context::Background(), *s, env);
    EXPECT_FALSE(s->Close());
  });
  Send(*client, "vars\nprint answer\n  debugServer \nnope\n\nhelp\nexit\nvars\n");
  std::string all = ReadAll(*client);
  t.join();
  EXPECT_EQ(all.substr(0, all.find("help ")),
            "> answer\ndebugServer\n> 42\n> debug server on 127.0.0.1:1\n> unknown name or command \"nope\"; try "
            "help\n> > ")
      << all;
  EXPECT_TRUE(all.ends_with("ends the session\n> ")) << all;  // nothing after "exit"
}

// A line without end is cut off at 4096 bytes; an ended context ends the session.
TEST(Shell, LongLineAndEndedContext) {
  auto pair = net::SocketPair();
  ASSERT_TRUE(pair);
  auto& [server, client] = *pair;
  std::thread t([&, s = server.get()] {
    Serve(context::Background(), *s, {});
    EXPECT_FALSE(s->Close());
  });
  Send(*client, std::string(5000, 'x'));
  EXPECT_EQ(ReadAll(*client), "> line too long\n");
  t.join();

  auto pair2 = net::SocketPair();
  ASSERT_TRUE(pair2);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread t2([&, s = pair2->first.get(), c = ctx] { Serve(c, *s, {}); });
  cancel();
  t2.join();  // bounded: the ended context closes the connection
}

}  // namespace
}  // namespace debugshell
