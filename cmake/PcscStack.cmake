# The vpcd driver of the private PC/SC stacks: Debian's vsmartcard-vpcd package,
# downloaded and unpacked into this build folder once (scripts/vpcd-driver.sh),
# never installed on the system.
set(TARVIK_VPCD_DIR ${CMAKE_BINARY_DIR}/vpcd)
add_custom_command(OUTPUT ${TARVIK_VPCD_DIR}/unpacked.stamp
                   COMMAND ${PROJECT_SOURCE_DIR}/scripts/vpcd-driver.sh ${TARVIK_VPCD_DIR}
                   COMMAND ${CMAKE_COMMAND} -E touch ${TARVIK_VPCD_DIR}/unpacked.stamp
                   COMMENT "Unpacking the vpcd driver from the vsmartcard-vpcd package"
                   VERBATIM)
add_custom_target(tarvik_vpcd_driver ALL DEPENDS ${TARVIK_VPCD_DIR}/unpacked.stamp)

# tarvik_add_pcsc_stack_test(<test name> <target> [NO_READER] [args...]): one
# ctest entry that runs the whole test binary inside its own private pcscd + vpcd
# stack in namespaces of its own (scripts/with-pcsc-stack.sh), so that `ctest -j`
# runs stacks side by side. The binary links tarvik_test_pcsc to put simulated
# cards into the readers. NO_READER: a pcscd without any reader.
function(tarvik_add_pcsc_stack_test name target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_READER" "" "")
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-pcsc-stack.sh $<TARGET_FILE:${target}>
                   ${arg_UNPARSED_ARGUMENTS})
  set(_env "TARVIK_VPCD_DIR=${TARVIK_VPCD_DIR}")
  if(arg_NO_READER)
    list(APPEND _env "TARVIK_STACK_NO_READER=1")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS pcsc ENVIRONMENT "${_env}")
endfunction()
