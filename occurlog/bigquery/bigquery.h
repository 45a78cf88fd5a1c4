// Events as rows of BigQuery tables, one table per event scope and name: each table is created on
// first use and gains a column whenever an event brings a tag it lacks. Also the destination text
// of "metrics.event-addr" that assembles a chain of BigQuery, Parallel and BatchQueue destinations.
//
// Concurrency: a destination is fed by one task; Submit and Run exclude each other through
// closed_mu_. The client's stream map and schema list each have their own mutex; a Schema
// serialises updates, descriptor building and row encoding with its change lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "occurlog/occurlog.h"
#include "occurlog/bigquery/service.h"
#include "platform/metrics/metrics.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/timeutil/timeutil.h"

namespace bigquery {

struct Application {
  std::string Name, Version;
};
struct Source {
  std::string Instance, Address;
};

struct Record {
  Application App;
  struct Source Src;
  timeutil::Time ReceivedAt;
  timeutil::Time Timestamp;
  timeutil::Duration Correction{};
  std::vector<occurlog::pb::Tag> Tags;

  // The row for the streaming insert; the insert ID is always empty.
  Row Save() const;
  // The same entries as one JSON object: times in RFC 3339 with up to nine fractional digits,
  // durations as integer nanoseconds, bytes in base64.
  errs::Result<std::string> ToJSON() const;
};

std::string TableName(const std::vector<std::string>& scope, const std::string& name);
std::string TagFieldName(std::string_view key);
bool IsTagMissing(const std::vector<Column>& columns, const std::vector<occurlog::pb::Tag>& tags);
// The columns a new table starts with.
std::vector<Column> BaseColumns();
// One field per column of a known type, numbered by column position from 1.
Descriptor ToMessageDescriptor(const std::vector<Column>& columns);

class Schema {
 public:
  // Loads the table's metadata (creating the table when it does not exist) and derives the
  // message descriptor.
  static errs::Result<std::unique_ptr<Schema>> New(const context::Context& ctx, Service& svc, const std::string& dataset,
                                                   const std::string& table);
  // Adds columns for tags the table lacks; true when the columns changed (also with an error).
  std::pair<bool, errs::Error> UpdateIfRequired(const context::Context& ctx, const std::vector<occurlog::pb::Tag>& tags,
                                                Service& svc, const std::string& dataset, timeutil::Duration settle);
  errs::Result<std::string> RecordToPB(const Record& r) const;
  // The descriptor for the write stream; unknown column types are kept without a type.
  Descriptor PBDescriptor() const;
  const std::string& Name() const { return name_; }
  std::vector<Column> Columns() const;

 private:
  Schema(std::string name, TableMetadata md) : name_(std::move(name)), md_(std::move(md)) {}
  std::string name_;
  mutable std::mutex mu_;  // the change lock: guards md_ and descriptor_
  TableMetadata md_;
  std::optional<Descriptor> descriptor_;
};

errs::Result<TableMetadata> LoadTableMetadata(const context::Context& ctx, Service& svc, const std::string& dataset,
                                              const std::string& table);

struct ClientSettings {
  ClientOption option;
  // The pause after a column update before rows use the new columns.
  timeutil::Duration settle = std::chrono::seconds(10);
};

class BigQueryClient {
 public:
  static errs::Result<std::unique_ptr<BigQueryClient>> New(const context::Context& ctx, std::string project,
                                                           std::string dataset, ClientSettings settings = {});
  ~BigQueryClient();
  errs::Error SaveRecord(const std::map<std::string, std::vector<Record>>& records);
  errs::Error Close();
  // Ends the client's own context, so that a save in flight gives up.
  void Cancel() { cancel_(); }

 private:
  BigQueryClient() = default;
  errs::Result<Schema*> GetOrCreateSchema(const context::Context& ctx, const std::string& table);
  errs::Error WriteChunk(const std::string& table, Schema& schema, std::span<const Record> chunk);

  std::string project_, dataset_;
  ClientSettings settings_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<WriteService> write_;
  std::mutex streams_mu_;  // guards streams_
  std::map<std::string, std::unique_ptr<WriteStream>> streams_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::mutex tables_mu_;  // guards tables_
  std::vector<std::unique_ptr<Schema>> tables_;
};

class BigQueryDestination : public occurlog::Destination {
 public:
  static errs::Result<std::shared_ptr<BigQueryDestination>> New(const context::Context& ctx, std::string app_name,
                                                                std::string project, std::string dataset,
                                                                ClientSettings settings = {});
  void Run(const context::Context& ctx) override;
  void Submit(const occurlog::EventList& events) override;

 private:
  std::unique_ptr<BigQueryClient> client_;
  std::string source_instance_;
  std::string app_name_;
  std::mutex closed_mu_;  // guards closed_ and the client's use
  bool closed_ = false;
};

metrics::Scope& Mon();

// Builds the destination chain that text describes.
errs::Result<std::shared_ptr<occurlog::Destination>> CreateDestination(const context::Context& ctx,
                                                                       const std::string& text);

}  // namespace bigquery
