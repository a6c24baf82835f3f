# The embedded firmware image table is generated at build time by avqfwgen
# (tools/fwgen) and compiled into avqdrv. A sample firmware tree for
# `avqsim --fs` (container and single image files) is the target avq_fwfs.
set(AVQ_FW_GENERATED ${CMAKE_BINARY_DIR}/generated/firmware)
set(AVQ_FW_TABLE ${AVQ_FW_GENERATED}/FwEmbeddedTable.cpp)
set(AVQ_FWGEN_INPUTS ${CMAKE_SOURCE_DIR}/catalogue/FwVariants.h ${CMAKE_SOURCE_DIR}/tools/fwgen/FwGen.cpp)

add_custom_command(OUTPUT ${AVQ_FW_TABLE}
  COMMAND avqfwgen table ${AVQ_FW_TABLE}
  DEPENDS avqfwgen ${AVQ_FWGEN_INPUTS}
  COMMENT "Generating the embedded firmware image table"
  VERBATIM)
target_sources(avqdrv PRIVATE ${AVQ_FW_TABLE})

add_custom_command(OUTPUT ${AVQ_FW_GENERATED}/fwfs.stamp
  COMMAND avqfwgen fs ${AVQ_FW_GENERATED}/fwfs --sibling
  COMMAND ${CMAKE_COMMAND} -E touch ${AVQ_FW_GENERATED}/fwfs.stamp
  DEPENDS avqfwgen ${AVQ_FWGEN_INPUTS}
  COMMENT "Writing the sample firmware tree"
  VERBATIM)
add_custom_target(avq_fwfs DEPENDS ${AVQ_FW_GENERATED}/fwfs.stamp)
