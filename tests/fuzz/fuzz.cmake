# libFuzzer targets (BOOTSTRAP_FUZZ=ON, clang): each drives the loader's or the image builder's
# real code on the host.  The whole build is instrumented for the fuzzer's coverage and
# sanitized (address, undefined); the targets link the libFuzzer driver.
#   boot_image_fuzz  the appended area of the boot image through the module store
#   elf_fuzz         an ELF kernel through the loader's passes and the kernel interface pages
#   dt_fuzz          device-tree blobs
#   cmdline_fuzz     the loader's and the kernel's command lines
#   manifest_fuzz    the image builder's manifest reader
#   image_fuzz       the image builder's readers: inspect and verify
#   cert_table_fuzz  a signed image's certificate table, read as the firmware reads it
#   lz4_fuzz         a compressed module's stored bytes and sizes through the loader's decoder
set(FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(FUZZ_TARGETS boot_image_fuzz elf_fuzz dt_fuzz cmdline_fuzz manifest_fuzz image_fuzz cert_table_fuzz lz4_fuzz)

# The platform base pulls in the Raspberry Pi platforms and their hardware seams, which the host
# tests' fakes stand in for (some of them record into GoogleTest-free containers, the mailbox
# fake uses GoogleTest's helpers).
file(GLOB FUZZ_FAKES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/fakes/*.cc)
add_library(fuzz_fakes STATIC ${FUZZ_FAKES})
target_include_directories(fuzz_fakes PUBLIC tests/host/fakes)
target_link_libraries(fuzz_fakes PUBLIC bootstrap_core GTest::gtest)

foreach(name ${FUZZ_TARGETS})
  add_executable(${name} ${FUZZ_DIR}/${name}.cc)
  target_include_directories(${name} PRIVATE ${FUZZ_DIR})
  target_link_libraries(${name} bootstrap_core fuzz_fakes)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
target_sources(image_fuzz PRIVATE ${FUZZ_DIR}/bootimage_main.cc)
target_link_libraries(manifest_fuzz bootimage_lib)
target_link_libraries(elf_fuzz bootimage_lib)
target_link_libraries(image_fuzz bootimage_lib)
target_link_libraries(cert_table_fuzz bootimage_lib)

# The small stand-in loader stub that the seed images are built on (make-corpus.sh).
add_executable(fuzz_write_stub ${FUZZ_DIR}/write_stub.cc)
target_link_libraries(fuzz_write_stub fuzz_fakes)

add_custom_target(fuzzers DEPENDS ${FUZZ_TARGETS} fuzz_write_stub fixtures)
