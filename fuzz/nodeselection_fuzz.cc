// Placement and grouping expressions from configuration texts: any text evaluates to a value or
// an error, never a crash or a hang, and whatever filter comes out prints and matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "satellite/nodeselection/nodeselection.h"

namespace {

struct Fixture {
  expr::Env filters;
  expr::Env attributes;
  std::vector<nodeselection::SelectedNode> nodes;

  Fixture() {
    nodeselection::Init();
    // The same environment without the file system: "nodelist" keeps its place and arguments.
    filters = nodeselection::filterEnvironment();
    filters.Define("nodelist", {{expr::Param::Text()}, std::nullopt}, [](expr::Args) -> errs::Result<expr::Value> {
      return expr::Value(std::make_shared<nodeselection::AllowedNodesFilter>(std::vector<quarn::NodeID>{}));
    });
    attributes = nodeselection::attributeEnvironment();
    for (const char* country : {"DE", "US", ""}) {
      nodeselection::SelectedNode n;
      n.ID[0] = static_cast<uint8_t>(nodes.size() + 1);
      n.CountryCode = location::ToCountryCode(country);
      n.LastIPPort = "10.0.0.1:7777";
      n.LastNet = "10.0.0.0";
      n.Tags = nodeselection::NodeTags{};
      nodes.push_back(std::move(n));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = expr::Eval(text, fx.filters)) {
    if (auto f = v->Share<nodeselection::NodeFilter>()) {
      for (const auto& n : fx.nodes) (void)f->Match(n);
      if (f->String().empty()) std::abort();
    }
  }
  if (auto v = expr::Eval(text, fx.attributes)) {
    if (const auto* a = v->Get<nodeselection::NodeAttributeBox>()) {
      for (const auto& n : fx.nodes) (void)a->Get()(n);
    } else if (const auto* g = v->Get<nodeselection::GroupAttributeBox>()) {
      (void)g->Get().Resolve(fx.nodes)(fx.nodes[0]);
    }
  }
  return 0;
}
