# VEK_SANITIZE: empty, "address,undefined" or "thread". Applied to every target of the tree.
set(VEK_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(VEK_SANITIZE)
  add_compile_options(-fsanitize=${VEK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VEK_SANITIZE})
endif()
