# Schema libraries: .proto files compiled by protoc at build time.
#
#   zb_proto_library(<target> PROTOS <path> ...
#                    [PROTO_ROOT <dir>] [DEPS <target> ...] [TESTONLY])
#
#       PROTOS are paths relative to PROTO_ROOT (default ${CMAKE_SOURCE_DIR}/api),
#       so each file registers under exactly that path ("zunderby/api/http.proto").
#       Every PROTO_ROOT used anywhere is put on every protoc run, which is what
#       lets a schema under api/ import one registered from a root beside its
#       package (base/status/...). protoc's include path, in order:
#         1. api/protoc_include: the runtime's descriptor.proto with the
#            framework method options added (read by protoc only; the C++ build
#            uses the installed descriptor.pb.h);
#         2. every registered proto root;
#         3. the runtime's include directory, for the well-known types.
#       Generated code goes to ${ZB_GEN_DIR}/proto/<path>.pb.{h,cc}; include it
#       as "zunderby/api/http.pb.h". DEPS are the proto targets whose files are
#       imported (and anything else the code needs).
#
#       The target is always linked whole: a file that nothing references must
#       still register its descriptors and extensions. <target> is an INTERFACE
#       library that carries <target>_pb (the static library of generated code)
#       inside $<LINK_LIBRARY:WHOLE_ARCHIVE,...>, which propagates to every
#       consumer, direct or not.
#
#       Unless TESTONLY is given the target joins ZB_ALL_LIBS, so the tool
#       links it.

set(ZB_PROTO_GEN_DIR ${ZB_GEN_DIR}/proto)
file(MAKE_DIRECTORY ${ZB_PROTO_GEN_DIR})
set(ZB_PROTOC_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/api/protoc_include)
if(Protobuf_PROTOC_EXECUTABLE)
  set(ZB_PROTOC ${Protobuf_PROTOC_EXECUTABLE})
else()
  find_program(ZB_PROTOC protoc REQUIRED)
endif()
if(Protobuf_INCLUDE_DIRS)
  list(GET Protobuf_INCLUDE_DIRS 0 ZB_PROTO_WKT_DIR)
else()
  set(ZB_PROTO_WKT_DIR /usr/include)
endif()

# The installed runtime is built without ThreadSanitizer, and its headers give
# map fields extra members when they see __SANITIZE_THREAD__: code built with
# -fsanitize=thread would disagree with the library about the layout and crash
# in map reflection. Everything that includes the runtime's headers sees them
# as the library did.
if(ZB_SANITIZE MATCHES "thread" AND TARGET protobuf::libprotobuf)
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY
    INTERFACE_COMPILE_OPTIONS -U__SANITIZE_THREAD__)
endif()

# The registry of proto roots. Roots are read through a generator expression,
# so a root registered by a directory configured later is still on the path.
add_custom_target(zb_proto_roots)
set_property(TARGET zb_proto_roots PROPERTY ZB_PROTO_ROOTS ${CMAKE_SOURCE_DIR}/api)

function(zb_proto_library target)
  cmake_parse_arguments(A "TESTONLY" "PROTO_ROOT" "PROTOS;DEPS" ${ARGN})
  if(NOT A_PROTOS)
    message(FATAL_ERROR "zb_proto_library(${target}): no PROTOS")
  endif()
  if(NOT A_PROTO_ROOT)
    set(A_PROTO_ROOT ${CMAKE_SOURCE_DIR}/api)
  endif()
  get_filename_component(root ${A_PROTO_ROOT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(roots TARGET zb_proto_roots PROPERTY ZB_PROTO_ROOTS)
  if(NOT root IN_LIST roots)
    set_property(TARGET zb_proto_roots APPEND PROPERTY ZB_PROTO_ROOTS ${root})
  endif()

  set(srcs "")
  set(depdir ${CMAKE_CURRENT_BINARY_DIR}/${target}.protodeps)
  foreach(p IN LISTS A_PROTOS)
    if(NOT p MATCHES "\\.proto$")
      message(FATAL_ERROR "zb_proto_library(${target}): ${p} is not a .proto file")
    endif()
    if(NOT EXISTS ${root}/${p})
      message(FATAL_ERROR "zb_proto_library(${target}): ${root}/${p} does not exist")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${p})
    set(cc ${ZB_PROTO_GEN_DIR}/${stem}.pb.cc)
    set(h ${ZB_PROTO_GEN_DIR}/${stem}.pb.h)
    set(dep ${depdir}/${stem}.d)
    get_filename_component(depparent ${dep} DIRECTORY)
    file(MAKE_DIRECTORY ${depparent})
    # The input is given by its path on the include path, never as a disk
    # path, so protoc registers it under exactly that name. The working
    # directory holds no .proto file that could shadow it.
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${ZB_PROTOC}
        -I${ZB_PROTOC_INCLUDE_DIR}
        "-I$<JOIN:$<TARGET_PROPERTY:zb_proto_roots,ZB_PROTO_ROOTS>,;-I>"
        -I${ZB_PROTO_WKT_DIR}
        --cpp_out=${ZB_PROTO_GEN_DIR}
        --dependency_out=${dep}
        --error_format=gcc
        ${p}
      WORKING_DIRECTORY ${ZB_PROTO_GEN_DIR}
      DEPENDS ${root}/${p} ${ZB_PROTOC_INCLUDE_DIR}/google/protobuf/descriptor.proto
      DEPFILE ${dep}
      COMMENT "protoc ${p}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND srcs ${cc})
  endforeach()

  add_library(${target}_pb STATIC ${srcs})
  # SYSTEM: warnings inside generated headers (deprecated enum values, for
  # instance) are not ours to fix and must not leak into every includer.
  target_include_directories(${target}_pb SYSTEM PUBLIC ${ZB_PROTO_GEN_DIR})
  target_link_libraries(${target}_pb PUBLIC protobuf::libprotobuf ${A_DEPS})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target}_pb PRIVATE
    -Wno-unused-parameter -Wno-deprecated-declarations -Wno-array-bounds
    -Wno-stringop-overflow -Wno-maybe-uninitialized)

  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}_pb>")
  if(NOT A_TESTONLY)
    set_property(GLOBAL APPEND PROPERTY ZB_ALL_LIBS ${target})
  endif()
endfunction()
