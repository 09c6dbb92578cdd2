# What `cmake --install` puts in place: the executable, its manual page and the shell completion
# scripts, the last two written by the built executable itself (its help texts and its
# `completion` command), and the storefront example.
include(GNUInstallDirs)

set(ZEMKO_DOC_OUT ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${ZEMKO_DOC_OUT})
add_custom_command(OUTPUT ${ZEMKO_DOC_OUT}/zemko.1
  COMMAND ${CMAKE_COMMAND} -DZEMKO=$<TARGET_FILE:zemko> -DOUT=${ZEMKO_DOC_OUT}/zemko.1
    -DTEMPLATE=${PROJECT_SOURCE_DIR}/doc/zemko.1.in -DVERSION=${PROJECT_VERSION}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
  DEPENDS zemko ${PROJECT_SOURCE_DIR}/doc/zemko.1.in ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
  COMMENT "Writing the manual page zemko(1)" VERBATIM)
set(ZEMKO_COMPLETIONS "")
foreach(shell bash zsh fish)
  add_custom_command(OUTPUT ${ZEMKO_DOC_OUT}/completion.${shell}
    COMMAND $<TARGET_FILE:zemko> completion ${shell} > ${ZEMKO_DOC_OUT}/completion.${shell}
    DEPENDS zemko COMMENT "Writing the ${shell} completion script")
  list(APPEND ZEMKO_COMPLETIONS ${ZEMKO_DOC_OUT}/completion.${shell})
endforeach()
add_custom_target(zemko_docs ALL DEPENDS ${ZEMKO_DOC_OUT}/zemko.1 ${ZEMKO_COMPLETIONS})

install(TARGETS zemko RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZEMKO_DOC_OUT}/zemko.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZEMKO_DOC_OUT}/completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zemko)
install(FILES ${ZEMKO_DOC_OUT}/completion.zsh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _zemko)
install(FILES ${ZEMKO_DOC_OUT}/completion.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME zemko.fish)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/storefront
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
