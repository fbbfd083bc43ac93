# Fuzz targets of the media readers; seeds are small files made by the writers.
foreach(reader wav caf mp4)
  add_executable(fuzz_${reader}_reader ${CMAKE_CURRENT_LIST_DIR}/${reader}_reader_fuzz.cpp)
  target_link_libraries(fuzz_${reader}_reader PRIVATE alac_media alac_warnings)
  target_link_options(fuzz_${reader}_reader PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${reader}_reader PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
