# The host programs, run as a user runs them: talvix-play on generated media, and
# talvix-view in a real window under Xvfb.
if(TARGET talvix-play)
  find_package(PNG REQUIRED)
  set(TALVIX_TEST_LABEL tools)
  talvix_add_test(tools_play_test tools/PlayTest.cpp)
  target_link_libraries(tools_play_test PRIVATE PNG::PNG)
  target_compile_definitions(tools_play_test PRIVATE
    TALVIX_PLAY_EXE="$<TARGET_FILE:talvix-play>")
  add_dependencies(tools_play_test talvix-play)
endif()

if(TARGET talvix-view)
  # --version is answered before any window or display is asked for.
  add_test(NAME tools.view_version COMMAND env -u DISPLAY $<TARGET_FILE:talvix-view> --version)
  # (A ";" would split the expression into a list of alternatives: "." stands for it.)
  string(REPLACE "." "[.]" version_pattern "${PROJECT_VERSION}")
  set_tests_properties(tools.view_version PROPERTIES LABELS tools
    PASS_REGULAR_EXPRESSION "^talvix-view ${version_pattern}\ntalvix ${version_pattern}. libavformat [0-9]")
  # The live part runs against our RTSP server (network.cmake), when it is built.
  set(view_rtsp_server none)
  if(TARGET talvix_rtsp_server)
    set(view_rtsp_server $<TARGET_FILE:talvix_rtsp_server>)
  endif()
  add_test(NAME tools.view
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/view_test.sh $<TARGET_FILE:talvix-view>
            $<TARGET_FILE:talvix-play> ${TALVIX_TEST_MEDIA_DIR} ${view_rtsp_server}
            ${CMAKE_CURRENT_BINARY_DIR}/talvix-view-capture.png)
  set_tests_properties(tools.view PROPERTIES LABELS "tools;viewer" TIMEOUT 300)
endif()

# Installed and moved elsewhere, talvix-play still finds its library and the
# sample. Plain build only, as for the packaging test.
if(TARGET talvix-play AND NOT TALVIX_SANITIZE)
  add_test(NAME tools.installed
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/installed_test.sh ${PROJECT_BINARY_DIR})
  # Installs the build tree, as packaging.consumer and python.installed do: one at a time.
  set_tests_properties(tools.installed PROPERTIES LABELS tools RESOURCE_LOCK talvix_build_tree_install)
endif()
