/*
 * Serializes Jaeger structures into a memory buffer through hand-written Thrift calls. Each struct
 * has a helper that writes its fields and calls the helpers of the structs nested in it, from
 * batch down to tag. Writer picks the protocol once, and its public methods run these helpers
 * inside Guard, which turns exceptions into error values. Output accumulates in the shared buffer
 * until Reset.
 */
#include "traceship/jaeger/thrift.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>

namespace jaeger {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
namespace tp = apache::thrift::protocol;

namespace {

// Writes whichever value fields are set, without checking them against vType; BuildJaegerThrift
// sets exactly the one that matches.
void WriteTag(TProtocol& p, const JTag& t) {
  p.writeStructBegin("Tag");
  p.writeFieldBegin("key", tp::T_STRING, 1);
  p.writeString(t.key);
  p.writeFieldEnd();
  p.writeFieldBegin("vType", tp::T_I32, 2);
  p.writeI32(static_cast<int32_t>(t.vType));
  p.writeFieldEnd();
  if (t.vStr) {
    p.writeFieldBegin("vStr", tp::T_STRING, 3);
    p.writeString(*t.vStr);
    p.writeFieldEnd();
  }
  if (t.vDouble) {
    p.writeFieldBegin("vDouble", tp::T_DOUBLE, 4);
    p.writeDouble(*t.vDouble);
    p.writeFieldEnd();
  }
  if (t.vBool) {
    p.writeFieldBegin("vBool", tp::T_BOOL, 5);
    // The compact protocol folds a bool into its field header, so the header is held back until
    // this call supplies the value.
    p.writeBool(*t.vBool);
    p.writeFieldEnd();
  }
  if (t.vLong) {
    p.writeFieldBegin("vLong", tp::T_I64, 6);
    p.writeI64(*t.vLong);
    p.writeFieldEnd();
  }
  // The stop marker tells a reader that the struct has no more fields; without it the following
  // bytes would be read as another field.
  p.writeFieldStop();
  p.writeStructEnd();
}

void WriteTags(TProtocol& p, const char* name, int16_t id, const std::vector<JTag>& tags) {
  p.writeFieldBegin(name, tp::T_LIST, id);
  // The count precedes the elements, so it must equal the number of structs written by the loop.
  p.writeListBegin(tp::T_STRUCT, static_cast<uint32_t>(tags.size()));
  for (const auto& t : tags) WriteTag(p, t);
  p.writeListEnd();
  p.writeFieldEnd();
}

void WriteLog(TProtocol& p, const JLog& l) {
  p.writeStructBegin("Log");
  p.writeFieldBegin("timestamp", tp::T_I64, 1);
  p.writeI64(l.timestamp);
  p.writeFieldEnd();
  WriteTags(p, "fields", 2, l.fields);
  p.writeFieldStop();
  p.writeStructEnd();
}

void WriteI64Field(TProtocol& p, const char* name, int16_t id, int64_t v) {
  p.writeFieldBegin(name, tp::T_I64, id);
  p.writeI64(v);
  p.writeFieldEnd();
}

void WriteSpan(TProtocol& p, const JSpan& s) {
  p.writeStructBegin("Span");
  WriteI64Field(p, "traceIdLow", 1, s.traceIdLow);
  WriteI64Field(p, "traceIdHigh", 2, s.traceIdHigh);
  WriteI64Field(p, "spanId", 3, s.spanId);
  WriteI64Field(p, "parentSpanId", 4, s.parentSpanId);
  p.writeFieldBegin("operationName", tp::T_STRING, 5);
  p.writeString(s.operationName);
  p.writeFieldEnd();
  // Ids jump from 5 to 7 here. Readers match fields by id, so the gap must not be closed by
  // renumbering.
  p.writeFieldBegin("flags", tp::T_I32, 7);
  p.writeI32(s.flags);
  p.writeFieldEnd();
  WriteI64Field(p, "startTime", 8, s.startTime);
  WriteI64Field(p, "duration", 9, s.duration);
  // Empty tags and logs are left out entirely rather than written as zero-length lists.
  if (!s.tags.empty()) WriteTags(p, "tags", 10, s.tags);
  if (!s.logs.empty()) {
    p.writeFieldBegin("logs", tp::T_LIST, 11);
    p.writeListBegin(tp::T_STRUCT, static_cast<uint32_t>(s.logs.size()));
    for (const auto& l : s.logs) WriteLog(p, l);
    p.writeListEnd();
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

void WriteProcess(TProtocol& p, const JProcess& pr) {
  p.writeStructBegin("Process");
  p.writeFieldBegin("serviceName", tp::T_STRING, 1);
  p.writeString(pr.serviceName);
  p.writeFieldEnd();
  if (!pr.tags.empty()) WriteTags(p, "tags", 2, pr.tags);
  p.writeFieldStop();
  p.writeStructEnd();
}

// Requires process and spans to point to live objects, as both are dereferenced unchecked. The
// span list is written even when empty; seqNo appears only when set.
void WriteBatch(TProtocol& p, const JBatch& b) {
  p.writeStructBegin("Batch");
  p.writeFieldBegin("process", tp::T_STRUCT, 1);
  WriteProcess(p, *b.process);
  p.writeFieldEnd();
  p.writeFieldBegin("spans", tp::T_LIST, 2);
  p.writeListBegin(tp::T_STRUCT, static_cast<uint32_t>(b.spans->size()));
  for (const auto& s : *b.spans) WriteSpan(p, s);
  p.writeListEnd();
  p.writeFieldEnd();
  if (b.seqNo) WriteI64Field(p, "seqNo", 3, *b.seqNo);
  p.writeFieldStop();
  p.writeStructEnd();
}

// Runs f and returns an empty error on success. Nothing is rolled back on an exception: bytes
// already written stay in the buffer.
template <class F>
errs::Error Guard(F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return errs::Newf("thrift: {}", e.what());
  }
}

}  // namespace

// The protocol object shares ownership of buf_, so what it writes is what Bytes and Size see. The
// initial argument is a starting capacity, not a limit.
Writer::Writer(Protocol proto, uint32_t initial)
    : buf_(std::make_shared<apache::thrift::transport::TMemoryBuffer>(initial)) {
  if (proto == Protocol::Compact) {
    proto_ = std::make_shared<tp::TCompactProtocol>(buf_);
  } else {
    proto_ = std::make_shared<tp::TBinaryProtocol>(buf_);
  }
}

std::string_view Writer::Bytes() const {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  // Exposes the buffer's own memory without consuming it. The view is valid only until the next
  // write or Reset, so copy the bytes to keep them longer.
  buf_->getBuffer(&p, &n);
  return {reinterpret_cast<const char*>(p), n};
}

// Appends a bare struct with no message envelope; two calls without a Reset between them leave
// both encodings back to back.
errs::Error Writer::Write(const JSpan& s) {
  return Guard([&] { WriteSpan(*proto_, s); });
}
errs::Error Writer::Write(const JProcess& p) {
  return Guard([&] { WriteProcess(*proto_, p); });
}
errs::Error Writer::Write(const JBatch& b) {
  return Guard([&] { WriteBatch(*proto_, b); });
}

errs::Error Writer::WriteEmitBatch(const JBatch& b, int32_t seqid) {
  return Guard([&] {
    TProtocol& p = *proto_;
    // T_ONEWAY marks a call that gets no reply. The batch travels as field 1 of an argument
    // struct, so these bytes are longer than those of Write for the same batch.
    p.writeMessageBegin("emitBatch", tp::T_ONEWAY, seqid);
    p.writeStructBegin("Agent_emitBatch_args");
    p.writeFieldBegin("batch", tp::T_STRUCT, 1);
    WriteBatch(p, b);
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
    buf_->flush();
  });
}

}  // namespace jaeger
