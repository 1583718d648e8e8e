# Each layer exports its public headers only, so that reaching into another
# layer's insides does not compile.
#
#   quillane_public_headers(<target> [FOLDER <dir>] [PREFIX <include-prefix>] <header>...)
#
# Stages a forwarding header for each <header> (a path relative to FOLDER) at
# <PREFIX>/<header> under the build tree and makes that the target's only
# public include directory. FOLDER defaults to the calling folder, PREFIX to
# FOLDER's path in the source tree (platform/log for platform/log), so the
# include text stays `#include <platform/log/log.h>`. A target that builds
# sources also gets its own folder, at the same prefix, as a private include
# directory. Any `${PROJECT_SOURCE_DIR}` include directory the target was given
# before is dropped. With no header (an executable), the target exports nothing
# and only gets its own folder.
#
#   quillane_public_headers(platform_shell shell.h)
#   quillane_public_headers(<executable>)   # in desktop/: includes <desktop/...> of its own folder
#
# A target whose name ends in `_testing` is a test-only seam: an INTERFACE
# library that tests and benchmarks link to reach what a layer keeps from the
# system's code. The `layering` test allows its headers to tests only.

set(QUILLANE_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

function(quillane_public_headers target)
  cmake_parse_arguments(ARG "" "FOLDER;PREFIX" "" ${ARGN})
  if(ARG_FOLDER)
    cmake_path(ABSOLUTE_PATH ARG_FOLDER BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE folder)
  else()
    set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(DEFINED ARG_PREFIX)
    set(prefix ${ARG_PREFIX})
  else()
    cmake_path(RELATIVE_PATH folder BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE prefix)
  endif()

  set(stage ${QUILLANE_LAYERS_DIR}/${target})
  set(staged)
  foreach(header IN LISTS ARG_UNPARSED_ARGUMENTS)
    set(source ${folder}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "quillane_public_headers(${target}): ${source} does not exist")
    endif()
    # A forwarding header rather than a link: the real file's own quoted
    # includes then resolve beside it.
    file(CONFIGURE OUTPUT ${stage}/include/${prefix}/${header}
      CONTENT "#include \"${source}\"\n" @ONLY)
    list(APPEND staged ${stage}/include/${prefix}/${header})
    set_property(GLOBAL APPEND PROPERTY QUILLANE_PUBLIC_HEADERS "${target}|${prefix}/${header}|${source}")
  endforeach()
  # Rewriting only what changed keeps the staged files' times, and the build up to date.
  file(GLOB_RECURSE stale LIST_DIRECTORIES false ${stage}/include/*)
  if(staged)
    list(REMOVE_ITEM stale ${staged})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()

  foreach(property IN ITEMS INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(directories ${target} ${property})
    if(directories)
      list(REMOVE_ITEM directories ${PROJECT_SOURCE_DIR})
      set_property(TARGET ${target} PROPERTY ${property} ${directories})
    endif()
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage}/include)
  else()
    if(staged)
      target_include_directories(${target} PUBLIC ${stage}/include)
    endif()
    set(link ${stage}/private/${prefix})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} linked)
      if(NOT linked STREQUAL folder)
        file(REMOVE ${link}) # the link only, never what it points to
      endif()
    endif()
    if(NOT IS_SYMLINK ${link})
      cmake_path(GET link PARENT_PATH parent)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${folder} ${link} SYMBOLIC)
    endif()
    target_include_directories(${target} PRIVATE ${stage}/private)
  endif()
endfunction()

# Writes what the `layering` test compares the sources with: every staged
# header, and every target's include directories. Call once, after every
# folder has been added.
function(quillane_write_layering_inputs)
  set(headers_file ${QUILLANE_LAYERS_DIR}/public-headers.txt)
  get_property(headers GLOBAL PROPERTY QUILLANE_PUBLIC_HEADERS)
  list(JOIN headers "\n" text)
  file(CONFIGURE OUTPUT ${headers_file} CONTENT "${text}\n" @ONLY)

  set(lines)
  quillane_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(property IN ITEMS INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(directories ${target} ${property})
      if(directories)
        foreach(directory IN LISTS directories)
          list(APPEND lines "${target}|${source_dir}|${property}|${directory}")
        endforeach()
      endif()
    endforeach()
  endforeach()
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${QUILLANE_LAYERS_DIR}/include-directories.txt CONTENT "${text}\n" @ONLY)
endfunction()

function(quillane_collect_targets directory out)
  get_property(found DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    quillane_collect_targets(${child} child_targets)
    list(APPEND found ${child_targets})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
