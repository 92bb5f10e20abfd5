# Warnings for the project's own code, in the spelling of each compiler.
function(ostrel_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wno-sign-conversion)
  endif()
endfunction()
