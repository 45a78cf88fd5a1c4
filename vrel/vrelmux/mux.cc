/*
 * Turns described methods into table entries and serves calls from them. The shape found at
 * registration decides whether a call first reads a request and what its receiver is given, so a
 * call needs no further checks of the method.
 */
#include "vrel/vrelmux/mux.h"

#include <fmt/format.h>

#include "platform/strfmt/strfmt.h"

namespace vrelmux {

errs::Error Mux::Register(std::any srv, const vrel::Description& desc) {
  int n = desc.NumMethods();
  for (int i = 0; i < n; ++i) {
    vrel::MethodEntry entry = desc.Method(i);
    if (!entry.ok) return errs::Newf("Description returned invalid method for index {}", i);
    if (errs::Error err = RegisterOne(srv, std::move(entry))) return err;
  }
  return {};
}

// Two results mean request in, response out, whatever the parameter count. Otherwise three
// parameters mean a request plus the stream, and two the stream alone.
errs::Error Mux::RegisterOne(const std::any& srv, vrel::MethodEntry entry) {
  RpcData data;
  data.srv = srv;
  data.enc = entry.encoding;
  data.receiver = std::move(entry.receiver);
  const vrel::MethodValue& m = entry.method;
  if (m.num_results == 2) {
    data.unitary = true;
    data.in1 = m.new_request;
  } else if (m.num_params == 3) {
    data.in1 = m.new_request;
    data.in2_stream = true;
  } else if (m.num_params == 2) {
    // The stream is the only input.
  } else {
    return errs::Newf("unknown method type: {}", m.type_name);
  }
  if ((data.unitary || data.in2_stream) && !data.in1) {
    return errs::Newf("input argument not a vrel message: {}", m.type_name);
  }
  // A method that takes only the stream has no in1 and may come without an encoding.
  if (data.enc == nullptr && data.in1) return errs::Newf("no encoding for method {}", entry.rpc);
  // The name is moved last because the error above still needs it.
  rpcs_.insert_or_assign(std::move(entry.rpc), std::move(data));
  return {};
}

errs::Error Mux::HandleRPC(vrel::Stream& stream, std::string_view rpc) {
  auto it = rpcs_.find(rpc);
  if (it == rpcs_.end()) return vrel::kProtocolError.Newf("unknown rpc: {}", strfmt::Quote(rpc));
  const RpcData& data = it->second;

  // Stays null for a method that reads the stream itself.
  std::unique_ptr<vrel::Message> req;
  if (data.in1) {
    req = data.in1();
    if (errs::Error err = stream.MsgRecv(*req, *data.enc)) return err;
  }
  auto out = data.receiver(data.srv, stream.Context(), req.get(), &stream);
  if (!out) return out.error();
  // Success without a response still has to end the sending side.
  if (!*out) return stream.CloseSend();
  // The server closes its sending side next: the answer goes out with that close.
  return stream.MsgSendLast(**out, *data.enc);
}

}  // namespace vrelmux
