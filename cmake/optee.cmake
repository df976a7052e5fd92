# The OP-TEE machine (scripts/build-optee): TF-A, OP-TEE embedding this tree's product volume,
# and the Linux guest with the MM agent, in build/optee. Off by default (it fetches sources and
# Debian packages the first time); scripts/setup turns it on for the plain tree. Each build runs
# the script, which rebuilds only what changed (the volume, a patch, a setting).
# (PARTITION_OPTEE, PARTITION_OPTEE_VERSION and PARTITION_OPTEE_JOBS are set in partition.cmake.)
if(PARTITION_OPTEE AND QEMU_SYSTEM_AARCH64 AND TARGET volume_aarch64-product)
  set(PARTITION_OPTEE_OUT ${CMAKE_BINARY_DIR}/optee)
  # Every release of PARTITION_OPTEE_RELEASES; the suites run on PARTITION_OPTEE_VERSION, the
  # others in tests/optee.
  set(commands)
  foreach(release ${PARTITION_OPTEE_RELEASES})
    list(APPEND commands COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-optee --version ${release}
         --volume ${CMAKE_BINARY_DIR}/images/aarch64-product/partition.fv
         --out ${PARTITION_OPTEE_OUT} --jobs ${PARTITION_OPTEE_JOBS})
  endforeach()
  # The field machine: the suites' release with the field-geometry volume embedded.
  list(APPEND commands COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-optee --version ${PARTITION_OPTEE_VERSION}
       --name field --volume ${CMAKE_BINARY_DIR}/images/aarch64-product-field/partition.fv
       --out ${PARTITION_OPTEE_OUT} --jobs ${PARTITION_OPTEE_JOBS})
  add_custom_target(optee_machine ALL ${commands} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} USES_TERMINAL VERBATIM)
  add_dependencies(optee_machine volume_aarch64-product volume_aarch64-product-field)
endif()
