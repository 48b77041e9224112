# The bundle's one version number is the top-level project's VERSION. It
# reaches code as tavoro_version.h and each Windows program as its version
# resource. (Orvalis.TagPort keeps the fixed version resource and GetVersion
# text of its own resources.)
set(TAVORO_VERSION_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavoro_version.h.in ${TAVORO_VERSION_DIR}/tavoro_version.h @ONLY)
add_library(tavoro_version INTERFACE)
target_include_directories(tavoro_version INTERFACE ${TAVORO_VERSION_DIR})

# tavoro_version_resource(TARGET FILE_NAME DESCRIPTION): the version header
# for TARGET's code and, on Windows, its version resource.
function(tavoro_version_resource target file_name description)
    target_link_libraries(${target} PRIVATE tavoro_version)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        set(TAVORO_RC_FILE_TYPE VFT_DLL)
    else()
        set(TAVORO_RC_FILE_TYPE VFT_APP)
    endif()
    set(TAVORO_RC_FILE_NAME ${file_name})
    get_filename_component(TAVORO_RC_INTERNAL_NAME ${file_name} NAME_WE)
    set(TAVORO_RC_DESCRIPTION ${description})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES INCLUDE_DIRECTORIES ${TAVORO_VERSION_DIR})
endfunction()
