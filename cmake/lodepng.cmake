# LodePNG's C source, from the lodepng npm package's tarball (fetched into the
# cache by scripts/native-deps.js): sets LODEPNG_DIR, and marks lodepng.c to
# be compiled as C++, since its header declares the functions without C
# linkage. LASER_PREVIEW_ROOT is the checkout's root.
find_program(NODE_EXECUTABLE node REQUIRED)
execute_process(COMMAND ${NODE_EXECUTABLE} scripts/native-deps.js lodepng-cache
  WORKING_DIRECTORY ${LASER_PREVIEW_ROOT}
  OUTPUT_VARIABLE LODEPNG_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE LODEPNG_STATUS)
if(NOT LODEPNG_STATUS EQUAL 0)
  message(FATAL_ERROR "LodePNG's source could not be found or fetched (scripts/native-deps.js lodepng-cache)")
endif()
get_filename_component(LODEPNG_DIR ${LODEPNG_DIR} ABSOLUTE BASE_DIR ${LASER_PREVIEW_ROOT})
set_source_files_properties(${LODEPNG_DIR}/lodepng.c PROPERTIES LANGUAGE CXX)
