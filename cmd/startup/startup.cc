#include "cmd/startup/startup.h"

#include "common/encryption/encryption.h"
#include "common/macaroon/macaroon.h"
#include "common/process/googleprofiler/googleprofiler.h"
#include "common/process/process.h"
#include "common/ranger/ranger.h"
#include "common/sync2/sync2.h"
#include "fetchlane/private/metaclient/cursed/cursed.pb.h"
#include "parivex/parivex.h"
#include "satellite/console/config.h"
#include "satellite/mailservice/mailservice.h"
#include "satellite/nodeselection/nodeselection.h"
#include "satellite/payments/stripe/stripe.h"
#include "shared/location/location.h"

namespace startup {
namespace {

constexpr Step kWorkq[] = {
    {"common/ranger", ranger::Init},
    {"common/encryption", encryption::Init},
    {"common/macaroon", macaroon::Init},
    {"common/sync2", sync2::Init},
    {"parivex", parivex::Init},
    // Registers the client library's stream and segment ID schema.
    {"fetchlane/private/metaclient/cursed", [] { cursed::FileDescriptor_cursed_proto(); }},
    {"common/process", process::InitProcessSettings},
    {"common/process/googleprofiler", googleprofiler::Init},
    {"shared/location", location::Init},
    {"satellite/nodeselection", nodeselection::Init},
    {"satellite/console", console::Init},
    {"satellite/mailservice", mailservice::Init},
    {"satellite/payments/stripe", stripe::Init},
};

}  // namespace

std::span<const Step> Workq() { return kWorkq; }
std::span<const Step> Workqtool() { return {}; }

void Run(std::span<const Step> steps) {
  for (const Step& s : steps) s.init();
}

}  // namespace startup
