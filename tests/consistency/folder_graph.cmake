# The tree's shape: no include cycle between the product's folders (read once,
# natively), and each folder's sources compiled into one of its targets, in
# every build, for the targets that build defines: they are listed here, as
# this build defines them (every product folder is read before tests/).
function(tavoro_list_target_sources directory listing)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(home ${target} SOURCE_DIR)
        foreach(source IN LISTS sources)
            if(source MATCHES "\\$<")
                continue()
            endif()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${home} NORMALIZE)
            string(APPEND ${listing} "${target}\t${home}\t${source}\n")
        endforeach()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        tavoro_list_target_sources(${subdirectory} ${listing})
    endforeach()
    set(${listing} "${${listing}}" PARENT_SCOPE)
endfunction()
set(tavoro_target_sources "")
tavoro_list_target_sources(${PROJECT_SOURCE_DIR} tavoro_target_sources)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/folder_graph_target_sources.txt "${tavoro_target_sources}")

find_program(TAVORO_PYTHON3 python3 REQUIRED)
if(TAVORO_TARGET STREQUAL "native")
    add_test(NAME FolderGraph.NoIncludeCycleBetweenFolders
             COMMAND ${TAVORO_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/folder_graph.py includes ${PROJECT_SOURCE_DIR})
endif()
add_test(NAME FolderGraph.EachFolderFeedsOneTarget
         COMMAND ${TAVORO_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/folder_graph.py targets ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/folder_graph_target_sources.txt)
