# Build helpers shared by every folder.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)

# Flags of image code: freestanding C++ with no exceptions, RTTI, thread-safe statics or stack
# protector; the loader runs no constructors and there is no C library in an image.
set(PARTITION_IMAGE_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-asynchronous-unwind-tables)

# Files that belong to one image variant only (the product's svc, the image-only C symbols, a
# trap for one architecture) are never part of the host libraries.
set(PARTITION_VARIANT_FILE_REGEX "(_image|_aarch64|_x86_64)\\.(cpp|S)$")

set_property(GLOBAL PROPERTY PARTITION_IMAGE_LIBRARIES "")
set_property(GLOBAL PROPERTY PARTITION_IMAGE_PROVIDERS "")

# add_image_library(NAME DIRS dir... [LIBS lib...]): every .cpp of the folders, compiled
# freestanding, as a host static library that tests link directly.
function(add_image_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources "")
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "${PARTITION_VARIANT_FILE_REGEX}")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # An image whose folder holds no code yet still gets a library, so tests can name it.
    set(stub ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${stub} "// ${name}: no sources yet\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_compile_options(${name} PRIVATE ${PARTITION_IMAGE_FLAGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  foreach(dir ${ARG_DIRS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGE_LIBRARIES ${name})
endfunction()

# link_image_library_to_libcrypto(NAME): the image library uses OpenSSL libcrypto through its 1.1.1
# interface. The symbol check then counts libcrypto's own symbols as provided for this library
# only (the archive when there is one, else the shared library's dynamic symbols).
function(link_image_library_to_libcrypto name)
  target_link_libraries(${name} PUBLIC OpenSSL::Crypto)
  target_compile_definitions(${name} PUBLIC OPENSSL_API_COMPAT=0x10101000L)
  get_filename_component(crypto_dir ${OPENSSL_CRYPTO_LIBRARY} DIRECTORY)
  find_library(PARTITION_LIBCRYPTO_ARCHIVE NAMES libcrypto.a HINTS ${crypto_dir})
  set(provider ${OPENSSL_CRYPTO_LIBRARY})
  if(PARTITION_LIBCRYPTO_ARCHIVE)
    set(provider ${PARTITION_LIBCRYPTO_ARCHIVE})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARTITION_IMAGE_PROVIDERS
               --provides "$<TARGET_FILE_NAME:${name}>=${provider}")
endfunction()

# add_partition_test(NAME SOURCES src... [LIBS lib...]): a GoogleTest executable run by CTest.
function(add_partition_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include
                                             ${CMAKE_CURRENT_SOURCE_DIR})
  # Where the tests find the sources and what the build made (fixtures, images, tools).
  target_compile_definitions(${name} PRIVATE PARTITION_SOURCE_DIR_PATH="${CMAKE_SOURCE_DIR}"
                                             PARTITION_BINARY_DIR_PATH="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ENVIRONMENT
                       "PARTITION_SOURCE_DIR=${CMAKE_SOURCE_DIR};PARTITION_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(add_subdirectories_with_lists dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The image libraries must not pull in libstdc++ or the C library: every undefined symbol of an
# image library must be defined by another image library or be one of the memory helpers that
# common/ provides in image builds. Sanitizer builds add their own runtime, so the check runs in
# the plain build only.
function(add_image_symbol_check)
  if(PARTITION_SANITIZE)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY PARTITION_IMAGE_LIBRARIES)
  get_property(providers GLOBAL PROPERTY PARTITION_IMAGE_PROVIDERS)
  set(files "")
  foreach(lib ${libs})
    list(APPEND files $<TARGET_FILE:${lib}>)
  endforeach()
  add_test(NAME image_libraries_are_freestanding
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-image-symbols ${CMAKE_SOURCE_DIR}/scripts/image-symbols.allow
                   ${providers} ${files})
  find_program(AARCH64_CXX aarch64-linux-gnu-g++)
  if(AARCH64_CXX)
    add_test(NAME product_svc_compiles_for_aarch64
             COMMAND ${AARCH64_CXX} -std=c++20 ${PARTITION_IMAGE_FLAGS} -Wall -Wextra -Werror
                     -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR} -c ${CMAKE_SOURCE_DIR}/common/svc_aarch64.cpp
                     -o ${CMAKE_BINARY_DIR}/svc_aarch64.o)
  endif()
endfunction()

# add_booted_backend(TEST): the test runs its normal-world cases on the booted x86_64
# partition.fv too (PARTITION_BOOTED_BACKEND), once that volume is part of the build, and on the
# aarch64 product volume under qemu-system-aarch64 and the test manager (PARTITION_QEMU_BACKEND)
# where qemu-system-aarch64 is installed.
find_program(QEMU_SYSTEM_AARCH64 qemu-system-aarch64)
# The OP-TEE machine (cmake/optee.cmake); spvar --machine optee boots it too.
option(PARTITION_OPTEE "Build the OP-TEE machine and run the normal-world suites on it" OFF)
set(PARTITION_OPTEE_VERSION 4.6.0 CACHE STRING "The OP-TEE release the suites run on")
set(PARTITION_OPTEE_RELEASES 4.6.0 4.10.0 CACHE STRING "The OP-TEE releases the build makes machines of")
set(PARTITION_OPTEE_JOBS 4 CACHE STRING "Parallel jobs of the OP-TEE and TF-A builds")
set(PARTITION_OPTEE_RUN_DIR ${CMAKE_BINARY_DIR}/optee/run-${PARTITION_OPTEE_VERSION})
set(PARTITION_OPTEE_FIELD_RUN_DIR ${CMAKE_BINARY_DIR}/optee/run-${PARTITION_OPTEE_VERSION}-field)
function(add_booted_backend name)
  if(TARGET volume_x86_64)
    target_compile_definitions(${name} PRIVATE PARTITION_BOOTED_BACKEND=1)
    add_dependencies(${name} volume_x86_64 volume_x86_64-field)
  endif()
  if(TARGET volume_aarch64-product AND TARGET testmanager AND QEMU_SYSTEM_AARCH64)
    target_compile_definitions(${name} PRIVATE PARTITION_QEMU_BACKEND=1)
    add_dependencies(${name} volume_aarch64-product volume_aarch64-product-field testmanager)
  endif()
  # ... and as OP-TEE's partition, where the build makes the OP-TEE machine (cmake/optee.cmake).
  if(TARGET optee_machine)
    target_compile_definitions(${name} PRIVATE PARTITION_OPTEE_BACKEND=1
      PARTITION_OPTEE_RUN_DIR="${PARTITION_OPTEE_RUN_DIR}" PARTITION_OPTEE_FIELD_RUN_DIR="${PARTITION_OPTEE_FIELD_RUN_DIR}")
    add_dependencies(${name} optee_machine)
  endif()
endfunction()
