// Interfaces shared by the RPC layer and the protocol bindings: messages, their encodings and
// service descriptions.
//
// Ownership: Message, Encoding, MethodValue, Receiver and Description are kept small on purpose,
// since every generated protocol binding (internalpb) implements them and the method router
// (vrelmux) consumes them; change them only together with both. Stream, Transport and Handler
// belong to the stream and router code.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/net/stream.h"
#include "vrel/vrelsignal/signal.h"

namespace vrel {

class Stream;

// Error classes of the RPC layer.
inline const errs::Class kError("vrel");
inline const errs::Class kProtocolError("protocol error");
inline const errs::Class kInternalError("internal error");
inline const errs::Class kClosedError("closed");

// The byte stream of one connection: Read, Write, Close. Plain sockets and TLS connections of
// platform/net implement it.
using Transport = net::ByteStream;

// Any message value. Encodings find the concrete type themselves.
class Message {
 public:
  virtual ~Message() = default;
};

// Writes and reads messages of one protocol.
class Encoding {
 public:
  virtual ~Encoding() = default;

  // The message's encoding as new bytes.
  virtual errs::Result<std::vector<uint8_t>> Marshal(const Message& msg) const = 0;
  // Decodes `data` into `msg`. Implementations reset the message first and copy what they keep,
  // so `data` may be reused once this returns.
  virtual errs::Error Unmarshal(std::span<const uint8_t> data, Message& msg) const = 0;

  // Whether MarshalAppend writes straight into the caller's buffer. When false, callers use
  // Marshal and append its result (the default MarshalAppend does exactly that).
  virtual bool HasMarshalAppend() const { return false; }
  // Appends the message's encoding to `buf`. On failure `buf` is left as it was.
  virtual errs::Error MarshalAppend(std::vector<uint8_t>& buf, const Message& msg) const {
    auto bytes = Marshal(msg);
    if (!bytes) return bytes.error();
    buf.insert(buf.end(), bytes->begin(), bytes->end());
    return {};
  }
};

// What the router needs of a method's signature: how many parameters (server, context, request;
// or server, request, stream; or server, stream) and results it has, and how to make an empty
// message of the type of its request parameter.
struct MethodValue {
  int num_params = 0;
  int num_results = 0;
  // Makes an empty request message; empty for a method that reads the stream itself.
  std::function<std::unique_ptr<Message>()> new_request;
  // The signature as text, for error messages.
  std::string type_name;
};

// Calls one method on a server value. `srv` is the value given to the router's Register;
// `in1` is the decoded request (or null for stream-only methods), `in2` the stream when the
// method takes it. A null output with no error means "nothing to send".
using Receiver = std::function<errs::Result<std::unique_ptr<Message>>(
    const std::any& srv, const context::Context& ctx, Message* in1, Stream* in2)>;

// One entry of a service description; `ok` is false for an index outside the table.
struct MethodEntry {
  std::string rpc;
  const Encoding* encoding = nullptr;
  Receiver receiver;
  MethodValue method;
  bool ok = false;
};

// The methods of one service, by index.
class Description {
 public:
  virtual ~Description() = default;
  virtual int NumMethods() const = 0;
  virtual MethodEntry Method(int index) const = 0;
};

// One RPC stream, as methods and handlers see it. Implemented over the protocol machine by the
// loop server (vrelserver) and the client connection (vrelconn).
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends the stream in both directions.
  virtual errs::Error Close() = 0;
  // Ends this side's sending.
  virtual errs::Error CloseSend() = 0;
  // The stream's context: carries the invoke metadata and ends when the stream finishes.
  virtual context::Context Context() const = 0;
  // Receives the next message into msg.
  virtual errs::Error MsgRecv(Message& msg, const Encoding& enc) = 0;
  // Sends one message.
  virtual errs::Error MsgSend(const Message& msg, const Encoding& enc) = 0;
  // Sends this side's last message, which may wait to go out with the close of the sending side
  // (one write fewer): the caller closes the stream, or its sending side, right after.
  virtual errs::Error MsgSendLast(const Message& msg, const Encoding& enc) { return MsgSend(msg, enc); }
};

// A stream seen under another context, for handlers that enrich the call's context before
// passing it on; everything else goes to the wrapped stream, which must outlive this one.
class StreamWithContext final : public Stream {
 public:
  StreamWithContext(Stream& stream, context::Context ctx) : stream_(stream), ctx_(std::move(ctx)) {}
  errs::Error Close() override { return stream_.Close(); }
  errs::Error CloseSend() override { return stream_.CloseSend(); }
  context::Context Context() const override { return ctx_; }
  errs::Error MsgRecv(Message& msg, const Encoding& enc) override { return stream_.MsgRecv(msg, enc); }
  errs::Error MsgSend(const Message& msg, const Encoding& enc) override { return stream_.MsgSend(msg, enc); }
  errs::Error MsgSendLast(const Message& msg, const Encoding& enc) override { return stream_.MsgSendLast(msg, enc); }

 private:
  Stream& stream_;
  context::Context ctx_;
};

// Serves one call on a stream the server has opened. Implemented by the method router and the
// handlers that wrap it.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual errs::Error HandleRPC(Stream& stream, std::string_view rpc) = 0;
};

// A client connection: unary calls and streams of one peer.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual errs::Error Close() = 0;
  // Set once the connection has ended.
  virtual const vrelsignal::Signal& Closed() const = 0;
  // One unary call: sends in under rpc and decodes the reply into out. A remote failure comes
  // back with the server's text and code.
  virtual errs::Error Invoke(const context::Context& ctx, std::string_view rpc, const Encoding& enc,
                             const Message& in, Message& out) = 0;
  // Opens a stream and sends its invocation; the caller sends, receives and closes.
  virtual errs::Result<std::shared_ptr<Stream>> NewStream(const context::Context& ctx, std::string_view rpc,
                                                          const Encoding& enc) = 0;
};

}  // namespace vrel
