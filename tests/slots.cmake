# Customization slots and the patching tool.
add_executable(torv_slots_probe slots_probe.cpp)
target_link_libraries(torv_slots_probe PRIVATE torv_slots torv_warnings)

torv_add_gtest(slots_format_test LABEL unit SOURCES slots_format_test.cpp LIBS torv_slot_format torv_config)
