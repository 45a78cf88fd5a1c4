// The Jaeger Thrift schema (Batch, Process, Span, Tag, Log) and the agent's one-way
// "emitBatch" call, written with Thrift's compact or binary protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "platform/errs/errs.h"

namespace jaeger {

enum class TagType : int32_t { STRING = 0, DOUBLE = 1, BOOL = 2, LONG = 3, BINARY = 4 };

struct JTag {
  std::string key;
  TagType vType = TagType::STRING;
  std::optional<std::string> vStr;
  std::optional<double> vDouble;
  std::optional<bool> vBool;
  std::optional<int64_t> vLong;
  bool operator==(const JTag&) const = default;
};

struct JLog {
  int64_t timestamp = 0;
  std::vector<JTag> fields;
};

struct JSpan {
  int64_t traceIdLow = 0;
  int64_t traceIdHigh = 0;
  int64_t spanId = 0;
  int64_t parentSpanId = 0;
  std::string operationName;
  int32_t flags = 0;
  int64_t startTime = 0;
  int64_t duration = 0;
  std::vector<JTag> tags;
  std::vector<JLog> logs;
};

struct JProcess {
  std::string serviceName;
  std::vector<JTag> tags;
};

struct JBatch {
  const JProcess* process = nullptr;  // not owned
  const std::vector<JSpan>* spans = nullptr;
  std::optional<int64_t> seqNo;
};

enum class Protocol { Compact, Binary };

// A protocol writer over a reusable memory buffer. Owned by one task.
class Writer {
 public:
  explicit Writer(Protocol proto, uint32_t initial = 600);
  void Reset() { buf_->resetBuffer(); }
  // Bytes written since the last Reset.
  std::string_view Bytes() const;
  size_t Size() const { return buf_->available_read(); }

  errs::Error Write(const JSpan& s);
  errs::Error Write(const JProcess& p);
  errs::Error Write(const JBatch& b);
  // The agent's one-way call carrying the batch.
  errs::Error WriteEmitBatch(const JBatch& b, int32_t seqid);

 private:
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buf_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> proto_;
};

}  // namespace jaeger
