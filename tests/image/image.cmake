# Firmware image: operations on test buffers, the generated sample and the embedded bytes, and the
# refusal of an image file of the wrong size.
torv_add_gtest(image_tags_test LABEL unit SOURCES image/image_tags_test.cpp LIBS torv_image_core)

torv_add_gtest(image_sample_test LABEL unit SOURCES image/image_sample_test.cpp LIBS torv_image)
add_dependencies(image_sample_test torv_sample_image torv_gen_sample_image)
target_compile_definitions(image_sample_test PRIVATE
  TORV_SAMPLE_IMAGE_PATH="$<TARGET_PROPERTY:torv_sample_image,TORV_OUTPUT>"
  TORV_EMBEDDED_INPUT_PATH="$<TARGET_PROPERTY:torv_image,TORV_EMBEDDED_INPUT>"
  TORV_GEN_SAMPLE_IMAGE="$<TARGET_FILE:torv_gen_sample_image>")

set(image_wrong_size ${CMAKE_CURRENT_BINARY_DIR}/image_1000_bytes.bin)
string(REPEAT "x" 1000 image_wrong_content)
file(WRITE ${image_wrong_size} "${image_wrong_content}")

# The build-time check of the embedding step.
add_test(NAME image_embed_rejects_wrong_size
  COMMAND ${CMAKE_COMMAND} -DTORV_EMBED_INPUT=${image_wrong_size}
          -DTORV_EMBED_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/image_rejected.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedImage.cmake)
add_test(NAME image_embed_rejects_missing_file
  COMMAND ${CMAKE_COMMAND} -DTORV_EMBED_INPUT=${CMAKE_CURRENT_BINARY_DIR}/no_such_image.bin
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedImage.cmake)
# The configure-time check, on the real project with the optional parts left out.
add_test(NAME image_configure_rejects_wrong_size
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/image_configure_check
          -G ${CMAKE_GENERATOR} -DTORV_FIRMWARE_IMAGE=${image_wrong_size}
          -DTORV_BUILD_TESTS=OFF -DTORV_BUILD_BENCH=OFF -DTORV_BUILD_GUI=OFF)
# CMake wraps long messages, so any space in the expected text may come out as a line break.
function(torv_image_expect_message test text)
  string(REPLACE "." "\\." regex "${text}")
  string(REPLACE " " "[ \n]+" regex "${regex}")
  set_tests_properties(${test} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "${regex}")
endfunction()
foreach(test image_embed_rejects_wrong_size image_configure_rejects_wrong_size)
  torv_image_expect_message(${test}
    "image_1000_bytes.bin' is 1000 bytes; TORV_FIRMWARE_IMAGE must name a file of exactly 32768 bytes")
endforeach()
torv_image_expect_message(image_embed_rejects_missing_file "no_such_image.bin' does not exist")
