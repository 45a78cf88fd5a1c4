/*
 * Adapts a VRELWorkQueueServer to the RPC layer by building one table entry per method. The
 * description hands out an entry by index, and each entry carries the rpc name, the shared
 * encoding, a factory for empty requests and a receiver. The receiver turns the type-erased server
 * and request back into their real types, calls the member function and passes on its reply or
 * error. The encoding follows the same pattern: it casts to minwire::ProtoMessage and leaves the
 * conversion to the message itself.
 */
#include "satellite/internalpb/workqueue_vrel.h"

#include <fmt/format.h>

namespace internalpb {
namespace {

const errs::Class kEncodingError("workqueue encoding");

// Gives null for a message of another type, which each caller turns into notOurs() instead of
// dereferencing it.
const minwire::ProtoMessage* asProto(const vrel::Message& msg) { return dynamic_cast<const minwire::ProtoMessage*>(&msg); }
minwire::ProtoMessage* asProto(vrel::Message& msg) { return dynamic_cast<minwire::ProtoMessage*>(&msg); }

errs::Error notOurs() { return kEncodingError.New("message is not a job queue message"); }

template <class Req, class Resp>
vrel::MethodEntry entry(std::string_view method,
                        errs::Result<std::unique_ptr<Resp>> (VRELWorkQueueServer::*op)(const context::Context&, const Req&)) {
  vrel::MethodEntry e;
  e.rpc = fmt::format("/workqueue.WorkQueue/{}", method);
  e.encoding = &vrelEncoding_File_workqueue_proto::Get();
  // Captures only the member pointer, so an entry owns no server; the server arrives in srv with
  // each call.
  e.receiver = [op](const std::any& srv, const context::Context& ctx, vrel::Message* in1,
                    vrel::Stream*) -> errs::Result<std::unique_ptr<vrel::Message>> {
    // The router always hands over the server given to Register and a request it made with
    // new_request; anything else is a programming error, reported rather than crashing.
    const auto* server = std::any_cast<std::shared_ptr<VRELWorkQueueServer>>(&srv);
    // A null in1 also casts to null, so the check below covers a missing request as well as a
    // mistyped one.
    auto* req = dynamic_cast<Req*>(in1);
    if (server == nullptr || *server == nullptr || req == nullptr) {
      return errs::Unexpected(errs::Newf("workqueue receiver: wrong server or request type for {}", Req::kFullName));
    }
    auto resp = ((**server).*op)(ctx, *req);
    if (!resp) return errs::Unexpected(resp.error());
    return std::unique_ptr<vrel::Message>(std::move(*resp));
  };
  e.method.num_params = 3;
  e.method.num_results = 2;
  // Must create the very type the receiver casts to, which holds because both use the same Req.
  e.method.new_request = [] { return std::unique_ptr<vrel::Message>(new Req()); };
  // Skips ten characters, the length of "workqueue.", to swap that prefix for "internalpb.";
  // substr throws if a name is shorter than that.
  e.method.type_name = fmt::format("func(internalpb.VRELWorkQueueServer, context.Context, *internalpb.{}) (*internalpb.{}, error)",
                                   Req::kFullName.substr(10), Resp::kFullName.substr(10));
  e.ok = true;
  return e;
}

}  // namespace

const vrelEncoding_File_workqueue_proto& vrelEncoding_File_workqueue_proto::Get() {
  // Entries keep this object's address, so it must outlive them.
  static const vrelEncoding_File_workqueue_proto enc;
  return enc;
}

errs::Result<std::vector<uint8_t>> vrelEncoding_File_workqueue_proto::Marshal(const vrel::Message& msg) const {
  const auto* m = asProto(msg);
  if (m == nullptr) return errs::Unexpected(notOurs());
  return m->Marshal();
}

errs::Error vrelEncoding_File_workqueue_proto::MarshalAppend(std::vector<uint8_t>& buf, const vrel::Message& msg) const {
  const auto* m = asProto(msg);
  // Returns before buf is touched, so a foreign message leaves it unchanged.
  if (m == nullptr) return notOurs();
  return m->MarshalAppend(buf);
}

errs::Error vrelEncoding_File_workqueue_proto::Unmarshal(std::span<const uint8_t> data, vrel::Message& msg) const {
  auto* m = asProto(msg);
  if (m == nullptr) return notOurs();
  return m->Unmarshal(data);
}

errs::Result<std::string> vrelEncoding_File_workqueue_proto::JSONMarshal(const vrel::Message& msg) const {
  const auto* m = asProto(msg);
  if (m == nullptr) return errs::Unexpected(notOurs());
  return m->JSONMarshal();
}

errs::Error vrelEncoding_File_workqueue_proto::JSONUnmarshal(std::string_view data, vrel::Message& msg) const {
  auto* m = asProto(msg);
  if (m == nullptr) return notOurs();
  return m->JSONUnmarshal(data);
}

vrel::MethodEntry VRELWorkQueueDescription::Method(int index) const {
  using S = VRELWorkQueueServer;
  // The cases must run from 0 without gaps and agree with NumMethods(): 13 methods are cases 0 to
  // 12, while 13 or -1 gives a default entry.
  switch (index) {
    case 0: return entry("Push", &S::Push);
    case 1: return entry("PushBatch", &S::PushBatch);
    case 2: return entry("Pop", &S::Pop);
    case 3: return entry("Peek", &S::Peek);
    case 4: return entry("Delete", &S::Delete);
    case 5: return entry("Len", &S::Len);
    case 6: return entry("Inspect", &S::Inspect);
    case 7: return entry("Stat", &S::Stat);
    case 8: return entry("Truncate", &S::Truncate);
    case 9: return entry("Clean", &S::Clean);
    case 10: return entry("Trim", &S::Trim);
    case 11: return entry("TestingSetAttemptedTime", &S::TestingSetAttemptedTime);
    case 12: return entry("TestingSetUpdatedTime", &S::TestingSetUpdatedTime);
    default: return {};
  }
}

}  // namespace internalpb
