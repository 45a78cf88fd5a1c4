/*
 * Turns loosely typed tags into Jaeger tags by comparing the runtime type held in each std::any
 * with a fixed set of types. NewJaegerTags runs the single-tag conversion over a list and keeps
 * the successes in input order, so its result can be shorter than its input.
 */
#include "traceship/jaeger/tags.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "traceship/jaeger/collector.h"

namespace jaeger {
namespace {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // A name that cannot be demangled is used in its raw form. The text is copied here because the
  // demangler's malloc'ed buffer is freed on the next line.
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}

}  // namespace

errs::Result<JTag> BuildJaegerThrift(const Tag& tag) {
  JTag j;
  j.key = tag.Key;
  const std::any& v = tag.Value;
  // Types must match exactly, with no implicit conversion: int 7 becomes LONG with vLong 7, but
  // unsigned 7 is rejected.
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) {
    j.vType = TagType::STRING;
    j.vStr = std::any_cast<const std::string&>(v);
  } else if (t == typeid(const char*)) {
    j.vType = TagType::STRING;
    j.vStr = std::string(std::any_cast<const char*>(v));
  } else if (t == typeid(double)) {
    j.vType = TagType::DOUBLE;
    j.vDouble = std::any_cast<double>(v);
  } else if (t == typeid(float)) {
    j.vType = TagType::DOUBLE;
    j.vDouble = static_cast<double>(std::any_cast<float>(v));
  } else if (t == typeid(bool)) {
    j.vType = TagType::BOOL;
    j.vBool = std::any_cast<bool>(v);
  } else if (t == typeid(int)) {
    j.vType = TagType::LONG;
    j.vLong = std::any_cast<int>(v);
  } else if (t == typeid(long)) {
    // long and long long are distinct types even where their widths agree, so each needs its own
    // branch.
    j.vType = TagType::LONG;
    j.vLong = std::any_cast<long>(v);
  } else if (t == typeid(long long)) {
    j.vType = TagType::LONG;
    j.vLong = std::any_cast<long long>(v);
  } else {
    return errs::Unexpected(errs::Newf("illegal type value: {}", v.has_value() ? TypeName(t) : "<nil>"));
  }
  return j;
}

std::vector<JTag> NewJaegerTags(const std::vector<Tag>& tags) {
  // Static, so the meter is looked up on the first call only.
  static metrics::Meter& failed = Mon().GetMeter("failed_to_convert_tag_to_jaeger_format");
  std::vector<JTag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    auto j = BuildJaegerThrift(t);
    if (!j) {
      failed.Mark(1);
      continue;
    }
    out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace jaeger
