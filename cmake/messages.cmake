# The protobuf message classes, written at build time by scripts/gen-messages.py: the job queue
# protocol's from satellite/internalpb/workqueue.proto, the others from the generator's own
# tables. Nothing generated is committed; the files land under ${QUARN_GEN_DIR} at their
# package's relative path, so they are included as "satellite/internalpb/workqueue.pb.h".
#
# The generator needs Debian's python3 with its protobuf runtime (python3-protobuf), which
# writes the schema descriptors.
find_program(QUARN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(QUARN_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
set(quarn_message_files
  common/pb/pb
  fetchlane/private/metaclient/cursed/cursed
  satellite/internalpb/delegated_repair
  satellite/internalpb/gc
  satellite/internalpb/metabase
  satellite/internalpb/metainfo_sat
  satellite/internalpb/ordersmeta
  satellite/internalpb/workqueue)
set(quarn_message_outputs)
foreach(f ${quarn_message_files})
  list(APPEND quarn_message_outputs ${QUARN_GEN_DIR}/${f}.pb.h ${QUARN_GEN_DIR}/${f}.pb.cc)
endforeach()
add_custom_command(
  OUTPUT ${quarn_message_outputs}
  COMMAND ${QUARN_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/gen-messages.py ${CMAKE_SOURCE_DIR} ${QUARN_GEN_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen-messages.py ${CMAKE_SOURCE_DIR}/satellite/internalpb/workqueue.proto
  COMMENT "Generating the protobuf message classes"
  VERBATIM)
add_custom_target(quarn_messages DEPENDS ${quarn_message_outputs})
target_include_directories(quarn_flags INTERFACE ${QUARN_GEN_DIR})
