// Mux: the method router. Maps an rpc name to a registered method, reads the request from the
// stream, calls the method and writes the response.
//
// Filled by Register before the server runs and only read afterwards: there is no lock, and no
// registration may happen while calls are dispatched. HandleRPC may run on many threads at once.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vrel/vrel.h"

namespace vrelmux {

class Mux : public vrel::Handler {
 public:
  Mux() = default;

  // Registers every method of the description on srv. Methods before a failing index stay
  // registered; a later registration of a name replaces the earlier one.
  errs::Error Register(std::any srv, const vrel::Description& desc);
  errs::Error HandleRPC(vrel::Stream& stream, std::string_view rpc) override;
  // Whether a method of that exact name is registered.
  bool Has(std::string_view rpc) const { return rpcs_.find(rpc) != rpcs_.end(); }

 private:
  struct RpcData {
    std::any srv;
    const vrel::Encoding* enc = nullptr;
    vrel::Receiver receiver;
    // Makes the request message; empty when the method reads the stream itself.
    std::function<std::unique_ptr<vrel::Message>()> in1;
    bool in2_stream = false;
    bool unitary = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  errs::Error RegisterOne(const std::any& srv, vrel::MethodEntry entry);

  std::unordered_map<std::string, RpcData, Hash, std::equal_to<>> rpcs_;
};

}  // namespace vrelmux
