# tarvik_add_pcsc_stack_test(<test name> <target> [args...]): one ctest entry
# that runs the whole test binary inside its own private pcscd + vpcd stack
# (scripts/with-pcsc-stack.sh), so that `ctest -j` runs stacks side by side.
# The binary links tarvik_test_pcsc to put simulated cards into the readers.
function(tarvik_add_pcsc_stack_test name target)
  add_test(NAME ${name}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-pcsc-stack.sh $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS pcsc)
endfunction()
