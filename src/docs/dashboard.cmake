# The usage dashboard's files, embedded in vek_server at build time like the Swagger UI: our page
# (src/docs/dashboard/) and the chart library uPlot from node_modules. Included by
# src/server/CMakeLists.txt; defines the object library vek_dashboard_assets.
set(VEK_UPLOT_DIR "${PROJECT_SOURCE_DIR}/node_modules/uplot/dist" CACHE PATH
    "uplot package files embedded in the dashboard (installed by scripts/install-deps.sh)")
set(dashboard_src "${PROJECT_SOURCE_DIR}/src/docs/dashboard")
set(dashboard_files
    "index.html=${dashboard_src}/index.html"
    "dashboard.js=${dashboard_src}/dashboard.js"
    "dashboard.css=${dashboard_src}/dashboard.css"
    "uPlot.iife.min.js=${VEK_UPLOT_DIR}/uPlot.iife.min.js"
    "uPlot.min.css=${VEK_UPLOT_DIR}/uPlot.min.css")
set(dashboard_deps "")
foreach(item IN LISTS dashboard_files)
  string(REGEX REPLACE "^[^=]*=" "" path "${item}")
  list(APPEND dashboard_deps "${path}")
endforeach()
set(dashboard_cpp ${CMAKE_CURRENT_BINARY_DIR}/dashboard_assets.cpp)
string(REPLACE ";" "|" dashboard_list "${dashboard_files}")
add_custom_command(
  OUTPUT ${dashboard_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${dashboard_cpp} "-DFILES=${dashboard_list}"
          -DTABLE=kDashboardFiles -P ${PROJECT_SOURCE_DIR}/src/docs/embed_assets.cmake
  DEPENDS ${dashboard_deps} ${PROJECT_SOURCE_DIR}/src/docs/embed_assets.cmake
  COMMENT "Embedding the dashboard files"
  VERBATIM)
add_library(vek_dashboard_assets OBJECT ${dashboard_cpp})
target_include_directories(vek_dashboard_assets PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(vek_dashboard_assets PRIVATE -g0 -O0)
