# Resources of plenk-app: the icon names header generated from the icon font's code point table, and the
# fonts and window icon compiled into the library (plenk_embed). Inter SemiBold is shared with plenk-pdf,
# which embeds it for burned labels (plenk_label_font).
set(PLENK_LUCIDE_DIR ${CMAKE_SOURCE_DIR}/vendor/lucide)
foreach(f ${PLENK_LUCIDE_DIR}/lucide.ttf ${PLENK_LUCIDE_DIR}/codepoints.json)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: run 'bash scripts/dev.sh setup' to fetch the icon font")
  endif()
endforeach()

set(gen ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${gen}/app/icons.hpp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/gen_icons.py ${PLENK_LUCIDE_DIR}/codepoints.json
          ${CMAKE_SOURCE_DIR}/libs/app/icons.txt ${gen}/app/icons.hpp
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/gen_icons.py ${PLENK_LUCIDE_DIR}/codepoints.json
          ${CMAKE_SOURCE_DIR}/libs/app/icons.txt
  COMMENT "Generating icon names")
add_custom_target(plenk-app-icons DEPENDS ${gen}/app/icons.hpp)
target_include_directories(plenk-app PUBLIC ${gen})
add_dependencies(plenk-app plenk-app-icons)

set(inter /usr/share/fonts/opentype/inter)
foreach(pair "plenk_res_inter_regular;${inter}/Inter-Regular.otf" "plenk_res_inter_medium;${inter}/Inter-Medium.otf"
             "plenk_res_inter_bold;${inter}/Inter-Bold.otf" "plenk_res_lucide;${PLENK_LUCIDE_DIR}/lucide.ttf"
             "plenk_res_window_icon;${CMAKE_SOURCE_DIR}/libs/app/resources/window-icon.png")
  list(GET pair 0 symbol)
  list(GET pair 1 file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run 'bash scripts/dev.sh setup'")
  endif()
  plenk_embed(plenk-app ${symbol} ${file})
endforeach()
