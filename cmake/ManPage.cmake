# Writes the manual page zemko(1): the overview and one section for each command are the
# executable's own help texts (what `zemko -h` and `zemko <command> -h` print), so the page and
# the help cannot differ; the template adds the environment, files, exit statuses and examples.
#
#   cmake -DZEMKO=<executable> -DTEMPLATE=<zemko.1.in> -DOUT=<zemko.1> -DVERSION=<x.y.z>
#         -DSOURCE_DIR=<checkout> -P ManPage.cmake

# The help text that `zemko ARGS -h` writes (to standard error).
function(help_text out)
  execute_process(COMMAND ${ZEMKO} ${ARGN} -h
    OUTPUT_VARIABLE stdout ERROR_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "zemko ${ARGN} -h exited ${rc} with no help text")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# TEXT as a block of roff shown as written: no filling, escapes and leading control characters
# made literal, minus signs for dashes (so flags can be copied), the em dash by name.
function(roff_example out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "—" "\\(em" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} ".EX\n${text}\n.EE\n" PARENT_SCOPE)
endfunction()

# The commands in the order the overview lists them, each with its sub-commands.
help_text(overview)
string(REGEX MATCH "Subcommands:\n(.*)\n\n" list "${overview}")
string(REGEX MATCHALL "\n  [a-z]+" names "\n${CMAKE_MATCH_1}")
set(commands "")
foreach(name ${names})
  string(STRIP "${name}" name)
  help_text(help ${name})
  roff_example(block "${help}")
  string(APPEND commands ".SS \"zemko ${name}\"\n${block}")
  # A command group lists its own sub-commands: one section for each, after the group's.
  if(help MATCHES "Subcommands:\n(.*)$")
    string(REGEX MATCHALL "\n  [a-z]+" subs "\n${CMAKE_MATCH_1}")
    foreach(sub ${subs})
      string(STRIP "${sub}" sub)
      help_text(subhelp ${name} ${sub})
      roff_example(block "${subhelp}")
      string(APPEND commands ".SS \"zemko ${name} ${sub}\"\n${block}")
    endforeach()
  endif()
endforeach()
roff_example(OVERVIEW "${overview}")
set(COMMANDS "${commands}")

# The page is dated by the commit it was built from, so that rebuilding it changes nothing.
set(DATE "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%cs
    OUTPUT_VARIABLE DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
configure_file(${TEMPLATE} ${OUT} @ONLY)
