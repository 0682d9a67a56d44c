# quorvel_warnings(target): the project's warning set, errors when QUORVEL_WERROR is on.
function(quorvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                           $<$<BOOL:${QUORVEL_WERROR}>:-Werror>)
endfunction()
