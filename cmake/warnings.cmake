# Warnings that every target of the project builds clean with.
function(pondix_warnings Target)
  target_compile_options(${Target} PRIVATE -Wall -Wextra)
endfunction()
