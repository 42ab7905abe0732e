# The program's debug information goes to a file beside it ({program}.debug, found by gdb through
# the debug link). Nine tenths of the linked program are debug information, and the program is
# copied and hashed each time a daemon starts (its staged copy) and in every update test.
find_program(PELK_OBJCOPY objcopy)
function(pelk_split_debug target)
  if(NOT PELK_OBJCOPY)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PELK_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${PELK_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
