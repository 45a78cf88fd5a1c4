/*
 * Binds the function names and operators of placement expressions to constructors of filters,
 * attributes and group attributes. An entry unpacks its arguments, calls a constructor, and passes
 * on its error or wraps the result as an expression value, so one entry's result can be another's
 * argument. Filters travel as shared NodeFilter objects, the other kinds in typed boxes. Both
 * environments live in one static State built on first use, and FilterFromString evaluates against
 * the filter one.
 */
#include "satellite/nodeselection/nodeselection.h"

#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "shared/location/location.h"

namespace nodeselection {
namespace {

using expr::Args;
using expr::Param;
using expr::Value;

// The type name is what TypeName() reports, so it shows up in mismatch messages. Callers pass
// string literals, which outlive the box.
template <class T>
Value Boxed(std::string_view type_name, T value) {
  return Value(std::make_shared<expr::Box<T>>(type_name, std::move(value)));
}

Value AttributeValue(NodeAttribute attr) { return Boxed("nodeselection.NodeAttribute", std::move(attr)); }

// The filter is not boxed: held as its own shared object, it can be fetched with
// Share<NodeFilter>() whatever its concrete type.
template <class Filter>
Value FilterValue(Filter filter) {
  return Value(std::make_shared<Filter>(std::move(filter)));
}

// Dereferences Text() unchecked, so it may be used only in entries whose signature admits nothing
// but text, as country and same do.
std::vector<std::string> Texts(Args args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const Value& a : args) out.push_back(*a.Text());
  return out;
}

// The name appears in argument errors: all("DE") reports that it cannot use string as
// nodeselection.NodeFilter.
const Param kFilter = Param::Of<NodeFilter>("nodeselection.NodeFilter");

expr::Env BuildAttributeEnvironment() {
  expr::Env env(6);
  // A signature lists the fixed parameters, then the type of further arguments, or nullopt for
  // none. Arguments are checked against it before the body runs, which is why Text() is
  // dereferenced here without a test.
  env.Define("node_attribute", {{Param::Text()}, std::nullopt}, [](Args args) -> errs::Result<Value> {
    auto attr = CreateNodeAttribute(*args[0].Text());
    if (!attr) return errs::Unexpected(attr.error());
    return AttributeValue(std::move(*attr));
  });
  // The bit count is not checked here: subnet(33) evaluates, and the error text comes out when the
  // attribute is applied to a node.
  env.Define("subnet", {{Param::Int()}, std::nullopt},
             [](Args args) -> errs::Result<Value> { return AttributeValue(Subnet(*args[0].Int())); });
  env.Define("eq", {{Param::Text(), Param::Text()}, std::nullopt}, [](Args args) -> errs::Result<Value> {
    auto attr = CreateNodeAttribute(*args[0].Text());
    if (!attr) return errs::Unexpected(attr.error());
    return Boxed("nodeselection.NodePredicate", EqualSelector(std::move(*attr), *args[1].Text()));
  });
  env.Define("if", {{Param::Of<NodePredicateBox>("nodeselection.NodePredicate"), Param::Text(), Param::Text()}, std::nullopt},
             [](Args args) -> errs::Result<Value> {
               // Both branches are created before the predicate looks at a node, so an unsupported
               // name fails even in the branch that would not be taken. With two bad names the
               // first is reported.
               auto then = CreateNodeAttribute(*args[1].Text());
               if (!then) return errs::Unexpected(then.error());
               auto otherwise = CreateNodeAttribute(*args[2].Text());
               if (!otherwise) return errs::Unexpected(otherwise.error());
               return AttributeValue(
                   IfSelector(args[0].Get<NodePredicateBox>()->Get(), std::move(*then), std::move(*otherwise)));
             });
  env.Define("group", {{}, Param::Any()}, [](Args args) -> errs::Result<Value> {
    // The signature accepts zero further arguments, so the empty call has to be refused here.
    if (args.empty()) {
      return errs::Unexpected(kErrUploadSelection.New("group() requires at least one merge key (like same(\"last_net\"))"));
    }
    std::vector<MergeKey> keys;
    keys.reserve(args.size());
    // Keys keep the order of the arguments: group(same("last_net", "email"), subnet(24), "wallet")
    // prints as group(same(last_net,email),attribute,same(wallet)).
    for (const Value& a : args) {
      if (const auto* key = a.Get<MergeKeyBox>()) {
        keys.push_back(key->Get());
      } else if (const auto* attr = a.Get<NodeAttributeBox>()) {
        // A bare attribute brings no name to show, so its key gets this fixed label in the group's
        // text form.
        auto k = NewMergeKey({attr->Get()}, "attribute");
        if (!k) return errs::Unexpected(k.error());
        keys.push_back(std::move(*k));
      } else if (const std::string* name = a.Text()) {
        // A plain name is short for same() with that one name; the span views the argument's own
        // string.
        auto k = SameAttributes(std::span(name, 1));
        if (!k) return errs::Unexpected(k.error());
        keys.push_back(std::move(*k));
      } else {
        return errs::Unexpected(kErrUploadSelection.Newf(
            "argument of group() must be a merge key (like same(\"last_net\")) or a node attribute, not {}", a.TypeName()));
      }
    }
    return Boxed("nodeselection.GroupAttribute", NewGroupAttribute(std::move(keys)));
  });
  env.Define("same", {{}, Param::Text()}, [](Args args) -> errs::Result<Value> {
    const std::vector<std::string> names = Texts(args);
    // An empty name list gets past the signature; SameAttributes is what rejects it.
    auto key = SameAttributes(names);
    if (!key) return errs::Unexpected(key.error());
    return Boxed("nodeselection.MergeKey", std::move(*key));
  });
  return env;
}

expr::Env BuildFilterEnvironment() {
  expr::Env env(13);
  env.Define("country", {{}, Param::Text()}, [](Args args) -> errs::Result<Value> {
    auto f = NewCountryFilterFromString(Texts(args));
    if (!f) return errs::Unexpected(f.error());
    return FilterValue(std::move(*f));
  });
  env.Define("continent", {{Param::Text()}, std::nullopt}, [](Args args) -> errs::Result<Value> {
    auto f = NewContinentFilterFromString(*args[0].Text());
    if (!f) return errs::Unexpected(f.error());
    return FilterValue(std::move(*f));
  });
  env.Define("all", {{}, kFilter}, [](Args args) -> errs::Result<Value> {
    std::vector<NodeFilterPtr> filters;
    filters.reserve(args.size());
    // Share cannot give null here, because the signature has already limited the arguments to
    // filters. With no arguments the list stays empty and matches every node.
    for (const Value& a : args) filters.push_back(a.Share<NodeFilter>());
    return FilterValue(NodeFilters(std::move(filters)));
  });
  // Operators have no signature, so the operand types are checked in the body: Share gives null
  // for a value that is not a filter. Chains nest to the left, a && b && c becoming ((a && b) &&
  // c).
  env.DefineOp(expr::Op::And, [](const expr::Env&, const Value& l, const Value& r) -> errs::Result<Value> {
    auto left = l.Share<NodeFilter>();
    auto right = r.Share<NodeFilter>();
    if (!left || !right) {
      return errs::Unexpected(kErrPlacement.New("&& is supported only between NodeFilter instances"));
    }
    return FilterValue(NodeFilters({std::move(left), std::move(right)}));
  });
  env.DefineOp(expr::Op::Or, [](const expr::Env&, const Value& l, const Value& r) -> errs::Result<Value> {
    auto left = l.Share<NodeFilter>();
    auto right = r.Share<NodeFilter>();
    // This error has no class and no "placement:" prefix, unlike the one for &&; the tests pin
    // both forms.
    if (!left || !right) return errs::Unexpected(errs::New("OR is supported only between NodeFilter instances"));
    return FilterValue(OrFilter({std::move(left), std::move(right)}));
  });
  env.Define("tag", {{Param::Text(), Param::Text(), Param::Any()}, std::nullopt},
             [](Args args) -> errs::Result<Value> {
               auto signer = quarn::NodeIDFromString(*args[0].Text());
               if (!signer) return errs::Unexpected(signer.error());
               std::vector<uint8_t> value;
               // Bytes and text, including the string from empty(), are compared for equality.
               // Only the notEmpty() marker switches to BytesDiffer.
               ValueMatch match = BytesEqual;
               if (const expr::Bytes* b = args[2].ByteString()) {
                 value = *b;
               } else if (const std::string* t = args[2].Text()) {
                 value.assign(t->begin(), t->end());
               } else if (const auto* marker = args[2].Get<stringNotMatch>()) {
                 value.assign(marker->text().begin(), marker->text().end());
                 match = BytesDiffer;
               } else {
                 return errs::Unexpected(kErrPlacement.New("3rd argument of tag() should be string or []byte"));
               }
               auto tag = std::make_shared<TagFilter>(*signer, *args[1].Text(), std::move(value), match);
               return FilterValue(NodeFilters({std::move(tag)}));
             });
  env.Define("exclude", {{kFilter}, std::nullopt}, [](Args args) -> errs::Result<Value> {
    return FilterValue(ExcludeFilter(args[0].Share<NodeFilter>()));
  });
  env.Define("empty", {}, [](Args) -> errs::Result<Value> { return Value(std::string()); });
  // A marker object instead of a string, so that tag() can tell "differs from this text" from
  // "equals this text".
  env.Define("notEmpty", {},
             [](Args) -> errs::Result<Value> { return Value(std::make_shared<stringNotMatch>(std::string())); });
  // The file is opened during evaluation, so a missing file fails the expression and not a later
  // Match.
  env.Define("nodelist", {{Param::Text()}, std::nullopt}, [](Args args) -> errs::Result<Value> {
    auto f = AllowedNodesFromFile(*args[0].Text());
    if (!f) return errs::Unexpected(f.error());
    return FilterValue(std::move(*f));
  });
  // The third argument is handed over unconverted, since numbers, text and the notEmpty() marker
  // are all accepted there.
  env.Define("select", {{Param::Text(), Param::Text(), Param::Any()}, std::nullopt},
             [](Args args) -> errs::Result<Value> {
               auto f = NewAttributeFilter(*args[0].Text(), *args[1].Text(), args[2]);
               if (!f) return errs::Unexpected(f.error());
               return FilterValue(std::move(*f));
             });
  // Neutral in an ||: country("DE") || none() matches the same nodes as country("DE").
  env.Define("none", {}, [](Args) -> errs::Result<Value> {
    return FilterValue(NodeFilterFunc([](const SelectedNode&) { return false; }));
  });
  // No function here yields a tracker. A caller adds one as a named value to its own copy of the
  // environment.
  env.Define("successfulAtLeastPercent",
             {{Param::Of<UploadFailureTracker>("nodeselection.UploadFailureTracker"), Param::Float()}, std::nullopt},
             [](Args args) -> errs::Result<Value> {
               return Value(SuccessfulAtLeastPercent(args[0].Share<UploadFailureTracker>(), *args[1].Float()));
             });
  return env;
}

// The start-up state, built in the package's order.
struct State {
  // Fields are initialised in the order they are declared, so moving one changes the start-up
  // order. The comma expression lets a call that is run for its effect take a place in that order.
  bool location_ready = (location::Init(), true);
  metrics::Scope& scope = metrics::Default().ScopeNamed("satellite/nodeselection");
  const errs::Error& tags_not_found = ErrTagsNotFound();
  expr::Env attribute_env = BuildAttributeEnvironment();
  NodeAttribute last_net = mustCreateNodeAttribute("last_net");
  expr::Env filter_env = BuildFilterEnvironment();

  State() {
    // The selection code that updates these does not run in this program; they report their
    // initial state.
    scope.GetIntVal("choice-of-n-excluded-count");
    scope.GetIntVal("choice-of-n-already-selected-count");
    // Asking for a name is enough to register it, so the meters appear in the metrics walk with a
    // total of 0 without ever being marked.
    for (const char* name : {"stream-empty", "stream-sufficient", "stream-node-excluded", "stream-node-already-selected",
                             "stream-node-selected-twice", "stream-node-selected", "random-stream-empty",
                             "random-stream-node-excluded", "random-stream-node-already-selected",
                             "random-stream-node-selected"}) {
      scope.GetMeter(name);
    }
    scope.GetIntVal("random-stream-all-node-count");
    for (const char* name : {"choiceofn-stream-empty", "choiceofn-stream-node-excluded",
                             "choiceofn-stream-node-already-selected", "choiceofn-stream-node-selected"}) {
      scope.GetMeter(name);
    }
  }
};

// The local static is built by the first caller while concurrent callers wait. The Build functions
// must not call the accessors below, since entering this initialisation again from within it is
// undefined.
const State& Get() {
  static const State state;
  return state;
}

}  // namespace

void Init() { Get(); }
const expr::Env& filterEnvironment() { return Get().filter_env; }
const expr::Env& attributeEnvironment() { return Get().attribute_env; }
const NodeAttribute& lastNetAttribute() { return Get().last_net; }

// Evaluation errors pass through unchanged. An expression that evaluates to something else is
// refused by type: empty() alone gives "expression gives string, not a node filter".
errs::Result<NodeFilterPtr> FilterFromString(std::string_view expression) {
  auto v = expr::Eval(expression, filterEnvironment());
  if (!v) return errs::Unexpected(v.error());
  auto filter = v->Share<NodeFilter>();
  if (!filter) return errs::Unexpected(kErrPlacement.Newf("expression gives {}, not a node filter", v->TypeName()));
  return filter;
}

}  // namespace nodeselection
