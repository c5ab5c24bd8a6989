# tarnwick_embed(target files...): compiles each data file into the target as
#   extern const std::string_view tarnwick_data_<stem>;   (declared in generated/embedded.hpp)
# The bytes go through a C array so no character of the file needs escaping.
function(tarnwick_embed target)
  set(out_dir ${PROJECT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${out_dir})
  set(header "// Generated: data files compiled into the core.\n#pragma once\n#include <string_view>\n")
  foreach(file ${ARGN})
    get_filename_component(stem ${file} NAME_WE)
    string(MAKE_C_IDENTIFIER ${stem} id)
    set(cpp ${out_dir}/embedded_${id}.cpp)
    add_custom_command(OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${cpp} -DID=${id} -P ${PROJECT_SOURCE_DIR}/cmake/embed_one.cmake
      DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_one.cmake VERBATIM)
    target_sources(${target} PRIVATE ${cpp})
    string(APPEND header "extern const std::string_view tarnwick_data_${id};\n")
  endforeach()
  file(WRITE ${out_dir}/embedded.hpp.tmp "${header}")
  file(COPY_FILE ${out_dir}/embedded.hpp.tmp ${out_dir}/embedded.hpp ONLY_IF_DIFFERENT)
endfunction()
