# The partition's real images: each image's sources compiled freestanding and position-
# independent, linked as a 4 KiB-aligned ELF, converted to PE32+ by elf2pe, and the five packed
# into partition.fv by mkfv. Built per variant:
#   x86_64          trapping supervisor call, run by the host emulator
#   aarch64         trapping supervisor call, run by the aarch64 emulator under qemu-aarch64
#   aarch64-product svc #0: the firmware that ships
# A variant name ending in -field (x86_64-field, aarch64-product-field) builds the same images for
# the field store geometry (include/store_geometry.h): one compile definition selects it, and the
# volume carries the geometry record that tells the host tools which store it takes.
# The compiler of each variant is invoked directly, so one build tree holds all of them.

find_program(PARTITION_AARCH64_CXX aarch64-linux-gnu-g++)

set(PARTITION_IMAGE_COMPILE_FLAGS -std=c++20 -O2 ${PARTITION_IMAGE_FLAGS} -fPIC -fvisibility=hidden
    -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns -Wall -Wextra -Werror
    -DPARTITION_IMAGE=1 -DOPENSSL_API_COMPAT=0x10101000L)

# The variant without its geometry suffix, and the flags of its geometry.
function(partition_variant_base variant out)
  string(REGEX REPLACE "-field$" "" base ${variant})
  set(${out} ${base} PARENT_SCOPE)
endfunction()
function(partition_variant_geometry_flags variant out)
  if(variant MATCHES "-field$")
    set(${out} -DPARTITION_STORE_GEOMETRY_FIELD=1 PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Hardening of the images: on AArch64 return-address signing and BTI landing pads (hint
# instructions, no-ops on a CPU or under a manager without them), and the stack protector
# (common/stack_guard.h says where each variant keeps its guard). The image that the emulator runs
# as a Linux process on AArch64 has no stack protector: it has no guard location of its own there.
# The same flags build the image's libcrypto (scripts/build-openssl-image).
function(partition_variant_hardening_flags variant out)
  partition_variant_base(${variant} variant)
  if(variant STREQUAL "x86_64")
    set(flags -fstack-protector-strong -mstack-protector-guard=global)
  else()
    # Inline atomics: the outline helpers come from libgcc, which is built without landing pads.
    set(flags -mbranch-protection=standard -mno-outline-atomics)
  endif()
  if(variant STREQUAL "aarch64-product")
    list(APPEND flags -fstack-protector-strong -mstack-protector-guard=sysreg
         -mstack-protector-guard-reg=tpidr_el0 -mstack-protector-guard-offset=0)
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

function(partition_variant_compiler variant out)
  partition_variant_base(${variant} variant)
  if(variant STREQUAL "x86_64")
    set(${out} ${CMAKE_CXX_COMPILER} PARENT_SCOPE)
  else()
    set(${out} ${PARTITION_AARCH64_CXX} PARENT_SCOPE)
  endif()
endfunction()

# The supervisor-call and code-coherence variants and the image-only C symbols that every image
# links.
function(partition_variant_common_sources variant out)
  partition_variant_base(${variant} variant)
  set(sources ${CMAKE_SOURCE_DIR}/common/hob_search.cpp ${CMAKE_SOURCE_DIR}/common/status_name.cpp
              ${CMAKE_SOURCE_DIR}/common/mem_symbols_image.cpp ${CMAKE_SOURCE_DIR}/common/stack_check_image.cpp)
  if(variant STREQUAL "aarch64-product")
    list(APPEND sources ${CMAKE_SOURCE_DIR}/common/svc_aarch64.cpp ${CMAKE_SOURCE_DIR}/common/stack_guard_product_aarch64.cpp
                        ${CMAKE_SOURCE_DIR}/common/boot_entropy_product_aarch64.cpp)
  else()
    list(APPEND sources ${CMAKE_SOURCE_DIR}/common/svc_trap_image.cpp)
  endif()
  list(APPEND sources ${CMAKE_SOURCE_DIR}/common/code_coherence_image.cpp)
  if(variant STREQUAL "x86_64")
    list(APPEND sources ${CMAKE_SOURCE_DIR}/common/stack_guard_x86_64.cpp ${CMAKE_SOURCE_DIR}/common/boot_entropy_x86_64.cpp)
  elseif(variant STREQUAL "aarch64")
    list(APPEND sources ${CMAKE_SOURCE_DIR}/common/stack_guard_none_aarch64.cpp)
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
  partition_variant_geometry_flags(${ARG_VARIANT} geometry_flags)
  partition_variant_hardening_flags(${ARG_VARIANT} hardening)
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
  set(variant_flags "")
  partition_variant_base(${ARG_VARIANT} base_variant)
  if(base_variant STREQUAL "aarch64-product")
    set(variant_flags -DPARTITION_PRODUCT_SVC=1)  # the image calls its manager with svc #0
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/images/${ARG_VARIANT})
  set(obj_dir ${out_dir}/${ARG_NAME}.obj)
  set(objects "")
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${obj_dir}/${flat}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
      COMMAND ${cxx} ${PARTITION_IMAGE_COMPILE_FLAGS} ${variant_flags} ${hardening} ${geometry_flags} ${includes} -MD -MF ${obj}.d -c ${src} -o ${obj}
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
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-image-hardening ${base_variant} ${elf}
    DEPENDS ${objects} ${ARG_LIBS} ${CMAKE_SOURCE_DIR}/tools/elf2pe/image.ld ${CMAKE_SOURCE_DIR}/scripts/check-image-hardening
    COMMENT "Linking the ${ARG_VARIANT} ${ARG_NAME} image" VERBATIM)
  add_custom_command(OUTPUT ${efi}
    COMMAND $<TARGET_FILE:elf2pe> ${elf} ${efi}
    DEPENDS ${elf} elf2pe
    COMMENT "Converting the ${ARG_VARIANT} ${ARG_NAME} image to PE32+" VERBATIM)
  add_custom_target(image_${ARG_VARIANT}_${ARG_NAME} ALL DEPENDS ${efi})
endfunction()

# The file names of the five images inside partition.fv.
set(PARTITION_CORE_FILE_GUID b7409ccc-1691-4a12-aff5-60d4482bc68e)
set(PARTITION_CPU_FILE_GUID f0598fcd-afaf-4e30-86a3-1916d6165aba)
set(RPMB_FLASH_FILE_GUID dfdbc37b-2b86-45a2-95a3-9eace120f29d)
set(SAFE_WRITE_FILE_GUID 4fcd76e9-a0db-427d-93c1-bdb026c20d34)
set(VAR_SERVICE_FILE_GUID 3673b353-eccb-4454-8b78-9d53fba62528)
set(STORE_GEOMETRY_FILE_GUID 6c1e0f52-3b7a-4d29-9e41-2f88a05d13c7)

# Dependency expressions that give the start order the drivers need: RpmbFlash first (its block
# interface loads the volume's mirror), SafeWrite once the block interface exists (it recovers its
# journal at entry), VarService once both the block interface and the fault-tolerant write exist.
set(MM_FVB_PROTOCOL_GUID_TEXT d326d041-bd31-4c01-b5a8-628be87f0653)
set(MM_FTW_PROTOCOL_GUID_TEXT 3868fc3b-7e45-43a7-906c-4ba47de1754d)
set(RPMB_FLASH_DEPEX "TRUE END")
set(PARTITION_CPU_DEPEX "TRUE END")
set(SAFE_WRITE_DEPEX "PUSH ${MM_FVB_PROTOCOL_GUID_TEXT} END")
set(VAR_SERVICE_DEPEX "PUSH ${MM_FVB_PROTOCOL_GUID_TEXT} PUSH ${MM_FTW_PROTOCOL_GUID_TEXT} AND END")

# partition_volume(VARIANT v) -> ${CMAKE_BINARY_DIR}/images/<v>/partition.fv, target volume_<v>.
function(partition_volume)
  cmake_parse_arguments(ARG "" "VARIANT" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/images/${ARG_VARIANT})
  set(fv ${dir}/partition.fv)
  set(geometry_file "")
  set(geometry_depends "")
  if(ARG_VARIANT MATCHES "-field$")
    set(record ${dir}/store_geometry.bin)
    add_custom_command(OUTPUT ${record}
      COMMAND $<TARGET_FILE:store_geometry_record> field ${record}
      DEPENDS store_geometry_record ${CMAKE_SOURCE_DIR}/include/store_geometry.h VERBATIM)
    set(geometry_file --file raw ${STORE_GEOMETRY_FILE_GUID} --raw ${record})
    set(geometry_depends ${record})
  endif()
  partition_variant_base(${ARG_VARIANT} branch)
  string(REPLACE "-product" "" branch ${branch})
  add_custom_command(OUTPUT ${fv}
    COMMAND $<TARGET_FILE:mkfv> -o ${fv} --entry-branch ${branch}
      --file security_core ${PARTITION_CORE_FILE_GUID} --xip --pe32 ${dir}/PartitionCore.efi
      --file mm_standalone ${RPMB_FLASH_FILE_GUID} --pe32 ${dir}/RpmbFlash.efi --depex ${RPMB_FLASH_DEPEX}
      --file mm_standalone ${SAFE_WRITE_FILE_GUID} --pe32 ${dir}/SafeWrite.efi --depex ${SAFE_WRITE_DEPEX}
      --file mm_standalone ${VAR_SERVICE_FILE_GUID} --pe32 ${dir}/VarService.efi --depex ${VAR_SERVICE_DEPEX}
      --file mm_standalone ${PARTITION_CPU_FILE_GUID} --pe32 ${dir}/PartitionCpu.efi --depex ${PARTITION_CPU_DEPEX}
      ${geometry_file}
    DEPENDS mkfv ${geometry_depends} ${dir}/PartitionCore.efi ${dir}/RpmbFlash.efi ${dir}/SafeWrite.efi ${dir}/VarService.efi
            ${dir}/PartitionCpu.efi
    COMMENT "Packing the ${ARG_VARIANT} partition.fv" VERBATIM)
  add_custom_target(volume_${ARG_VARIANT} ALL DEPENDS ${fv})
endfunction()
