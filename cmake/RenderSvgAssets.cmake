# nimbra_render_svg_assets(<target> TOOL <svg_to_png> SOURCE_DIR <dir> OUTPUT_DIR <dir>)
# For a build whose Qt has no SVG module (Windows): renders every .svg directly in
# SOURCE_DIR to OUTPUT_DIR/<name>@1x.png, @2x and @3x with the host tool svg_to_png (a
# target of the native tree or its path), which design_system/art.cpp then loads in their
# place. <target> builds them, as part of ALL.
function(nimbra_render_svg_assets target)
  cmake_parse_arguments(R "" "TOOL;SOURCE_DIR;OUTPUT_DIR" "" ${ARGN})
  if(NOT R_TOOL OR NOT R_SOURCE_DIR OR NOT R_OUTPUT_DIR)
    message(FATAL_ERROR "nimbra_render_svg_assets: TOOL, SOURCE_DIR and OUTPUT_DIR are needed")
  endif()
  file(GLOB svgs CONFIGURE_DEPENDS "${R_SOURCE_DIR}/*.svg")
  set(outputs "")
  foreach(svg IN LISTS svgs)
    get_filename_component(name "${svg}" NAME_WLE)
    foreach(scale 1 2 3)
      list(APPEND outputs "${R_OUTPUT_DIR}/${name}@${scale}x.png")
    endforeach()
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND "${R_TOOL}" "${R_OUTPUT_DIR}" ${svgs}
    DEPENDS ${svgs} "${R_TOOL}"
    COMMENT "Rendering the SVG illustrations to PNG at 1x, 2x and 3x"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
