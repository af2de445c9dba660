# Carries ordinary files of the source tree into the binary: at build time
# each file becomes a byte array in one generated source file, with a
# std::string_view over it named after the file ("app.js" -> app_js). The
# declarations are written by hand in a header beside the code that serves
# them; the generated file is rebuilt whenever one of the files changes.
#
#   calderix_embed(target NAMESPACE calderix::api::ui OUTPUT ui_documents.cpp
#                  FILES ui/index.html ui/app.js)

set(CALDERIX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(calderix_embed target)
  cmake_parse_arguments(ARG "" "NAMESPACE;OUTPUT" "FILES" ${ARGN})
  set(inputs "")
  foreach(file ${ARG_FILES})
    list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_OUTPUT})
  string(REPLACE ";" "|" input_list "${inputs}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE} "-DINPUTS=${input_list}"
            -P ${CALDERIX_EMBED_SCRIPT}
    DEPENDS ${inputs} ${CALDERIX_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_FILES}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
