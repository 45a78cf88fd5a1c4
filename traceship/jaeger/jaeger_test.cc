/*
 * Checks the package from metadata parsing to the bytes on the wire. Reader decodes what the
 * collectors sent with libthrift's own protocols, so the encoder is not tested against itself.
 * FakeCollector stands in where the exporter's choices matter, while loopback sockets receive real
 * UDP packets and HTTP posts in the transport tests. Metrics belong to the process, so tests
 * compare a count before and after instead of its absolute value.
 */
#include "traceship/jaeger/jaeger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "common/rpc/rpcstatus/rpcstatus.h"
#include "common/tracing/tracing.h"
#include "platform/net/listen.h"
#include "platform/net/neterr.h"
#include "platform/udp/udp.h"

namespace jaeger {
namespace {

namespace tp = apache::thrift::protocol;
using apache::thrift::transport::TMemoryBuffer;

// Reads the Jaeger structures back with libthrift's protocol readers.
struct Reader {
  // A reference: the protocol object must outlive the Reader, and each read moves it on, so fields
  // have to be read in wire order.
  tp::TProtocol& p;

  // Reads one struct, giving every field to on_field(id, type), which reads or skips it.
  template <class F>
  void Fields(F on_field) {
    std::string name;
    tp::TType type;
    int16_t id;
    p.readStructBegin(name);
    for (;;) {
      // The type is T_STOP after the last field, and a stop has no field end to read. The name
      // stays unused, since neither wire format sends field names.
      p.readFieldBegin(name, type, id);
      if (type == tp::T_STOP) break;
      on_field(id, type);
      p.readFieldEnd();
    }
    p.readStructEnd();
  }
  // Reads a list, each element with item().
  template <class T>
  std::vector<T> List(T (Reader::*item)()) {
    tp::TType et;
    uint32_t n;
    p.readListBegin(et, n);
    std::vector<T> out;
    for (uint32_t i = 0; i < n; i++) out.push_back((this->*item)());
    p.readListEnd();
    return out;
  }

  // The value members are optional and get set just when their field is seen, so a test can tell
  // an absent value from a zero one.
  JTag Tag() {
    JTag t;
    Fields([&](int16_t id, tp::TType type) {
      switch (id) {
        case 1: p.readString(t.key); break;
        case 2: { int32_t v; p.readI32(v); t.vType = static_cast<TagType>(v); break; }
        case 3: { std::string s; p.readString(s); t.vStr = s; break; }
        case 4: { double d; p.readDouble(d); t.vDouble = d; break; }
        case 5: { bool b; p.readBool(b); t.vBool = b; break; }
        case 6: { int64_t l; p.readI64(l); t.vLong = l; break; }
        default: p.skip(type);
      }
    });
    return t;
  }
  std::vector<JTag> Tags() { return List(&Reader::Tag); }
  JLog Log() {
    JLog l;
    Fields([&](int16_t id, tp::TType type) {
      if (id == 1) p.readI64(l.timestamp);
      else if (id == 2) l.fields = Tags();
      else p.skip(type);
    });
    return l;
  }
  // An id with no case here, 6 for one, goes to skip, which moves past the value by its type so
  // that the next field header is read from the right place.
  JSpan Span() {
    JSpan s;
    Fields([&](int16_t id, tp::TType type) {
      switch (id) {
        case 1: p.readI64(s.traceIdLow); break;
        case 2: p.readI64(s.traceIdHigh); break;
        case 3: p.readI64(s.spanId); break;
        case 4: p.readI64(s.parentSpanId); break;
        case 5: p.readString(s.operationName); break;
        case 7: p.readI32(s.flags); break;
        case 8: p.readI64(s.startTime); break;
        case 9: p.readI64(s.duration); break;
        case 10: s.tags = Tags(); break;
        case 11: s.logs = List(&Reader::Log); break;
        default: p.skip(type);
      }
    });
    return s;
  }
  struct Batch {
    JProcess process;
    std::vector<JSpan> spans;
    // Optional, so that a batch without a number differs from one numbered 0.
    std::optional<int64_t> seq;
  };
  JProcess Process() {
    JProcess pr;
    Fields([&](int16_t id, tp::TType type) {
      if (id == 1) p.readString(pr.serviceName);
      else if (id == 2) pr.tags = Tags();
      else p.skip(type);
    });
    return pr;
  }
  Batch ReadBatch() {
    Batch b;
    Fields([&](int16_t id, tp::TType type) {
      if (id == 1) {
        b.process = Process();
      } else if (id == 2) {
        b.spans = List(&Reader::Span);
      } else if (id == 3) {
        int64_t v;
        p.readI64(v);
        b.seq = v;
      } else {
        p.skip(type);
      }
    });
    return b;
  }
};

// Checks the message header, then takes the batch from field 1 of the argument struct. The memory
// buffer by default observes the bytes without copying them, so they must live until the decoding
// ends; the const_cast is there for its non-const parameter, and nothing is written.
Reader::Batch DecodeEmitBatch(const std::vector<uint8_t>& bytes) {
  auto buf = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  tp::TCompactProtocol proto(buf);
  std::string name;
  tp::TMessageType mt;
  int32_t seq;
  proto.readMessageBegin(name, mt, seq);
  EXPECT_EQ(name, "emitBatch");
  EXPECT_EQ(mt, tp::T_ONEWAY);
  Reader r{proto};
  Reader::Batch b;
  r.Fields([&](int16_t id, tp::TType type) {
    if (id == 1) b = r.ReadBatch();
    else proto.skip(type);
  });
  proto.readMessageEnd();
  return b;
}

// Points into tags, so the result lasts as long as that vector is unchanged; null means no such
// key, and the first match wins.
const JTag* FindTag(const std::vector<JTag>& tags, std::string_view key) {
  for (const auto& t : tags)
    if (t.key == key) return &t;
  return nullptr;
}

// Covers several ways to get no trace: a word that is no boolean, a missing id, trailing letters
// and an id above the int64_t range. In the second row the empty host must come through as
// present, which nullopt in other rows sets apart from absent.
TEST(RemoteTraceHandler, Table) {
  struct Case {
    vrelmetadata::Metadata md;
    bool trace;
    int64_t id, parent;
    bool sampled;
    std::optional<std::string> host;
  } cases[] = {
      {{{"parent-id", "42"}, {"trace-id", "7"}, {"sampled", "true"}}, true, 7, 42, true, std::nullopt},
      {{{"parent-id", "-1"}, {"trace-id", "9"}, {"sampled", "F"}, {"trace-host", ""}}, true, 9, -1, false, ""},
      {{{"parent-id", "1"}, {"trace-id", "2"}, {"sampled", "1"}, {"trace-host", "a.quarn.io:5775"}}, true, 2, 1, true,
       "a.quarn.io:5775"},
      {{{"parent-id", "42"}, {"trace-id", "7"}, {"sampled", "yes"}}, false, 0, 0, false, std::nullopt},
      {{{"parent-id", "42"}, {"sampled", "true"}}, false, 0, 0, false, std::nullopt},
      {{{"parent-id", "4x"}, {"trace-id", "7"}, {"sampled", "true"}}, false, 0, 0, false, std::nullopt},
      {{{"parent-id", "1"}, {"trace-id", "99999999999999999999"}, {"sampled", "true"}}, false, 0, 0, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto [t, parent] = RemoteTraceHandler(c.md);
    ASSERT_EQ(t != nullptr, c.trace);
    EXPECT_EQ(parent, c.parent);
    if (!t) continue;
    EXPECT_EQ(t->ID(), c.id);
    EXPECT_EQ(std::any_cast<bool>(t->Get("sampled")), c.sampled);
    std::any host = t->Get("trace-host");
    if (c.host) {
      EXPECT_EQ(std::any_cast<std::string>(host), *c.host);
    } else {
      EXPECT_FALSE(host.has_value());
    }
  }
}

TEST(Tags, Conversion) {
  // Read first, since other tests in the process may raise this meter too. Seven tags go in, the
  // unsigned one is refused, and six come out with the meter up by one.
  auto failed_before = Mon().GetMeter("failed_to_convert_tag_to_jaeger_format").Total();
  auto tags = NewJaegerTags({{"i", 5}, {"f", 1.5f}, {"d", 2.5}, {"b", true}, {"s", std::string("x")},
                             {"l", int64_t{-3}}, {"u", 5u}});
  ASSERT_EQ(tags.size(), 6u);
  EXPECT_EQ(tags[0].vType, TagType::LONG);
  EXPECT_EQ(tags[0].vLong, 5);
  EXPECT_EQ(tags[1].vType, TagType::DOUBLE);
  EXPECT_EQ(tags[1].vDouble, 1.5);
  EXPECT_EQ(tags[3].vBool, true);
  EXPECT_EQ(tags[4].vStr, "x");
  EXPECT_EQ(tags[5].vLong, -3);
  EXPECT_EQ(Mon().GetMeter("failed_to_convert_tag_to_jaeger_format").Total(), failed_before + 1);
  EXPECT_EQ(BuildJaegerThrift({"u", 5u}).error().Text(), "illegal type value: unsigned int");
}

struct Finished {
  JSpan span;
};

// Follows one trace through ToJaegerSpan: the root, a local child and a span with a remote parent,
// then error and panic variants.
TEST(Spans, Mapping) {
  trace::Registry reg;
  auto tr = std::make_shared<trace::Trace>(77);
  tr->Set("custom", std::string("v"));
  tr->Set("trace-host", std::string("h"));
  auto root = reg.StartSpan({}, tr, "pkg.Root");
  root->Annotate("ann", "1");
  auto child = reg.StartSpan({}, tr, "pkg.Child", root->ID());
  // A made-up finish time makes the duration exact: 1,500,000 ns divided by 1000 is 1500
  // microseconds.
  timeutil::Time fin = root->Start().Add(std::chrono::microseconds(1500));

  JSpan r = ToJaegerSpan(*root, {}, false, fin);
  EXPECT_EQ(r.traceIdLow, 77);
  EXPECT_EQ(r.parentSpanId, 0);
  EXPECT_EQ(r.operationName, "pkg.Root");
  EXPECT_EQ(r.duration, 1500);
  EXPECT_EQ(r.startTime, root->Start().UnixNano() / 1000);
  ASSERT_NE(FindTag(r.tags, "custom"), nullptr);
  EXPECT_NE(FindTag(r.tags, "ann"), nullptr);
  EXPECT_EQ(FindTag(r.tags, "trace-host"), nullptr);
  EXPECT_EQ(FindTag(r.tags, "status"), nullptr);
  EXPECT_EQ(FindTag(r.tags, "error"), nullptr);
  EXPECT_TRUE(r.logs.empty());

  JSpan c = ToJaegerSpan(*child, context::Canceled(), false, fin);
  EXPECT_EQ(c.parentSpanId, root->ID());
  EXPECT_EQ(FindTag(c.tags, "custom"), nullptr);
  EXPECT_EQ(FindTag(c.tags, "status")->vStr, "canceled");
  EXPECT_EQ(FindTag(c.tags, "error")->vBool, true);
  ASSERT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.logs[0].timestamp, fin.UnixNano() / 1000);
  // The leading "; " comes from FilteredError: cancellation has a status code, whose element has
  // empty text, and "context canceled" follows as the second element.
  EXPECT_EQ(c.logs[0].fields[0].vStr, "; context canceled");

  // No local parent but a remote one, 4242: the span takes that id as its parent and does not
  // count as root.
  auto remote = reg.StartSpan({}, tr, "pkg.Remote", std::nullopt, 4242);
  JSpan rm = ToJaegerSpan(*remote, rpcstatus::Error(static_cast<rpcstatus::StatusCode>(5), "secret text"), false, fin);
  EXPECT_EQ(rm.parentSpanId, 4242);
  EXPECT_EQ(FindTag(rm.tags, "custom"), nullptr);
  EXPECT_EQ(FindTag(rm.tags, "status")->vStr, "errored");
  // The log is there although its text is empty, because the status code 5 alone makes the
  // filtered error non-null.
  ASSERT_EQ(rm.logs.size(), 1u);
  EXPECT_EQ(rm.logs[0].fields[0].vStr, "");  // the error's own text is never exported

  // The panic takes precedence over the error in the status, and "x" is of no known kind, so
  // "panicked" is the one element.
  JSpan p = ToJaegerSpan(*remote, errs::New("x"), true, fin);
  EXPECT_EQ(FindTag(p.tags, "status")->vStr, "panicked");
  EXPECT_EQ(p.logs[0].fields[0].vStr, "panicked");
  // errs::Is finds the end of file inside the wrapper, and the wrapper's "read" is left out.
  EXPECT_EQ(ToJaegerSpan(*remote, errs::Wrap("read", errs::Eof()), false, fin).logs[0].fields[0].vStr, "EOF");
}

// Network failures are exported by kind only: time-out, temporary, both, or neither.
TEST(Spans, NetworkErrorKinds) {
  trace::Registry reg;
  auto span = reg.StartRoot({}, "pkg.Op");
  timeutil::Time fin = span->Start();
  // A real failure of the socket layer: nothing listens on the port.
  auto lis = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(lis);
  std::string closed_addr = (*lis)->Addr();
  EXPECT_FALSE((*lis)->Close());
  lis->reset();
  auto dialed = net::DialTCP(closed_addr);
  ASSERT_FALSE(dialed);
  errs::Error base = errs::New("read tcp: connection reset");
  struct Case {
    std::string name;
    errs::Error err;
    std::string log;  // the status code of these errors is Unknown (0): no element of its own
  } cases[] = {
      {"refused dial", dialed.error(), "encountered an unknown network issue"},
      {"wrapped", errs::Wrap("calling", dialed.error()), "encountered an unknown network issue"},
      {"time-out", net::NetError(base, true), "encountered a network timeout issue"},
      {"temporary", net::Temporary(base), "encountered a temporary network issue"},
      {"both", net::Temporary(net::NetError(base, true)),
       "encountered a network timeout issue; encountered a temporary network issue"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    JSpan js = ToJaegerSpan(*span, tc.err, false, fin);
    ASSERT_EQ(js.logs.size(), 1u);
    EXPECT_EQ(js.logs[0].fields[0].vStr, tc.log);
  }
  // Not a network failure: nothing to export.
  EXPECT_TRUE(ToJaegerSpan(*span, base, false, fin).logs.empty());
}

// The collector's entries come from a logger named "tracing collector".
TEST(Collector, LoggerName) {
  // Records the logger name of each entry; Enabled returns true so that debug entries, the level
  // the collector uses, get through.
  struct Names : logger::Core {
    bool Enabled(logger::Level) const override { return true; }
    void Write(const logger::Entry& e, std::span<const logger::Field>, std::span<const logger::Field>) override {
      std::lock_guard l(mu);
      names.emplace_back(e.logger_name);
    }
    std::mutex mu;
    std::vector<std::string> names;
  };
  auto core = std::make_shared<Names>();
  auto c = NewThriftCollector(logger::Logger(core).Named("server"), "127.0.0.1:9", "svc", {{"bad", 1u}}, 0, 0, {});
  ASSERT_TRUE(c);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before Run starts, so that Run returns by itself on this thread; its "started" and
  // "stopped" entries are written either way.
  cancel();
  (*c)->Run(ctx);
  std::lock_guard l(core->mu);
  ASSERT_FALSE(core->names.empty());
  for (const auto& n : core->names) EXPECT_EQ(n, "server.tracing collector");
}

// Keeps spans in order of arrival for the exporter tests and counts the calls of Close, by which
// they see which host collectors were dropped.
class FakeCollector : public Collector {
 public:
  void Collect(JSpan s) override {
    std::lock_guard l(mu);
    spans.push_back(std::move(s));
  }
  errs::Error Close() override {
    closed++;
    return {};
  }
  std::mutex mu;
  std::vector<JSpan> spans;
  std::atomic<int> closed{0};
};

TEST(Exporter, SamplingAndExclusion) {
  trace::Registry reg;
  auto def = std::make_shared<FakeCollector>();
  Options opts;
  // With 0 no draw succeeds, so a span gets out just when its trace carries "sampled" as true.
  opts.Fraction = 0;
  opts.Excluded = tracing::IsExcluded;
  auto remove = RegisterJaeger(reg, def, opts);

  reg.StartRoot({}, "local")->Finish();
  EXPECT_TRUE(def->spans.empty());

  auto [remote, parent] = RemoteTraceHandler({{"parent-id", "3"}, {"trace-id", "8"}, {"sampled", "true"}});
  auto s = reg.StartSpan({}, remote, "remote", std::nullopt, parent);
  // The trace is the same sampled one, but this span's context asks for no distributed tracing, so
  // the Excluded function drops this span alone.
  reg.StartSpan(tracing::WithoutDistributedTracing({}), remote, "excluded", s->ID())->Finish();
  s->Finish();
  s->Finish();  // once only
  ASSERT_EQ(def->spans.size(), 1u);
  EXPECT_EQ(def->spans[0].operationName, "remote");
  EXPECT_EQ(def->spans[0].traceIdLow, 8);
  EXPECT_EQ(def->spans[0].parentSpanId, 3);

  // A local trace that something later marks as sampled starts export through "sampled-cb".
  auto t = trace::Registry::NewTrace();
  auto first = reg.StartSpan({}, t, "first");
  auto cb = std::any_cast<std::function<void(const std::shared_ptr<trace::Trace>&)>>(t->Get("sampled-cb"));
  // Starting the span already stored "sampled" as false; the callback runs ObserveTrace again,
  // which now finds true and adds the observer. The span began before that but finishes after it,
  // so it is exported.
  t->Set("sampled", true);
  cb(t);
  cb(t);  // one observer per trace
  first->Finish();
  ASSERT_EQ(def->spans.size(), 2u);
  // The root span meets "sampled-cb" among the trace values: a function, left out.
  EXPECT_EQ(FindTag(def->spans[1].tags, "sampled-cb"), nullptr);

  remove();
  auto fraction_one = std::make_shared<FakeCollector>();
  opts.Fraction = 1;
  auto remove2 = RegisterJaeger(reg, fraction_one, opts);
  reg.StartRoot({}, "sampled")->Finish();
  EXPECT_EQ(fraction_one->spans.size(), 1u);
  EXPECT_EQ(def->spans.size(), 2u);
  remove2();
}

TEST(Exporter, HostCollectorsAreBounded) {
  trace::Registry reg;
  auto def = std::make_shared<FakeCollector>();
  std::vector<std::shared_ptr<FakeCollector>> made;
  Options opts;
  opts.Fraction = 1;
  opts.MaxHostCollectors = 3;
  opts.FactoryHostMatch = std::make_shared<re2::RE2>(R"(\.quarn\.io:[0-9]+$)");
  opts.Factory = [&](const std::string&) -> errs::Result<std::shared_ptr<Collector>> {
    made.push_back(std::make_shared<FakeCollector>());
    return made.back();
  };
  auto remove = RegisterJaeger(reg, def, opts);
  auto span_for = [&](const std::string& host) {
    auto t = trace::Registry::NewTrace();
    t->Set("trace-host", host);
    reg.StartSpan({}, t, "op")->Finish();
  };
  span_for("evil.example.com:1");  // not allowed: default collector
  EXPECT_EQ(def->spans.size(), 1u);
  EXPECT_TRUE(made.empty());
  // h0 to h3 fill the cache: when h3 comes there are three entries, and 3 > 3 is false, so it is
  // added as the fourth.
  for (int i = 0; i < 4; i++) span_for(fmt::format("h{}.quarn.io:1", i));
  span_for("h0.quarn.io:1");  // cached
  ASSERT_EQ(made.size(), 4u);  // the limit+1-th is still cached
  EXPECT_EQ(made[0]->spans.size(), 2u);
  span_for("h9.quarn.io:1");  // clears and closes all four first
  ASSERT_EQ(made.size(), 5u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(made[i]->closed.load(), 1);
  EXPECT_EQ(made[4]->closed.load(), 0);
  remove();
}

TEST(Collector, Defaults) {
  auto udpc = NewThriftCollector(logger::Nop(), "127.0.0.1:5775", "svc", {{"hostname", std::string("h")}, {"bad", 1u}},
                                 0, 0, {});
  ASSERT_TRUE(udpc);
  EXPECT_EQ((*udpc)->Type(), ThriftCollector::TransportType::UDP);
  EXPECT_EQ((*udpc)->MaxPacketSize(), 1000u);
  EXPECT_EQ((*udpc)->QueueSize(), 1000u);
  EXPECT_EQ((*udpc)->FlushInterval(), std::chrono::seconds(15));
  EXPECT_EQ((*udpc)->Process().tags.size(), 1u);
  // Encodes the process with the collector's own protocol to recompute the limit: packet size less
  // process size less 30.
  Writer w(Protocol::Compact);
  ASSERT_FALSE(w.Write((*udpc)->Process()));
  EXPECT_EQ((*udpc)->MaxSpanBytes(), 1000u - w.Size() - 30);
  for (const char* addr : {"http://collector:14268/api/traces", "https://c/api"}) {
    auto h = NewThriftCollector(logger::Nop(), addr, "svc", {}, 0, 0, {});
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->Type(), ThriftCollector::TransportType::HTTP);
    EXPECT_EQ((*h)->MaxPacketSize(), 1000000u);
  }
}

TEST(Collector, UDPBatchesDecodedWithThrift) {
  auto recv = udp::Receiver::Listen();
  ASSERT_TRUE(recv);
  // With an hour as flush interval the ticker is not meant to play a part: packets leave because
  // the batch is full, or at the stop.
  auto made = NewThriftCollector(logger::Nop(), (*recv)->Addr(), "workq-dev", {{"hostname", std::string("h1")}}, 0, 0,
                                 std::chrono::hours(1));
  ASSERT_TRUE(made);
  std::shared_ptr<ThriftCollector> col = std::move(*made);
  trace::Registry reg;
  Options opts;
  opts.Fraction = 1;
  auto remove = RegisterJaeger(reg, col, opts);
  auto root = reg.StartRoot({}, "pkg.(*Server).Run");
  for (int i = 0; i < 30; i++) reg.StartSpan({}, root->GetTrace(), fmt::format("pkg.op{}", i), root->ID())->Finish();
  root->Finish(context::Canceled());
  EXPECT_EQ(col->Len(), 31u);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread run([&, ctx = ctx] { col->Run(ctx); });
  // Once the transport is open Run takes spans; a stop then flushes the last batch.
  for (int i = 0; i < 2000 && col->Len() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  run.join();
  remove();

  std::vector<JSpan> got;
  int64_t last_seq = 0;
  for (;;) {
    auto pkt = (*recv)->Receive(got.empty() ? 2000 : 200);
    if (!pkt) break;
    EXPECT_LE(pkt->size(), 1000u);
    auto b = DecodeEmitBatch(*pkt);
    EXPECT_EQ(b.process.serviceName, "workq-dev");
    ASSERT_EQ(b.process.tags.size(), 1u);
    EXPECT_EQ(b.process.tags[0].vStr, "h1");
    ASSERT_TRUE(b.seq);
    // Numbers that rise by one show that no packet was lost or came out of order.
    EXPECT_EQ(*b.seq, last_seq + 1);
    last_seq = *b.seq;
    got.insert(got.end(), b.spans.begin(), b.spans.end());
  }
  ASSERT_EQ(got.size(), 31u);
  // More than one batch: the 31 spans do not fit in one packet of 1000 bytes, so the flush inside
  // Handle was used.
  EXPECT_GT(last_seq, 1);
  EXPECT_EQ(got[0].operationName, "pkg.op0");
  EXPECT_EQ(got[0].parentSpanId, root->ID());
  EXPECT_EQ(got.back().operationName, "pkg.(*Server).Run");
  EXPECT_EQ(got.back().traceIdLow, root->GetTrace()->ID());
  EXPECT_EQ(FindTag(got.back().tags, "status")->vStr, "canceled");
}

TEST(Collector, TooLargeAndFull) {
  // A packet of 200 bytes cannot hold the name of 300 below, and a queue of 2 is full at the third
  // Collect.
  auto made = NewThriftCollector(logger::Nop(), "127.0.0.1:1", "svc", {}, 200, 2, {});
  ASSERT_TRUE(made);
  auto& col = **made;
  JSpan big;
  big.operationName = std::string(300, 'x');
  struct NullTransport : Transport {
    errs::Error Send(const context::Context&, const JBatch&) override { return {}; }
    void Close() override {}
  } nt;
  auto err = col.Handle({}, nt, big);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(fmt::format("span is too large. Expected no bigger than {}, got ", col.MaxSpanBytes())));
  auto full_before = Mon().GetCounter("jaeger_buffer_full").Value();
  // No Run task takes spans out here, so the first two stay and the third is dropped and counted.
  col.Collect({});
  col.Collect({});
  col.Collect({});
  EXPECT_EQ(col.Len(), 2u);
  EXPECT_EQ(Mon().GetCounter("jaeger_buffer_full").Value(), full_before + 1);
}

// A one-request HTTP server on loopback.
struct HttpServer {
  int fd = -1;
  int port = 0;
  std::string request;
  std::thread th;
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns. Port 0 lets the system choose, and getsockname tells the choice. The thread holds
  // this, so the object must stay where it is.
  explicit HttpServer(std::string response) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(fd, 1);
    th = std::thread([this, response] {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        auto hdr_end = request.find("\r\n\r\n");
        // One recv may bring just a part of the request, so reading goes on until the blank line
        // is in.
        if (hdr_end == std::string::npos) continue;
        auto cl = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the end of the digits. With
        // the headers ending at 150 and a length of 40, reading goes on to 150 + 4 + 40 = 194
        // bytes.
        size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
        if (request.size() >= hdr_end + 4 + want) break;
      }
      ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Waits for the thread, which waits for a connection, so a test must make its one request or
  // this blocks.
  ~HttpServer() {
    th.join();
    ::close(fd);
  }
  // To be called after th has been joined, since the thread writes request without a lock.
  std::string Body() const { return request.substr(request.find("\r\n\r\n") + 4); }
};

TEST(Collector, HTTPPostsBinaryBatch) {
  HttpServer srv("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string url = fmt::format("http://127.0.0.1:{}/api/traces", srv.port);
  auto t = OpenHTTPTransport({}, logger::Nop(), url);
  JProcess pr{.serviceName = "svc", .tags = {}};
  std::vector<JSpan> spans(2);
  spans[0].operationName = "a";
  spans[1].operationName = "b";
  // JBatch points at pr and spans, so both must outlive the call. An empty error means the 202 was
  // taken as success.
  ASSERT_FALSE(t->Send(context::Background(), JBatch{.process = &pr, .spans = &spans, .seqNo = 4}));
  // The join makes the whole request visible to this thread.
  srv.th.join();
  // The destructor joins again, and joining a thread that is not joinable throws, so an empty one
  // takes its place.
  srv.th = std::thread([] {});
  EXPECT_NE(srv.request.find("POST /api/traces"), std::string::npos);
  EXPECT_NE(srv.request.find("Content-Type: application/x-thrift"), std::string::npos);
  std::string body = srv.Body();
  auto buf = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  tp::TBinaryProtocol proto(buf);
  Reader r{proto};
  auto b = r.ReadBatch();
  EXPECT_EQ(b.process.serviceName, "svc");
  ASSERT_EQ(b.spans.size(), 2u);
  EXPECT_EQ(b.spans[1].operationName, "b");
  EXPECT_EQ(b.seq, 4);
}

// The message joins the status line, without its version, to the response body; CollectStatus and
// CollectBody gather the two during the transfer.
TEST(Collector, HTTPErrorStatus) {
  HttpServer srv("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops");
  auto t = OpenHTTPTransport({}, logger::Nop(), fmt::format("http://127.0.0.1:{}/", srv.port));
  JProcess pr{.serviceName = "svc", .tags = {}};
  std::vector<JSpan> spans(1);
  auto err = t->Send(context::Background(), JBatch{.process = &pr, .spans = &spans, .seqNo = 1});
  EXPECT_EQ(err.Text(), "Error on posting data to jaeger. HTTP 500 Internal Server Error: oops");
}

}  // namespace
}  // namespace jaeger
