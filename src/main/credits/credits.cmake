# Embeds the credited components and their licence files (this folder) into velanx_cli at build
# time, as a generated .cpp defining velanx::cli::CreditedComponents().
file(GLOB _velanx_credit_inputs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.txt)
set(_velanx_credits_cpp ${CMAKE_CURRENT_BINARY_DIR}/main/credited_components.cpp)
add_custom_command(
  OUTPUT ${_velanx_credits_cpp}
  COMMAND ${CMAKE_COMMAND} -DCREDITS_DIR=${CMAKE_CURRENT_LIST_DIR} -DOUTPUT=${_velanx_credits_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_credits.cmake
  DEPENDS ${_velanx_credit_inputs} ${CMAKE_CURRENT_LIST_DIR}/embed_credits.cmake
  COMMENT "Embedding the credited licence texts"
  VERBATIM)
target_sources(velanx_cli PRIVATE ${_velanx_credits_cpp})
