# The OP-TEE machine (scripts/build-optee): TF-A, OP-TEE embedding this tree's product volume,
# and the Linux guest with the MM agent, in build/optee. Off by default (it fetches sources and
# Debian packages the first time); scripts/setup turns it on for the plain tree. Each build runs
# the script, which rebuilds only what changed (the volume, a patch, a setting).
option(PARTITION_OPTEE "Build the OP-TEE machine and run the normal-world suites on it" OFF)
set(PARTITION_OPTEE_VERSION 4.6.0 CACHE STRING "The OP-TEE release the machine runs")
set(PARTITION_OPTEE_JOBS 4 CACHE STRING "Parallel jobs of the OP-TEE and TF-A builds")
if(PARTITION_OPTEE AND QEMU_SYSTEM_AARCH64 AND TARGET volume_aarch64-product)
  set(PARTITION_OPTEE_OUT ${CMAKE_BINARY_DIR}/optee)
  add_custom_target(optee_machine ALL
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-optee --version ${PARTITION_OPTEE_VERSION}
            --volume ${CMAKE_BINARY_DIR}/images/aarch64-product/partition.fv
            --out ${PARTITION_OPTEE_OUT} --jobs ${PARTITION_OPTEE_JOBS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} USES_TERMINAL VERBATIM)
  add_dependencies(optee_machine volume_aarch64-product)
endif()
