/*
 * Groups events into records per table and stores them in BigQuery, creating tables and adding
 * columns as tags call for them. Submit hands the grouped records to SaveRecord, which finds or
 * loads each table's Schema, extends it if needed, then sends rows in chunks over a write stream
 * and turns to the plain insert when that fails. A Schema keeps its columns and message descriptor
 * in step under its own mutex, while the client guards its table list and its streams with two
 * others. Shutdown has an order: Run cancels the client first, then takes the mutex that Submit
 * holds during a save, and closes. The last part parses a destination text, in which each stage
 * wraps the one before it.
 */
#include "occurlog/bigquery/bigquery.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time2/time2.h"
#include "occurlog/destination/destination.h"
#include "platform/baseenc/baseenc.h"
#include "platform/metrics/metrics.h"

namespace bigquery {

// The static reference is bound on the first call, so later calls skip the lookup by name.
metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().ScopeNamed("occurlog/bigquery");
  return scope;
}

namespace {

using occurlog::pb::Tag;

// The buffer starts zeroed and its last byte is held back from gethostname, so the text stays
// terminated even if the name is cut short. On failure the result is empty, and PutField then
// leaves source_instance out of the encoded row.
std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Tests ASCII ranges directly, independent of the locale. The bytes of a non-ASCII letter
// therefore count as separators in TableName.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The column type a tag's value needs, or "" for a tag without a value.
std::string ColumnType(const Tag& t) {
  // The cases are positions in the variant, so reordering its alternatives would silently change
  // the column types. An empty result makes UpdateIfRequired add no column for the tag.
  switch (t.Value.index()) {
    case 1: return "STRING";
    case 2: return "INTEGER";
    case 3: return "FLOAT";
    case 4: return "BYTES";
    case 5: return "BOOLEAN";
    case 6: return "INTEGER";
    case 7: return "TIMESTAMP";
    default: return "";
  }
}

// TIMESTAMP shares Int64 with INTEGER because times are encoded as whole microseconds, see Micros
// and TagValue.
FieldType FieldFor(const std::string& type) {
  if (type == "BYTES") return FieldType::Bytes;
  if (type == "FLOAT") return FieldType::Double;
  if (type == "STRING") return FieldType::String;
  if (type == "BOOLEAN") return FieldType::Bool;
  if (type == "INTEGER" || type == "TIMESTAMP") return FieldType::Int64;
  return FieldType::Unknown;
}

// Integer division drops what is below a microsecond: 1 second and 1999 nanoseconds give 1000000 +
// 1 = 1000001.
int64_t Micros(const timeutil::Time& t) { return t.Unix() * 1000000 + t.Nanosecond() / 1000; }

// Protobuf binary writing, proto3: zero values are left out.
void Varint(std::string& out, uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit set while more follow. For example
  // 300 (0x12c) gives 0xac, then 0x02. Zero still yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Appends one field, key first. The value must hold the alternative that the field type expects;
// on a mismatch, such as a string for an Int64 field, nothing is written and the row simply lacks
// the field.
void PutField(std::string& out, const Descriptor::Field& f, const Value& v) {
  // The key packs the field number above three bits of wire type: number 5 with wire type 2 gives
  // 5 * 8 + 2 = 42. Wire types used here are 0 for varints, 1 for eight fixed bytes and 2 for
  // length-prefixed data.
  auto key = [&](int wire) { Varint(out, (static_cast<uint64_t>(f.number) << 3) | static_cast<uint64_t>(wire)); };
  auto bytes = [&](std::string_view s) {
    if (s.empty()) return;
    key(2);
    Varint(out, s.size());
    out.append(s);
  };
  auto i64 = [&](int64_t x) {
    if (x == 0) return;
    key(0);
    // The cast keeps the two's complement bits, so a negative number takes ten bytes, as protobuf
    // expects of an int64.
    Varint(out, static_cast<uint64_t>(x));
  };
  switch (f.type) {
    case FieldType::String:
      if (auto* s = std::get_if<std::string>(&v)) bytes(*s);
      break;
    case FieldType::Bytes:
      if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) bytes({reinterpret_cast<const char*>(b->data()), b->size()});
      // A BYTES column also accepts a string value, whose bytes are written unchanged.
      if (auto* s = std::get_if<std::string>(&v)) bytes(*s);
      break;
    case FieldType::Int64:
      if (auto* x = std::get_if<int64_t>(&v)) i64(*x);
      break;
    case FieldType::Bool:
      if (auto* x = std::get_if<bool>(&v); x && *x) {
        key(0);
        Varint(out, 1);
      }
      break;
    case FieldType::Double:
      // Negative zero compares equal to zero and is left out too, while NaN compares unequal and
      // is written.
      if (auto* x = std::get_if<double>(&v); x && *x != 0) {
        key(1);
        uint64_t bits;
        std::memcpy(&bits, x, 8);
        // Shifting the bits out lowest byte first gives the little-endian order of the wire format
        // whatever the byte order of the host.
        for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      }
      break;
    default:
      break;
  }
}

// The value of a tag for the write stream (RecordToPB) or for the streaming insert (Save).
std::optional<Value> TagValue(const Tag& t, bool for_stream) {
  using namespace occurlog::pb;
  // The alternative held by the tag picks the branch at compile time. Every branch must agree with
  // the column type that ColumnType gives the same alternative, or PutField drops the value.
  return std::visit(
      [&](const auto& v) -> std::optional<Value> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Tag_String_>) {
          return std::string(v.String_.begin(), v.String_.end());
        } else if constexpr (std::is_same_v<V, Tag_Int64>) {
          return v.Int64;
        } else if constexpr (std::is_same_v<V, Tag_Double>) {
          return v.Double;
        } else if constexpr (std::is_same_v<V, Tag_Bytes>) {
          return v.Bytes;
        } else if constexpr (std::is_same_v<V, Tag_Bool>) {
          return v.Bool;
        } else if constexpr (std::is_same_v<V, Tag_DurationNs>) {
          return v.DurationNs;
        } else if constexpr (std::is_same_v<V, Tag_Timestamp>) {
          // A timestamp tag without a message counts as the epoch, so the pointer is not followed
          // when it is null.
          int64_t s = v.Timestamp ? v.Timestamp->Seconds : 0;
          int64_t n = v.Timestamp ? v.Timestamp->Nanos : 0;
          // The stream wants microseconds, so 2 seconds and 5000 nanoseconds become 2000005. The
          // insert path keeps a Time, which ToJSON writes as text.
          if (for_stream) return s * 1000000 + n / 1000;
          return timeutil::Time::Unix(s, n);
        } else {
          // A tag without a value gives nothing, and both Save and RecordToPB then skip it.
          return std::nullopt;
        }
      },
      t.Value);
}

}  // namespace

// Builds the table name in three passes: clean each part, squeeze the joints, trim the ends. Scope
// "a/b/" with name "--x" becomes "a_b_" + "_" + "_x", then "a_b_x". Names that differ just in
// punctuation, such as "a-b" and "a.b", map to the same table.
std::string TableName(const std::vector<std::string>& scope, const std::string& name) {
  auto clean = [](std::string_view s) {
    std::string out;
    bool run = false;
    for (char c : s) {
      if (IsAlnum(c)) {
        out.push_back(c);
        run = false;
      } else if (!run) {
        out.push_back('_');
        run = true;
      }
    }
    return out;
  };
  std::string joined;
  for (const auto& part : scope) {
    joined += clean(part);
    joined += '_';
  }
  joined += clean(name);
  std::string squeezed;
  // Cleaning collapses runs inside one part, but a part may end or begin with an underscore next
  // to the joining one, so the joined text needs a second pass.
  for (char c : joined) {
    if (c == '_' && !squeezed.empty() && squeezed.back() == '_') continue;
    squeezed.push_back(c);
  }
  size_t b = squeezed.find_first_not_of('_');
  // Nothing but separators was given, so there is no name to return.
  if (b == std::string::npos) return "";
  size_t e = squeezed.find_last_not_of('_');
  return squeezed.substr(b, e - b + 1);
}

// Columns, rows and descriptor fields are matched by this name, so tag names must go through here
// on every path. Both "a/b" and "a-b" give "tag_a_b" and share a column; characters other than
// slash and dash pass unchanged.
std::string TagFieldName(std::string_view key) {
  std::string out = "tag_";
  for (char c : key) out.push_back(c == '/' || c == '-' ? '_' : c);
  return out;
}

// Compares names and ignores types. A tag without a value also counts as missing, so a true result
// does not yet mean that a column will be added.
bool IsTagMissing(const std::vector<Column>& columns, const std::vector<Tag>& tags) {
  for (const auto& t : tags) {
    std::string name = TagFieldName(t.Key);
    if (std::none_of(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; })) return true;
  }
  return false;
}

// These names must agree with those in Save and RecordToPB, since RecordToPB silently skips a name
// the descriptor lacks. LoadTableMetadata also partitions and clusters by columns from this list.
std::vector<Column> BaseColumns() {
  return {{"application_name", "STRING"}, {"application_version", "STRING"}, {"source_instance", "STRING"},
          {"source_ip", "STRING"},        {"received_at", "TIMESTAMP"},      {"timestamp", "TIMESTAMP"},
          {"correction", "INTEGER"}};
}

Descriptor ToMessageDescriptor(const std::vector<Column>& columns) {
  Descriptor d;
  for (size_t i = 0; i < columns.size(); i++) {
    FieldType t = FieldFor(columns[i].type);
    // Skipping a column leaves a gap and does not renumber the rest: with types STRING, NUMERIC,
    // INTEGER the fields get numbers 1 and 3. That keeps them equal to the numbers from
    // PBDescriptor, with which the stream is opened.
    if (t == FieldType::Unknown) continue;
    d.fields.push_back({columns[i].name, static_cast<int32_t>(i + 1), t, columns[i].type});
  }
  return d;
}

// Produces the row for the insert path, with times and durations in their own types. Two tags with
// the same field name give two entries here; in ToJSON the later one overwrites the earlier.
Row Record::Save() const {
  Row row{{"application_name", App.Name},  {"application_version", App.Version}, {"source_instance", Src.Instance},
          {"source_ip", Src.Address},      {"received_at", ReceivedAt},         {"timestamp", Timestamp},
          {"correction", Correction}};
  for (const auto& t : Tags) {
    if (auto v = TagValue(t, false)) row.emplace_back(TagFieldName(t.Key), std::move(*v));
  }
  return row;
}

errs::Result<std::string> Record::ToJSON() const {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Save()) {
    std::visit(
        [&, &k = k](const auto& x) {
          using V = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<V, timeutil::Time>) {
            obj[k] = x.FormatRFC3339Nano();
          } else if constexpr (std::is_same_v<V, timeutil::Duration>) {
            obj[k] = static_cast<int64_t>(x.count());
          } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
            // JSON has no type for raw bytes, so they travel as base64 text.
            obj[k] = baseenc::Base64Encode(x);
          } else {
            obj[k] = x;
          }
        },
        v);
  }
  try {
    // The replace handler puts the Unicode replacement character in place of invalid UTF-8; the
    // default handler would throw and lose the whole row over one bad tag.
    return obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errs::Unexpected(errs::Newf("json: {}", e.what()));
  }
}

errs::Result<TableMetadata> LoadTableMetadata(const context::Context& parent, Service& svc, const std::string& dataset,
                                              const std::string& table) {
  // The three seconds cover the lookup, the creation and the second lookup together.
  auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::seconds(3));
  auto md = svc.Metadata(ctx, dataset, table);
  // Creation is tried just for a not-found error. Success and other failures, a timeout for
  // instance, go back to the caller as they are.
  if (md || !kNotFound.Has(md.error())) {
    cancel();
    return md;
  }
  TableSpec spec{.friendly_name = table,
                 .partition_field = "received_at",
                 .require_partition_filter = true,
                 .clustering = {"application_name", "source_instance"},
                 .schema = BaseColumns()};
  if (auto err = svc.Create(ctx, dataset, table, spec)) {
    cancel();
    return errs::Unexpected(err);
  }
  // Reading the table back supplies the etag and the columns as the service reports them, both of
  // which UpdateIfRequired works from.
  auto again = svc.Metadata(ctx, dataset, table);
  cancel();
  return again;
}

errs::Result<std::unique_ptr<Schema>> Schema::New(const context::Context& ctx, Service& svc, const std::string& dataset,
                                                  const std::string& table) {
  auto md = LoadTableMetadata(ctx, svc, dataset, table);
  if (!md) return errs::Unexpected(md.error());
  std::unique_ptr<Schema> s(new Schema(table, std::move(*md)));
  // RecordToPB refuses to encode without a descriptor, so it is built before the Schema is handed
  // out. No lock is needed while nobody else can reach the object.
  s->descriptor_ = ToMessageDescriptor(s->md_.schema);
  return s;
}

// Returns a copy made under the lock, so a later schema update does not change the caller's list.
std::vector<Column> Schema::Columns() const {
  std::lock_guard lock(mu_);
  return md_.schema;
}

// The flag tells whether an update was sent to the service, and is true also when that update
// failed. The mutex is held through the call and the settling wait, so encoders of this table
// block until columns and descriptor have changed together.
std::pair<bool, errs::Error> Schema::UpdateIfRequired(const context::Context& ctx, const std::vector<Tag>& tags,
                                                      Service& svc, const std::string& dataset,
                                                      timeutil::Duration settle) {
  std::lock_guard lock(mu_);
  if (!IsTagMissing(md_.schema, tags)) return {false, {}};
  // Works on a copy, so md_ keeps its old columns and etag if the service refuses the update.
  std::vector<Column> cols = md_.schema;
  bool appended = false;
  for (const auto& t : tags) {
    std::string name = TagFieldName(t.Key);
    // Checks the growing copy and not md_, so two new tags with the same field name add one
    // column, typed by the first that has a value.
    if (std::any_of(cols.begin(), cols.end(), [&](const Column& c) { return c.name == name; })) continue;
    std::string type = ColumnType(t);
    if (type.empty()) continue;
    cols.push_back({name, type});
    appended = true;
  }
  // Reached without additions when the missing tags carry no value; the service is then not
  // called.
  if (!appended) return {false, {}};
  // The etag ties the change to the table state these columns were read from.
  auto updated = svc.UpdateSchema(ctx, dataset, name_, cols, md_.etag);
  if (!updated) return {true, updated.error()};
  // Give the service time to serve the new columns to the streaming paths.
  time2::Sleep(ctx, settle);
  md_ = std::move(*updated);
  descriptor_ = ToMessageDescriptor(md_.schema);
  return {true, {}};
}

// Numbers fields by column position, as ToMessageDescriptor does, because the stream decodes rows
// from RecordToPB by the numbers given here.
Descriptor Schema::PBDescriptor() const {
  std::lock_guard lock(mu_);
  Descriptor d;
  for (size_t i = 0; i < md_.schema.size(); i++) {
    FieldType t = FieldFor(md_.schema[i].type);
    if (t == FieldType::Unknown) {
      fmt::print("Warning: unknown field type {}\n", md_.schema[i].type);
      std::fflush(stdout);
    }
    d.fields.push_back({md_.schema[i].name, static_cast<int32_t>(i + 1), t, md_.schema[i].type});
  }
  return d;
}

errs::Result<std::string> Schema::RecordToPB(const Record& r) const {
  std::lock_guard lock(mu_);
  if (!descriptor_) return errs::Unexpected(errs::New("message descriptor is not initialized"));
  std::string out;
  auto set = [&](std::string_view name, const Value& v) {
    // A name without a field in the descriptor is left out of the row without an error.
    if (const auto* f = descriptor_->Find(name)) PutField(out, *f, v);
  };
  set("application_name", r.App.Name);
  set("application_version", r.App.Version);
  set("source_instance", r.Src.Instance);
  set("source_ip", r.Src.Address);
  set("received_at", Micros(r.ReceivedAt));
  set("timestamp", Micros(r.Timestamp));
  set("correction", static_cast<int64_t>(r.Correction.count()));
  for (const auto& t : r.Tags) {
    if (auto v = TagValue(t, true)) set(TagFieldName(t.Key), *v);
  }
  return out;
}

// Cancels the long-lived context if the write client cannot be made, so that it is not left
// behind.
errs::Result<std::unique_ptr<BigQueryClient>> BigQueryClient::New(const context::Context& ctx, std::string project,
                                                                  std::string dataset, ClientSettings settings) {
  ServiceFactory f = CurrentServiceFactory();
  auto svc = f.service(ctx, project, settings.option);
  if (!svc) return errs::Unexpected(svc.error());
  // The client's context hangs off Background and not the caller's ctx, so streams outlive the
  // call that made them and end through cancel_.
  auto [cctx, cancel] = context::WithCancel(context::Background());
  auto write = f.write(cctx, project, settings.option);
  if (!write) {
    cancel();
    return errs::Unexpected(write.error());
  }
  std::unique_ptr<BigQueryClient> c(new BigQueryClient());
  c->project_ = std::move(project);
  c->dataset_ = std::move(dataset);
  c->settings_ = std::move(settings);
  c->svc_ = std::move(*svc);
  c->write_ = std::move(*write);
  c->ctx_ = cctx;
  c->cancel_ = cancel;
  return c;
}

// Cancels the context but closes nothing explicitly; an orderly shutdown goes through Close.
BigQueryClient::~BigQueryClient() { cancel_(); }

// The lock is held while a schema loads, so two callers cannot both create the same table. The
// list owns each Schema through a pointer, so returned pointers stay valid as it grows. A failed
// load is not stored and the next call tries again.
errs::Result<Schema*> BigQueryClient::GetOrCreateSchema(const context::Context& ctx, const std::string& table) {
  std::lock_guard lock(tables_mu_);
  for (const auto& s : tables_)
    if (s->Name() == table) return s.get();
  auto s = Schema::New(ctx, *svc_, dataset_, table);
  if (!s) return errs::Unexpected(s.error());
  tables_.push_back(std::move(*s));
  return tables_.back().get();
}

errs::Error BigQueryClient::WriteChunk(const std::string& table, Schema& schema, std::span<const Record> chunk) {
  WriteStream* stream = nullptr;
  {
    // Opening under the lock gives one stream per table. The lock is released before encoding and
    // appending, so a slow append does not hold up other tables.
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(table);
    if (it == streams_.end()) {
      auto opened = write_->OpenDefaultStream(
          ctx_, fmt::format("projects/{}/datasets/{}/tables/{}", project_, dataset_, table), schema.PBDescriptor());
      if (!opened) return opened.error();
      it = streams_.emplace(table, std::move(*opened)).first;
    }
    // The pointer is used after the lock is gone, so the entry must not be erased meanwhile.
    // SaveRecord erases it after a schema change and Close clears the map; the destination keeps
    // these apart by holding closed_mu_ around both.
    stream = it->second.get();
  }
  std::vector<std::string> rows;
  rows.reserve(chunk.size());
  for (const auto& r : chunk) {
    auto pb = schema.RecordToPB(r);
    if (!pb) return pb.error();
    rows.push_back(std::move(*pb));
  }
  errs::Error err = stream->Append(ctx_, rows);
  // Cancellation means shutdown and is reported as no error, which keeps SaveRecord from sending
  // the chunk again through the insert path.
  if (err && errs::Is(err, context::Canceled())) return {};
  return err;
}

// Sixty seconds are shared by all tables. Tables are handled in name order, and the first error
// that is returned leaves the later ones unsent.
errs::Error BigQueryClient::SaveRecord(const std::map<std::string, std::vector<Record>>& records) {
  auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(60));
  // Releases the timeout context on every return path below.
  struct OnExit {
    context::CancelFunc c;
    ~OnExit() { c(); }
  } on_exit{cancel};
  constexpr size_t kChunk = 500;
  for (const auto& [table, recs] : records) {
    auto schema = GetOrCreateSchema(ctx, table);
    if (!schema) return schema.error();
    if (!recs.empty()) {
      auto [changed, err] = (*schema)->UpdateIfRequired(ctx, recs.front().Tags, *svc_, dataset_, settings_.settle);
      if (err) return err;
      // An open stream still carries the descriptor it was opened with. Dropping it makes
      // WriteChunk open a new one that knows the added columns.
      if (changed) {
        std::lock_guard lock(streams_mu_);
        if (auto it = streams_.find(table); it != streams_.end()) {
          (void)it->second->Close();
          streams_.erase(it);
        }
      }
    }
    // Reset for each table: after one failed append the rest of this table goes straight to the
    // insert, while the next table tries the stream again.
    bool storage = true;
    for (size_t off = 0; off < recs.size(); off += kChunk) {
      // With 1200 records the chunks hold 500, 500 and 200.
      std::span<const Record> chunk(recs.data() + off, std::min(kChunk, recs.size() - off));
      if (storage) {
        errs::Error err = WriteChunk(table, **schema, chunk);
        if (!err) continue;
        fmt::print("WARN: Storage Write API AppendRows failed: {}; using the standard insert instead\n", err.Detailed());
        std::fflush(stdout);
        storage = false;
      }
      // The chunk whose append failed falls through to here and is sent again in full as plain
      // rows.
      std::vector<Row> rows;
      rows.reserve(chunk.size());
      for (const auto& r : chunk) rows.push_back(r.Save());
      if (auto err = svc_->Insert(ctx, dataset_, table, rows)) return err;
    }
  }
  return {};
}

// Streams are closed before the client that opened them. Errors are collected and do not stop the
// sequence, so one failed close does not leave the others open.
errs::Error BigQueryClient::Close() {
  std::vector<errs::Error> errors;
  {
    std::lock_guard lock(streams_mu_);
    for (auto& [t, s] : streams_)
      if (auto err = s->Close()) errors.push_back(err);
    streams_.clear();
  }
  if (write_)
    if (auto err = write_->Close()) errors.push_back(err);
  if (svc_)
    if (auto err = svc_->Close()) errors.push_back(err);
  cancel_();
  return errs::Combine(errors);
}

errs::Result<std::shared_ptr<BigQueryDestination>> BigQueryDestination::New(const context::Context& ctx,
                                                                            std::string app_name, std::string project,
                                                                            std::string dataset,
                                                                            ClientSettings settings) {
  auto client = BigQueryClient::New(ctx, std::move(project), std::move(dataset), std::move(settings));
  if (!client) return errs::Unexpected(client.error());
  auto d = std::make_shared<BigQueryDestination>();
  d->client_ = std::move(*client);
  d->source_instance_ = Hostname();
  d->app_name_ = std::move(app_name);
  return d;
}

void BigQueryDestination::Run(const context::Context& ctx) {
  ctx.Wait();
  // A save in flight gives up first, so that shutdown does not wait out its time limit.
  client_->Cancel();
  // Waits for a Submit in progress. Once closed_ is set, later calls to Submit return before
  // touching the client.
  std::lock_guard lock(closed_mu_);
  closed_ = true;
  (void)client_->Close();
}

void BigQueryDestination::Submit(const occurlog::EventList& events) {
  // Held for the whole save, so submissions run one at a time and Run cannot close the client
  // under them.
  std::lock_guard lock(closed_mu_);
  if (closed_) return;
  static metrics::Func& func = Mon().GetFunc("Submit");
  auto task = func.Start();
  std::map<std::string, std::vector<Record>> records;
  // One reading of the clock serves the whole batch, so its records share received_at.
  timeutil::Time now = timeutil::Time::Now();
  for (const auto& ev : events) {
    Record r;
    r.App = {app_name_, "0.0.1"};
    r.Src = {source_instance_, "0.0.0.0"};
    r.ReceivedAt = now;
    r.Timestamp = ev->Timestamp;
    for (const auto& t : ev->Tags) r.Tags.push_back(occurlog::CopyTag(t));
    records[TableName(ev->Scope, ev->Name)].push_back(std::move(r));
  }
  errs::Error err = client_->SaveRecord(records);
  task.Done(err);
  // Submit returns nothing, so a failure shows up just in the metrics and the printed line. Both
  // meters count the whole batch, whichever table failed.
  if (err) {
    static metrics::Meter& dropped = Mon().GetMeter("dropped_events");
    static metrics::Meter& failed = Mon().GetMeter("submit_events_error");
    dropped.Mark(static_cast<int64_t>(events.size()));
    failed.Mark(static_cast<int64_t>(events.size()));
    fmt::print("WARN: Couldn't save occurlog record to BQ: {}", err.Detailed());
    std::fflush(stdout);
  }
}

// Destination text.

namespace {

using Maker = std::function<errs::Result<std::shared_ptr<occurlog::Destination>>()>;

// The casts matter: isspace is undefined for a negative char, which bytes above 127 can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text must be a number that fits an int: "10x", "+5", " 5" and an empty text are
// refused, while "-3" is accepted.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads stages from left to right, keeping in chain a function that builds everything so far. With
// "bq:project=p,dataset=d|parallel:workers=3|batch:batchSize=10", bq sets the function, parallel
// wraps it, and batch calls it and wraps the result; the final call returns the batch queue.
errs::Result<std::shared_ptr<occurlog::Destination>> CreateDestination(const context::Context& ctx,
                                                                       const std::string& text) {
  Maker chain;
  std::string_view rest = text;
  for (;;) {
    auto bar = rest.find('|');
    std::string_view piece = Trim(rest.substr(0, bar));
    // Empty stages are skipped, so a trailing bar does no harm.
    if (!piece.empty()) {
      auto colon = piece.find(':');
      if (colon == std::string_view::npos) {
        return errs::Unexpected(
            errs::New("occurlog destination parameters should be defined in the form type:param=value,..."));
      }
      std::string type(piece.substr(0, colon));
      std::vector<std::pair<std::string, std::string>> params;
      std::string_view ps = piece.substr(colon + 1);
      // Parameters of a type that is not ours are never read (a plain host and port is one).
      bool known = type == "bq" || type == "bigquery" || type == "parallel" || type == "batch";
      // Each item needs an equals sign, so "bq:" alone or a trailing comma is an error. The first
      // equals sign splits, so a value may contain more of them. When a key is repeated, the later
      // value wins.
      for (; known;) {
        auto comma = ps.find(',');
        std::string_view kv = ps.substr(0, comma);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) {
          return errs::Unexpected(
              errs::New("occurlog destination parameters should be defined in param2=value2 format"));
        }
        params.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        if (comma == std::string_view::npos) break;
        ps.remove_prefix(comma + 1);
      }
      if (type == "bq" || type == "bigquery") {
        std::string app, project, dataset, creds;
        for (const auto& [k, v] : params) {
          if (k == "appName") app = v;
          else if (k == "project") project = v;
          else if (k == "dataset") dataset = v;
          else if (k == "credentialsPath") creds = v;
          else
            return errs::Unexpected(
                errs::Newf("Unknown parameter for bigquery destination {}. Please use appName/project/dataset", k));
        }
        // Captures by value because the function runs after these locals are gone, and may run
        // more than once. Parameters that were not given arrive as empty strings.
        chain = [ctx, app, project, dataset, creds]() -> errs::Result<std::shared_ptr<occurlog::Destination>> {
          ClientSettings s;
          s.option.credentials_file = creds;
          auto d = BigQueryDestination::New(ctx, app, project, dataset, s);
          if (!d) return errs::Unexpected(d.error());
          return std::shared_ptr<occurlog::Destination>(std::move(*d));
        };
      } else if (type == "parallel") {
        int workers = 0;
        for (const auto& [k, v] : params) {
          if (k != "workers") {
            return errs::Unexpected(
                errs::Newf("Unknown parameter for parallel destination {}. Please use workers", k));
          }
          auto n = ParseInt(v);
          if (!n) {
            return errs::Unexpected(
                errs::Newf("workers parameter of parallel destination should be a number and not {}", v));
          }
          workers = *n;
        }
        if (!chain) return errs::Unexpected(errs::New("parallel occurlog destination should follow a bq destination"));
        // The copy is needed because chain is overwritten next; capturing chain by reference would
        // make the new function call itself.
        Maker inner = chain;
        chain = [inner, workers]() -> errs::Result<std::shared_ptr<occurlog::Destination>> {
          return std::shared_ptr<occurlog::Destination>(std::make_shared<destination::Parallel>(inner, workers));
        };
      } else if (type == "batch") {
        int queue = 0, batch = 0;
        timeutil::Duration flush{};
        for (const auto& [k, v] : params) {
          if (k == "queueSize" || k == "batchSize") {
            auto n = ParseInt(v);
            if (!n) {
              return errs::Unexpected(
                  errs::Newf("{} parameter of batch destination should be a number and not {}", k, v));
            }
            (k == "queueSize" ? queue : batch) = *n;
          } else if (k == "flushInterval") {
            auto d = timeutil::ParseDuration(v);
            if (!d) {
              return errs::Unexpected(
                  errs::Newf("flushInterval parameter of batch destination should be a duration and not {}", v));
            }
            flush = *d;
          } else {
            return errs::Unexpected(errs::Newf(
                "Unknown parameter for batch destination {}. Please use queueSize/batchSize/flushInterval", k));
          }
        }
        if (!chain) return errs::Unexpected(errs::New("batch occurlog destination should follow a bq destination"));
        // Unlike the other stages, batch builds its target during parsing, so a connection error
        // surfaces here. If the resulting function is called several times, by a later parallel
        // stage for instance, the queues all share this one target.
        auto target = chain();
        if (!target) return errs::Unexpected(target.error());
        std::shared_ptr<occurlog::Destination> t = std::move(*target);
        chain = [t, queue, batch, flush]() -> errs::Result<std::shared_ptr<occurlog::Destination>> {
          return std::shared_ptr<occurlog::Destination>(std::make_shared<destination::BatchQueue>(t, queue, batch, flush));
        };
      }
      // Any other type is ignored.
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // Reached when the text is empty or names just ignored types.
  if (!chain) return errs::Unexpected(errs::New("No ocurlog destinatino is defined"));
  return chain();
}

}  // namespace bigquery
