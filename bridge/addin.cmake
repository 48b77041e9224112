# The AddIn object, its COM support layer and the method catalogue.
# The web page that offers the driver for download, as GetDescription reports
# it; empty (the default) makes the description say that none was set.
set(ORVALIS_DOWNLOAD_PAGE "" CACHE STRING
    "Web page offering the driver for download, as GetDescription reports it")

target_sources(orvalis_addin PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/tag_port.cpp
    ${CMAKE_CURRENT_LIST_DIR}/method_catalogue.cpp)
target_compile_definitions(orvalis_addin PRIVATE ORVALIS_DOWNLOAD_PAGE="${ORVALIS_DOWNLOAD_PAGE}")
