# quorvel_warnings(target): the project's warning set, errors when QUORVEL_WERROR is on.
function(quorvel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QUORVEL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             $<$<BOOL:${QUORVEL_WERROR}>:-Werror>)
  endif()
endfunction()
