add_compile_options(-Wall -Wextra)
if(KORVID_WERROR)
  add_compile_options(-Werror)
endif()
