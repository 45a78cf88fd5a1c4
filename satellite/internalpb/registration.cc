// Start-up registration of the package's schema files, in this fixed order, each with its
// message types first and its descriptor last.
#include <mutex>

#include "satellite/internalpb/delegated_repair.pb.h"
#include "satellite/internalpb/gc.pb.h"
#include "satellite/internalpb/metabase.pb.h"
#include "satellite/internalpb/metainfo_sat.pb.h"
#include "satellite/internalpb/ordersmeta.pb.h"
#include "satellite/internalpb/workqueue.pb.h"

namespace internalpb {

void RegisterFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_FileDescriptor_delegated_repair_proto();
    register_FileDescriptor_gc_proto();
    register_FileDescriptor_workqueue_proto();
    register_FileDescriptor_metabase_proto();
    register_FileDescriptor_metainfo_sat_proto();
    register_FileDescriptor_ordersmeta_proto();
  });
}

}  // namespace internalpb
