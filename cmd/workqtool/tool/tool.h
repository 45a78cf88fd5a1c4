// workqtool: the administration client of a running workq. Each run executes one command
// ("len", "truncate", "stat", "peek", "import", "clean", "trim") against the server named by
// --server, prints the result on standard output and ends; failures go to standard error
// with status 1.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "common/identity/identity.h"
#include "common/peertls/tlsopts/tlsopts.h"
#include "satellite/workq/client.h"

namespace tool {

struct Config {
  identity::Config Identity;
  std::string Server;
  tlsopts::Config TLS;

  void Describe(cfgstruct::Fields& f);
};

struct StatConfig {
  Config Base;
  bool Histogram = true;
  void Describe(cfgstruct::Fields& f);
};

struct PeekConfig {
  Config Base;
  int Count = 20;
  void Describe(cfgstruct::Fields& f);
};

struct ImportConfig {
  Config Base;
  int MaxImport = 1000;
  void Describe(cfgstruct::Fields& f);
};

// Loads the identity, opens the revocation database, builds the TLS options and the dialer and
// dials the server lazily: the server is first contacted by the first call.
errs::Result<std::unique_ptr<workq::Client>> PrepareConnection(const context::Context& ctx, const Config& config);

// Reads the import file and pushes its jobs in batches of max_import; the summary goes to out.
errs::Error ImportJobs(const context::Context& ctx, workq::Client& client, const std::string& path, int max_import,
                       std::FILE* out);

// The program: arguments without the program name; returns the exit status.
int Main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace tool
