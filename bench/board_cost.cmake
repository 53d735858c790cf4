# Transfers of the device's work for an instruction counter (bench/board-cost):
# callgrind on the host build, qemu-aarch64's plugin on the cross build, which
# builds it only when asked (cmake --build --preset aarch64 --target
# board_cost_work), so that the board's build stays as it is.
add_executable(board_cost_work ${PROJECT_SOURCE_DIR}/bench/board_cost_work.cpp)
target_link_libraries(board_cost_work PRIVATE kt800_modules kt800_board_linux quelvox_audio)
target_include_directories(board_cost_work PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(board_cost_work PRIVATE
  KT800_ALGO_CFG="${CMAKE_BINARY_DIR}/bin/rk3308_4_line_mic_array_kt800.cfg")
kt800_host_code(board_cost_work)
if(CMAKE_CROSSCOMPILING)
  set_target_properties(board_cost_work PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
