# The partition's real images: each image's sources compiled freestanding and position-
# independent, linked as a 4 KiB-aligned ELF, converted to PE32+ by elf2pe, and the five packed
# into partition.fv by mkfv. Built per variant:
#   x86_64          trapping supervisor call, run by the host emulator
#   aarch64         trapping supervisor call, run by the aarch64 emulator under qemu-aarch64
#   aarch64-product svc #0: the firmware that ships
# The compiler of each variant is invoked directly, so one build tree holds all of them.

find_program(PARTITION_AARCH64_CXX aarch64-linux-gnu-g++)

set(PARTITION_IMAGE_COMPILE_FLAGS -std=c++20 -O2 ${PARTITION_IMAGE_FLAGS} -fPIC -fvisibility=hidden
    -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns -Wall -Wextra -Werror
    -DPARTITION_IMAGE=1)

function(partition_variant_compiler variant out)
  if(variant STREQUAL "x86_64")
    set(${out} ${CMAKE_CXX_COMPILER} PARENT_SCOPE)
  else()
    set(${out} ${PARTITION_AARCH64_CXX} PARENT_SCOPE)
  endif()
endfunction()

# The supervisor-call variant and the image-only C symbols that every image links.
function(partition_variant_common_sources variant out)
  set(sources ${CMAKE_SOURCE_DIR}/common/hob_search.cpp ${CMAKE_SOURCE_DIR}/common/status_name.cpp
              ${CMAKE_SOURCE_DIR}/common/mem_symbols_image.cpp)
  if(variant STREQUAL "aarch64-product")
    list(APPEND sources ${CMAKE_SOURCE_DIR}/common/svc_aarch64.cpp)
  else()
    list(APPEND sources ${CMAKE_SOURCE_DIR}/common/svc_trap_image.cpp)
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# partition_image(VARIANT v NAME n DIRS dir... [LIBS archive...]) -> target image_<v>_<n>, file
# ${CMAKE_BINARY_DIR}/images/<v>/<n>.efi. The folders' host sources plus their *_image.cpp files
# (the module entry); LIBS are static archives linked into the image (the image's libcrypto).
function(partition_image)
  cmake_parse_arguments(ARG "" "VARIANT;NAME" "DIRS;LIBS;INCLUDES" ${ARGN})
  partition_variant_compiler(${ARG_VARIANT} cxx)
  partition_variant_common_sources(${ARG_VARIANT} sources)
  set(includes -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR})
  foreach(inc ${ARG_INCLUDES})
    list(APPEND includes -I${inc})
  endforeach()
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "(_aarch64|_x86_64)\\.cpp$")
    list(APPEND sources ${found})
    list(APPEND includes -I${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
  set(out_dir ${CMAKE_BINARY_DIR}/images/${ARG_VARIANT})
  set(obj_dir ${out_dir}/${ARG_NAME}.obj)
  set(objects "")
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${obj_dir}/${flat}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${cxx} ${PARTITION_IMAGE_COMPILE_FLAGS} ${includes} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src} DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for the ${ARG_VARIANT} ${ARG_NAME} image" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(elf ${out_dir}/${ARG_NAME}.elf)
  set(efi ${out_dir}/${ARG_NAME}.efi)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${cxx} -shared -nostdlib -Wl,-Bsymbolic -Wl,--gc-sections -Wl,-z,defs -Wl,--build-id=none -Wl,--no-warn-rwx-segments
            -Wl,-T,${CMAKE_SOURCE_DIR}/tools/elf2pe/image.ld -Wl,-e,_ModuleEntryPoint
            -o ${elf} ${objects} ${ARG_LIBS} -lgcc
    DEPENDS ${objects} ${ARG_LIBS} ${CMAKE_SOURCE_DIR}/tools/elf2pe/image.ld
    COMMENT "Linking the ${ARG_VARIANT} ${ARG_NAME} image" VERBATIM)
  add_custom_command(OUTPUT ${efi}
    COMMAND $<TARGET_FILE:elf2pe> ${elf} ${efi}
    DEPENDS ${elf} elf2pe
    COMMENT "Converting the ${ARG_VARIANT} ${ARG_NAME} image to PE32+" VERBATIM)
  add_custom_target(image_${ARG_VARIANT}_${ARG_NAME} ALL DEPENDS ${efi})
endfunction()
