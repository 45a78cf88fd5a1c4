#!/usr/bin/python3
"""Writes the C++ message classes of the protobuf schemas below onto the minwire rules.

The build runs it (scripts/gen-messages.py <source-root> <output-root>); nothing it writes is
committed. The job queue protocol's schema is read from satellite/internalpb/workqueue.proto;
the other schemas are the tables below.
"""
import os
import re
import sys

# Field kinds: bytes, string, uint64, int64, int32, enum:<T>, double, bool, rint32 (packed),
# rbool (packed), msg:<T> (nullable), rmsg:<T> (list), otime (nullable time), atime (always-present
# time), id:<T> (identifier always written), oid:<T> (optional identifier),
# map_string_bytes.

PROTO_SCALARS = {"bytes", "string", "uint64", "int64", "int32", "double", "bool"}
PROTO_REPEATED = {"int32": "rint32", "bool": "rbool"}


def read_proto(path):
    """The package, imports, messages (name, [(field, number, kind)]) and services
    (name, [(method, request, response)]) of a proto3 schema in the job queue's style: one field
    or rpc a line, scalars, messages and google.protobuf.Timestamp; a Timestamp marked
    "// always written" is encoded even when it is zero."""
    text = open(path).read()
    package = re.search(r"^package ([\w.]+);", text, re.M).group(1)
    imports = re.findall(r'^import "([^"]+)";', text, re.M)
    messages = []
    for m in re.finditer(r"^message (\w+) \{(.*?)^\}", text, re.S | re.M):
        fields = []
        for line in m.group(2).splitlines():
            code = line.split("//")[0].strip()
            if not code:
                continue
            f = re.fullmatch(r"(repeated )?([\w.]+) (\w+) = (\d+);", code)
            if not f:
                sys.exit(f"{path}: message {m.group(1)}: cannot read {line.strip()!r}")
            repeated, ty, name, num = f.group(1), f.group(2), f.group(3), int(f.group(4))
            if ty == "google.protobuf.Timestamp" and not repeated:
                kind = "atime" if "always written" in line else "otime"
            elif ty in PROTO_SCALARS and not repeated:
                kind = ty
            elif repeated and ty in PROTO_REPEATED:
                kind = PROTO_REPEATED[ty]
            elif ty not in PROTO_SCALARS and "." not in ty:
                kind = ("rmsg:" if repeated else "msg:") + ty
            else:
                sys.exit(f"{path}: message {m.group(1)}: field type {line.strip()!r} is not supported")
            fields.append((name, num, kind))
        messages.append((m.group(1), fields))
    services = []
    for sv in re.finditer(r"^service (\w+) \{(.*?)^\}", text, re.S | re.M):
        methods = re.findall(r"^\s*rpc (\w+)\((\w+)\) returns \((\w+)\);", sv.group(2), re.M)
        services.append((sv.group(1), methods))
    return package, imports, messages, services


WT = {"bytes": 2, "string": 2, "uint64": 0, "int64": 0, "int32": 0, "enum": 0, "double": 1, "bool": 0,
      "rint32": 2, "rbool": 2, "msg": 2, "rmsg": 2, "otime": 2, "atime": 2, "id": 2, "oid": 2,
      "map_string_bytes": 2}


def camel(name):
    return "".join(p[:1].upper() + p[1:] for p in name.split("_"))


def varint(v):
    out = []
    while v >= 0x80:
        out.append((v & 0x7f) | 0x80)
        v >>= 7
    out.append(v)
    return out


def kind_of(k):
    return k.split(":")[0]


def arg_of(k):
    return k.split(":", 1)[1]


def cpp_type(k):
    base = kind_of(k)
    return {
        "bytes": "minwire::Bytes", "string": "std::string", "uint64": "uint64_t", "int64": "int64_t",
        "int32": "int32_t", "double": "double", "bool": "bool", "rint32": "std::vector<int32_t>",
        "rbool": "std::vector<bool>", "otime": "std::optional<timeutil::Time>", "atime": "timeutil::Time",
        "map_string_bytes": "std::map<std::string, minwire::Bytes>",
    }.get(base) or {
        "msg": lambda: f"std::unique_ptr<{q(arg_of(k))}>",
        "rmsg": lambda: f"std::vector<{q(arg_of(k))}>",
        "enum": lambda: q(arg_of(k)),
        "id": lambda: arg_of(k),
        "oid": lambda: f"std::optional<{arg_of(k)}>",
    }[base]()


# Namespace of the file being generated: field names may equal type names, so types are
# always written qualified.
NS = [""]


def q(t):
    return t if "::" in t else f"{NS[0]}::{t}"


def enum_ns(k):
    return q(arg_of(k)).rsplit("::", 1)[0]


def default_init(k):
    base = kind_of(k)
    if base in ("uint64", "int64", "int32", "double", "bool"):
        return " = 0" if base != "bool" else " = false"
    if base == "enum":
        return f" = static_cast<{q(arg_of(k))}>(0)"
    return ""


def key_bytes(num, wt):
    return varint((num << 3) | wt)


def write_key(num, wt, ind):
    b = key_bytes(num, wt)
    return "".join(f"{ind}*p++ = 0x{x:02x};\n" for x in b)


class Gen:
    def __init__(self, package, messages, ns, header, includes, utf8=False, rpc=False, file_name=None,
                 imports=(), services=(), package_register=None):
        self.rpc = rpc
        self.json = rpc  # the RPC encodings offer the JSON mapping
        self.file_name = file_name  # registered schema file, or None for unregistered messages
        self.package_register = package_register  # function that registers every file of the package, in order
        self.imports = list(imports)
        self.services = list(services)
        self.package = package
        self.full_names = {m[0]: m[2] for m in messages if len(m) > 2}
        messages = [(m[0], m[1]) for m in messages]
        self.messages = messages
        self.enums = []
        self.ns = ns
        self.header = header
        self.includes = includes
        self.utf8 = utf8

    def json_impl(self, name, fields):
        o = []
        o.append(f"void {name}::toJSON(nlohmann::json& out) const {{\n  namespace j = minwire::json;\n  out = nlohmann::json::object();\n")
        for f, num, k in fields:
            c = camel(f)
            jn = json_name(f)
            base = kind_of(k)
            if base == "bytes":
                o.append(f"  if (!{c}.empty()) out[\"{jn}\"] = j::FromBytes({c});\n")
            elif base in ("uint64", "int64"):
                o.append(f"  if ({c} != 0) out[\"{jn}\"] = std::to_string({c});\n")
            elif base == "int32":
                o.append(f"  if ({c} != 0) out[\"{jn}\"] = {c};\n")
            elif base == "double":
                o.append(f"  if (std::bit_cast<uint64_t>({c}) != 0) out[\"{jn}\"] = j::FromDouble({c});\n")
            elif base == "bool":
                o.append(f"  if ({c}) out[\"{jn}\"] = true;\n")
            elif base in ("rint32", "rbool"):
                o.append(f"  if (!{c}.empty()) {{\n    auto& a = out[\"{jn}\"] = nlohmann::json::array();\n    for (auto v : {c}) a.push_back(static_cast<{'int32_t' if base == 'rint32' else 'bool'}>(v));\n  }}\n")
            elif base == "msg":
                o.append(f"  if ({c}) {c}->toJSON(out[\"{jn}\"]);\n")
            elif base == "rmsg":
                o.append(f"  if (!{c}.empty()) {{\n    auto& a = out[\"{jn}\"] = nlohmann::json::array();\n    for (const auto& e : {c}) {{\n      nlohmann::json v;\n      e.toJSON(v);\n      a.push_back(std::move(v));\n    }}\n  }}\n")
            elif base == "otime":
                o.append(f"  if ({c}) out[\"{jn}\"] = j::FromTime(*{c});\n")
            elif base == "atime":
                o.append(f"  out[\"{jn}\"] = j::FromTime({c});\n")
        o.append("}\n\n")
        o.append(f"errs::Error {name}::fromJSON(const nlohmann::json& in) {{\n  namespace j = minwire::json;\n")
        o.append(f"  if (!in.is_object()) return errs::New(\"json: {name} is not an object\");\n")
        o.append("  for (const auto& [key, value] : in.items()) {\n    if (value.is_null()) continue;\n")
        first = True
        for f, num, k in fields:
            c = camel(f)
            jn = json_name(f)
            base = kind_of(k)
            cond = f"key == \"{jn}\"" + (f" || key == \"{f}\"" if jn != f else "")
            o.append(f"    {'if' if first else '} else if'} ({cond}) {{\n")
            first = False
            if base == "bytes":
                o.append(f"      if (errs::Error e = j::ToBytes(value, key, {c})) return e;\n")
            elif base == "uint64":
                o.append(f"      if (errs::Error e = j::ToUint64(value, key, {c})) return e;\n")
            elif base == "int64":
                o.append(f"      if (errs::Error e = j::ToInt64(value, key, {c})) return e;\n")
            elif base == "int32":
                o.append(f"      if (errs::Error e = j::ToInt32(value, key, {c})) return e;\n")
            elif base == "double":
                o.append(f"      if (errs::Error e = j::ToDouble(value, key, {c})) return e;\n")
            elif base == "bool":
                o.append(f"      if (errs::Error e = j::ToBool(value, key, {c})) return e;\n")
            elif base in ("rint32", "rbool"):
                t = "int32_t" if base == "rint32" else "bool"
                fn = "ToInt32" if base == "rint32" else "ToBool"
                o.append(f"      if (!value.is_array()) return j::InvalidField(key);\n      for (const auto& v : value) {{\n        {t} x{{}};\n        if (errs::Error e = j::{fn}(v, key, x)) return e;\n        {c}.push_back(x);\n      }}\n")
            elif base == "msg":
                o.append(f"      if (!{c}) {c} = std::make_unique<{q(arg_of(k))}>();\n      if (errs::Error e = {c}->fromJSON(value)) return e;\n")
            elif base == "rmsg":
                o.append(f"      if (!value.is_array()) return j::InvalidField(key);\n      for (const auto& v : value) {{\n        if (errs::Error e = {c}.emplace_back().fromJSON(v)) return e;\n      }}\n")
            elif base == "otime":
                o.append(f"      timeutil::Time t;\n      if (errs::Error e = j::ToTime(value, key, t)) return e;\n      {c} = t;\n")
            elif base == "atime":
                o.append(f"      if (errs::Error e = j::ToTime(value, key, {c})) return e;\n")
        if first:
            o.append("    return j::UnknownField(key);\n  }\n  return {};\n}\n\n")
        else:
            o.append("    } else {\n      return j::UnknownField(key);\n    }\n  }\n  return {};\n}\n\n")
        o.append(f"errs::Result<std::string> {name}::JSONMarshal() const {{\n  nlohmann::json out;\n  toJSON(out);\n  return out.dump();\n}}\n\n")
        o.append(f"errs::Error {name}::JSONUnmarshal(std::string_view json) {{\n  Reset();\n  auto parsed = minwire::json::ParseObject(json);\n  if (!parsed) return parsed.error();\n  return fromJSON(*parsed);\n}}\n\n")
        return "".join(o)

    def file_symbol(self):
        return "FileDescriptor_" + self.file_name.replace(".", "_")

    def full_name(self, m):
        if m in self.full_names:
            return self.full_names[m]
        return f"{self.package}.{m}" if self.package else ""

    def decl(self, name, fields):
        o = []
        bases = "public vrel::Message, public minwire::ProtoMessage" if self.rpc else "public minwire::ProtoMessage"
        o.append(f"class {name} final : {bases} {{\n public:\n")
        for f, n, k in fields:
            o.append(f"  {cpp_type(k)} {camel(f)}{default_init(k)};\n")
        o.append("  // Fields the schema does not declare, in arrival order, in wire form.\n")
        o.append("  minwire::Bytes unknown_fields_;\n\n")
        o.append(f"  {name}() = default;\n")
        has_ptr = any(kind_of(k) == "msg" for _, _, k in fields)
        if has_ptr:
            o.append(f"  {name}(const {name}& other) {{ MergeFrom(other); }}\n")
            o.append(f"  {name}& operator=(const {name}& other) {{\n    if (this != &other) {{\n      Reset();\n      MergeFrom(other);\n    }}\n    return *this;\n  }}\n")
            o.append(f"  {name}({name}&&) = default;\n  {name}& operator=({name}&&) = default;\n")
        o.append("\n")
        for f, n, k in fields:
            base = kind_of(k)
            if base in ("id", "oid"):
                continue
            if base == "msg":
                o.append(f"  const {q(arg_of(k))}* Get{camel(f)}() const {{ return {camel(f)}.get(); }}\n")
            elif base in ("uint64", "int64", "int32", "double", "bool", "enum"):
                o.append(f"  {cpp_type(k)} Get{camel(f)}() const {{ return {camel(f)}; }}\n")
            else:
                o.append(f"  const {cpp_type(k)}& Get{camel(f)}() const {{ return {camel(f)}; }}\n")
        fn = self.full_name(name)
        o.append(f"\n  static constexpr std::string_view kFullName = \"{fn}\";\n")
        o.append("  std::string_view FullName() const override { return kFullName; }\n")
        if self.file_name:
            idx = [m for m, _ in self.messages].index(name)
            o.append(f"  // The compressed schema descriptor of the file and this message's path in it.\n")
            o.append(f"  static std::pair<minwire::Span, std::vector<int>> Descriptor() {{ return {{{self.file_symbol()}(), {{{idx}}}}}; }}\n")
        o.append("  void Reset() override;\n  size_t ByteSize() const override;\n")
        o.append("  errs::Error MarshalAppend(minwire::Bytes& buf) const override;\n")
        o.append("  errs::Error UnmarshalMerge(minwire::Span data) override;\n")
        o.append("  void DiscardUnknown() override;\n  std::string String() const override;\n")
        o.append(f"  // Protobuf merge: non-zero scalars replace, lists append, set sub-messages merge.\n")
        o.append(f"  void MergeFrom(const {name}& other);\n\n")
        o.append("  // Used by enclosing messages: sizing caches the result for the write that follows.\n")
        o.append("  size_t computeSize(errs::Error& err) const;\n  uint8_t* writeTo(uint8_t* p) const;\n")
        o.append("  void decodeFields(minwire::Reader& r);\n  void textTo(std::string& out) const;\n")
        o.append("  size_t cachedSize() const { return cached_size_; }\n")
        if self.json:
            o.append("  errs::Result<std::string> JSONMarshal() const override;\n  errs::Error JSONUnmarshal(std::string_view json) override;\n")
            o.append("  void toJSON(nlohmann::json& out) const;\n  errs::Error fromJSON(const nlohmann::json& in);\n")
        if self.utf8:
            o.append("  // The first text field, here or below, that is not valid UTF-8.\n  errs::Error checkUTF8() const;\n")
        o.append("\n")
        o.append(" private:\n  mutable size_t cached_size_ = 0;\n};\n\n")
        return "".join(o)

    def impl(self, name, fields):
        by_num = sorted(fields, key=lambda x: x[1])
        o = []
        # Reset
        o.append(f"void {name}::Reset() {{\n")
        for f, n, k in fields:
            c = camel(f)
            base = kind_of(k)
            if base in ("bytes", "string", "rint32", "rbool", "rmsg", "map_string_bytes"):
                o.append(f"  {c}.clear();\n")
            elif base in ("msg",):
                o.append(f"  {c}.reset();\n")
            else:
                o.append(f"  {c} = {cpp_type(k)}{{}};\n")
        o.append("  unknown_fields_.clear();\n}\n\n")
        # computeSize
        o.append(f"size_t {name}::computeSize([[maybe_unused]] errs::Error& err) const {{\n  size_t n = 0;\n")
        for f, num, k in by_num:
            c = camel(f)
            base = kind_of(k)
            ts = len(key_bytes(num, WT[base]))
            if base in ("bytes", "string"):
                o.append(f"  if (!{c}.empty()) n += {ts} + minwire::SizeVarint({c}.size()) + {c}.size();\n")
            elif base == "uint64":
                o.append(f"  if ({c} != 0) n += {ts} + minwire::SizeVarint({c});\n")
            elif base == "int64":
                o.append(f"  if ({c} != 0) n += {ts} + minwire::SizeVarint(static_cast<uint64_t>({c}));\n")
            elif base == "int32":
                o.append(f"  if ({c} != 0) n += {ts} + minwire::SizeOfInt32({c});\n")
            elif base == "enum":
                o.append(f"  if ({c} != 0) n += {ts} + minwire::SizeOfInt32(static_cast<int32_t>({c}));\n")
            elif base == "double":
                o.append(f"  if (std::bit_cast<uint64_t>({c}) != 0) n += {ts} + 8;\n")
            elif base == "bool":
                o.append(f"  if ({c}) n += {ts} + 1;\n")
            elif base == "rint32":
                o.append(f"  if (!{c}.empty()) {{\n    size_t l = 0;\n    for (int32_t v : {c}) l += minwire::SizeOfInt32(v);\n    n += {ts} + minwire::SizeVarint(l) + l;\n  }}\n")
            elif base == "rbool":
                o.append(f"  if (!{c}.empty()) n += {ts} + minwire::SizeVarint({c}.size()) + {c}.size();\n")
            elif base == "msg":
                o.append(f"  if ({c}) {{\n    size_t l = {c}->computeSize(err);\n    n += {ts} + minwire::SizeVarint(l) + l;\n  }}\n")
            elif base == "rmsg":
                o.append(f"  for (const auto& e : {c}) {{\n    size_t l = e.computeSize(err);\n    n += {ts} + minwire::SizeVarint(l) + l;\n  }}\n")
            elif base == "otime":
                o.append(f"  if ({c}) n += {ts} + 1 + minwire::TimestampBodySize(*{c}, err);\n")
            elif base == "atime":
                o.append(f"  n += {ts} + 1 + minwire::TimestampBodySize({c}, err);\n")
            elif base == "id":
                o.append(f"  {{\n    size_t l = {c}.Size();\n    n += {ts} + minwire::SizeVarint(l) + l;\n  }}\n")
            elif base == "oid":
                o.append(f"  if ({c}) {{\n    size_t l = {c}->Size();\n    n += {ts} + minwire::SizeVarint(l) + l;\n  }}\n")
            elif base == "map_string_bytes":
                o.append(f"  for (const auto& [k, v] : {c}) {{\n    size_t l = 1 + minwire::SizeVarint(k.size()) + k.size() + 1 + minwire::SizeVarint(v.size()) + v.size();\n    n += {ts} + minwire::SizeVarint(l) + l;\n  }}\n")
        o.append("  n += unknown_fields_.size();\n  cached_size_ = n;\n  return n;\n}\n\n")
        # writeTo
        o.append(f"uint8_t* {name}::writeTo(uint8_t* p) const {{\n")
        for f, num, k in by_num:
            c = camel(f)
            base = kind_of(k)
            wk = write_key(num, WT[base], "    ")
            if base in ("bytes",):
                o.append(f"  if (!{c}.empty()) {{\n{wk}    p = minwire::WriteLengthDelimited(p, {c});\n  }}\n")
            elif base == "string":
                o.append(f"  if (!{c}.empty()) {{\n{wk}    p = minwire::WriteLengthDelimited(p, minwire::AsSpan({c}));\n  }}\n")
            elif base in ("uint64",):
                o.append(f"  if ({c} != 0) {{\n{wk}    p = minwire::WriteVarint(p, {c});\n  }}\n")
            elif base == "int64":
                o.append(f"  if ({c} != 0) {{\n{wk}    p = minwire::WriteVarint(p, static_cast<uint64_t>({c}));\n  }}\n")
            elif base in ("int32", "enum"):
                o.append(f"  if ({c} != 0) {{\n{wk}    p = minwire::WriteVarint(p, static_cast<uint64_t>(static_cast<int64_t>({c})));\n  }}\n")
            elif base == "double":
                o.append(f"  if (std::bit_cast<uint64_t>({c}) != 0) {{\n{wk}    p = minwire::WriteFixed64(p, std::bit_cast<uint64_t>({c}));\n  }}\n")
            elif base == "bool":
                o.append(f"  if ({c}) {{\n{wk}    *p++ = 1;\n  }}\n")
            elif base == "rint32":
                o.append(f"  if (!{c}.empty()) {{\n{wk}    size_t l = 0;\n    for (int32_t v : {c}) l += minwire::SizeOfInt32(v);\n    p = minwire::WriteVarint(p, l);\n    for (int32_t v : {c}) p = minwire::WriteVarint(p, static_cast<uint64_t>(static_cast<int64_t>(v)));\n  }}\n")
            elif base == "rbool":
                o.append(f"  if (!{c}.empty()) {{\n{wk}    p = minwire::WriteVarint(p, {c}.size());\n    for (bool v : {c}) *p++ = v ? 1 : 0;\n  }}\n")
            elif base == "msg":
                o.append(f"  if ({c}) {{\n{wk}    p = minwire::WriteVarint(p, {c}->cachedSize());\n    p = {c}->writeTo(p);\n  }}\n")
            elif base == "rmsg":
                o.append(f"  for (const auto& e : {c}) {{\n{wk}    p = minwire::WriteVarint(p, e.cachedSize());\n    p = e.writeTo(p);\n  }}\n")
            elif base in ("otime", "atime"):
                ref = f"*{c}" if base == "otime" else c
                cond = f"if ({c}) " if base == "otime" else ""
                o.append(f"  {cond}{{\n{wk}    uint8_t* len = p++;\n    p = minwire::WriteTimestampBody(p, {ref});\n    *len = static_cast<uint8_t>(p - len - 1);\n  }}\n")
            elif base in ("id", "oid"):
                ref = f"(*{c})" if base == "oid" else c
                cond = f"if ({c}) " if base == "oid" else ""
                o.append(f"  {cond}{{\n{wk}    p = minwire::WriteVarint(p, {ref}.Size());\n    p += {ref}.MarshalTo(std::span<uint8_t>(p, {ref}.Size()));\n  }}\n")
            elif base == "map_string_bytes":
                o.append(f"  for (const auto& [k, v] : {c}) {{\n{wk}    size_t l = 1 + minwire::SizeVarint(k.size()) + k.size() + 1 + minwire::SizeVarint(v.size()) + v.size();\n    p = minwire::WriteVarint(p, l);\n    *p++ = 0x0a;\n    p = minwire::WriteLengthDelimited(p, minwire::AsSpan(k));\n    *p++ = 0x12;\n    p = minwire::WriteLengthDelimited(p, v);\n  }}\n")
        o.append("  return minwire::WriteRaw(p, unknown_fields_);\n}\n\n")
        # ByteSize / MarshalAppend / UnmarshalMerge
        o.append(f"size_t {name}::ByteSize() const {{\n  errs::Error ignored;\n  return computeSize(ignored);\n}}\n\n")
        utf8 = self.utf8 and any(kind_of(k) in ("string", "map_string_bytes") for _, _, k in fields)
        o.append(f"errs::Error {name}::MarshalAppend(minwire::Bytes& buf) const {{\n  errs::Error err;\n  size_t n = computeSize(err);\n  if (err) return err;\n")
        o.append("  [[maybe_unused]] const size_t old = buf.size();\n  writeTo(minwire::Grow(buf, n));\n")
        if self.utf8:
            o.append("  if (errs::Error bad = checkUTF8()) {\n    buf.resize(old);\n    return bad;\n  }\n")
        o.append("  return {};\n}\n\n")
        o.append(f"errs::Error {name}::UnmarshalMerge(minwire::Span data) {{\n  minwire::Reader r(data);\n  decodeFields(r);\n  if (!r.Ok()) return r.Err();\n")
        if self.utf8:
            # The first text field in input order that was not valid UTF-8, once all is read.
            o.append("  if (r.InvalidUTF8() != nullptr) return minwire::ErrInvalidUTF8(r.InvalidUTF8());\n")
        o.append("  return {};\n}\n\n")
        # decodeFields
        o.append(f"void {name}::decodeFields(minwire::Reader& r) {{\n")
        for f, num, k in by_num:
            if kind_of(k) == "rmsg":
                o.append(f"  if ({camel(f)}.empty()) {camel(f)}.reserve(r.CountKey(minwire::Key({num}, 2)));\n")
        o.append("  while (r.Next()) {\n    switch (r.Key()) {\n")
        sub_end = "        if (!sub.Ok()) r.Fail(sub.Err());\n"
        if self.utf8:
            sub_end += "        if (sub.InvalidUTF8() != nullptr) r.NoteInvalidUTF8(sub.InvalidUTF8());\n"
        for f, num, k in by_num:
            c = camel(f)
            base = kind_of(k)
            wt = WT[base]
            if base == "bytes":
                o.append(f"      case minwire::Key({num}, {wt}):\n        r.ReadBytes({c});\n        break;\n")
            elif base == "string" and self.utf8:
                o.append(f"      case minwire::Key({num}, {wt}):\n        r.ReadUTF8String({c}, \"{self.full_name(name)}.{f}\");\n        break;\n")
            elif base == "string":
                o.append(f"      case minwire::Key({num}, {wt}):\n        r.ReadString({c});\n        break;\n")
            elif base == "uint64":
                o.append(f"      case minwire::Key({num}, 0):\n        r.ReadUint64({c});\n        break;\n")
            elif base == "int64":
                o.append(f"      case minwire::Key({num}, 0):\n        r.ReadInt64({c});\n        break;\n")
            elif base == "int32":
                o.append(f"      case minwire::Key({num}, 0):\n        r.ReadInt32({c});\n        break;\n")
            elif base == "enum":
                o.append(f"      case minwire::Key({num}, 0): {{\n        int32_t v = static_cast<int32_t>({c});\n        r.ReadInt32(v);\n        {c} = static_cast<{q(arg_of(k))}>(v);\n        break;\n      }}\n")
            elif base == "double":
                o.append(f"      case minwire::Key({num}, 1):\n        r.ReadDouble({c});\n        break;\n")
            elif base == "bool":
                o.append(f"      case minwire::Key({num}, 0):\n        r.ReadBool({c});\n        break;\n")
            elif base in ("rint32", "rbool"):
                o.append(f"      case minwire::Key({num}, 0):\n      case minwire::Key({num}, 2):\n        r.ReadPackedVarint({c});\n        break;\n")
            elif base == "msg":
                o.append(f"      case minwire::Key({num}, 2): {{\n        minwire::Span v;\n        if (!r.ReadView(v)) break;\n        if (!{c}) {c} = std::make_unique<{q(arg_of(k))}>();\n        minwire::Reader sub(v);\n        {c}->decodeFields(sub);\n{sub_end}        break;\n      }}\n")
            elif base == "rmsg":
                o.append(f"      case minwire::Key({num}, 2): {{\n        minwire::Span v;\n        if (!r.ReadView(v)) break;\n        minwire::Reader sub(v);\n        {c}.emplace_back().decodeFields(sub);\n{sub_end}        break;\n      }}\n")
            elif base == "otime":
                o.append(f"      case minwire::Key({num}, 2):\n        r.ReadOptionalTime({c});\n        break;\n")
            elif base == "atime":
                o.append(f"      case minwire::Key({num}, 2):\n        r.ReadTime({c});\n        break;\n")
            elif base in ("id", "oid"):
                t = arg_of(k)
                tgt = c if base == "id" else f"{c}.emplace()"
                o.append(f"      case minwire::Key({num}, 2): {{\n        minwire::Span v;\n        if (!r.ReadView(v)) break;\n        if (errs::Error e = {tgt}.Unmarshal(v)) r.Fail(e);\n        break;\n      }}\n")
            elif base == "map_string_bytes":
                key_check = f"        if (!minwire::ValidUTF8(key)) r.NoteInvalidUTF8(\"{self.full_name(name)}.{f}\");\n" if self.utf8 else ""
                o.append(f"      case minwire::Key({num}, 2): {{\n        minwire::Span v;\n        if (!r.ReadView(v)) break;\n        std::string key;\n        minwire::Bytes value;\n        minwire::Reader sub(v);\n        while (sub.Next()) {{\n          switch (sub.Key()) {{\n            case minwire::Key(1, 2):\n              sub.ReadString(key);\n              break;\n            case minwire::Key(2, 2):\n              sub.ReadBytes(value);\n              break;\n            default:\n              sub.Skip();\n          }}\n        }}\n        if (!sub.Ok()) {{\n          r.Fail(sub.Err());\n          break;\n        }}\n{key_check}        {c}[std::move(key)] = std::move(value);\n        break;\n      }}\n")
        # wrong wire type for map -> error
        for f, num, k in by_num:
            if kind_of(k) == "map_string_bytes":
                for wt in (0, 1, 3, 4, 5, 6, 7):
                    o.append(f"      case minwire::Key({num}, {wt}):\n")
                o.append(f"        r.Fail(errs::Newf(\"proto: bad wiretype for map field: got {{}} want 2\", static_cast<int>(r.Wire())));\n        break;\n")
        o.append("      default:\n        r.Retain(unknown_fields_);\n    }\n  }\n}\n\n")
        # DiscardUnknown
        o.append(f"void {name}::DiscardUnknown() {{\n  unknown_fields_.clear();\n")
        for f, num, k in fields:
            c = camel(f)
            if kind_of(k) == "msg":
                o.append(f"  if ({c}) {c}->DiscardUnknown();\n")
            elif kind_of(k) == "rmsg":
                o.append(f"  for (auto& e : {c}) e.DiscardUnknown();\n")
        o.append("}\n\n")
        # MergeFrom
        o.append(f"void {name}::MergeFrom([[maybe_unused]] const {name}& other) {{\n")
        for f, num, k in fields:
            c = camel(f)
            base = kind_of(k)
            if base in ("bytes", "string"):
                o.append(f"  if (!other.{c}.empty()) {c} = other.{c};\n")
            elif base in ("uint64", "int64", "int32", "bool", "enum"):
                o.append(f"  if (other.{c} != 0) {c} = other.{c};\n")
            elif base == "double":
                o.append(f"  if (std::bit_cast<uint64_t>(other.{c}) != 0) {c} = other.{c};\n")
            elif base in ("rint32", "rbool", "rmsg"):
                o.append(f"  {c}.insert({c}.end(), other.{c}.begin(), other.{c}.end());\n")
            elif base == "msg":
                o.append(f"  if (other.{c}) {{\n    if (!{c}) {c} = std::make_unique<{q(arg_of(k))}>();\n    {c}->MergeFrom(*other.{c});\n  }}\n")
            elif base in ("otime", "oid"):
                o.append(f"  if (other.{c}) {c} = other.{c};\n")
            elif base == "atime":
                o.append(f"  if (!other.{c}.IsZero()) {c} = other.{c};\n")
            elif base == "id":
                o.append(f"  {c} = other.{c};\n")
            elif base == "map_string_bytes":
                o.append(f"  for (const auto& [k, v] : other.{c}) {c}[k] = v;\n")
        o.append("  unknown_fields_.insert(unknown_fields_.end(), other.unknown_fields_.begin(), other.unknown_fields_.end());\n}\n\n")
        # text
        o.append(f"void {name}::textTo([[maybe_unused]] std::string& out) const {{\n")
        o.append("  [[maybe_unused]] auto sep = [&out] {\n    if (!out.empty() && out.back() != '{') out.push_back(' ');\n  };\n")
        for f, num, k in fields:
            c = camel(f)
            base = kind_of(k)
            if base in ("bytes",):
                o.append(f"  if (!{c}.empty()) {{\n    sep();\n    out += \"{f}:\";\n    minwire::TextBytes(out, {c});\n  }}\n")
            elif base == "string":
                o.append(f"  if (!{c}.empty()) {{\n    sep();\n    out += \"{f}:\";\n    minwire::TextBytes(out, minwire::AsSpan({c}));\n  }}\n")
            elif base in ("uint64", "int64", "int32"):
                o.append(f"  if ({c} != 0) {{\n    sep();\n    out += \"{f}:\" + std::to_string({c});\n  }}\n")
            elif base == "enum":
                o.append(f"  if ({c} != 0) {{\n    sep();\n    out += \"{f}:\" + {enum_ns(k)}::String({c});\n  }}\n")
            elif base == "bool":
                o.append(f"  if ({c}) {{\n    sep();\n    out += \"{f}:true\";\n  }}\n")
            elif base == "double":
                o.append(f"  if (std::bit_cast<uint64_t>({c}) != 0) {{\n    sep();\n    out += \"{f}:\";\n    minwire::TextDouble(out, {c});\n  }}\n")
            elif base == "rint32":
                o.append(f"  for (int32_t v : {c}) {{\n    sep();\n    out += \"{f}:\" + std::to_string(v);\n  }}\n")
            elif base == "rbool":
                o.append(f"  for (bool v : {c}) {{\n    sep();\n    out += v ? \"{f}:true\" : \"{f}:false\";\n  }}\n")
            elif base == "msg":
                o.append(f"  if ({c}) {{\n    sep();\n    out += \"{f}:{{\";\n    {c}->textTo(out);\n    out += \"}}\";\n  }}\n")
            elif base == "rmsg":
                o.append(f"  for (const auto& e : {c}) {{\n    sep();\n    out += \"{f}:{{\";\n    e.textTo(out);\n    out += \"}}\";\n  }}\n")
            elif base == "otime":
                o.append(f"  if ({c}) {{\n    sep();\n    out += \"{f}:\";\n    minwire::TextTime(out, *{c});\n  }}\n")
            elif base == "atime":
                o.append(f"  sep();\n  out += \"{f}:\";\n  minwire::TextTime(out, {c});\n")
            elif base in ("id", "oid"):
                ref = f"(*{c})" if base == "oid" else c
                cond = f"if ({c}) " if base == "oid" else ""
                o.append(f"  {cond}{{\n    sep();\n    out += \"{f}:\";\n    minwire::Bytes b({ref}.Size());\n    {ref}.MarshalTo(b);\n    minwire::TextBytes(out, b);\n  }}\n")
            elif base == "map_string_bytes":
                o.append(f"  for (const auto& [k, v] : {c}) {{\n    sep();\n    out += \"{f}:{{key:\";\n    minwire::TextBytes(out, minwire::AsSpan(k));\n    out += \" value:\";\n    minwire::TextBytes(out, v);\n    out += \"}}\";\n  }}\n")
        o.append("}\n\n")
        o.append(f"std::string {name}::String() const {{\n  std::string out;\n  textTo(out);\n  return out;\n}}\n\n")
        if self.json:
            o.append(self.json_impl(name, fields))
        if self.utf8:
            o.append(f"errs::Error {name}::checkUTF8() const {{\n")
            for f, num, k in by_num:
                c = camel(f)
                base = kind_of(k)
                if base == "string":
                    o.append(f"  if (!minwire::ValidUTF8({c})) return minwire::ErrInvalidUTF8(\"{self.full_name(name)}.{f}\");\n")
                elif base == "map_string_bytes":
                    o.append(f"  for (const auto& [k, v] : {c}) {{\n    if (!minwire::ValidUTF8(k)) return minwire::ErrInvalidUTF8(\"{self.full_name(name)}.{f}\");\n  }}\n")
                elif base == "msg":
                    o.append(f"  if ({c}) {{\n    if (errs::Error e = {c}->checkUTF8()) return e;\n  }}\n")
                elif base == "rmsg":
                    o.append(f"  for (const auto& e : {c}) {{\n    if (errs::Error err = e.checkUTF8()) return err;\n  }}\n")
            o.append("  return {};\n}\n\n")
        return "".join(o)


# Protobuf full names of the message and enum types other files refer to.
PROTO_NAMES = {
    "pb::AddressedOrderLimit": ".metainfo.AddressedOrderLimit", "pb::PieceHash": ".orders.PieceHash",
    "pb::RedundancyScheme": ".pointerdb.RedundancyScheme", "pb::BucketTag": ".metainfo.BucketTag",
    "pb::ObjectChecksumAlgorithm": ".metainfo.ObjectChecksumAlgorithm",
    "pb::EncryptionParameters": ".encryption.EncryptionParameters", "pb::Retention": ".metainfo.Retention",
}


def json_name(name):
    parts = name.split("_")
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def descriptor_bytes(gen):
    """The gzip-compressed FileDescriptorProto of the schema (needs the protobuf runtime)."""
    import gzip
    from google.protobuf import descriptor_pb2 as d
    F = d.FieldDescriptorProto
    fd = d.FileDescriptorProto(name=gen.file_name, package=gen.package, syntax="proto3")
    fd.dependency.extend(gen.imports)
    scalar = {"bytes": F.TYPE_BYTES, "string": F.TYPE_STRING, "uint64": F.TYPE_UINT64, "int64": F.TYPE_INT64,
              "int32": F.TYPE_INT32, "double": F.TYPE_DOUBLE, "bool": F.TYPE_BOOL, "rint32": F.TYPE_INT32,
              "rbool": F.TYPE_BOOL, "id": F.TYPE_BYTES, "oid": F.TYPE_BYTES}
    for name, fields in gen.messages:
        m = fd.message_type.add(name=name)
        for num in RESERVED.get(name, []):
            m.reserved_range.add(start=num, end=num + 1)
        for f, num, k in fields:
            base = kind_of(k)
            fld = m.field.add(name=f, number=num, json_name=json_name(f))
            fld.label = F.LABEL_REPEATED if base in ("rint32", "rbool", "rmsg") else F.LABEL_OPTIONAL
            if base in scalar:
                fld.type = scalar[base]
            elif base in ("otime", "atime"):
                fld.type = F.TYPE_MESSAGE
                fld.type_name = ".google.protobuf.Timestamp"
            elif base in ("msg", "rmsg", "enum"):
                fld.type = F.TYPE_ENUM if base == "enum" else F.TYPE_MESSAGE
                t = arg_of(k)
                fld.type_name = PROTO_NAMES.get(t) or f".{gen.package}.{t}"
    for svc, methods in gen.services:
        sv = fd.service.add(name=svc)
        for meth, req, resp in methods:
            sv.method.add(name=meth, input_type=f".{gen.package}.{req}", output_type=f".{gen.package}.{resp}")
    return gzip.compress(fd.SerializeToString(), mtime=0)


def generate(gen, out, hdr, src, preamble_h="", preamble_cc=""):
    """Writes header hdr and source src (paths from the repository root) under out."""
    NS[0] = gen.ns
    h = []
    h.append("// Generated by scripts/gen-messages.py; do not edit.\n")
    h.append(f"// {gen.header}\n")
    h.append("#pragma once\n\n#include <bit>\n#include <cstdint>\n#include <map>\n#include <memory>\n#include <optional>\n#include <string>\n#include <string_view>\n#include <vector>\n\n")
    if gen.json:
        h.append("#include <nlohmann/json_fwd.hpp>\n\n")
    for inc in ["minwire/proto.h", "platform/errs/errs.h", "platform/timeutil/timeutil.h"] + (["vrel/vrel.h"] if gen.rpc else []) + gen.includes:
        h.append(f"#include \"{inc}\"\n")
    h.append(f"\nnamespace {gen.ns} {{\n\n")
    h.append(preamble_h)
    for ename, values in gen.enums:
        h.append(f"enum {ename} : int32_t {{\n")
        for vname, v in values:
            h.append(f"  {ename}_{vname} = {v},\n")
        h.append("};\n")
        h.append(f"// The value's name, or its decimal number for values outside the table.\nstd::string String({ename} v);\n\n")
    if gen.file_name:
        h.append(f"// The gzip-compressed schema descriptor of \"{gen.file_name}\".\n")
        h.append(f"minwire::Span {gen.file_symbol()}();\n")
        h.append(f"// Enters the file's types and descriptor in the registries (once per process).\n")
        h.append(f"void register_{gen.file_symbol()}();\n\n")
    if gen.package_register:
        h.append(f"// Registers every schema file of the package, in order, once.\nvoid {gen.package_register}();\n\n")
    for name, _ in gen.messages:
        h.append(f"class {name};\n")
    h.append("\n")
    # Declarations need the element types of their lists complete: dependencies first.
    done, ordered = set(), []
    table = dict(gen.messages)
    def visit(name):
        if name in done:
            return
        done.add(name)
        for _, _, k in table[name]:
            if kind_of(k) in ("msg", "rmsg") and arg_of(k) in table:
                visit(arg_of(k))
        ordered.append(name)
    for name, _ in gen.messages:
        visit(name)
    for name in ordered:
        h.append(gen.decl(name, table[name]))
    h.append(f"}}  // namespace {gen.ns}\n")
    c = []
    c.append("// Generated by scripts/gen-messages.py; do not edit.\n")
    c.append(f"#include \"{hdr}\"\n\n#include <cstring>\n\n#include \"minwire/registry.h\"\n")
    if gen.json:
        c.append("#include \"minwire/protojson.h\"\n")
    c.append(f"\nnamespace {gen.ns} {{\n\n")
    c.append(preamble_cc)
    for ename, values in gen.enums:
        c.append(f"std::string String({ename} v) {{\n  switch (static_cast<int32_t>(v)) {{\n")
        seen = set()
        for vname, v in values:
            if v in seen:
                continue
            seen.add(v)
            c.append(f"    case {v}:\n      return \"{vname}\";\n")
        c.append("    default:\n      return std::to_string(static_cast<int32_t>(v));\n  }\n}\n\n")
    for name, fields in gen.messages:
        c.append(gen.impl(name, fields))
    if gen.file_name:
        blob = descriptor_bytes(gen)
        c.append("namespace {\n\nconst uint8_t kFileDescriptor[] = {")
        for i, byte in enumerate(blob):
            if i % 16 == 0:
                c.append("\n   ")
            c.append(f" 0x{byte:02x},")
        c.append("\n};\n\n")
        c.append("}  // namespace\n\n")
        c.append("// Start-up registration: the file's message types in file order, then its descriptor.\n")
        reg = f"register_{gen.file_symbol()}"
        c.append(f"void {reg}() {{\n")
        for name, _ in gen.messages:
            c.append(f"  minwire::RegisterType({name}::kFullName, []() -> std::unique_ptr<minwire::ProtoMessage> {{ return std::make_unique<{name}>(); }});\n")
        c.append(f"  minwire::RegisterFile(\"{gen.file_name}\", minwire::Span(kFileDescriptor, sizeof kFileDescriptor));\n}}\n\n")
        if gen.package_register:
            # The package registers all its files together, in its own order.
            c.append(f"namespace {{\nconst bool kRegistered = ({gen.package_register}(), true);\n}}  // namespace\n\n")
            c.append(f"minwire::Span {gen.file_symbol()}() {{\n  {gen.package_register}();\n  return minwire::Span(kFileDescriptor, sizeof kFileDescriptor);\n}}\n\n")
        else:
            c.append("namespace {\nconst bool kRegistered = [] {\n  " + f"{gen.file_symbol()}();\n  return true;\n}}();\n}}  // namespace\n\n")
            c.append(f"minwire::Span {gen.file_symbol()}() {{\n  static const bool once = ({reg}(), true);\n  (void)once;\n  return minwire::Span(kFileDescriptor, sizeof kFileDescriptor);\n}}\n\n")
    c.append(f"}}  // namespace {gen.ns}\n")
    for path, text in ((hdr, h), (src, c)):
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        new = "".join(text)
        # Unchanged output keeps its time stamp, so nothing that includes it is rebuilt.
        if not os.path.exists(full) or open(full).read() != new:
            open(full, "w").write(new)


PB_ENUMS = [
    ("CipherSuite", [("ENC_UNSPECIFIED", 0), ("ENC_NULL", 1), ("ENC_AESGCM", 2), ("ENC_SECRETBOX", 3)]),
    ("ObjectChecksumAlgorithm", [("NONE", 0), ("CRC32", 1), ("CRC32C", 2), ("CRC64NVME", 3), ("SHA1", 4), ("SHA256", 5)]),
    ("Retention_Mode", [("INVALID", 0), ("COMPLIANCE", 1), ("GOVERNANCE", 2)]),
    ("NoiseProtocol", [("NOISE_UNSET", 0), ("NOISE_IK_25519_CHACHAPOLY_BLAKE2B", 1), ("NOISE_IK_25519_AESGCM_BLAKE2B", 2)]),
    ("PieceAction", [("INVALID", 0), ("PUT", 1), ("GET", 2), ("GET_AUDIT", 3), ("GET_REPAIR", 4), ("PUT_REPAIR", 5),
                     ("DELETE", 6), ("PUT_GRACEFUL_EXIT", 7)]),
    ("PieceHashAlgorithm", [("SHA256", 0), ("BLAKE3", 1)]),
    ("RedundancyScheme_SchemeType", [("INVALID", 0), ("RS", 1)]),
    ("PieceHeader_FormatVersion", [("FORMAT_V0", 0), ("FORMAT_V1", 1)]),
]

PB = [
    ("NoiseInfo", [("proto", 1, "enum:NoiseProtocol"), ("public_key", 2, "bytes")]),
    ("NodeAddress", [("address", 2, "string"), ("noise_info", 3, "msg:NoiseInfo"), ("debounce_limit", 4, "int32"),
                     ("features", 5, "uint64")]),
    ("OrderLimit", [("serial_number", 1, "id:quarn::SerialNumber"), ("satellite_id", 2, "id:quarn::NodeID"),
                    ("deprecated_fetchlane_id", 3, "oid:quarn::NodeID"), ("fetchlane_public_key", 13, "id:quarn::PiecePublicKey"),
                    ("storage_node_id", 4, "id:quarn::NodeID"), ("piece_id", 5, "id:quarn::PieceID"), ("limit", 6, "int64"),
                    ("action", 7, "enum:PieceAction"), ("piece_expiration", 8, "atime"), ("order_expiration", 9, "atime"),
                    ("order_creation", 12, "atime"), ("encrypted_metadata_key_id", 14, "bytes"),
                    ("encrypted_metadata", 15, "bytes"), ("satellite_signature", 10, "bytes"),
                    ("deprecated_satellite_address", 11, "msg:NodeAddress")]),
    ("AddressedOrderLimit", [("limit", 1, "msg:OrderLimit"), ("storage_node_address", 2, "msg:NodeAddress"),
                             ("tags", 3, "map_string_bytes")]),
    ("PieceHash", [("piece_id", 1, "id:quarn::PieceID"), ("hash", 2, "bytes"), ("piece_size", 4, "int64"),
                   ("timestamp", 5, "atime"), ("signature", 3, "bytes"), ("hash_algorithm", 6, "enum:PieceHashAlgorithm")]),
    ("RedundancyScheme", [("type", 1, "enum:RedundancyScheme_SchemeType"), ("min_req", 2, "int32"), ("total", 3, "int32"),
                          ("repair_threshold", 4, "int32"), ("success_threshold", 5, "int32"),
                          ("erasure_share_size", 6, "int32")]),
    ("EncryptionParameters", [("cipher_suite", 1, "enum:CipherSuite"), ("block_size", 2, "int64")]),
    ("Retention", [("mode", 1, "enum:Retention_Mode"), ("retain_until", 2, "atime")]),
    ("BucketTag", [("key", 1, "bytes"), ("value", 2, "bytes")]),
    ("NodeVersion", [("version", 1, "string"), ("commit_hash", 2, "string"), ("timestamp", 3, "atime"), ("release", 4, "bool")]),
    ("PieceHeader", [("format_version", 1, "enum:PieceHeader_FormatVersion"), ("hash", 2, "bytes"),
                     ("creation_time", 3, "atime"), ("signature", 4, "bytes"), ("order_limit", 5, "msg:OrderLimit"),
                     ("hash_algorithm", 6, "enum:PieceHashAlgorithm")]),
]


DELEGATED_REPAIR = [
    ("RepairJobRequest", [("last_job_result", 1, "msg:RepairJobResult")]),
    ("RepairJobResponse", [("new_job", 1, "msg:RepairJobDefinition"), ("come_back_in_millis", 2, "int32")]),
    ("RepairJobDefinition", [("job_id", 1, "bytes"), ("get_orders", 2, "rmsg:pb::AddressedOrderLimit"),
                             ("private_key_for_get", 3, "bytes"), ("put_orders", 4, "rmsg:pb::AddressedOrderLimit"),
                             ("private_key_for_put", 5, "bytes"), ("redundancy", 6, "msg:pb::RedundancyScheme"),
                             ("segment_size", 7, "int64"), ("desired_piece_count", 8, "int32"),
                             ("expiration_time", 9, "atime")]),
    ("RepairJobResult", [("job_id", 1, "bytes"), ("irreparable_pieces_retrieved", 2, "int32"),
                         ("reconstruct_error", 3, "string"), ("store_error", 4, "string"),
                         ("new_pieces_stored", 5, "rmsg:pb::PieceHash"), ("put_orders", 6, "rmsg:pb::AddressedOrderLimit"),
                         ("delete_piece_nums", 7, "rint32")]),
]
GC = [("RetainInfo", [("creation_date", 1, "atime"), ("filter", 2, "bytes"), ("piece_count", 3, "int64"),
                      ("storage_node_id", 4, "id:quarn::NodeID")])]
METABASE = [
    ("BucketTags", [("tags", 1, "rmsg:pb::BucketTag")]),
    ("ObjectChecksum", [("algorithm", 1, "enum:pb::ObjectChecksumAlgorithm"), ("is_composite", 2, "bool"),
                        ("encrypted_value", 3, "bytes")]),
]
STREAM_ID_CORE = [("bucket", 1, "bytes"), ("encrypted_object_key", 2, "bytes"), ("version", 3, "int64"),
                  ("encryption_parameters", 12, "msg:pb::EncryptionParameters"), ("creation_date", 5, "atime"),
                  ("expiration_date", 6, "atime"), ("multipart_object", 11, "bool"), ("satellite_signature", 9, "bytes"),
                  ("stream_id", 10, "bytes"), ("placement", 13, "int32"), ("versioned", 15, "bool")]
SEGMENT_ID = [("stream_id", 1, "msg:StreamID"), ("part_number", 2, "int32"), ("index", 3, "int32"),
              ("root_piece_id", 5, "id:quarn::PieceID"), ("original_order_limits", 6, "rmsg:pb::AddressedOrderLimit"),
              ("creation_date", 7, "atime"), ("redundancy_scheme", 9, "msg:pb::RedundancyScheme"),
              ("satellite_signature", 8, "bytes")]
METAINFO_SAT = [
    ("StreamID", STREAM_ID_CORE + [("retention", 16, "msg:pb::Retention"), ("legal_hold", 17, "bool")]),
    ("SegmentID", SEGMENT_ID),
]
ORDERSMETA = [("OrderLimitMetadata", [("bucket_id", 1, "bytes"), ("project_bucket_prefix", 2, "bytes"),
                                      ("compact_project_bucket_prefix", 3, "bytes"), ("product_id", 4, "int32")])]
CURSED = [("StreamID", STREAM_ID_CORE), ("SegmentID", SEGMENT_ID)]

PB_INCLUDES = ["common/pb/pb.pb.h", "common/quarn/nodeid.h", "common/quarn/pieceid.h"]
TS = "google/protobuf/timestamp.proto"
# The code generator's field-option schema (custom types, nullability), which these schemas
# import.
GOGO = "gogo.proto"
# Field numbers a message reserves.
RESERVED = {"StreamID": [14]}
# The internal service files besides the job queue protocol: (file, package, imports, messages).
INTERNAL_FILES = [
    ("delegated_repair.proto", "satellite.delegated_repair", [GOGO, TS, "metainfo.proto", "orders.proto", "pointerdb.proto"],
     DELEGATED_REPAIR, [("RepairCoordinator", [("RepairJob", "RepairJobRequest", "RepairJobResponse")])]),
    ("gc.proto", "satellite.gc", [GOGO, TS], GC, []),
    ("metabase.proto", "satellite.metabase", ["metainfo.proto"], METABASE, []),
    ("metainfo_sat.proto", "satellite.metainfo", ["encryption.proto", GOGO, TS, "metainfo.proto", "pointerdb.proto"],
     METAINFO_SAT, []),
    ("ordersmeta.proto", "satellite.ordersmeta", [], ORDERSMETA, []),
]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen-messages.py <source-root> <output-root>")
    src, out = sys.argv[1], sys.argv[2]

    for file_name, package, imports, messages, services in INTERNAL_FILES:
        base = file_name[:-len(".proto")]
        g = Gen(package, messages, "internalpb", f"Internal service messages of \"{file_name}\".", PB_INCLUDES,
                utf8=True, file_name=file_name, imports=imports, services=services, package_register="RegisterFiles")
        generate(g, out, f"satellite/internalpb/{base}.pb.h", f"satellite/internalpb/{base}.pb.cc")
    g = Gen("fetchlane.cursed", CURSED, "cursed", "The client library's stream and segment ID messages.", PB_INCLUDES,
            utf8=True, file_name="cursed.proto", imports=[GOGO, TS, "encryption.proto", "metainfo.proto", "pointerdb.proto"])
    g.includes.append("platform/metrics/metrics.h")
    generate(g, out, "fetchlane/private/metaclient/cursed/cursed.pb.h", "fetchlane/private/metaclient/cursed/cursed.pb.cc",
             preamble_cc="namespace {\n\n// The package's metrics scope; it records nothing.\n"
                         "[[maybe_unused]] metrics::Scope& kScope = metrics::Default().ScopeNamed(\"cursed\");\n\n}  // namespace\n\n")
    pb = Gen(None, PB, "pb", "The network's shared messages (order limits, node addresses, piece hashes and headers, ...).",
             ["common/quarn/nodeid.h", "common/quarn/pieceid.h"], utf8=True)
    pb.enums = PB_ENUMS
    generate(pb, out, "common/pb/pb.pb.h", "common/pb/pb.pb.cc")
    package, imports, messages, services = read_proto(os.path.join(src, "satellite/internalpb/workqueue.proto"))
    generate(Gen(package, messages, "internalpb",
                 f"The job queue protocol's messages (schema \"workqueue.proto\", package \"{package}\").", [], rpc=True,
                 file_name="workqueue.proto", imports=imports, services=services, package_register="RegisterFiles"),
             out, "satellite/internalpb/workqueue.pb.h", "satellite/internalpb/workqueue.pb.cc")


if __name__ == "__main__":
    main()
