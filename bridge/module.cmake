# Orvalis.TagPort.dll: the COM server module around the AddIn object.

# Resources: the registry scripts and the IDL carry the GUIDs of guids.cmake.
set(ORVALIS_RESOURCE_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/resources)
configure_file(resources/appid.rgs.in ${ORVALIS_RESOURCE_BINARY_DIR}/appid.rgs @ONLY)
configure_file(resources/tag_port.rgs.in ${ORVALIS_RESOURCE_BINARY_DIR}/tag_port.rgs @ONLY)
configure_file(resources/OrvalisTagPort.idl.in ${ORVALIS_RESOURCE_BINARY_DIR}/OrvalisTagPort.idl @ONLY)

find_program(ORVALIS_WIDL NAMES x86_64-w64-mingw32-widl widl REQUIRED)
find_path(ORVALIS_WINE_IDL_DIR oaidl.idl
          PATHS /usr/include/wine/wine/windows /usr/include/wine/windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(ORVALIS_STDOLE2_DIR stdole2.tlb
          PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

# --win32: the type library states SYS_WIN32 although the module is 64-bit
# (--win64 would write SYS_WIN64 and register under "win64").
set(ORVALIS_TYPELIB ${ORVALIS_RESOURCE_BINARY_DIR}/OrvalisTagPort.tlb)
add_custom_command(
    OUTPUT ${ORVALIS_TYPELIB}
    COMMAND ${ORVALIS_WIDL} --win32 -t -I ${ORVALIS_WINE_IDL_DIR} -L ${ORVALIS_STDOLE2_DIR}
            -o ${ORVALIS_TYPELIB} ${ORVALIS_RESOURCE_BINARY_DIR}/OrvalisTagPort.idl
    DEPENDS ${ORVALIS_RESOURCE_BINARY_DIR}/OrvalisTagPort.idl
    COMMENT "Type library OrvalisTagPortLib"
    VERBATIM)

# The resource object alone, so test programs can carry the same string table.
set(ORVALIS_RC ${CMAKE_CURRENT_SOURCE_DIR}/resources/OrvalisTagPort.rc)
set_source_files_properties(${ORVALIS_RC} PROPERTIES OBJECT_DEPENDS
    "${ORVALIS_TYPELIB};${ORVALIS_RESOURCE_BINARY_DIR}/appid.rgs;${ORVALIS_RESOURCE_BINARY_DIR}/tag_port.rgs;${CMAKE_CURRENT_SOURCE_DIR}/resources/resource_ids.h")
add_library(orvalis_resources OBJECT ${ORVALIS_RC})
target_include_directories(orvalis_resources PRIVATE ${ORVALIS_RESOURCE_BINARY_DIR}
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/resources)

# The module's code apart from its resources, so tests can build the same
# module around altered resources.
add_library(orvalis_module OBJECT module.cpp class_factory.cpp)
target_link_libraries(orvalis_module PUBLIC orvalis_addin orvalis_com)

add_library(OrvalisTagPort SHARED module.def)
set_target_properties(OrvalisTagPort PROPERTIES OUTPUT_NAME "Orvalis.TagPort" PREFIX "")
target_link_libraries(OrvalisTagPort PRIVATE orvalis_module orvalis_resources)
